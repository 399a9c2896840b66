// The file calls of Windows behind FileOps.
//
// Names cross the seam in UTF-8 and become wide characters here, so that
// any name a script gives works; both slashes, drive letters and UNC
// names (\\server\share\DATA) are the system's own.
//
// A descriptor is a small number of this file's that stands for a HANDLE
// and a position of its own: every read and write names its offset, so
// that read_at() never moves the position read() and write() use.
//
// Other programs: every file is opened first so that others may go on
// opening it (all share modes), as a POSIX open lets them. A write lease
// becomes a handle that lets no other opener in at all: the file is
// opened again with no sharing, which Windows grants only while nobody
// else has it open and which from then on keeps every other open out.
// The pack's own move of such a file goes through that handle (a rename
// by handle needs no sharing), so not even FILE_SHARE_DELETE is given.
#include <windows.h>
#include <aclapi.h>
#include <restartmanager.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "os/file_ops.h"
#include "os/file_text.h"

namespace zelvorn {

namespace {

constexpr DWORD kShareAll =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A program that opens a file for a moment (a virus scanner, an indexer,
// a backup agent) is waited out: an open refused for sharing is tried
// again a few times, a little longer each time, about a third of a second
// in all, before the refusal is taken for another program that keeps the
// file.
constexpr int kSharingRetries = 5;
constexpr DWORD kSharingPauseMs = 25;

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
  const int count = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS,
                                          text.data(), static_cast<int>(text.size()),
                                          nullptr, 0);
  if (count <= 0) return false;
  wide->resize(static_cast<std::size_t>(count));
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                        static_cast<int>(text.size()), &(*wide)[0], count);
  std::replace(wide->begin(), wide->end(), L'/', L'\\');
  return true;
}

