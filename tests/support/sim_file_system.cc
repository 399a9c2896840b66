// The calls of the file layer on the in-memory tree: paths, opening,
// reading and writing, and the calls that change names. What a crash
// keeps and the test's helpers are in sim_file_system_state.cc, stat,
// permissions and locks in sim_file_system_meta.cc.
#include "tests/support/sim_file_system.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zelvorn {
namespace testing_util {

namespace {

// The names of an absolute path with "." and ".." worked out; ".." of
// the root is the root. Sets *must_be_directory when the path ends in
// "/", "." or "..".
std::vector<std::string> normal_names(const std::string& full,
                                      bool* must_be_directory) {
  // ".." is worked out on the text, before any lookup. "/a/./b/../c/" gives the names a and c, and
  // its last part is empty, so a directory is asked for.
  std::vector<std::string> names;
  std::string last;
  std::size_t start = 0;
  // Runs once more when start equals the size, so that the empty part after a closing "/" is seen.
  while (start <= full.size()) {
    std::size_t end = full.find('/', start);
    if (end == std::string::npos) end = full.size();
    std::string part = full.substr(start, end - start);
    start = end + 1;
    last = part;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!names.empty()) names.pop_back();
      continue;
    }
    names.push_back(part);
  }
  *must_be_directory = last.empty() || last == "." || last == "..";
  return names;
}

}  // namespace

SimFileSystem::SimFileSystem() {
  Inode root;
  root.is_directory = true;
  root.meta = {0755, 0, 0};
  root.synced_meta = root.meta;
  // Number 1 is the root, where resolve starts; 0 stands for no inode, so it must never be given
  // out.
  inodes_[1] = root;
}

bool SimFileSystem::stopped(const char* op, const std::string& path) {
  // The operations here call this before they change anything. The call is logged first, so
  // counting starts at 1: with stop_at_ 3, two calls work and the third and all later ones fail; 0
  // never stops.
  calls_.push_back({op, path});
  return stop_at_ != 0 && calls_.size() >= stop_at_;
}

std::string SimFileSystem::fd_path(int fd) const {
  auto it = fds_.find(fd);
  return it == fds_.end() ? std::string() : it->second.path;
}

SimFileSystem::Descriptor* SimFileSystem::find_fd(int fd) {
  auto it = fds_.find(fd);
  return it == fds_.end() ? nullptr : &it->second;
}

std::string SimFileSystem::absolute(const std::string& path) const {
  bool must_be_directory = false;
  std::vector<std::string> names =
      normal_names(!path.empty() && path[0] == '/' ? path : cwd_ + "/" + path,
                   &must_be_directory);
  std::string out;
  for (const std::string& name : names) out += "/" + name;
  return out.empty() ? "/" : out;
}

bool SimFileSystem::may(const Inode& node, int mode) const {
  if (uid_ == 0) {
    return (mode & X_OK) == 0 || node.is_directory ||
           (node.meta.mode & 0111) != 0;
  }
  // Just one class counts, owner before group before others, so an owner with few rights gains
  // nothing from the others' bits. In mode 0640 a group member has 4; reading and writing asks for
  // 6, and 4 & 6 is not 6, so it is refused.
  int shift = uid_ == node.meta.owner ? 6 : gid_ == node.meta.group ? 3 : 0;
  int bits = static_cast<int>((node.meta.mode >> shift) & 07);
  return (bits & mode) == mode;
}

// Success does not mean that the path exists: when just the last name is missing this returns 0
// with place->inode 0, while dir and name say where it would go. Callers test inode themselves,
// which lets open_file and link create the name.
int SimFileSystem::resolve(const std::string& path, Place* place,
                           bool as_user) const {
  if (path.empty()) return ENOENT;
  bool must_be_directory = false;
  std::vector<std::string> names = normal_names(
      path[0] == '/' ? path : cwd_ + "/" + path, &must_be_directory);
  *place = Place();
  place->inode = 1;
  place->must_be_directory = must_be_directory;
  for (const std::string& name : names) {
    if (place->inode == 0) return ENOENT;
    const Inode& dir = inodes_.at(place->inode);
    if (!dir.is_directory) return ENOTDIR;
    if (as_user && !may(dir, X_OK)) return EACCES;
    place->dir = place->inode;
    place->name = name;
    auto it = dir.entries.find(name);
    place->inode = it == dir.entries.end() ? 0 : it->second;
  }
  if (must_be_directory && place->inode != 0 &&
      !inodes_.at(place->inode).is_directory) {
    return ENOTDIR;
  }
  return 0;
}

// Names change in a directory only where the user may write and search
// it; the root's own name never changes.
int SimFileSystem::check_parent_writable(const Place& place) const {
  if (place.dir == 0) return EBUSY;
  return may(inodes_.at(place.dir), W_OK | X_OK) ? 0 : EACCES;
}

std::uint64_t SimFileSystem::new_inode(bool is_directory, mode_t mode) {
  Inode node;
  node.is_directory = is_directory;
  node.meta = {mode, uid_, gid_};
  node.synced_meta = node.meta;
  std::uint64_t id = next_inode_++;
  inodes_[id] = node;
  return id;
}

