/*
 * Puts scripted faults in front of a real FileOps and keeps the books that decide when they
 * strike. An override that can be failed hands its Op and file name to enter(), which logs and
 * counts the call and returns a matching fault, or null to let the call go on to real_. Calls on a
 * descriptor take their name from fd_names_, which a successful open fills, a rename or link
 * rewrites and close() clears. A file must therefore be opened through this object before a fault
 * with a path can hit calls on its descriptor.
 */
#include "tests/support/faulty_file_ops.h"

#include <unistd.h>

#include <cerrno>

namespace zelvorn {
namespace testing_util {

// The switch has no default, so a compiler that warns about unhandled enumerators can point at an
// Op added without a name. A value outside the enum falls through to "?".
const char* op_name(Op op) {
  switch (op) {
    case Op::kOpenReadWrite:
      return "open_read_write";
    case Op::kOpenReadOnly:
      return "open_read_only";
    case Op::kCreate:
      return "create";
    case Op::kRead:
      return "read";
    case Op::kWrite:
      return "write";
    case Op::kSeek:
      return "seek";
    case Op::kSync:
      return "sync";
    case Op::kClose:
      return "close";
    case Op::kStat:
      return "stat";
    case Op::kFstat:
      return "fstat";
    case Op::kLstat:
      return "lstat";
    case Op::kChmod:
      return "chmod";
    case Op::kAccess:
      return "access";
    case Op::kRenameNoreplace:
      return "rename_noreplace";
    case Op::kLink:
      return "link";
    case Op::kUnlink:
      return "unlink";
    case Op::kListDirectory:
      return "list_directory";
    case Op::kStartWriteback:
      return "start_writeback";
    case Op::kCreateNew:
      return "create_new";
    case Op::kChown:
      return "chown";
    case Op::kLockRecordRange:
      return "lock_record_range";
    case Op::kLockFlock:
      return "lock_flock";
    case Op::kSyncDirectory:
      return "sync_directory";
    case Op::kReadLink:
      return "read_link";
    case Op::kCurrentDirectory:
      return "current_directory";
    case Op::kFreeSpace:
      return "free_space";
    case Op::kMapReadOnly:
      return "map_read_only";
    case Op::kTakeWriteLease:
      return "take_write_lease";
    case Op::kLeaseBroken:
      return "lease_broken";
  }
  return "?";
}

// Leaves call_number at 0 and interrupt at null, so the fault is matched by op, path and nth and
// makes the call fail.
Fault fault_on(Op op, const std::string& path, int nth, int error,
               bool short_count) {
  Fault f;
  f.op = op;
  f.path = path;
  f.nth = nth;
  f.error = error;
  f.short_count = short_count;
  return f;
}

// The first matching fault in the order of add_fault() wins, and later ones are not looked at for
// this call. The returned pointer points into faults_, so it must not be kept across an
// add_fault(), which may move the elements.
const Fault* FaultyFileOps::enter(Op op, const std::string& path) {
  calls_.push_back({op, path});
  // Two counts are kept: one per op under the empty path, one per op and path. Both go up before
  // any fault is looked at, so a call that is then failed still counts towards nth.
  int any = ++counts_[{static_cast<int>(op), std::string()}];
  int on_path = path.empty() ? any : ++counts_[{static_cast<int>(op), path}];
  for (const Fault& fault : faults_) {
    if (fault.call_number != 0) {
      // The call is already in calls_, so its size is this call's number, from 1.
      if (fault.call_number != calls_.size()) continue;
    } else {
      if (fault.op != op) continue;
      // With writes to a, b, a, the third has any = 3 and on_path = 2: a fault for "a" with nth 2
      // hits it, and so does one with an empty path and nth 3. The -1 marks another file's fault,
      // which must be skipped even when nth is 0.
      int n = fault.path.empty() ? any : (fault.path == path ? on_path : -1);
      if (n < 0 || (fault.nth != 0 && n != fault.nth)) continue;
    }
    ++faults_hit_;
    if (fault.interrupt != nullptr) {
      *fault.interrupt = 1;
      // The flag is raised and the real call still runs, as when a signal arrives just before it.
      // The fault counts as hit.
      return nullptr;
    }
    return &fault;
  }
  return nullptr;
}

void FaultyFileOps::rename_descriptors(const std::string& from,
                                       const std::string& to) {
  // Several descriptors may be open on one file, so the whole map is searched. The counts stay
  // with the old name: after two writes to "tmp" and a rename to "out", the next write is number 1
  // on "out", unless "out" had writes before.
  for (auto& named : fd_names_) {
    if (named.second == from) named.second = to;
  }
}

// A descriptor not opened through this object has no name. Its calls are logged with an empty
// path, and only faults for any file or with a call_number can hit them.
std::string FaultyFileOps::name_of(int fd) const {
  auto it = fd_names_.find(fd);
  return it == fd_names_.end() ? std::string() : it->second;
}

// A fault returns before the real open, so no file is touched and *fd keeps its old value. The
// name is recorded only on success, when *fd holds a descriptor.
int FaultyFileOps::open_read_write(const std::string& path, int* fd) {
  if (const Fault* f = enter(Op::kOpenReadWrite, path)) return f->error;
  int error = real_.open_read_write(path, fd);
  if (error == 0) fd_names_[*fd] = path;
  return error;
}

int FaultyFileOps::open_read_only(const std::string& path, int* fd) {
  if (const Fault* f = enter(Op::kOpenReadOnly, path)) return f->error;
  int error = real_.open_read_only(path, fd);
  if (error == 0) fd_names_[*fd] = path;
  return error;
}

// A create_new fault leaves no file behind, since the real call is not made.
int FaultyFileOps::create_new(const std::string& path, mode_t mode, int* fd) {
  if (const Fault* f = enter(Op::kCreateNew, path)) return f->error;
  int error = real_.create_new(path, mode, fd);
  if (error == 0) fd_names_[*fd] = path;
  return error;
}

int FaultyFileOps::read(int fd, void* buffer, std::size_t count,
                        std::size_t* done) {
  const Fault* f = enter(Op::kRead, name_of(fd));
  if (f == nullptr) return real_.read(fd, buffer, count, done);
  *done = 0;
  if (!f->short_count) return f->error;
  // The position is taken before the read so that it can be set back to match the halved count. If
  // 100 bytes are read from position 200, *done becomes 50 and the position 250, and the next read
  // gets the other 50 again. A read of one byte becomes 0, which looks like the end of the file.
  off_t start = ::lseek(fd, 0, SEEK_CUR);
  int error = real_.read(fd, buffer, count, done);
  if (error != 0 || start < 0) return error;
  *done /= 2;
  if (::lseek(fd, start + static_cast<off_t>(*done), SEEK_SET) < 0)
    return errno;
  return 0;
}

int FaultyFileOps::read_at(int fd, std::uint64_t offset, void* buffer,
                           std::size_t count, std::size_t* done) {
  const Fault* f = enter(Op::kRead, name_of(fd));
  if (f == nullptr) return real_.read_at(fd, offset, buffer, count, done);
  *done = 0;
  if (!f->short_count) return f->error;
  int error = real_.read_at(fd, offset, buffer, count, done);
  // No position needs putting back here, as the caller gives the offset with each call. The buffer
  // may hold more bytes than *done admits.
  if (error == 0) *done /= 2;
  return error;
}

int FaultyFileOps::write(int fd, const void* buffer, std::size_t count,
                         std::size_t* done) {
  const Fault* f = enter(Op::kWrite, name_of(fd));
  if (f == nullptr) return real_.write(fd, buffer, count, done);
  *done = 0;
  // The result of the real write is dropped because the fault's error is returned either way;
  // *done tells how many bytes reached the file. A count of 9 asks for 4 bytes.
  if (f->short_count) real_.write(fd, buffer, count / 2, done);
  return f->error;
}

int FaultyFileOps::seek(int fd, std::uint64_t offset) {
  if (const Fault* f = enter(Op::kSeek, name_of(fd))) return f->error;
  return real_.seek(fd, offset);
}

int FaultyFileOps::sync(int fd) {
  if (const Fault* f = enter(Op::kSync, name_of(fd))) return f->error;
  return real_.sync(fd);
}

int FaultyFileOps::start_writeback(int fd, std::uint64_t offset,
                                   std::uint64_t length) {
  if (const Fault* f = enter(Op::kStartWriteback, name_of(fd))) {
    return f->error;
  }
  return real_.start_writeback(fd, offset, length);
}

int FaultyFileOps::close(int fd) {
  // The name is read before it is erased, since enter() needs it for the log and the match.
  // Erasing it keeps a later descriptor with the same number from inheriting it.
  std::string name = name_of(fd);
  fd_names_.erase(fd);
  const Fault* f = enter(Op::kClose, name);
  // A failed close still releases the descriptor, as on Linux.
  int error = real_.close(fd);
  // The fault's error hides whatever the real close returned.
  return f != nullptr ? f->error : error;
}

int FaultyFileOps::stat(const std::string& path, FileInfo* info) {
  if (const Fault* f = enter(Op::kStat, path)) return f->error;
  return real_.stat(path, info);
}

int FaultyFileOps::lstat(const std::string& path, FileInfo* info) {
  if (const Fault* f = enter(Op::kLstat, path)) return f->error;
  return real_.lstat(path, info);
}

int FaultyFileOps::fstat(int fd, FileInfo* info) {
  if (const Fault* f = enter(Op::kFstat, name_of(fd))) return f->error;
  return real_.fstat(fd, info);
}

int FaultyFileOps::chmod(int fd, mode_t mode) {
  if (const Fault* f = enter(Op::kChmod, name_of(fd))) return f->error;
  return real_.chmod(fd, mode);
}

int FaultyFileOps::chown(int fd, uid_t owner, gid_t group) {
  if (const Fault* f = enter(Op::kChown, name_of(fd))) return f->error;
  return real_.chown(fd, owner, group);
}

int FaultyFileOps::lock_record_range(int fd, LockMode mode) {
  if (const Fault* f = enter(Op::kLockRecordRange, name_of(fd))) {
    return f->error;
  }
  return real_.lock_record_range(fd, mode);
}

// Goes straight to the real layer, so it takes no call number and no fault can hit it.
int FaultyFileOps::probe_record_lock(int fd, bool* held) {
  return real_.probe_record_lock(fd, held);
}

int FaultyFileOps::lock_flock(int fd, LockMode mode) {
  if (const Fault* f = enter(Op::kLockFlock, name_of(fd))) return f->error;
  return real_.lock_flock(fd, mode);
}

int FaultyFileOps::take_write_lease(int fd) {
  if (const Fault* f = enter(Op::kTakeWriteLease, name_of(fd))) {
    return f->error;
  }
  return real_.take_write_lease(fd);
}

// *broken is set before the fault is looked up, so the caller finds false there even when the call
// fails.
int FaultyFileOps::lease_broken(int fd, bool* broken) {
  *broken = false;
  if (const Fault* f = enter(Op::kLeaseBroken, name_of(fd))) return f->error;
  return real_.lease_broken(fd, broken);
}

int FaultyFileOps::sync_directory(const std::string& dir) {
  if (const Fault* f = enter(Op::kSyncDirectory, dir)) return f->error;
  return real_.sync_directory(dir);
}

int FaultyFileOps::read_link(const std::string& path, std::string* target) {
  if (const Fault* f = enter(Op::kReadLink, path)) return f->error;
  return real_.read_link(path, target);
}

int FaultyFileOps::current_directory(std::string* dir) {
  // There is no file to name, so a fault with a path never matches this call; leave its path empty
  // or use call_number.
  if (const Fault* f = enter(Op::kCurrentDirectory, "")) return f->error;
  return real_.current_directory(dir);
}

int FaultyFileOps::free_space(const std::string& path, std::uint64_t* bytes) {
  if (const Fault* f = enter(Op::kFreeSpace, path)) return f->error;
  return real_.free_space(path, bytes);
}

int FaultyFileOps::access(const std::string& path, int mode) {
  if (const Fault* f = enter(Op::kAccess, path)) return f->error;
  return real_.access(path, mode);
}

// Logged and matched under the old name: a fault whose path is `to` does not hit it. Descriptors
// are renamed only once the real rename has succeeded.
int FaultyFileOps::rename_noreplace(const std::string& from,
                                    const std::string& to) {
  if (const Fault* f = enter(Op::kRenameNoreplace, from)) return f->error;
  int error = real_.rename_noreplace(from, to);
  if (error == 0) rename_descriptors(from, to);
  return error;
}

int FaultyFileOps::link(const std::string& from, const std::string& to) {
  if (const Fault* f = enter(Op::kLink, from)) return f->error;
  int error = real_.link(from, to);
  // A move by link and unlink: the file's descriptors go by its new name.
  if (error == 0) rename_descriptors(from, to);
  return error;
}

int FaultyFileOps::unlink(const std::string& path) {
  if (const Fault* f = enter(Op::kUnlink, path)) return f->error;
  return real_.unlink(path);
}

int FaultyFileOps::list_directory(const std::string& dir,
                                  std::vector<std::string>* names) {
  if (const Fault* f = enter(Op::kListDirectory, dir)) return f->error;
  return real_.list_directory(dir, names);
}

int FaultyFileOps::map_read_only(int fd, std::uint64_t size,
                                 const unsigned char** data) {
  const Fault* f = enter(Op::kMapReadOnly, name_of(fd));
  *data = nullptr;
  // An ordinary fault stops here with *data null. A short_count fault goes on, because its failure
  // must show up later, when the mapped pages are touched.
  if (f != nullptr && !f->short_count) return f->error;
  int error = real_.map_read_only(fd, size, data);
  if (error != 0 || f == nullptr) return error;
  // A mapping of 5 pages keeps its first 2 readable.
  error = make_second_half_unreadable(*data, size);
  if (error != 0) {
    // The caller is told that the map failed and so will not unmap it; the real mapping is given
    // back here.
    real_.unmap(*data, size);
    *data = nullptr;
  }
  return error;
}

int FaultyFileOps::unmap(const unsigned char* data, std::uint64_t size) {
  return real_.unmap(data, size);
}

int FaultyFileOps::resident_bytes(const unsigned char* data, std::uint64_t size,
                                  std::uint64_t* bytes) {
  // A fixed answer ignores `data` and needs no real mapping: all of `size`, or 0.
  if (residency == Residency::kAsItIs) {
    return real_.resident_bytes(data, size, bytes);
  }
  *bytes = residency == Residency::kAll ? size : 0;
  return 0;
}

int FaultyFileOps::advise_map(const unsigned char* data, std::uint64_t size,
                              MapUse use) {
  return real_.advise_map(data, size, use);
}

}  // namespace testing_util
}  // namespace zelvorn
