#include "os/windows_calls.h"

#include <algorithm>
#include <cerrno>
#include <vector>

namespace zelvorn {

namespace {

// A program that opens a file for a moment (a virus scanner, an indexer,
// a backup agent) is waited out: an open refused for sharing is tried
// again a few times, a little longer each time, about a third of a second
// in all, before the refusal is taken for another program that keeps the
// file.
constexpr int kSharingRetries = 5;
constexpr DWORD kSharingPauseMs = 25;

}  // namespace

int errno_of(DWORD error) {
  switch (error) {
    case ERROR_SUCCESS:
      return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_NAME:
    case ERROR_DIRECTORY:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
    case ERROR_CANNOT_MAKE:
      return EACCES;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_SHARING_VIOLATION:
      return EBUSY;
    case ERROR_LOCK_VIOLATION:
      return EAGAIN;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_NOT_ENOUGH_QUOTA:
      return ENOSPC;
    case ERROR_FILE_TOO_LARGE:
      return EFBIG;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_COMMITMENT_LIMIT:
      return ENOMEM;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
    case ERROR_CALL_NOT_IMPLEMENTED:
      return ENOTSUP;
    case ERROR_INVALID_PARAMETER:
    case ERROR_NEGATIVE_SEEK:
      return EINVAL;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    default:
      return EIO;
  }
}

int last_errno() { return errno_of(::GetLastError()); }

// UTF-8 to the system's wide characters, slashes turned the way every
// call takes them. A name that is no UTF-8 names no file.
bool widen(const std::string& text, std::wstring* wide) {
  wide->clear();
  if (text.empty()) return true;
  const int count =
      ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                            static_cast<int>(text.size()), nullptr, 0);
  if (count <= 0) return false;
  wide->resize(static_cast<std::size_t>(count));
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                        static_cast<int>(text.size()), &(*wide)[0], count);
  std::replace(wide->begin(), wide->end(), L'/', L'\\');
  return true;
}

std::string narrow(const wchar_t* wide, std::size_t length) {
  if (length == 0) return std::string();
  const int count = ::WideCharToMultiByte(
      CP_UTF8, 0, wide, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  if (count <= 0) return std::string();
  std::string text(static_cast<std::size_t>(count), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), &text[0],
                        count, nullptr, nullptr);
  return text;
}

std::wstring full_path_of(const std::wstring& path) {
  DWORD size = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) return path;
  std::wstring full(size, L'\0');
  size = ::GetFullPathNameW(path.c_str(), size, &full[0], nullptr);
  full.resize(size);
  return full;
}

bool same_path(const std::wstring& a, const std::wstring& b) {
  return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()),
                                b.c_str(), static_cast<int>(b.size()),
                                TRUE) == CSTR_EQUAL;
}

// CreateFileW, tried again while another program's open keeps it out for
// a moment.
HANDLE open_handle(const std::wstring& path, DWORD access, DWORD share,
                   DWORD disposition, DWORD flags) {
  for (int attempt = 0;; ++attempt) {
    HANDLE handle = ::CreateFileW(path.c_str(), access, share, nullptr,
                                  disposition, flags, nullptr);
    if (handle != INVALID_HANDLE_VALUE) return handle;
    if (::GetLastError() != ERROR_SHARING_VIOLATION ||
        attempt == kSharingRetries) {
      return INVALID_HANDLE_VALUE;
    }
    ::Sleep(kSharingPauseMs * static_cast<DWORD>(attempt + 1));
  }
}

int read_handle(HANDLE handle, std::uint64_t offset, void* buffer,
                std::size_t count, std::size_t* done) {
  char* p = static_cast<char*>(buffer);
  *done = 0;
  while (*done < count) {
    const DWORD chunk = static_cast<DWORD>(
        std::min<std::size_t>(count - *done, std::size_t{1} << 30));
    OVERLAPPED at = overlapped_at(offset + *done);
    DWORD got = 0;
    if (!::ReadFile(handle, p + *done, chunk, &got, &at)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_HANDLE_EOF) break;
      return errno_of(error);
    }
    if (got == 0) break;  // end of file
    *done += got;
  }
  return 0;
}

OVERLAPPED overlapped_at(std::uint64_t offset) {
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}

int lock_handle(HANDLE handle, bool exclusive) {
  OVERLAPPED from = {};
  const DWORD flags =
      LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  if (::LockFileEx(handle, flags, 0, MAXDWORD, MAXDWORD, &from)) return 0;
  const DWORD error = ::GetLastError();
  if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) {
    return EAGAIN;
  }
  return errno_of(error);
}

int set_attributes(HANDLE handle, DWORD attributes) {
  FILE_BASIC_INFO basic = {};
  // Times of 0 are left as they are; attributes of 0 would be too.
  basic.FileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
  if (!::SetFileInformationByHandle(handle, FileBasicInfo, &basic,
                                    sizeof basic)) {
    return last_errno();
  }
  return 0;
}