int SimFileSystem::open_file(const std::string& path, bool writable,
                             bool create, bool exclusive, bool truncate,
                             mode_t mode, int* fd) {
  Place place;
  int error = resolve(path, &place);
  if (error != 0) return error;
  if (place.inode == 0) {
    if (!create) return ENOENT;
    if (place.must_be_directory) return EISDIR;
    error = check_parent_writable(place);
    if (error != 0) return error;
    // The new file's own mode is not checked against the user, so create_new can write to a file
    // it makes read-only. Mode 0666 with umask 022 becomes 0644.
    place.inode = new_inode(false, mode & ~umask_ & 07777);
    inodes_.at(place.dir).entries[place.name] = place.inode;
  } else {
    Inode& node = inodes_.at(place.inode);
    // This test comes first: an existing name gives EEXIST even when it is a directory or the user
    // may not open it.
    if (exclusive) return EEXIST;
    if (node.is_directory && writable) return EISDIR;
    if (!may(node, writable ? R_OK | W_OK : R_OK)) return EACCES;
    if (truncate) node.bytes.clear();
  }
  // Done after the checks, so a failed open breaks no lease; a read-only open breaks them too.
  for (auto& other : fds_) {
    if (other.second.inode == place.inode && other.second.has_lease) {
      other.second.lease_broken = true;
    }
  }
  Descriptor d;
  d.inode = place.inode;
  d.path = path;
  d.writable = writable;
  d.process = process_;
  *fd = next_fd_++;
  fds_[*fd] = d;
  return 0;
}

int SimFileSystem::open_read_write(const std::string& path, int* fd) {
  if (stopped("open_read_write", path)) return EIO;
  return open_file(path, true, false, false, false, 0, fd);
}

int SimFileSystem::open_read_only(const std::string& path, int* fd) {
  if (stopped("open_read_only", path)) return EIO;
  return open_file(path, false, false, false, false, 0, fd);
}

int SimFileSystem::create_new(const std::string& path, mode_t mode, int* fd) {
  if (stopped("create_new", path)) return EIO;
  return open_file(path, true, true, true, false, mode, fd);
}

// *done is left alone on an error and at the end of the file, so callers must set it to 0 first.
// In a file of 10 bytes, offset 6 and count 8 give 4.
int SimFileSystem::read_from(const Descriptor& d, std::uint64_t offset,
                             void* buffer, std::size_t count,
                             std::size_t* done) const {
  const Inode& node = inodes_.at(d.inode);
  if (node.is_directory) return EISDIR;
  if (offset >= node.bytes.size()) return 0;
  *done = std::min<std::uint64_t>(count, node.bytes.size() - offset);
  std::memcpy(buffer, node.bytes.data() + offset, *done);
  return 0;
}

int SimFileSystem::read(int fd, void* buffer, std::size_t count,
                        std::size_t* done) {
  *done = 0;
  if (stopped("read", fd_path(fd))) return EIO;
  Descriptor* d = find_fd(fd);
  if (d == nullptr) return EBADF;
  int error = read_from(*d, d->position, buffer, count, done);
  d->position += *done;
  return error;
}

int SimFileSystem::read_at(int fd, std::uint64_t offset, void* buffer,
                           std::size_t count, std::size_t* done) {
  *done = 0;
  if (stopped("read_at", fd_path(fd))) return EIO;
  Descriptor* d = find_fd(fd);
  if (d == nullptr) return EBADF;
  return read_from(*d, offset, buffer, count, done);
}

// A write can fail and still store a part: *done then holds the bytes stored, next to the error,
// and the position moves by as many.
int SimFileSystem::write(int fd, const void* buffer, std::size_t count,
                         std::size_t* done) {
  *done = 0;
  if (stopped("write", fd_path(fd))) return EIO;
  Descriptor* d = find_fd(fd);
  if (d == nullptr || !d->writable) return EBADF;
  Inode& node = inodes_.at(d->inode);
  const std::uint64_t size = node.bytes.size();
  std::uint64_t allowed = count;
  int error = 0;
  // With a limit of 100, position 90 and count 20, 10 bytes go in and the error is EFBIG.
  if (file_size_limit_ != 0 && d->position + allowed > file_size_limit_) {
    allowed =
        d->position < file_size_limit_ ? file_size_limit_ - d->position : 0;
    error = EFBIG;
  }
  // Only growth costs space; writing over existing bytes is free. With size 50, position 40, count
  // 30 and 5 bytes free, growth would be 20, so 50 + 5 - 40 = 15 are written. This works on what
  // the size limit left, and its ENOSPC replaces an EFBIG.
  if (space_limited_ && d->position + allowed > size) {
    std::uint64_t used = used_bytes();
    std::uint64_t free = capacity_ > used ? capacity_ - used : 0;
    if (d->position + allowed - size > free) {
      allowed = size + free > d->position ? size + free - d->position : 0;
      error = ENOSPC;
    }
  }
  // resize fills a gap left by a seek past the end with zeros. A write of nothing must neither
  // grow the file nor touch bytes[position], which may lie past the end.
  if (allowed > 0) {
    if (d->position + allowed > size) node.bytes.resize(d->position + allowed);
    std::memcpy(&node.bytes[d->position], buffer, allowed);
  }
  d->position += allowed;
  *done = allowed;
  return error;
}

