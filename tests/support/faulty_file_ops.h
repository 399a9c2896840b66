// A FileOps that passes every call to the real one, logs it, and fails
// the calls it is told to: the way tests reach every failure path of the
// packer without a broken disk.
#ifndef ZELVORN_TESTS_SUPPORT_FAULTY_FILE_OPS_H_
#define ZELVORN_TESTS_SUPPORT_FAULTY_FILE_OPS_H_

#include <cerrno>
#include <csignal>
#include <map>
#include <string>
#include <vector>

#include "os/file_ops.h"

namespace zelvorn {
namespace testing_util {

enum class Op {
  kOpenReadWrite,
  kOpenReadOnly,
  kCreate,
  kRead,
  kWrite,
  kSeek,
  kSync,
  kClose,
  kStat,
  kLstat,
  kFstat,
  kChmod,
  kAccess,
  kRenameNoreplace,
  kLink,
  kUnlink,
  kListDirectory,
  kStartWriteback,
  kCreateNew,
  kChown,
  kLockRecordRange,
  kLockFlock,
  kSyncDirectory,
  kReadLink,
  kCurrentDirectory,
  kFreeSpace,
  kMapReadOnly,
  kTakeWriteLease,
  kLeaseBroken,
};

const char* op_name(Op op);

struct Call {
  Op op{};
  std::string path;  // the file's name; for calls on a descriptor, the
                     // name it was opened under
};

// What to do to one call.
struct Fault {
  Op op{};
  std::string path;  // empty: any file
  int nth = 1;       // the nth call of `op` on `path`, from 1; 0: every one
  // When nonzero, `op`, `path` and `nth` are not looked at: the fault
  // hits the call of this number among all calls, from 1, as the call
  // log counts them.
  std::size_t call_number = 0;
  int error = 5;  // EIO
  // For reads and writes: instead of failing, do half the bytes. A read
  // does the real read, then reports success with half the bytes it got
  // and leaves the position behind them, as if the file ended there; a
  // write writes half of its bytes, then fails with `error`. A map
  // succeeds, but only the first half of its pages (rounded down, so
  // none of a mapping of one page) can be read: touching any later one
  // raises SIGBUS, as a disk error under a mapping does.
  bool short_count = false;
  // Instead of failing: raise *interrupt before the call runs.
  volatile std::sig_atomic_t* interrupt = nullptr;
};

// Makes the pages of the mapping at `data` from its middle page (rounded
// down) to its end unreadable, as an I/O error or a file cut short makes
// them: touching one is a failed read of mapped memory. Returns 0, or
// the errno value where it cannot (the caller then fails the map). One
// file per system: tests/support/faulty_map_posix.cc, tests/windows/faulty_map.cc.
int make_second_half_unreadable(const unsigned char* data, std::uint64_t size);

// The fault for the `nth` call of `op` on `path`: it fails with `error`,
// or with `short_count` does half the bytes first.
Fault fault_on(Op op, const std::string& path, int nth, int error = EIO,
               bool short_count = false);

class FaultyFileOps : public FileOps {
 public:
  explicit FaultyFileOps(FileOps& real) : real_(real) {}

  void add_fault(const Fault& fault) { faults_.push_back(fault); }
  const std::vector<Call>& calls() const { return calls_; }
  // How many faults have been applied so far.
  int faults_hit() const { return faults_hit_; }

  int open_read_write(const std::string& path, int* fd) override;
  int open_read_only(const std::string& path, int* fd) override;
  int create_new(const std::string& path, mode_t mode, int* fd) override;
  int read(int fd, void* buffer, std::size_t count, std::size_t* done) override;
  // A read at a position is logged and failed as a read.
  int read_at(int fd, std::uint64_t offset, void* buffer, std::size_t count,
              std::size_t* done) override;
  int write(int fd, const void* buffer, std::size_t count,
            std::size_t* done) override;
  int seek(int fd, std::uint64_t offset) override;
  int sync(int fd) override;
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
  int probe_record_lock(int fd, bool* held) override;
  int take_write_lease(int fd) override;
  int lease_broken(int fd, bool* broken) override;
  int release_lease(int fd) override { return real_.release_lease(fd); }
  int lease_holders(std::uint64_t device, std::uint64_t inode,
                    LeaseHolders* holders) override {
    return real_.lease_holders(device, inode, holders);
  }
  int sync_directory(const std::string& dir) override;
  int read_link(const std::string& path, std::string* target) override;
  int current_directory(std::string* dir) override;
  int free_space(const std::string& path, std::uint64_t* bytes) override;
  std::uint64_t file_size_limit() override { return real_.file_size_limit(); }
  std::uint64_t page_size() override { return real_.page_size(); }
  // `processors` where it is set, else the real count.
  int usable_processors() override {
    return processors > 0 ? processors : real_.usable_processors();
  }
  int processors = 0;
  int access(const std::string& path, int mode) override;
  int rename_noreplace(const std::string& from, const std::string& to) override;
  int link(const std::string& from, const std::string& to) override;
  int unlink(const std::string& path) override;
  int list_directory(const std::string& dir,
                     std::vector<std::string>* names) override;
  // Needs a real layer that maps the file itself (posix_file_ops()): a
  // short map lays a faulting mapping over the second half of its pages.
  int map_read_only(int fd, std::uint64_t size,
                    const unsigned char** data) override;
  // Passed through, neither logged nor failed: it gives back memory and
  // touches no file, so a failure could change no file and no status,
  // and a caller can do nothing about it but go on. It removes the
  // faulting part of a short map too.
  int unmap(const unsigned char* data, std::uint64_t size) override;
  // Passed through, neither logged nor failed: a hint changes no file
  // and no status whatever it returns.
  int advise_map(const unsigned char* data, std::uint64_t size,
                 MapUse use) override;
  // Neither logged nor failed: passed through, or it says what
  // `residency` says (none: a file fresh from the disk).
  int resident_bytes(const unsigned char* data, std::uint64_t size,
                     std::uint64_t* bytes) override;
  enum class Residency { kAsItIs, kNone, kAll };
  Residency residency = Residency::kAsItIs;

 private:
  // Logs the call and returns the fault that applies to it, or null.
  const Fault* enter(Op op, const std::string& path);
  // The descriptors named `from` are named `to`, as a rename leaves them.
  void rename_descriptors(const std::string& from, const std::string& to);
  std::string name_of(int fd) const;

  FileOps& real_;
  std::vector<Fault> faults_;
  std::vector<Call> calls_;
  std::map<std::pair<int, std::string>, int> counts_;
  std::map<int, std::string> fd_names_;
  int faults_hit_ = 0;
};

}  // namespace testing_util
}  // namespace zelvorn

#endif  // ZELVORN_TESTS_SUPPORT_FAULTY_FILE_OPS_H_
