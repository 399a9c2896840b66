#include "os/windows_calls.h"

#include <windows.h>
#include <restartmanager.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "os/file_text.h"

namespace zelvorn {

// NTFS keeps its directories in its own log: a name created, removed
// or moved is written there before the call that made it returns, and
// moves here are made with MOVEFILE_WRITE_THROUGH. Flushing the
// directory's handle asks the file system to write what it holds of the
// directory; where it offers no such flush (FAT, a network share) the
// write-through of each move is what there is.
int windows_sync_directory(const std::string& dir) {
  std::wstring wide;
  if (!widen(dir.empty() ? std::string(".") : dir, &wide)) return ENOENT;
  HANDLE handle = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                                kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_ACCESS_DENIED) return 0;
    return errno_of(error);
  }
  int result = 0;
  if (!::FlushFileBuffers(handle)) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_INVALID_FUNCTION && error != ERROR_ACCESS_DENIED &&
        error != ERROR_NOT_SUPPORTED && error != ERROR_INVALID_HANDLE) {
      result = errno_of(error);
    }
  }
  ::CloseHandle(handle);
  return result;
}

int windows_current_directory(std::string* dir) {
  DWORD size = ::GetCurrentDirectoryW(0, nullptr);
  if (size == 0) return last_errno();
  std::wstring wide(size, L'\0');
  size = ::GetCurrentDirectoryW(size, &wide[0]);
  if (size == 0) return last_errno();
  wide.resize(size);
  std::replace(wide.begin(), wide.end(), L'\\', L'/');
  *dir = narrow(wide.data(), wide.size());
  return 0;
}

// What the attributes tell: a read-only file may not be written. What
// the file's access control list grants shows only when it is opened.
int windows_access(const std::string& path, int mode) {
  std::wstring wide;
  if (!widen(path, &wide)) return ENOENT;
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return last_errno();
  if ((mode & kMayWrite) != 0 && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
      (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    return EACCES;
  }
  return 0;
}

int windows_link(const std::string& from, const std::string& to) {
  std::wstring wide_from;
  std::wstring wide_to;
  if (!widen(from, &wide_from) || !widen(to, &wide_to)) return ENOENT;
  if (!::CreateHardLinkW(wide_to.c_str(), wide_from.c_str(), nullptr)) {
    return last_errno();
  }
  return 0;
}

int windows_list_directory(const std::string& dir,
                           std::vector<std::string>* names) {
  std::wstring wide;
  if (!widen(dir.empty() ? std::string(".") : dir, &wide)) return ENOENT;
  if (!wide.empty() && wide.back() != L'\\') wide += L'\\';
  wide += L'*';
  WIN32_FIND_DATAW found;
  HANDLE search = ::FindFirstFileExW(wide.c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return last_errno();
  names->clear();
  do {
    std::string name = narrow(found.cFileName, ::wcslen(found.cFileName));
    if (name != "." && name != "..") names->push_back(name);
  } while (::FindNextFileW(search, &found));
  const DWORD error = ::GetLastError();
  ::FindClose(search);
  return error == ERROR_NO_MORE_FILES ? 0 : errno_of(error);
}

int windows_spelled_name(const std::string& path, std::string* spelled) {
  std::wstring wide;
  if (!widen(path, &wide)) return ENOENT;
  WIN32_FIND_DATAW found;
  HANDLE search = ::FindFirstFileExW(wide.c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return last_errno();
  ::FindClose(search);
  const PathParts parts = split_path(path);
  *spelled =
      parts.directory + narrow(found.cFileName, ::wcslen(found.cFileName));
  return 0;
}

// The Restart Manager's answer: the programs that have the file open,
// "process 1234 (FOXPRO.EXE)", at most a few.
int windows_name_holders(const std::string& path, std::string* who) {
  who->clear();
  std::wstring wide;
  if (!widen(path, &wide)) return ENOENT;
  const std::wstring full = full_path_of(wide);
  DWORD session = 0;
  WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
  if (::RmStartSession(&session, 0, key) != ERROR_SUCCESS) return ENOTSUP;
  LPCWSTR files[] = {full.c_str()};
  std::vector<RM_PROCESS_INFO> found(8);
  UINT needed = 0;
  UINT count = static_cast<UINT>(found.size());
  DWORD reasons = 0;
  DWORD result =
      ::RmRegisterResources(session, 1, files, 0, nullptr, 0, nullptr);
  if (result == ERROR_SUCCESS) {
    result = ::RmGetList(session, &needed, &count, found.data(), &reasons);
  }
  ::RmEndSession(session);
  if (result != ERROR_SUCCESS && result != ERROR_MORE_DATA) return ENOTSUP;
  const DWORD self = ::GetCurrentProcessId();
  int named = 0;
  for (UINT i = 0; i < count && i < found.size(); ++i) {
    const RM_PROCESS_INFO& process = found[i];
    if (process.Process.dwProcessId == self) continue;
    if (named == 3) {
      *who += " and more";
      break;
    }
    if (!who->empty()) *who += ", ";
    *who += "process " + std::to_string(process.Process.dwProcessId);
    const std::string name =
        narrow(process.strAppName, ::wcslen(process.strAppName));
    if (!name.empty()) *who += " (" + name + ")";
    ++named;
  }
  return 0;
}

}  // namespace zelvorn