int SimFileSystem::seek(int fd, std::uint64_t offset) {
  if (stopped("seek", fd_path(fd))) return EIO;
  Descriptor* d = find_fd(fd);
  if (d == nullptr) return EBADF;
  d->position = offset;
  return 0;
}

// Checks the descriptor and ignores the range; nothing is marked as synced by it.
int SimFileSystem::start_writeback(int fd, std::uint64_t, std::uint64_t) {
  if (stopped("start_writeback", fd_path(fd))) return EIO;
  return find_fd(fd) == nullptr ? EBADF : 0;
}

int SimFileSystem::close(int fd) {
  if (stopped("close", fd_path(fd))) return EIO;
  // The descriptor goes first, since it may be the last thing that holds an unlinked inode.
  if (fds_.erase(fd) == 0) return EBADF;
  free_unreferenced();
  return 0;
}

int SimFileSystem::read_link(const std::string& path, std::string*) {
  if (stopped("read_link", path)) return EIO;
  Place place;
  int error = resolve(path, &place);
  if (error != 0) return error;
  // No name here is treated as a symbolic link, so an existing one gives EINVAL, as readlink does
  // for other files.
  return place.inode == 0 ? ENOENT : EINVAL;
}

int SimFileSystem::current_directory(std::string* dir) {
  if (stopped("current_directory", std::string())) return EIO;
  *dir = cwd_;
  return 0;
}

int SimFileSystem::rename_noreplace(const std::string& from,
                                    const std::string& to) {
  if (stopped("rename_noreplace", from + " -> " + to)) return EIO;
  // Plays a file system without RENAME_NOREPLACE, for which Linux gives EINVAL; the paths are not
  // looked at.
  if (!rename_noreplace_) return EINVAL;
  Place source;
  Place target;
  int error = resolve(from, &source);
  if (error == 0 && source.inode == 0) error = ENOENT;
  if (error == 0) error = resolve(to, &target);
  if (error != 0) return error;
  if (inodes_.at(source.inode).is_directory) return EPERM;
  if (target.inode != 0) return EEXIST;
  error = check_parent_writable(source);
  if (error == 0) error = check_parent_writable(target);
  if (error != 0) return error;
  // All checks are done by now, so the name moves whole or not at all. The inode number stays, and
  // open descriptors keep reading the same file.
  inodes_.at(source.dir).entries.erase(source.name);
  inodes_.at(target.dir).entries[target.name] = source.inode;
  return 0;
}

int SimFileSystem::link(const std::string& from, const std::string& to) {
  if (stopped("link", from + " -> " + to)) return EIO;
  Place source;
  Place target;
  int error = resolve(from, &source);
  if (error == 0 && source.inode == 0) error = ENOENT;
  if (error == 0) error = resolve(to, &target);
  if (error != 0) return error;
  if (inodes_.at(source.inode).is_directory) return EPERM;
  if (target.inode != 0) return EEXIST;
  error = check_parent_writable(target);
  if (error != 0) return error;
  // Both names now lead to one inode, so bytes and mode are shared. Only the target's directory
  // changes, hence the single permission check.
  inodes_.at(target.dir).entries[target.name] = source.inode;
  return 0;
}

// Removes one name, not the file as such: the directory must be writable, while the file's own
// mode is not asked.
int SimFileSystem::unlink(const std::string& path) {
  if (stopped("unlink", path)) return EIO;
  Place place;
  int error = resolve(path, &place);
  if (error == 0 && place.inode == 0) error = ENOENT;
  if (error != 0) return error;
  if (inodes_.at(place.inode).is_directory) return EISDIR;
  error = check_parent_writable(place);
  if (error != 0) return error;
  inodes_.at(place.dir).entries.erase(place.name);
  free_unreferenced();
  return 0;
}

int SimFileSystem::list_directory(const std::string& dir,
                                  std::vector<std::string>* names) {
  if (stopped("list_directory", dir)) return EIO;
  Place place;
  int error = resolve(dir, &place);
  if (error == 0 && place.inode == 0) error = ENOENT;
  if (error != 0) return error;
  const Inode& node = inodes_.at(place.inode);
  if (!node.is_directory) return ENOTDIR;
  // Listing needs read permission on the directory itself; resolve asked for search permission
  // just on those above it. *names is cleared after this last check, so a failure leaves its old
  // content.
  if (!may(node, R_OK)) return EACCES;
  names->clear();
  for (const auto& entry : node.entries) names->push_back(entry.first);
  return 0;
}

}  // namespace testing_util
}  // namespace zelvorn
