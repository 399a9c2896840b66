// What the in-memory tree tells of its files and who may do what:
// stat, permission bits, owners, free space, and the two kinds of lock.
#include "tests/support/sim_file_system.h"

#include <unistd.h>

#include <cerrno>

namespace zelvorn {
namespace testing_util {

// Counts by scanning the live entries of every directory, as no count is stored that could go
// stale. A file has one link per name, and 0 once it is removed but still open. A directory has
// the entry in its parent, one per subdirectory and one for its own ".": with two subdirectories
// that is 1 + 2 + 1 = 4.
std::uint64_t SimFileSystem::link_count(std::uint64_t id) const {
  std::uint64_t count = 0;
  for (const auto& node : inodes_) {
    for (const auto& e : node.second.entries) {
      if (e.second == id) ++count;
      // A subdirectory's ".." names its parent.
      if (node.first == id && inodes_.at(e.second).is_directory) ++count;
    }
  }
  return inodes_.at(id).is_directory ? count + 1 : count;
}

void SimFileSystem::fill_info(std::uint64_t id, FileInfo* info) const {
  const Inode& node = inodes_.at(id);
  info->is_regular = !node.is_directory;
  info->is_directory = node.is_directory;
  info->is_symlink = false;
  info->mode = node.meta.mode;
  info->size = node.is_directory ? 4096 : node.bytes.size();
  info->device = kDevice;
  info->inode = id;
  info->link_count = link_count(id);
  info->owner = node.meta.owner;
  info->group = node.meta.group;
}

int SimFileSystem::stat(const std::string& path, FileInfo* info) {
  if (stopped("stat", path)) return EIO;
  Place place;
  int error = resolve(path, &place);
  // resolve succeeds with inode 0 when just the last name is missing, so the absence must be
  // turned into ENOENT here; fill_info would throw on inode 0.
  if (error == 0 && place.inode == 0) error = ENOENT;
  if (error == 0) fill_info(place.inode, info);
  return error;
}

int SimFileSystem::lstat(const std::string& path, FileInfo* info) {
  if (stopped("lstat", path)) return EIO;
  Place place;
  int error = resolve(path, &place);
  if (error == 0 && place.inode == 0) error = ENOENT;
  if (error == 0) fill_info(place.inode, info);
  return error;
}

int SimFileSystem::fstat(int fd, FileInfo* info) {
  if (stopped("fstat", fd_path(fd))) return EIO;
  Descriptor* d = find_fd(fd);
  if (d == nullptr) return EBADF;
  fill_info(d->inode, info);
  return 0;
}

int SimFileSystem::chmod(int fd, mode_t mode) {
  if (stopped("chmod", fd_path(fd))) return EIO;
  Descriptor* d = find_fd(fd);
  if (d == nullptr) return EBADF;
  Meta& meta = inodes_.at(d->inode).meta;
  // Ownership decides, not how the descriptor was opened. The new mode is live only: until a
  // sync(fd), a power cut brings the old one back.
  if (uid_ != 0 && uid_ != meta.owner) return EPERM;
  meta.mode = mode & 07777;
  return 0;
}

// Uid 0 gives a file to anyone; its owner may only hand it to its own
// group.
int SimFileSystem::chown(int fd, uid_t owner, gid_t group) {
  if (stopped("chown", fd_path(fd))) return EIO;
  Descriptor* d = find_fd(fd);
  if (d == nullptr) return EBADF;
  Meta& meta = inodes_.at(d->inode).meta;
  // As in chown(2), an id of -1 leaves that field as it is.
  const uid_t keep_owner = static_cast<uid_t>(-1);
  const gid_t keep_group = static_cast<gid_t>(-1);
  if (uid_ != 0) {
    if (uid_ != meta.owner) return EPERM;
    // Naming the present owner again is no change and is allowed.
    if (owner != keep_owner && owner != meta.owner) return EPERM;
    if (group != keep_group && group != meta.group && group != gid_) {
      return EPERM;
    }
  }
  // Both fields are set only after every check has passed, so a refused call changes neither.
  if (owner != keep_owner) meta.owner = owner;
  if (group != keep_group) meta.group = group;
  return 0;
}

std::uint64_t SimFileSystem::page_size() {
  // Asks the real machine and is not logged, so it does not shift the numbers of the calls around
  // it.
  return system_file_ops().page_size();
}

int SimFileSystem::usable_processors() {
  return system_file_ops().usable_processors();
}

int SimFileSystem::free_space(const std::string& path, std::uint64_t* bytes) {
  if (stopped("free_space", path)) return EIO;
  Place place;
  int error = resolve(path, &place);
  if (error == 0 && place.inode == 0) error = ENOENT;
  if (error != 0) return error;
  // With a capacity of 400 and 340 bytes used, 60 are free. The comparison comes before the
  // subtraction because put_file adds bytes without looking at the capacity, and an unsigned
  // difference would wrap to a huge number. Without a limit it reports 2^40 bytes.
  std::uint64_t used = used_bytes();
  *bytes = !space_limited_    ? (std::uint64_t{1} << 40)
           : capacity_ > used ? capacity_ - used
                              : 0;
  return 0;
}

int SimFileSystem::access(const std::string& path, int mode) {
  if (stopped("access", path)) return EIO;
  Place place;
  int error = resolve(path, &place);
  if (error == 0 && place.inode == 0) error = ENOENT;
  if (error != 0) return error;
  return may(inodes_.at(place.inode), mode) ? 0 : EACCES;
}

// --- Locks: one of each kind per descriptor; two descriptors of one
// file conflict when either asks for exclusive, whichever process they
// belong to, as open file description locks and flock locks do.
int SimFileSystem::lock(int fd, LockMode mode, bool record_range) {
  Descriptor* d = find_fd(fd);
  if (d == nullptr) return EBADF;
  int unsupported = record_range ? record_lock_error_ : flock_error_;
  if (unsupported != 0) return unsupported;
  // An exclusive record lock needs a descriptor open for writing, as with fcntl; flock has no such
  // rule.
  if (record_range && mode == LockMode::kExclusive && !d->writable) {
    return EBADF;
  }
  for (const auto& other : fds_) {
    const Descriptor& o = other.second;
    // Skipping the descriptor itself lets it change its own lock, say from shared to exclusive, as
    // long as no other descriptor of the file stands against it.
    if (other.first == fd || o.inode != d->inode) continue;
    // The two kinds are looked at separately, so a flock never conflicts with a record lock.
    bool held = record_range ? o.has_record_lock : o.has_flock;
    LockMode held_mode = record_range ? o.record_lock : o.flock;
    if (held &&
        (mode == LockMode::kExclusive || held_mode == LockMode::kExclusive)) {
      return EAGAIN;
    }
  }
  if (record_range) {
    d->has_record_lock = true;
    d->record_lock = mode;
  } else {
    d->has_flock = true;
    d->flock = mode;
  }
  return 0;
}

int SimFileSystem::lock_record_range(int fd, LockMode mode) {
  if (stopped("lock_record_range", fd_path(fd))) return EIO;
  return lock(fd, mode, true);
}

int SimFileSystem::lock_flock(int fd, LockMode mode) {
  if (stopped("lock_flock", fd_path(fd))) return EIO;
  return lock(fd, mode, false);
}

int SimFileSystem::take_write_lease(int fd) {
  if (stopped("take_write_lease", fd_path(fd))) return EIO;
  Descriptor* d = find_fd(fd);
  if (d == nullptr) return EBADF;
  for (const auto& other : fds_) {
    // Even a second descriptor of the same process, or one that only reads, keeps the lease from
    // being had.
    if (other.first != fd && other.second.inode == d->inode) return EAGAIN;
  }
  d->has_lease = true;
  // A lease taken again starts unbroken, whatever happened to the one before.
  d->lease_broken = false;
  return 0;
}

int SimFileSystem::release_lease(int fd) {
  // Not logged, so releasing a lease takes no call number in a run.
  Descriptor* d = find_fd(fd);
  if (d == nullptr) return EBADF;
  d->has_lease = false;
  d->lease_broken = false;
  return 0;
}

int SimFileSystem::lease_broken(int fd, bool* broken) {
  *broken = false;
  if (stopped("lease_broken", fd_path(fd))) return EIO;
  Descriptor* d = find_fd(fd);
  if (d == nullptr) return EBADF;
  *broken = d->has_lease && d->lease_broken;
  return 0;
}

}  // namespace testing_util
}  // namespace zelvorn
