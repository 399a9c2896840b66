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

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "os/file_ops.h"
#include "os/file_text.h"
#include "os/windows_calls.h"

namespace zelvorn {

namespace {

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
    return set_read_only_by_mode(file->handle, mode);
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
    return copy_file_traits(from->handle, to->handle, not_kept);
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

  // Symbolic links are not followed by name here: every name is taken as
  // the file it leads to, as a program on Windows sees it.
  int read_link(const std::string& path, std::string* target) override {
    (void)path;
    target->clear();
    return EINVAL;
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
    ::SetFileAttributesW(
        full.c_str(),
        attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    if (::DeleteFileW(full.c_str())) return 0;
    const DWORD again = ::GetLastError();
    ::SetFileAttributesW(full.c_str(), attributes);
    return errno_of(again);
  }

  int free_space(const std::string& path, std::uint64_t* bytes) override {
    return windows_free_space(path, bytes);
  }

  std::uint64_t file_size_limit() override { return 0; }

  std::uint64_t page_size() override { return windows_page_size(); }

  int usable_processors() override { return windows_usable_processors(); }

  std::uint64_t memory_limit() override { return windows_memory_limit(); }

  int name_limit(const std::string& dir, std::uint64_t* bytes) override {
    return windows_name_limit(dir, bytes);
  }

  int allocation_unit(const std::string& path, std::uint64_t* bytes) override {
    return windows_allocation_unit(path, bytes);
  }

  int sync_directory(const std::string& dir) override {
    return windows_sync_directory(dir);
  }

  int current_directory(std::string* dir) override {
    return windows_current_directory(dir);
  }

  int access(const std::string& path, int mode) override {
    return windows_access(path, mode);
  }

  int link(const std::string& from, const std::string& to) override {
    return windows_link(from, to);
  }

  int list_directory(const std::string& dir,
                     std::vector<std::string>* names) override {
    return windows_list_directory(dir, names);
  }

  int spelled_name(const std::string& path, std::string* spelled) override {
    return windows_spelled_name(path, spelled);
  }

  int name_holders(const std::string& path, std::string* who) override {
    return windows_name_holders(path, who);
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
      if (error == ERROR_ACCESS_DENIED &&
          attributes != INVALID_FILE_ATTRIBUTES &&
          (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return EISDIR;
      }
      return errno_of(error);
    }
    *fd = add(handle, full_path_of(wide), access);
    return 0;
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
      ((path[0] >= 'A' && path[0] <= 'Z') ||
       (path[0] >= 'a' && path[0] <= 'z'))) {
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