int rename_by_handle(HANDLE handle, const std::wstring& to) {
  const std::size_t bytes =
      sizeof(FILE_RENAME_INFO) + to.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(bytes, 0);
  FILE_RENAME_INFO* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->ReplaceIfExists = FALSE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(to.size() * sizeof(wchar_t));
  std::copy(to.begin(), to.end(), rename->FileName);
  if (!::SetFileInformationByHandle(handle, FileRenameInfo, rename,
                                    static_cast<DWORD>(bytes))) {
    return last_errno();
  }
  return 0;
}

bool same_file(HANDLE handle, const BY_HANDLE_FILE_INFORMATION& was) {
  BY_HANDLE_FILE_INFORMATION now;
  return ::GetFileInformationByHandle(handle, &now) &&
         now.dwVolumeSerialNumber == was.dwVolumeSerialNumber &&
         now.nFileIndexHigh == was.nFileIndexHigh &&
         now.nFileIndexLow == was.nFileIndexLow;
}

int fill_info(HANDLE handle, FileInfo* info) {
  BY_HANDLE_FILE_INFORMATION by_handle;
  if (!::GetFileInformationByHandle(handle, &by_handle)) return last_errno();
  const DWORD attributes = by_handle.dwFileAttributes;
  *info = FileInfo();
  info->is_directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info->is_regular = !info->is_directory;
  // POSIX bits as a program on Windows would read them: everyone may
  // read, and write unless the file is read-only.
  info->mode = info->is_directory                            ? 0777
               : (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444
                                                             : 0666;
  info->size = (static_cast<std::uint64_t>(by_handle.nFileSizeHigh) << 32) |
               by_handle.nFileSizeLow;
  info->device = by_handle.dwVolumeSerialNumber;
  info->inode = (static_cast<std::uint64_t>(by_handle.nFileIndexHigh) << 32) |
                by_handle.nFileIndexLow;
  info->link_count = by_handle.nNumberOfLinks;
  return 0;
}

int stat_path(const std::string& path, DWORD flags, FileInfo* info) {
  std::wstring wide;
  if (!widen(path, &wide)) return ENOENT;
  // No access to the file's bytes: no other program's share mode keeps
  // such an open out.
  HANDLE handle =
      ::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return last_errno();
  int error = fill_info(handle, info);
  ::CloseHandle(handle);
  return error;
}

// The directory `path` names, or that holds the file it names.
bool directory_of(const std::string& path, std::wstring* dir) {
  if (!widen(path.empty() ? std::string(".") : path, dir)) return false;
  const DWORD attributes = ::GetFileAttributesW(dir->c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return true;
  }
  std::wstring full = full_path_of(*dir);
  const std::wstring::size_type slash = full.find_last_of(L'\\');
  if (slash == std::wstring::npos) return false;
  *dir = full.substr(0, slash + 1);
  return true;
}

bool volume_of(const std::string& path, std::wstring* root) {
  std::wstring dir;
  if (!directory_of(path, &dir)) return false;
  std::wstring buffer(MAX_PATH + 1, L'\0');
  if (!::GetVolumePathNameW(full_path_of(dir).c_str(), &buffer[0],
                            static_cast<DWORD>(buffer.size()))) {
    return false;
  }
  buffer.resize(::wcslen(buffer.c_str()));
  *root = buffer;
  return true;
}

// Closes the descriptor's handle and opens the same file again, with
// no sharing (`exclusive`) or all. Where the exclusive open is refused
// for another program's open, or finds another file under the name,
// the file is opened as it was and EAGAIN returned.
int swap_handle(OpenFile* file, bool exclusive) {
  BY_HANDLE_FILE_INFORMATION before;
  if (!::GetFileInformationByHandle(file->handle, &before)) {
    return last_errno();
  }
  const DWORD access = exclusive ? file->access | DELETE : file->access;
  ::CloseHandle(file->handle);
  file->handle = INVALID_HANDLE_VALUE;
  HANDLE handle = open_handle(file->path, access, exclusive ? 0 : kShareAll,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  int result = 0;
  if (handle == INVALID_HANDLE_VALUE) {
    result = errno_of(::GetLastError());
  } else if (!same_file(handle, before)) {
    ::CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
    result = EAGAIN;
  }
  if (handle == INVALID_HANDLE_VALUE) {
    if (result == EBUSY || result == EACCES) result = EAGAIN;
    handle = open_handle(file->path, file->access, kShareAll, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL);
    if (handle == INVALID_HANDLE_VALUE) return last_errno();
    if (!same_file(handle, before)) {
      ::CloseHandle(handle);
      return EAGAIN;
    }
    exclusive = false;
  } else if (exclusive) {
    file->access = access;
  }
  file->handle = handle;
  file->exclusive = exclusive;
  if (file->locked) {
    int error = lock_handle(handle, file->lock_exclusive);
    if (error != 0 && result == 0) result = error;
  }
  return result;
}

}  // namespace zelvorn
