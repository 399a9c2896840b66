#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "os/file_ops.h"
#include "os/file_text.h"
#include "os/posix_leases.h"
#include "os/posix_limits.h"

namespace zelvorn {

static_assert(kMayRead == R_OK && kMayWrite == W_OK && kMaySearch == X_OK,
              "access() takes the platform's own bits");

namespace {

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

void fill_info(const struct stat& st, FileInfo* info) {
  info->is_regular = S_ISREG(st.st_mode);
  info->is_directory = S_ISDIR(st.st_mode);
  info->mode = st.st_mode & 07777;
  info->size = static_cast<std::uint64_t>(st.st_size);
  info->device = static_cast<std::uint64_t>(st.st_dev);
  info->is_symlink = S_ISLNK(st.st_mode);
  info->inode = static_cast<std::uint64_t>(st.st_ino);
  info->link_count = static_cast<std::uint64_t>(st.st_nlink);
  info->owner = st.st_uid;
  info->group = st.st_gid;
}

int open_with(const std::string& path, int flags, mode_t mode, int* fd) {
  for (;;) {
    int result = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (result >= 0) {
      *fd = result;
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

// The one read loop: `read_some(p, n, had)` makes one system read of up
// to n bytes into p, `had` bytes being read before it. Goes on until
// `count` bytes are read or the file ends, and through EINTR.
template <typename ReadSome>
int read_fully(ReadSome read_some, void* buffer, std::size_t count,
               std::size_t* done) {
  char* p = static_cast<char*>(buffer);
  *done = 0;
  while (*done < count) {
    ssize_t n = read_some(p + *done, count - *done, *done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;  // end of file
    *done += static_cast<std::size_t>(n);
  }
  return 0;
}

// Opens without waiting on another process's lease. Linux makes an
// open() that conflicts with a lease wait until the holder lets go, or
// until /proc/sys/fs/lease-break-time (45 s) has passed, and it tells the
// holder to let go even where O_NONBLOCK makes the open fail at once
// (EWOULDBLOCK). A file server's lease (Samba's kernel oplocks: a write
// lease for a client's exclusive or batch oplock) is kept while its
// client keeps the file, and another zelvorn's is kept until its pack is
// done, so a file under one is not opened: the table of locks tells of it
// first. O_NONBLOCK still answers for a lease taken since that was asked.
// An open for reading conflicts with a write lease only.
int open_not_waiting_on_leases(const std::string& path, int flags, int* fd) {
  if (leased_elsewhere(path, (flags & O_ACCMODE) != O_RDONLY)) {
    return EWOULDBLOCK;
  }
  return open_with(path, flags | O_NONBLOCK, 0, fd);
}

class PosixFileOps : public FileOps {
 public:
  int open_read_write(const std::string& path, int* fd) override {
    return open_not_waiting_on_leases(path, O_RDWR, fd);
  }

  // Opened without waiting: besides a lease, an open for reading of a
  // FIFO waits for a writer, and of some devices for the device.
  // O_NONBLOCK means nothing to a regular file's reads; a FIFO's or a
  // device's then do not wait either.
  int open_read_only(const std::string& path, int* fd) override {
    return open_not_waiting_on_leases(path, O_RDONLY, fd);
  }

  int create_new(const std::string& path, mode_t mode, int* fd) override {
    return open_with(path, O_RDWR | O_CREAT | O_EXCL, mode, fd);
  }

  int read(int fd, void* buffer, std::size_t count,
           std::size_t* done) override {
    return read_fully(
        [fd](char* p, std::size_t n, std::size_t) { return ::read(fd, p, n); },
        buffer, count, done);
  }

  int read_at(int fd, std::uint64_t offset, void* buffer, std::size_t count,
              std::size_t* done) override {
    if (offset > static_cast<std::uint64_t>(INT64_MAX) - count) return EINVAL;
    return read_fully(
        [fd, offset](char* p, std::size_t n, std::size_t had) {
          return ::pread(fd, p, n, static_cast<off_t>(offset + had));
        },
        buffer, count, done);
  }

  int write(int fd, const void* buffer, std::size_t count,
            std::size_t* done) override {
    const char* p = static_cast<const char*>(buffer);
    *done = 0;
    while (*done < count) {
      ssize_t n = ::write(fd, p + *done, count - *done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (n == 0) return EIO;
      *done += static_cast<std::size_t>(n);
    }
    return 0;
  }

  int seek(int fd, std::uint64_t offset) override {
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) return EINVAL;
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return errno;
    return 0;
  }

  int sync(int fd) override {
    for (;;) {
      if (::fsync(fd) == 0) return 0;
      if (errno != EINTR) return errno;
    }
  }

  int start_writeback(int fd, std::uint64_t offset,
                      std::uint64_t length) override {
    if (offset > static_cast<std::uint64_t>(INT64_MAX) ||
        length > static_cast<std::uint64_t>(INT64_MAX) - offset) {
      return EINVAL;
    }
    for (;;) {
      if (::sync_file_range(fd, static_cast<off64_t>(offset),
                            static_cast<off64_t>(length),
                            SYNC_FILE_RANGE_WRITE) == 0) {
        return 0;
      }
      if (errno == EINTR) continue;
      // Not offered for this kind of file or file system: the later
      // sync() does all the work.
      if (errno == ENOSYS || errno == EINVAL || errno == ESPIPE) return 0;
      return errno;
    }
  }

  int close(int fd) override {
    // Linux releases the descriptor even when close reports EINTR, so it
    // must not be retried.
    if (::close(fd) == 0) return 0;
    return errno;
  }

  int stat(const std::string& path, FileInfo* info) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return errno;
    fill_info(st, info);
    return 0;
  }

  int lstat(const std::string& path, FileInfo* info) override {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return errno;
    fill_info(st, info);
    return 0;
  }

  int fstat(int fd, FileInfo* info) override {
    struct stat st;
    if (::fstat(fd, &st) != 0) return errno;
    fill_info(st, info);
    return 0;
  }

  int chmod(int fd, mode_t mode) override {
    if (::fchmod(fd, mode) != 0) return errno;
    return 0;
  }

  int chown(int fd, uid_t owner, gid_t group) override {
    if (::fchown(fd, owner, group) != 0) return errno;
    return 0;
  }

  int lock_record_range(int fd, LockMode mode) override {
    struct flock lock = {};
    lock.l_type = mode == LockMode::kExclusive ? F_WRLCK : F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;  // to the end, however far the file grows
    for (;;) {
      if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return 0;
      if (errno == EINTR) continue;
      return errno == EACCES ? EAGAIN : errno;
    }
  }

  int probe_record_lock(int fd, bool* held) override {
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    *held = false;
    for (;;) {
      if (::fcntl(fd, F_OFD_GETLK, &lock) == 0) break;
      if (errno == EINTR) continue;
      return errno;
    }
    *held = lock.l_type != F_UNLCK;
    return 0;
  }

  int lock_flock(int fd, LockMode mode) override {
    int operation =
        (mode == LockMode::kExclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    for (;;) {
      if (::flock(fd, operation) == 0) return 0;
      if (errno == EINTR) continue;
      return errno == EWOULDBLOCK ? EAGAIN : errno;
    }
  }

  int take_write_lease(int fd) override {
    if (::fcntl(fd, F_SETLEASE, F_WRLCK) == 0) return 0;
    return errno;
  }

  int release_lease(int fd) override {
    if (::fcntl(fd, F_SETLEASE, F_UNLCK) == 0) return 0;
    return errno;
  }

  int lease_holders(std::uint64_t device, std::uint64_t inode,
                    LeaseHolders* holders) override {
    return posix_lease_holders(device, inode, holders);
  }

  int lease_broken(int fd, bool* broken) override {
    *broken = false;
    int type = ::fcntl(fd, F_GETLEASE);
    if (type < 0) return errno;
    *broken = type != F_WRLCK;
    return 0;
  }

  int sync_directory(const std::string& dir) override {
    int fd = -1;
    int error = open_with(dir, O_RDONLY | O_DIRECTORY, 0, &fd);
    if (error != 0) return error;
    error = sync(fd);
    ::close(fd);
    return error;
  }

  int read_link(const std::string& path, std::string* target) override {
    std::vector<char> buffer(256);
    for (;;) {
      ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
      if (n < 0) return errno;
      if (static_cast<std::size_t>(n) < buffer.size()) {
        target->assign(buffer.data(), static_cast<std::size_t>(n));
        return 0;
      }
      buffer.resize(buffer.size() * 2);
    }
  }

  int current_directory(std::string* dir) override {
    std::vector<char> buffer(4096);
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
      if (errno != ERANGE) return errno;
      buffer.resize(buffer.size() * 2);
    }
    *dir = buffer.data();
    return 0;
  }

  int map_read_only(int fd, std::uint64_t size,
                    const unsigned char** data) override {
    *data = nullptr;
    if (size == 0 || size > static_cast<std::uint64_t>(SIZE_MAX)) return EINVAL;
    void* address = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ,
                           MAP_SHARED, fd, 0);
    if (address == MAP_FAILED) return errno;
    *data = static_cast<const unsigned char*>(address);
    return 0;
  }

  int unmap(const unsigned char* data, std::uint64_t size) override {
    if (::munmap(const_cast<unsigned char*>(data),
                 static_cast<std::size_t>(size)) != 0) {
      return errno;
    }
    return 0;
  }

  int advise_map(const unsigned char* data, std::uint64_t size,
                 MapUse use) override {
    int advice = use == MapUse::kSequential ? MADV_SEQUENTIAL
                 : use == MapUse::kRandom   ? MADV_RANDOM
                 : use == MapUse::kDone     ? MADV_DONTNEED
                                            : MADV_WILLNEED;
    if (::madvise(const_cast<unsigned char*>(data),
                  static_cast<std::size_t>(size), advice) != 0) {
      return errno;
    }
    return 0;
  }

  int resident_bytes(const unsigned char* data, std::uint64_t size,
                     std::uint64_t* bytes) override {
    *bytes = 0;
    const std::uint64_t page = page_size();
    // One call looks at this many pages, so that the list stays small
    // however large the mapping.
    std::vector<unsigned char> pages(1 << 16);
    for (std::uint64_t at = 0; at < size;) {
      std::uint64_t length =
          std::min<std::uint64_t>(size - at, pages.size() * page);
      if (::mincore(const_cast<unsigned char*>(data) + at,
                    static_cast<std::size_t>(length), pages.data()) != 0) {
        return errno;
      }
      std::uint64_t count = (length + page - 1) / page;
      for (std::uint64_t i = 0; i < count; ++i) {
        if (pages[i] & 1) *bytes += std::min(page, size - at - i * page);
      }
      at += length;
    }
    return 0;
  }

  int free_space(const std::string& path, std::uint64_t* bytes) override {
    return posix_free_space(path, bytes);
  }

  std::uint64_t file_size_limit() override { return posix_file_size_limit(); }

  std::uint64_t page_size() override {
    return static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  }

  int usable_processors() override { return posix_usable_processors(); }

  bool descriptors_free(std::uint64_t* free, std::uint64_t* limit) override {
    return posix_descriptors_free(free, limit);
  }

  std::uint64_t memory_limit() override { return posix_memory_limit(); }

  int name_limit(const std::string& dir, std::uint64_t* bytes) override {
    return posix_name_limit(dir, bytes);
  }

  int allocation_unit(const std::string& path, std::uint64_t* bytes) override {
    return posix_allocation_unit(path, bytes);
  }

  int access(const std::string& path, int mode) override {
    if (::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) != 0) {
      return errno;
    }
    return 0;
  }

  int rename_noreplace(const std::string& from,
                       const std::string& to) override {
    long result = ::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD,
                            to.c_str(), RENAME_NOREPLACE);
    if (result == 0) return 0;
    return errno;
  }

  int link(const std::string& from, const std::string& to) override {
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    return 0;
  }

  int unlink(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return errno;
    return 0;
  }

  int list_directory(const std::string& dir,
                     std::vector<std::string>* names) override {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return errno;
    names->clear();
    for (;;) {
      errno = 0;
      struct dirent* entry = ::readdir(d);
      if (entry == nullptr) break;
      std::string name = entry->d_name;
      if (name != "." && name != "..") names->push_back(name);
    }
    int error = errno;
    ::closedir(d);
    return error;
  }
};

}  // namespace

std::string::size_type path_root_at(const std::string& path) {
  return !path.empty() && path[0] == '/' ? 0 : std::string::npos;
}

FileOps& posix_file_ops() {
  static PosixFileOps ops;
  return ops;
}

FileOps& system_file_ops() { return posix_file_ops(); }

}  // namespace zelvorn
