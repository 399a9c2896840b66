// An in-memory file system behind the file layer that knows what a
// crash keeps. Every inode keeps, beside its live bytes and metadata,
// what its last sync(fd) made durable; every directory keeps, beside its
// live entries, what its last sync_directory made durable. A process
// crash drops only the descriptors and locks; a power cut turns the
// whole tree back into its durable state. A run can be stopped at any
// call: from then on every call fails and changes nothing, so the tree
// is exactly as the calls before it left it.
//
// Simplifications, each on purpose:
// - no symbolic links: lstat says regular, read_link fails with EINVAL;
// - one open file description per descriptor (no dup, no fork), so a
//   lock belongs to its descriptor, and the descriptor to the
//   "process" that was current when it was opened;
// - directories are made by the test (make_directory), never by a
//   FileOps call; rename, link and unlink of a directory fail (EPERM,
//   EPERM, EISDIR);
// - permissions: the acting user has one user and one group id (no
//   supplementary groups). Uid 0 may read and write anything and search
//   every directory, and may execute a file with any x bit; anyone else
//   gets the owner, the group or the other bits, whichever class fits
//   first. Opening, creating, removing and renaming check them as Linux
//   does (search on every directory of the path, write and search on
//   the directory whose entries change);
// - what the test helpers (put_file, make_directory) put is durable at
//   once, as a setup that was synced before the run.
// - a mapping is a copy of the file's bytes taken when it is made: later
//   writes to the file do not show in it, as they would in a real
//   shared mapping. A pack maps only the old memo file, which it never
//   writes, so it cannot tell. No page of a copy ever fails; failing
//   pages are FaultyFileOps' business.
#ifndef ZELVORN_TESTS_SUPPORT_SIM_FILE_SYSTEM_H_
#define ZELVORN_TESTS_SUPPORT_SIM_FILE_SYSTEM_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "os/file_ops.h"

namespace zelvorn {
namespace testing_util {

// One file or directory as a snapshot shows it.
struct SimEntry {
  bool is_directory = false;
  std::string bytes;  // empty for a directory
  mode_t mode = 0;
  uid_t owner = 0;
  gid_t group = 0;
};

bool operator==(const SimEntry& a, const SimEntry& b);

// Every name in the live tree, by absolute path ("/" itself left out),
// each hard link under each of its names.
using SimSnapshot = std::map<std::string, SimEntry>;

// What differs between two snapshots, one line per path; empty when
// they are the same.
std::string snapshot_difference(const SimSnapshot& expected,
                                const SimSnapshot& actual);

// One logged call: the FileOps function and the path it was given, or
// for calls on a descriptor the path the descriptor was opened under.
struct SimCall {
  std::string op;
  std::string path;
};

class SimFileSystem : public FileOps {
 public:
  SimFileSystem();

  // --- The test's hand on the tree; none of these is a counted call.

  // Makes directory `path` (its parent must exist) and every missing
  // directory above it, durable, owned by the acting user.
  void make_directory(const std::string& path, mode_t mode = 0755);
  // Puts a regular file, durable with its entry; replaces one that is
  // there. The parent directory must exist. Owner and group are the
  // acting user's.
  void put_file(const std::string& path, const std::string& bytes,
                mode_t mode = 0644);
  // The live bytes of a regular file; false when there is none.
  bool read_file(const std::string& path, std::string* bytes) const;
  // The live tree.
  SimSnapshot snapshot() const;

  // Where relative paths start; must name a directory.
  void set_current_directory(const std::string& path);
  // The user later calls act as, and who owns what they create.
  void set_user(uid_t uid, gid_t gid);
  void set_umask(mode_t mask) { umask_ = mask & 0777; }
  // The process later descriptors and locks belong to.
  void set_process(int process) { process_ = process; }
  int process() const { return process_; }
  // From now on at most `bytes` more bytes may be written; a write
  // beyond them writes what fits and fails with ENOSPC.
  void set_free_space(std::uint64_t bytes);
  // No regular file may grow past `bytes` (0: no limit); a write beyond
  // it writes what fits and fails with EFBIG.
  void set_file_size_limit(std::uint64_t bytes) { file_size_limit_ = bytes; }
  // When false, rename_noreplace fails with EINVAL as on a file system
  // that cannot promise it, so callers fall back to link and unlink.
  void set_rename_noreplace_supported(bool yes) { rename_noreplace_ = yes; }
  // Makes a kind of lock fail as where a file system lacks it (0: works).
  void set_lock_errors(int record_range_error, int flock_error);
  // The device number every stat reports.
  std::uint64_t device() const { return kDevice; }

