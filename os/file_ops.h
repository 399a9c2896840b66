// The narrow layer between the packer and the operating system's file
// calls. The packer reaches files only through a FileOps, so tests can
// hand it one that fails a chosen call on purpose.
//
// Every call returns 0 on success or the errno value of the failure.
// Nothing is thrown.
#ifndef ZELVORN_OS_FILE_OPS_H_
#define ZELVORN_OS_FILE_OPS_H_

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A disk quota used up. Windows' C library has no such errno value (its
// file layer says ENOSPC for a quota, as for a full disk); the number is
// its sockets' WSAEDQUOT, which no file call returns.
#ifndef EDQUOT
#define EDQUOT 10069
#endif

namespace zelvorn {

// Permission bits, owners and groups as POSIX numbers them, of one width
// on every system: Windows has no uid_t and a 16-bit mode_t, and the
// journal keeps all three as 32 bits.
using mode_t = std::uint32_t;
using uid_t = std::uint32_t;
using gid_t = std::uint32_t;

// What access() asks for, POSIX's R_OK, W_OK and X_OK.
constexpr int kMayRead = 4;
constexpr int kMayWrite = 2;
constexpr int kMaySearch = 1;

struct FileInfo {
  bool is_regular = false;
  bool is_directory = false;
  bool is_symlink = false;   // only from lstat()
  mode_t mode = 0;           // permission bits, 07777 at most
  std::uint64_t size = 0;    // bytes
  std::uint64_t device = 0;  // the file system it lies on
  std::uint64_t inode = 0;   // with `device`, what the file is
  std::uint64_t link_count = 0;
  uid_t owner = 0;
  gid_t group = 0;
};

// What a lock asks for: others may read beside a shared lock; an
// exclusive one keeps out every other lock of its kind.
enum class LockMode { kShared, kExclusive };

// The leases other processes hold on one file: a file server's for the
// clients it caches the file for (Samba's kernel oplocks take write
// leases for exclusive and batch oplocks), another zelvorn's on the
// table it packs.
struct LeaseHolders {
  std::vector<std::uint64_t> processes;  // each once, in the system's order
  // A write lease, or one being broken: it keeps out opens for reading
  // too (a read lease keeps out only opens for writing).
  bool keeps_readers_out = false;
};

class FileOps {
 public:
  virtual ~FileOps() = default;

  // Opens an existing file for reading and writing, or read only.
  // On success stores the descriptor in *fd. Fails at once with
  // EWOULDBLOCK (EAGAIN) where another process's lease on the file keeps
  // this open out (a file server's, for its clients; a write lease keeps
  // out readers too): asked first of lease_holders(), so that the holder
  // is sent no notice to give its lease up, and never waiting the
  // kernel's lease-break time for it.
  // Fails with EBUSY where another program has the file open in a way
  // that keeps this open out (on Windows, a share mode that lets no
  // reader or no writer in), once a program that opens files for a
  // moment (a virus scanner) has been waited out.
  virtual int open_read_write(const std::string& path, int* fd) = 0;
  virtual int open_read_only(const std::string& path, int* fd) = 0;

  // Creates a new file for reading and writing, with the permission
  // bits `mode` (less the umask), failing with EEXIST when anything
  // stands under `path` (a dangling symbolic link too).
  virtual int create_new(const std::string& path, mode_t mode, int* fd) = 0;

  // Reads up to `count` bytes at the current position. Stores the bytes
  // read in *done; fewer than `count` with a 0 return means the end of
  // the file came first.
  virtual int read(int fd, void* buffer, std::size_t count,
                   std::size_t* done) = 0;

  // Reads up to `count` bytes at byte `offset`, as read() does, without
  // a separate seek.
  virtual int read_at(int fd, std::uint64_t offset, void* buffer,
                      std::size_t count, std::size_t* done) = 0;

  // Writes all `count` bytes at the current position. On failure *done
  // tells how many were written before it.
  virtual int write(int fd, const void* buffer, std::size_t count,
                    std::size_t* done) = 0;

  // Moves the position to the absolute byte `offset`.
  virtual int seek(int fd, std::uint64_t offset) = 0;

  virtual int sync(int fd) = 0;

  // Asks the system to start writing `length` bytes from byte `offset`
  // to disk, without waiting for them; a later sync() then has less
  // left to wait for. Where the file system offers no such call it does
  // nothing and returns 0.
  virtual int start_writeback(int fd, std::uint64_t offset,
                              std::uint64_t length) = 0;
  virtual int close(int fd) = 0;
  virtual int stat(const std::string& path, FileInfo* info) = 0;
  virtual int fstat(int fd, FileInfo* info) = 0;
  // As stat, but a symbolic link is looked at itself, not followed.
  virtual int lstat(const std::string& path, FileInfo* info) = 0;
  virtual int chmod(int fd, mode_t mode) = 0;
  // Gives the file to `owner` and `group`; (uid_t)-1 or (gid_t)-1 leaves
  // that one as it is.
  virtual int chown(int fd, uid_t owner, gid_t group) = 0;

