// What the Windows file layer (os/windows_file_ops.cc) builds on, each
// file one idea: Windows' errors and wide names and the calls on one
// handle (os/windows_calls.cc), a file's attributes and access control
// list (os/windows_traits.cc), the system's limits
// (os/windows_limits.cc), and the calls on names that need no open file
// (os/windows_names.cc). Only os/windows_*.cc include it.
#ifndef ZELVORN_OS_WINDOWS_CALLS_H_
#define ZELVORN_OS_WINDOWS_CALLS_H_

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "os/file_ops.h"

namespace zelvorn {

constexpr DWORD kShareAll =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// What a descriptor of the file layer stands for.
struct OpenFile {
  HANDLE handle = INVALID_HANDLE_VALUE;
  std::wstring path;  // full, as opened; follows the file's renames here
  DWORD access = 0;
  std::uint64_t position = 0;
  // Opened with no sharing: the lease is held.
  bool exclusive = false;
  // The whole-file lock taken on it, put back when the handle is swapped.
  bool locked = false;
  bool lock_exclusive = false;
};

// Errors and names.
int errno_of(DWORD error);
int last_errno();
bool widen(const std::string& text, std::wstring* wide);
std::string narrow(const wchar_t* wide, std::size_t length);
std::wstring full_path_of(const std::wstring& path);
bool same_path(const std::wstring& a, const std::wstring& b);
HANDLE open_handle(const std::wstring& path, DWORD access, DWORD share,
                   DWORD disposition, DWORD flags);

// Calls on one handle, or on the file one name leads to.
int read_handle(HANDLE handle, std::uint64_t offset, void* buffer,
                std::size_t count, std::size_t* done);
OVERLAPPED overlapped_at(std::uint64_t offset);
int lock_handle(HANDLE handle, bool exclusive);
int set_attributes(HANDLE handle, DWORD attributes);
int rename_by_handle(HANDLE handle, const std::wstring& to);
bool same_file(HANDLE handle, const BY_HANDLE_FILE_INFORMATION& was);
int fill_info(HANDLE handle, FileInfo* info);
int stat_path(const std::string& path, DWORD flags, FileInfo* info);
bool directory_of(const std::string& path, std::wstring* dir);
bool volume_of(const std::string& path, std::wstring* root);
int swap_handle(OpenFile* file, bool exclusive);

// A file's traits: FileOps::chmod and FileOps::copy_traits on handles.
int set_read_only_by_mode(HANDLE handle, mode_t mode);
int copy_file_traits(HANDLE from, HANDLE to, std::string* not_kept);

// The system's limits, as FileOps asks them.
int windows_free_space(const std::string& path, std::uint64_t* bytes);
std::uint64_t windows_page_size();
int windows_usable_processors();
std::uint64_t windows_memory_limit();
int windows_name_limit(const std::string& dir, std::uint64_t* bytes);
int windows_allocation_unit(const std::string& path, std::uint64_t* bytes);

// The calls on names, as FileOps makes them.
int windows_sync_directory(const std::string& dir);
int windows_current_directory(std::string* dir);
int windows_access(const std::string& path, int mode);
int windows_link(const std::string& from, const std::string& to);
int windows_list_directory(const std::string& dir,
                           std::vector<std::string>* names);
int windows_spelled_name(const std::string& path, std::string* spelled);
int windows_name_holders(const std::string& path, std::string* who);

}  // namespace zelvorn

#endif  // ZELVORN_OS_WINDOWS_CALLS_H_