  // --- Runs and crashes.

  // Starts a new run: clears the call log and counts from 1 again. When
  // `stop_at` is nonzero, call number `stop_at` and every one after it
  // fail with EIO and change nothing.
  void begin_run(std::size_t stop_at = 0);
  // The calls of this run, the stopped ones too; call number k is
  // calls()[k - 1].
  const std::vector<SimCall>& calls() const { return calls_; }
  // "#k op path" for call number k of this run.
  std::string describe_call(std::size_t k) const;

  // The current process dies: its descriptors and locks go, everything
  // else stays (an open file without a name then goes too). Ends any
  // stop; the next run starts with begin_run.
  void crash_process();
  // The machine loses power and starts again: every directory goes back
  // to its last synced entries, every file to its last synced bytes,
  // mode, owner and group; a file no durable entry names is gone; every
  // descriptor and lock of every process goes. Ends any stop.
  void cut_power();

  // --- FileOps.
  int open_read_write(const std::string& path, int* fd) override;
  int open_read_only(const std::string& path, int* fd) override;
  int create_new(const std::string& path, mode_t mode, int* fd) override;
  int read(int fd, void* buffer, std::size_t count, std::size_t* done) override;
  int read_at(int fd, std::uint64_t offset, void* buffer, std::size_t count,
              std::size_t* done) override;
  int write(int fd, const void* buffer, std::size_t count,
            std::size_t* done) override;
  int seek(int fd, std::uint64_t offset) override;
  int sync(int fd) override;
  // Makes nothing durable.
  int start_writeback(int fd, std::uint64_t offset,
                      std::uint64_t length) override;
  int close(int fd) override;
  int stat(const std::string& path, FileInfo* info) override;
  int fstat(int fd, FileInfo* info) override;
  int lstat(const std::string& path, FileInfo* info) override;
  int chmod(int fd, mode_t mode) override;
  int chown(int fd, uid_t owner, gid_t group) override;
  int lock_record_range(int fd, LockMode mode) override;
  int lock_flock(int fd, LockMode mode) override;
  // A write lease is had while no other descriptor has the file open;
  // any later open of it breaks the lease.
  int take_write_lease(int fd) override;
  int lease_broken(int fd, bool* broken) override;
  int release_lease(int fd) override;
  int sync_directory(const std::string& dir) override;
  int read_link(const std::string& path, std::string* target) override;
  int current_directory(std::string* dir) override;
  int free_space(const std::string& path, std::uint64_t* bytes) override;
  // The limit set by set_file_size_limit; the machine's pages and
  // processors.
  std::uint64_t file_size_limit() override { return file_size_limit_; }
  std::uint64_t page_size() override;
  int usable_processors() override;
  int access(const std::string& path, int mode) override;
  int rename_noreplace(const std::string& from, const std::string& to) override;
  int link(const std::string& from, const std::string& to) override;
  int unlink(const std::string& path) override;
  int list_directory(const std::string& dir,
                     std::vector<std::string>* names) override;
  // The copy stays readable after the descriptor is closed or the file
  // removed, as a real mapping does, until unmap() or the death of the
  // process that made it. Mapping more than the file holds fails with
  // EINVAL (a real mapping would raise SIGBUS past the end), as does
  // mapping 0 bytes; a directory fails with ENODEV.
  int map_read_only(int fd, std::uint64_t size,
                    const unsigned char** data) override;
  // Fails with EINVAL unless `data` and `size` are those of a mapping.
  // Logged under the path the mapped descriptor was opened under.
  int unmap(const unsigned char* data, std::uint64_t size) override;
  // A hint, not logged: 0 for a mapping's own address, EINVAL else.
  int advise_map(const unsigned char* data, std::uint64_t size,
                 MapUse use) override;
  // A mapping is a copy in memory: all of it is resident.
  int resident_bytes(const unsigned char* data, std::uint64_t size,
                     std::uint64_t* bytes) override;