  // Gives the open file `to_fd` what the system keeps of a file besides
  // the owner, group and permission bits chown() and chmod() give: on
  // Windows, the hidden, system, archive and not-indexed attributes and
  // the access control list of the open file `from_fd`. Stores in
  // *not_kept, in words ("access control list"), what it could not give
  // (the file then keeps what it has of it), "" when it gave all. This
  // default, for systems that keep nothing more, gives nothing.
  virtual int copy_traits(int from_fd, int to_fd, std::string* not_kept) {
    (void)from_fd;
    (void)to_fd;
    not_kept->clear();
    return 0;
  }

  // Locks the whole of the open file, now or never: an open file
  // description lock (fcntl F_OFD_SETLK from byte 0 to the end, however
  // far the file grows) and, apart from it, an flock lock, since Linux
  // keeps the two kinds apart and programs take either. Fails with
  // EAGAIN when another holds a lock that conflicts, and with ENOLCK,
  // EINVAL or EOPNOTSUPP where the file system offers the kind not at
  // all. A shared lock needs a descriptor open for reading, an
  // exclusive fcntl lock one open for writing. The locks go with the
  // descriptor's close.
  virtual int lock_record_range(int fd, LockMode mode) = 0;
  virtual int lock_flock(int fd, LockMode mode) = 0;
  // Asks, without taking it, whether an exclusive record lock on the
  // whole of the open file could be had: *held says that another holds a
  // record lock (of any range, of either kind) that keeps it out (fcntl
  // F_OFD_GETLK). Locks of this descriptor's own do not count. This
  // default knows of none.
  virtual int probe_record_lock(int fd, bool* held) {
    (void)fd;
    *held = false;
    return 0;
  }

  // Takes a write lease on the open file (fcntl F_SETLEASE, F_WRLCK).
  // Linux grants it only while no other descriptor, of this process or
  // another, has the file open (EAGAIN otherwise); from then on another
  // process's open() of the file waits (up to
  // /proc/sys/fs/lease-break-time) while the lease is being broken,
  // which lease_broken() tells. Fails with EACCES where the caller
  // neither owns the file nor has CAP_LEASE, and with EINVAL or ENOTSUP
  // where the file system offers none; this default offers none. The
  // lease goes with the descriptor's close. A lease being broken sends
  // the holder SIGIO, whose default action ends the process: a program
  // that takes leases ignores it (app/main.cc).
  virtual int take_write_lease(int fd) {
    (void)fd;
    return ENOTSUP;
  }
  // Gives up the write lease on the open file (fcntl F_SETLEASE,
  // F_UNLCK), so that the descriptor can stay open without holding back
  // other programs' opens. This default holds none to give up.
  virtual int release_lease(int fd) {
    (void)fd;
    return 0;
  }
  // Stores in *holders the processes other than this one that hold a
  // lease on the file of `device` and `inode` (as stat gives them), and
  // whether one keeps out readers. Asked of the system's table of locks,
  // without opening the file, so no holder is told of it. This default
  // knows of none (on Windows, share modes say the same at the open).
  virtual int lease_holders(std::uint64_t device, std::uint64_t inode,
                            LeaseHolders* holders) {
    (void)device;
    (void)inode;
    *holders = LeaseHolders();
    return 0;
  }

  // Stores in *broken whether another process has opened the file since
  // its write lease was taken: the lease is being broken, or was taken
  // away once the lease-break time ran out.
  virtual int lease_broken(int fd, bool* broken) {
    (void)fd;
    *broken = false;
    return ENOTSUP;
  }

  // Stores in *who the other programs the system itself tells have the
  // file `path` open ("process 1234 (FOXPRO.EXE)", at most a few; ""
  // where it tells of none): Windows' Restart Manager. Where the system
  // has no such call (ENOTSUP, this default) the caller looks for itself.
  virtual int name_holders(const std::string& path, std::string* who) {
    (void)path;
    who->clear();
    return ENOTSUP;
  }

  // Makes the entries of directory `dir` durable: names created,
  // removed and renamed in it survive a power cut once this returns 0.
  virtual int sync_directory(const std::string& dir) = 0;

  // Stores the text of symbolic link `path` in *target.
  virtual int read_link(const std::string& path, std::string* target) = 0;

  // Stores the absolute path of the current directory in *dir.
  virtual int current_directory(std::string* dir) = 0;

  // Maps the first `size` bytes of the open file for reading and stores
  // their address in *data. A page that cannot be read raises SIGBUS
  // when touched: read mapped memory only inside run_guarded()
  // (os/guarded_access.h). Where a file cannot be mapped this fails
  // (ENODEV, ENOTSUP) and the caller reads the file instead; this
  // default says so for every file.
  virtual int map_read_only(int fd, std::uint64_t size,
                            const unsigned char** data) {
    (void)fd;
    (void)size;
    *data = nullptr;
    return ENOTSUP;
  }
  virtual int unmap(const unsigned char* data, std::uint64_t size) {
    (void)data;
    (void)size;
    return 0;
  }