std::string narrow(const wchar_t* wide, std::size_t length) {
  if (length == 0) return std::string();
  const int count = ::WideCharToMultiByte(CP_UTF8, 0, wide,
                                          static_cast<int>(length), nullptr, 0,
                                          nullptr, nullptr);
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

class WindowsFileOps : public FileOps {
 public:
  int open_read_write(const std::string& path, int* fd) override {
    return open_existing(path, GENERIC_READ | GENERIC_WRITE, fd);
  }

  int open_read_only(const std::string& path, int* fd) override {
    return open_existing(path, GENERIC_READ, fd);
  }

  int create_new(const std::string& path, mode_t mode, int* fd) override {
    std::wstring wide;
    if (!widen(path, &wide)) return ENOENT;
    // With the right to set its access control list (copy_traits()),
    // which its maker has unless the folder says otherwise.
    DWORD access = GENERIC_READ | GENERIC_WRITE | WRITE_DAC;
    HANDLE handle = ::CreateFileW(wide.c_str(), access, kShareAll, nullptr,
                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE &&
        ::GetLastError() == ERROR_ACCESS_DENIED) {
      access = GENERIC_READ | GENERIC_WRITE;
      handle = ::CreateFileW(wide.c_str(), access, kShareAll, nullptr,
                             CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    if (handle == INVALID_HANDLE_VALUE) return last_errno();
    (void)mode;  // a new file may always be written; chmod() says more
    *fd = add(handle, full_path_of(wide), access);
    return 0;
  }

  int read(int fd, void* buffer, std::size_t count,
           std::size_t* done) override {
    OpenFile* file = find(fd);
    if (file == nullptr) return EBADF;
    int error = read_handle(file->handle, file->position, buffer, count, done);
    file->position += *done;
    return error;
  }

  int read_at(int fd, std::uint64_t offset, void* buffer, std::size_t count,
              std::size_t* done) override {
    OpenFile* file = find(fd);
    *done = 0;
    if (file == nullptr) return EBADF;
    if (offset > static_cast<std::uint64_t>(INT64_MAX) - count) return EINVAL;
    return read_handle(file->handle, offset, buffer, count, done);
  }

  int write(int fd, const void* buffer, std::size_t count,
            std::size_t* done) override {
    OpenFile* file = find(fd);
    *done = 0;
    if (file == nullptr) return EBADF;
    const char* p = static_cast<const char*>(buffer);
    while (*done < count) {
      const DWORD chunk = static_cast<DWORD>(
          std::min<std::size_t>(count - *done, std::size_t{1} << 30));
      OVERLAPPED at = overlapped_at(file->position);
      DWORD wrote = 0;
      if (!::WriteFile(file->handle, p + *done, chunk, &wrote, &at)) {
        return last_errno();
      }
      if (wrote == 0) return EIO;
      *done += wrote;
      file->position += wrote;
    }
    return 0;
  }

  int seek(int fd, std::uint64_t offset) override {
    OpenFile* file = find(fd);
    if (file == nullptr) return EBADF;
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) return EINVAL;
    file->position = offset;
    return 0;
  }

  // A handle that may only read has written nothing of this program's,
  // and Windows flushes only through one that may write: it has nothing
  // to wait for.
  int sync(int fd) override {
    OpenFile* file = find(fd);
    if (file == nullptr) return EBADF;
    if ((file->access & GENERIC_WRITE) == 0) return 0;
    return ::FlushFileBuffers(file->handle) ? 0 : last_errno();
  }

  // Windows has no call that starts the writing without waiting for it;
  // sync() does all the work.
  int start_writeback(int fd, std::uint64_t offset,
                      std::uint64_t length) override {
    (void)fd;
    (void)offset;
    (void)length;
    return 0;
  }

  int close(int fd) override {
    std::unique_ptr<OpenFile> file = take(fd);
    if (!file) return EBADF;
    if (file->handle == INVALID_HANDLE_VALUE) return 0;
    return ::CloseHandle(file->handle) ? 0 : last_errno();
  }

  int stat(const std::string& path, FileInfo* info) override {
    return stat_path(path, 0, info);
  }

  // Names are not followed by hand here (read_link()): a symbolic link,
  // and any other reparse point (a OneDrive placeholder, a deduplicated
  // file), is the file the system opens through it, as stat() says.
  int lstat(const std::string& path, FileInfo* info) override {
    return stat_path(path, 0, info);
  }

  int fstat(int fd, FileInfo* info) override {
    OpenFile* file = find(fd);
    if (file == nullptr) return EBADF;
    return fill_info(file->handle, info);
  }

  // Windows keeps one permission bit of its own on a file, read-only:
  // the file is read-only where `mode` lets nobody write.
  int chmod(int fd, mode_t mode) override {
    OpenFile* file = find(fd);
    if (file == nullptr) return EBADF;
    FILE_BASIC_INFO basic = {};
    if (!::GetFileInformationByHandleEx(file->handle, FileBasicInfo, &basic,
                                        sizeof basic)) {
      return last_errno();
    }
    DWORD attributes = basic.FileAttributes;
    if ((mode & 0222) == 0) {
      attributes |= FILE_ATTRIBUTE_READONLY;
    } else {
      attributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    }
    if (attributes == basic.FileAttributes) return 0;
    return set_attributes(file->handle, attributes);
  }

  // The owners fstat() gives are 0: a file keeps the owner Windows gave
  // it, and its other traits go with copy_traits().
  int chown(int fd, uid_t owner, gid_t group) override {
    if (find(fd) == nullptr) return EBADF;
    const bool owner_kept = owner == 0 || owner == static_cast<uid_t>(-1);
    const bool group_kept = group == 0 || group == static_cast<gid_t>(-1);
    return owner_kept && group_kept ? 0 : EPERM;
  }

  // The attributes a user sees and sets (hidden, system, archive, not
  // indexed; read-only goes with chmod()), and the access control list:
  // the old file's own entries, inherited ones as the new file's folder
  // gives them, or the old list whole where it inherits nothing. The
  // owner is whoever makes the file; where the old one had another, it
  // is said.
  int copy_traits(int from_fd, int to_fd, std::string* not_kept) override {
    not_kept->clear();
    OpenFile* from = find(from_fd);
    OpenFile* to = find(to_fd);
    if (from == nullptr || to == nullptr) return EBADF;
    FILE_BASIC_INFO old_basic = {};
    FILE_BASIC_INFO new_basic = {};
    if (!::GetFileInformationByHandleEx(from->handle, FileBasicInfo,
                                        &old_basic, sizeof old_basic) ||
        !::GetFileInformationByHandleEx(to->handle, FileBasicInfo, &new_basic,
                                        sizeof new_basic)) {
      return last_errno();
    }
    const DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                       FILE_ATTRIBUTE_ARCHIVE |
                       FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    const DWORD attributes =
        (new_basic.FileAttributes & ~kept) | (old_basic.FileAttributes & kept);
    if (attributes != new_basic.FileAttributes) {
      int error = set_attributes(to->handle, attributes);
      if (error != 0) return error;
    }
    copy_security(from->handle, to->handle, not_kept);
    return 0;
  }

  // Windows has one kind of lock, LockFileEx over a range of bytes, which
  // every other handle must respect (a read of an exclusively locked
  // range fails). The whole file is locked: from byte 0 over every byte
  // a file can have.
  int lock_record_range(int fd, LockMode mode) override {
    OpenFile* file = find(fd);
    if (file == nullptr) return EBADF;
    const bool exclusive = mode == LockMode::kExclusive;
    int error = lock_handle(file->handle, exclusive);
    if (error != 0) return error;
    file->locked = true;
    file->lock_exclusive = exclusive;
    return 0;
  }

  // No second kind: lock_record_range() took the one Windows has, and a
  // second lock over the same bytes would only meet the first.
  int lock_flock(int fd, LockMode mode) override {
    (void)mode;
    return find(fd) == nullptr ? EBADF : 0;
  }

  // The lease: the file opened again with no sharing at all, in place of
  // the handle the descriptor had. Windows grants it only while no other
  // handle, of this process or another, has the file open; from then on
  // every other open of the file fails. The lock taken on the old handle
  // goes with it and is taken again on the new. Fails with EAGAIN where
  // another has the file open.
  int take_write_lease(int fd) override {
    OpenFile* file = find(fd);
    if (file == nullptr) return EBADF;
    if (file->exclusive) return 0;
    return swap_handle(file, true);
  }

  int release_lease(int fd) override {
    OpenFile* file = find(fd);
    if (file == nullptr) return EBADF;
    if (!file->exclusive) return 0;
    return swap_handle(file, false);
  }

  // Nobody can open a file while this program holds it with no sharing.
  int lease_broken(int fd, bool* broken) override {
    *broken = false;
    return find(fd) == nullptr ? EBADF : 0;
  }

  // NTFS keeps its directories in its own log: a name created, removed
  // or moved is written there before the call that made it returns, and
  // moves here are made with MOVEFILE_WRITE_THROUGH. Flushing the
  // directory's handle asks the file system to write what it holds of the
  // directory; where it offers no such flush (FAT, a network share) the
  // write-through of each move is what there is.
  int sync_directory(const std::string& dir) override {
    std::wstring wide;
    if (!widen(dir.empty() ? std::string(".") : dir, &wide)) return ENOENT;
    HANDLE handle = ::CreateFileW(
        wide.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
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

  // Symbolic links are not followed by name here: every name is taken as
  // the file it leads to, as a program on Windows sees it.
  int read_link(const std::string& path, std::string* target) override {
    (void)path;
    target->clear();
    return EINVAL;
  }

  int current_directory(std::string* dir) override {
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

  // A page that cannot be read raises EXCEPTION_IN_PAGE_ERROR, which
  // run_guarded() (os/windows_guarded_access.cc) catches.
  int map_read_only(int fd, std::uint64_t size,
                    const unsigned char** data) override {
    *data = nullptr;
    OpenFile* file = find(fd);
    if (file == nullptr) return EBADF;
    if (size == 0 || size > static_cast<std::uint64_t>(SIZE_MAX)) return EINVAL;
    HANDLE mapping = ::CreateFileMappingW(file->handle, nullptr, PAGE_READONLY,
                                          0, 0, nullptr);
    if (mapping == nullptr) return last_errno();
    void* address = ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0,
                                    static_cast<SIZE_T>(size));
    const DWORD error = ::GetLastError();
    // The view keeps the mapping it was made from.
    ::CloseHandle(mapping);
    if (address == nullptr) return errno_of(error);
    *data = static_cast<const unsigned char*>(address);
    return 0;
  }

  int unmap(const unsigned char* data, std::uint64_t size) override {
    (void)size;
    return ::UnmapViewOfFile(data) ? 0 : last_errno();
  }

  int free_space(const std::string& path, std::uint64_t* bytes) override {
    std::wstring dir;
    if (!directory_of(path, &dir)) return ENOENT;
    ULARGE_INTEGER available = {};
    if (!::GetDiskFreeSpaceExW(dir.c_str(), &available, nullptr, nullptr)) {
      return last_errno();
    }
    *bytes = available.QuadPart;
    return 0;
  }

  std::uint64_t file_size_limit() override { return 0; }

  std::uint64_t page_size() override {
    SYSTEM_INFO system;
    ::GetSystemInfo(&system);
    return system.dwPageSize;
  }

  int usable_processors() override {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) &&
        process != 0) {
      int count = 0;
      for (DWORD_PTR bits = process; bits != 0; bits &= bits - 1) ++count;
      return count;
    }
    SYSTEM_INFO info;
    ::GetSystemInfo(&info);
    return static_cast<int>(info.dwNumberOfProcessors);
  }

  // A job the process runs in (a service's, a scheduler's) may cap the
  // memory of each process or of the whole job: the lower cap, as
  // ulimit -v on POSIX. None where the process is in no job that caps.
  std::uint64_t memory_limit() override {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION job = {};
    if (!::QueryInformationJobObject(nullptr,
                                     JobObjectExtendedLimitInformation, &job,
                                     sizeof job, nullptr)) {
      return 0;
    }
    const DWORD flags = job.BasicLimitInformation.LimitFlags;
    std::uint64_t lowest = 0;
    if ((flags & JOB_OBJECT_LIMIT_PROCESS_MEMORY) != 0) {
      lowest = job.ProcessMemoryLimit;
    }
    if ((flags & JOB_OBJECT_LIMIT_JOB_MEMORY) != 0 &&
        (lowest == 0 || job.JobMemoryLimit < lowest)) {
      lowest = job.JobMemoryLimit;
    }
    return lowest;
  }

  // Asked of the directory's own handle, for the longest name alone: a
  // volume's label and serial are not read.
  int name_limit(const std::string& dir, std::uint64_t* bytes) override {
    std::wstring wide;
    if (!widen(dir.empty() ? std::string(".") : dir, &wide)) return ENOENT;
    HANDLE handle = ::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                                  kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return last_errno();
    DWORD longest = 0;
    const BOOL told = ::GetVolumeInformationByHandleW(
        handle, nullptr, 0, nullptr, &longest, nullptr, nullptr, 0);
    const DWORD error = ::GetLastError();
    ::CloseHandle(handle);
    if (!told) return errno_of(error);
    *bytes = longest;
    return 0;
  }

  // The cluster: the unit NTFS and FAT give room to files in.
  int allocation_unit(const std::string& path, std::uint64_t* bytes) override {
    std::wstring root;
    if (!volume_of(path, &root)) return ENOENT;
    DWORD sectors_per_cluster = 0;
    DWORD bytes_per_sector = 0;
    DWORD free_clusters = 0;
    DWORD clusters = 0;
    if (!::GetDiskFreeSpaceW(root.c_str(), &sectors_per_cluster,
                             &bytes_per_sector, &free_clusters, &clusters)) {
      return last_errno();
    }
    *bytes = static_cast<std::uint64_t>(sectors_per_cluster) * bytes_per_sector;
    if (*bytes == 0) *bytes = 512;
    return 0;
  }

  // What the attributes tell: a read-only file may not be written. What
  // the file's access control list grants shows only when it is opened.
  int access(const std::string& path, int mode) override {
    std::wstring wide;
    if (!widen(path, &wide)) return ENOENT;
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return last_errno();
    if ((mode & kMayWrite) != 0 &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
        (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
      return EACCES;
    }
    return 0;
  }

  // Never MOVEFILE_REPLACE_EXISTING: a name that is taken fails the move
  // (EEXIST) and keeps what is there. A file this program holds with no
  // sharing is moved through its own handle, since a move by name would
  // have to open it again.
  int rename_noreplace(const std::string& from,
                       const std::string& to) override {
    std::wstring wide_from;
    std::wstring wide_to;
    if (!widen(from, &wide_from) || !widen(to, &wide_to)) return ENOENT;
    const std::wstring full_from = full_path_of(wide_from);
    const std::wstring full_to = full_path_of(wide_to);
    OpenFile* held = exclusive_file_at(full_from);
    int error = 0;
    if (held != nullptr) {
      error = rename_by_handle(held->handle, full_to);
      if (error == 0 && !::FlushFileBuffers(held->handle) &&
          (held->access & GENERIC_WRITE) != 0) {
        error = last_errno();
      }
    } else if (!::MoveFileExW(full_from.c_str(), full_to.c_str(),
                              MOVEFILE_WRITE_THROUGH)) {
      error = last_errno();
    }
    if (error != 0) return error;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& file : files_) {
      if (file && same_path(file->path, full_from)) file->path = full_to;
    }
    return 0;
  }

  int link(const std::string& from, const std::string& to) override {
    std::wstring wide_from;
    std::wstring wide_to;
    if (!widen(from, &wide_from) || !widen(to, &wide_to)) return ENOENT;
    if (!::CreateHardLinkW(wide_to.c_str(), wide_from.c_str(), nullptr)) {
      return last_errno();
    }
    return 0;
  }

  // As unlink() on POSIX, the file's own read-only bit does not keep its
  // name from being removed. A file this program holds with no sharing is
  // removed through its own handle.
  int unlink(const std::string& path) override {
    std::wstring wide;
    if (!widen(path, &wide)) return ENOENT;
    const std::wstring full = full_path_of(wide);
    OpenFile* held = exclusive_file_at(full);
    if (held != nullptr) {
      FILE_DISPOSITION_INFO disposition = {};
      disposition.DeleteFile = TRUE;
      if (!::SetFileInformationByHandle(held->handle, FileDispositionInfo,
                                        &disposition, sizeof disposition)) {
        return last_errno();
      }
      return 0;
    }
    if (::DeleteFileW(full.c_str())) return 0;
    const DWORD error = ::GetLastError();
    const DWORD attributes = ::GetFileAttributesW(full.c_str());
    if (error != ERROR_ACCESS_DENIED || attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & FILE_ATTRIBUTE_READONLY) == 0) {
      return errno_of(error);
    }
    ::SetFileAttributesW(full.c_str(),
                         attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    if (::DeleteFileW(full.c_str())) return 0;
    const DWORD again = ::GetLastError();
    ::SetFileAttributesW(full.c_str(), attributes);
    return errno_of(again);
  }

  int list_directory(const std::string& dir,
                     std::vector<std::string>* names) override {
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

  int spelled_name(const std::string& path, std::string* spelled) override {
    std::wstring wide;
    if (!widen(path, &wide)) return ENOENT;
    WIN32_FIND_DATAW found;
    HANDLE search = ::FindFirstFileExW(wide.c_str(), FindExInfoBasic, &found,
                                       FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return last_errno();
    ::FindClose(search);
    const PathParts parts = split_path(path);
    *spelled = parts.directory +
               narrow(found.cFileName, ::wcslen(found.cFileName));
    return 0;
  }

  // The Restart Manager's answer: the programs that have the file open,
  // "process 1234 (FOXPRO.EXE)", at most a few.
  int name_holders(const std::string& path, std::string* who) override {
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
    DWORD result = ::RmRegisterResources(session, 1, files, 0, nullptr, 0,
                                         nullptr);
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

 private:
  int open_existing(const std::string& path, DWORD access, int* fd) {
    std::wstring wide;
    if (!widen(path, &wide)) return ENOENT;
    HANDLE handle = open_handle(wide, access, kShareAll, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL);
    if (handle == INVALID_HANDLE_VALUE) {
      const DWORD error = ::GetLastError();
      // A directory opened as a file is refused as access is.
      const DWORD attributes = ::GetFileAttributesW(wide.c_str());
      if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
          (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return EISDIR;
      }
      return errno_of(error);
    }
    *fd = add(handle, full_path_of(wide), access);
    return 0;
  }

  static int read_handle(HANDLE handle, std::uint64_t offset, void* buffer,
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

  static OVERLAPPED overlapped_at(std::uint64_t offset) {
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return at;
  }

  static int lock_handle(HANDLE handle, bool exclusive) {
    OVERLAPPED from = {};
    const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY |
                        (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    if (::LockFileEx(handle, flags, 0, MAXDWORD, MAXDWORD, &from)) return 0;
    const DWORD error = ::GetLastError();
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) {
      return EAGAIN;
    }
    return errno_of(error);
  }

  static int set_attributes(HANDLE handle, DWORD attributes) {
    FILE_BASIC_INFO basic = {};
    // Times of 0 are left as they are; attributes of 0 would be too.
    basic.FileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
    if (!::SetFileInformationByHandle(handle, FileBasicInfo, &basic,
                                      sizeof basic)) {
      return last_errno();
    }
    return 0;
  }

  static int rename_by_handle(HANDLE handle, const std::wstring& to) {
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

  // What of the access control list and owner could not be given is
  // added to *not_kept.
  static void copy_security(HANDLE from, HANDLE to, std::string* not_kept) {
    PSID old_owner = nullptr;
    PACL old_dacl = nullptr;
    PSECURITY_DESCRIPTOR old_sd = nullptr;
    if (::GetSecurityInfo(from, SE_FILE_OBJECT,
                          OWNER_SECURITY_INFORMATION |
                              DACL_SECURITY_INFORMATION,
                          &old_owner, nullptr, &old_dacl, nullptr,
                          &old_sd) != ERROR_SUCCESS) {
      *not_kept = "access control list (it cannot be read)";
      return;
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ::GetSecurityDescriptorControl(old_sd, &control, &revision);
    const SECURITY_INFORMATION what =
        DACL_SECURITY_INFORMATION |
        ((control & SE_DACL_PROTECTED) != 0
             ? PROTECTED_DACL_SECURITY_INFORMATION
             : UNPROTECTED_DACL_SECURITY_INFORMATION);
    if (::SetSecurityInfo(to, SE_FILE_OBJECT, what, nullptr, nullptr,
                          old_dacl, nullptr) != ERROR_SUCCESS) {
      *not_kept = "access control list";
    }
    PSID new_owner = nullptr;
    PSECURITY_DESCRIPTOR new_sd = nullptr;
    if (::GetSecurityInfo(to, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                          &new_owner, nullptr, nullptr, nullptr,
                          &new_sd) == ERROR_SUCCESS) {
      if (old_owner != nullptr && new_owner != nullptr &&
          !::EqualSid(old_owner, new_owner)) {
        *not_kept += std::string(not_kept->empty() ? "" : " and ") + "owner";
      }
      ::LocalFree(new_sd);
    }
    ::LocalFree(old_sd);
  }

  static bool same_file(HANDLE handle, const BY_HANDLE_FILE_INFORMATION& was) {
    BY_HANDLE_FILE_INFORMATION now;
    return ::GetFileInformationByHandle(handle, &now) &&
           now.dwVolumeSerialNumber == was.dwVolumeSerialNumber &&
           now.nFileIndexHigh == was.nFileIndexHigh &&
           now.nFileIndexLow == was.nFileIndexLow;
  }

  static int fill_info(HANDLE handle, FileInfo* info) {
    BY_HANDLE_FILE_INFORMATION by_handle;
    if (!::GetFileInformationByHandle(handle, &by_handle)) return last_errno();
    const DWORD attributes = by_handle.dwFileAttributes;
    *info = FileInfo();
    info->is_directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    info->is_regular = !info->is_directory;
    // POSIX bits as a program on Windows would read them: everyone may
    // read, and write unless the file is read-only.
    info->mode = info->is_directory ? 0777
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

  static int stat_path(const std::string& path, DWORD flags, FileInfo* info) {
    std::wstring wide;
    if (!widen(path, &wide)) return ENOENT;
    // No access to the file's bytes: no other program's share mode keeps
    // such an open out.
    HANDLE handle = ::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                                  kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return last_errno();
    int error = fill_info(handle, info);
    ::CloseHandle(handle);
    return error;
  }

  // The directory `path` names, or that holds the file it names.
  static bool directory_of(const std::string& path, std::wstring* dir) {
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

  static bool volume_of(const std::string& path, std::wstring* root) {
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

  int add(HANDLE handle, const std::wstring& path, DWORD access) {
    std::unique_ptr<OpenFile> file(new OpenFile);
    file->handle = handle;
    file->path = path;
    file->access = access;
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < files_.size(); ++i) {
      if (!files_[i]) {
        files_[i] = std::move(file);
        return static_cast<int>(i) + kFirstDescriptor;
      }
    }
    files_.push_back(std::move(file));
    return static_cast<int>(files_.size()) - 1 + kFirstDescriptor;
  }

  OpenFile* find(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int slot = fd - kFirstDescriptor;
    if (slot < 0 || slot >= static_cast<int>(files_.size())) return nullptr;
    return files_[static_cast<std::size_t>(slot)].get();
  }

  std::unique_ptr<OpenFile> take(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int slot = fd - kFirstDescriptor;
    if (slot < 0 || slot >= static_cast<int>(files_.size())) return nullptr;
    return std::move(files_[static_cast<std::size_t>(slot)]);
  }

  OpenFile* exclusive_file_at(const std::wstring& full) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& file : files_) {
      if (file && file->exclusive && same_path(file->path, full)) {
        return file.get();
      }
    }
    return nullptr;
  }

  // Descriptors begin above those of the standard streams, so that no
  // file is ever taken for one of them.
  static constexpr int kFirstDescriptor = 3;

  std::mutex mutex_;
  std::vector<std::unique_ptr<OpenFile>> files_;
};

}  // namespace

// The program's own paths use '/' (os/windows_process.cc turns the
// command line's backslashes), and the current directory is given so.
std::string::size_type path_root_at(const std::string& path) {
  const auto slash = [&](std::size_t at) {
    return at < path.size() && (path[at] == '/' || path[at] == '\\');
  };
  if (path.size() >= 3 && path[1] == ':' && slash(2) &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    return 2;
  }
  if (slash(0) && slash(1)) {
    // //server/share: the root is the slash after the share's name.
    std::size_t at = 2;
    for (int part = 0; part < 2; ++part) {
      while (at < path.size() && !slash(at)) ++at;
      if (part == 0) ++at;
    }
    return at < path.size() ? at : std::string::npos;
  }
  return slash(0) ? 0 : std::string::npos;
}

FileOps& windows_file_ops() {
  static WindowsFileOps ops;
  return ops;
}

FileOps& system_file_ops() { return windows_file_ops(); }

}  // namespace zelvorn