 private:
  static constexpr std::uint64_t kDevice = 0x5e1f;

  // A mapping's bytes, shared by copies of the file system (no one
  // writes them), the process it belongs to, and the path of the
  // descriptor it was made from, for the log.
  struct Mapping {
    std::shared_ptr<const std::string> bytes;
    int process = 0;
    std::string path;
  };
  // A file's or a directory's metadata.
  struct Meta {
    mode_t mode = 0;
    uid_t owner = 0;
    gid_t group = 0;
  };
  struct Inode {
    bool is_directory = false;
    std::string bytes;  // live
    Meta meta;          // live
    std::string synced_bytes;
    Meta synced_meta;
    std::map<std::string, std::uint64_t> entries;         // live
    std::map<std::string, std::uint64_t> synced_entries;  // durable
  };
  struct Descriptor {
    std::uint64_t inode = 0;
    std::string path;  // as opened, for the log
    std::uint64_t position = 0;
    bool writable = false;
    int process = 0;
    bool has_record_lock = false;
    LockMode record_lock = LockMode::kShared;
    bool has_flock = false;
    LockMode flock = LockMode::kShared;
    bool has_lease = false;     // a write lease, had while alone
    bool lease_broken = false;  // the file was opened again since
  };
  // Where a path leads: the directory that holds its last name, that
  // name, and the inode under it (0: none).
  struct Place {
    std::uint64_t dir = 0;
    std::string name;
    std::uint64_t inode = 0;
    bool must_be_directory = false;  // the path ends in "/", "." or ".."
  };

  // Logs the call; true when the run is stopped and it must fail.
  bool stopped(const char* op, const std::string& path);
  std::string fd_path(int fd) const;
  Descriptor* find_fd(int fd);
  int read_from(const Descriptor& d, std::uint64_t offset, void* buffer,
                std::size_t count, std::size_t* done) const;

  // Walks `path` over the live entries; with `as_user`, each directory
  // on the way must be searchable by the acting user.
  int resolve(const std::string& path, Place* place, bool as_user = true) const;
  std::string absolute(const std::string& path) const;
  bool may(const Inode& node, int mode) const;
  int check_parent_writable(const Place& place) const;
  std::uint64_t new_inode(bool is_directory, mode_t mode);
  int open_file(const std::string& path, bool writable, bool create,
                bool exclusive, bool truncate, mode_t mode, int* fd);
  void fill_info(std::uint64_t id, FileInfo* info) const;
  std::uint64_t link_count(std::uint64_t id) const;
  std::uint64_t used_bytes() const;
  int lock(int fd, LockMode mode, bool record_range);
  // Drops the descriptors, locks and mappings of the current process,
  // or of every process.
  void drop_descriptors(bool every_process);
  void free_unreferenced();
  void snapshot_from(std::uint64_t dir, const std::string& prefix,
                     SimSnapshot* out) const;

  std::map<std::uint64_t, Inode> inodes_;
  std::map<int, Descriptor> fds_;
  std::map<const unsigned char*, Mapping> mappings_;
  std::uint64_t next_inode_ = 2;
  int next_fd_ = 3;
  std::string cwd_ = "/";
  uid_t uid_ = 1000;
  gid_t gid_ = 1000;
  mode_t umask_ = 022;
  int process_ = 1;
  bool space_limited_ = false;
  std::uint64_t capacity_ = 0;  // used plus free, when limited
  std::uint64_t file_size_limit_ = 0;
  bool rename_noreplace_ = true;
  int record_lock_error_ = 0;
  int flock_error_ = 0;
  std::vector<SimCall> calls_;
  std::size_t stop_at_ = 0;
};

}  // namespace testing_util
}  // namespace zelvorn

#endif  // ZELVORN_TESTS_SUPPORT_SIM_FILE_SYSTEM_H_