  // Tells the system how a mapping made by map_read_only will be read,
  // so that it reads ahead (kSequential, kWillNeed: all of it soon) or
  // not (kRandom), or that a part of it, which begins a page, is done
  // with (kDone: its pages leave the process's page tables, the file's
  // pages stay cached, and a later read reads them in again). Only a
  // hint: nothing changes for the caller whatever it returns, and this
  // default does nothing. The copy's helper threads call it (with kDone)
  // beside the thread that makes the file calls, so it keeps no state.
  enum class MapUse { kSequential, kRandom, kWillNeed, kDone };
  virtual int advise_map(const unsigned char* data, std::uint64_t size,
                         MapUse use) {
    (void)data;
    (void)size;
    (void)use;
    return 0;
  }

  // Stores in *bytes how many of the `size` bytes of a mapping made by
  // map_read_only lie in memory now, in whole pages: reading them waits
  // on no disk. Only a hint too; this default knows nothing (ENOTSUP).
  virtual int resident_bytes(const unsigned char* data, std::uint64_t size,
                             std::uint64_t* bytes) {
    (void)data;
    (void)size;
    *bytes = 0;
    return ENOTSUP;
  }

  // Stores in *bytes how many bytes an unprivileged user may still
  // write on the file system that holds `path`.
  virtual int free_space(const std::string& path, std::uint64_t* bytes) = 0;

  // What the process may do, which cannot fail: told, not returned as
  // an errno value. The largest file it may write (ulimit -f) in bytes,
  // 0 where there is no limit; the size of a page of memory, which a
  // mapping is advised by; and the processors it may run on, those of its
  // affinity mask (taskset, a container's cpuset), not all the machine
  // has.
  virtual std::uint64_t file_size_limit() = 0;
  virtual std::uint64_t page_size() = 0;
  virtual int usable_processors() = 0;
  // How many more descriptors the process may open now: its limit
  // (ulimit -n) less those open; a large limit is taken as it is. Stores
  // the limit in *limit. Returns false where it does not say; this
  // default does not.
  virtual bool descriptors_free(std::uint64_t* free, std::uint64_t* limit) {
    (void)free;
    (void)limit;
    return false;
  }
  // How many bytes of memory the process may take: the lower of its
  // address space (ulimit -v) and data (ulimit -d) limits; 0 where there
  // is none. This default knows of none.
  virtual std::uint64_t memory_limit() { return 0; }

  // Stores in *bytes the longest name a file may have in directory
  // `dir` (statvfs f_namemax). This default says 255.
  virtual int name_limit(const std::string& dir, std::uint64_t* bytes) {
    (void)dir;
    *bytes = 255;
    return 0;
  }

  // Stores in *bytes the unit in which the file system that holds `path`
  // gives room to files (the fragment size of statvfs): a file takes
  // its size rounded up to it, and more for the file system's own
  // records of where the file lies. This default says 512.
  virtual int allocation_unit(const std::string& path, std::uint64_t* bytes) {
    (void)path;
    *bytes = 512;
    return 0;
  }

  // Whether this process may use `path` as `mode` says (kMayRead,
  // kMayWrite and kMaySearch), judged by its effective user; opens
  // nothing.
  virtual int access(const std::string& path, int mode) = 0;

  // Renames `from` to `to`, failing with EEXIST, and changing nothing,
  // when `to` exists. Fails with EINVAL or ENOSYS where the file system
  // cannot promise that, so the caller can fall back to link and unlink.
  virtual int rename_noreplace(const std::string& from,
                               const std::string& to) = 0;
  virtual int link(const std::string& from, const std::string& to) = 0;
  virtual int unlink(const std::string& path) = 0;

  // Where the file system does not tell case apart, stores in *spelled
  // `path` with its last part as the directory spells the file that name
  // finds ("CUST.dbt" gives "CUST.DBT"). This default, for systems that
  // tell case apart, says ENOTSUP: a name that finds a file is its
  // spelling.
  virtual int spelled_name(const std::string& path, std::string* spelled) {
    (void)path;
    spelled->clear();
    return ENOTSUP;
  }

  // Stores the names in directory `dir`, without "." and "..".
  virtual int list_directory(const std::string& dir,
                             std::vector<std::string>* names) = 0;
};

// The real file calls of the system the program is built for: one file
// of os/ per system (posix_file_ops.cc, windows_file_ops.cc) defines it.
FileOps& system_file_ops();

// The real file calls of POSIX. A call that waits on a file (open, read,
// write, sync, a lock) is made again when a signal breaks into it
// (EINTR); close() is not, since Linux releases the descriptor even then.
FileOps& posix_file_ops();

// The real file calls of Windows (os/windows_file_ops.cc).
FileOps& windows_file_ops();

}  // namespace zelvorn

#endif  // ZELVORN_OS_FILE_OPS_H_
