// What the in-memory tree keeps: syncs and the two kinds of crash,
// stops, snapshots, and the test's own helpers.
#include "tests/support/sim_file_system.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <stdexcept>

namespace zelvorn {
namespace testing_util {

bool operator==(const SimEntry& a, const SimEntry& b) {
  return a.is_directory == b.is_directory && a.bytes == b.bytes &&
         a.mode == b.mode && a.owner == b.owner && a.group == b.group;
}

namespace {

std::string octal(mode_t mode) {
  char text[16];
  // Pads to four digits, so 0644 reads "0644" and a mode with a special bit, such as 04755, reads
  // "4755".
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
  return text;
}

std::string entry_text(const SimEntry& e) {
  std::string kind = e.is_directory ? std::string("directory")
                                    : std::to_string(e.bytes.size()) + " bytes";
  return kind + " mode " + octal(e.mode) + " owner " + std::to_string(e.owner) +
         ":" + std::to_string(e.group);
}

std::string how_they_differ(const SimEntry& want, const SimEntry& got) {
  std::string text =
      "expected " + entry_text(want) + ", got " + entry_text(got);
  if (want.bytes != got.bytes) {
    // Finds the first differing byte, counted from 0. When one string is the start of the other,
    // this is the shorter length: "abc" against "abcd" gives 3.
    std::size_t i = 0;
    while (i < want.bytes.size() && i < got.bytes.size() &&
           want.bytes[i] == got.bytes[i]) {
      ++i;
    }
    text += "; bytes differ from byte " + std::to_string(i);
  }
  return text;
}

}  // namespace

std::string snapshot_difference(const SimSnapshot& expected,
                                const SimSnapshot& actual) {
  std::string out;
  // This pass reports what is missing or changed, the second only names that were not expected, so
  // a path never gets two lines.
  for (const auto& want : expected) {
    auto got = actual.find(want.first);
    if (got == actual.end()) {
      out +=
          want.first + ": missing (expected " + entry_text(want.second) + ")\n";
    } else if (!(got->second == want.second)) {
      out +=
          want.first + ": " + how_they_differ(want.second, got->second) + "\n";
    }
  }
  for (const auto& got : actual) {
    if (expected.count(got.first) == 0) {
      out += got.first + ": not expected (" + entry_text(got.second) + ")\n";
    }
  }
  return out;
}

// --- The test's helpers.

void SimFileSystem::make_directory(const std::string& path, mode_t mode) {
  std::string full = absolute(path);
  // Inode 1 is the root. For "/a/b" the loop takes "a" and then "b", moving dir down one level
  // each time; start begins past the leading slash.
  std::uint64_t dir = 1;
  std::size_t start = 1;
  while (start < full.size()) {
    std::size_t end = full.find('/', start);
    if (end == std::string::npos) end = full.size();
    std::string name = full.substr(start, end - start);
    start = end + 1;
    Inode& parent = inodes_.at(dir);
    auto it = parent.entries.find(name);
    if (it == parent.entries.end()) {
      // Each directory made on the way gets the same mode; those already there keep theirs.
      std::uint64_t id = new_inode(true, mode & 07777);
      inodes_.at(dir).entries[name] = id;
      // The name goes into both maps; with the live one alone, a power cut would lose the
      // directory.
      inodes_.at(dir).synced_entries[name] = id;
      dir = id;
    } else if (inodes_.at(it->second).is_directory) {
      dir = it->second;
    } else {
      throw std::logic_error("make_directory: a file stands at " + full);
    }
  }
}

void SimFileSystem::put_file(const std::string& path, const std::string& bytes,
                             mode_t mode) {
  Place place;
  // Resolved without permission checks, so a test can set up files its acting user could not
  // reach.
  int error = resolve(path, &place, false);
  if (error != 0 || place.dir == 0 || place.must_be_directory ||
      (place.inode != 0 && inodes_.at(place.inode).is_directory)) {
    throw std::logic_error("put_file: no place for a file at " + path);
  }
  // Replacing makes a new inode and leaves the old one's bytes alone. A descriptor or another hard
  // link to the old file still sees the old content, and the inode number shows that the file was
  // replaced.
  std::uint64_t id = new_inode(false, mode & 07777);
  Inode& node = inodes_.at(id);
  node.bytes = bytes;
  node.synced_bytes = bytes;
  Inode& dir = inodes_.at(place.dir);
  dir.entries[place.name] = id;
  dir.synced_entries[place.name] = id;
  // Runs after both entries point to the new inode, so the replaced one goes unless another name
  // or a descriptor still holds it.
  free_unreferenced();
}

bool SimFileSystem::read_file(const std::string& path,
                              std::string* bytes) const {
  Place place;
  if (resolve(path, &place, false) != 0 || place.inode == 0) return false;
  const Inode& node = inodes_.at(place.inode);
  if (node.is_directory) return false;
  *bytes = node.bytes;
  return true;
}

void SimFileSystem::snapshot_from(std::uint64_t dir, const std::string& prefix,
                                  SimSnapshot* out) const {
  // Goes down from dir over the live entries only, so a file that is open but has no name does not
  // show up.
  for (const auto& entry : inodes_.at(dir).entries) {
    const Inode& node = inodes_.at(entry.second);
    std::string path = prefix + "/" + entry.first;
    SimEntry& e = (*out)[path];
    e.is_directory = node.is_directory;
    e.bytes = node.bytes;
    e.mode = node.meta.mode;
    e.owner = node.meta.owner;
    e.group = node.meta.group;
    if (node.is_directory) snapshot_from(entry.second, path, out);
  }
}

SimSnapshot SimFileSystem::snapshot() const {
  SimSnapshot out;
  // The empty prefix stands for the root, so its entries come out as "/a" and not "//a".
  snapshot_from(1, std::string(), &out);
  return out;
}

void SimFileSystem::set_current_directory(const std::string& path) {
  Place place;
  if (resolve(path, &place, false) != 0 || place.inode == 0 ||
      !inodes_.at(place.inode).is_directory) {
    throw std::logic_error("set_current_directory: no directory " + path);
  }
  cwd_ = absolute(path);
}

void SimFileSystem::set_user(uid_t uid, gid_t gid) {
  uid_ = uid;
  gid_ = gid;
}

void SimFileSystem::set_free_space(std::uint64_t bytes) {
  space_limited_ = true;
  // Keeps the total rather than a countdown, so removing files gives space back. With 300 bytes
  // used and 100 granted the capacity is 400; dropping a file of 50 bytes then leaves 150 free.
  capacity_ = used_bytes() + bytes;
}

void SimFileSystem::set_lock_errors(int record_range_error, int flock_error) {
  record_lock_error_ = record_range_error;
  flock_error_ = flock_error;
}

// --- Runs, crashes and what stays.

void SimFileSystem::begin_run(std::size_t stop_at) {
  // Only the log and the stop are reset; the tree, descriptors, locks and mappings carry over from
  // before.
  calls_.clear();
  stop_at_ = stop_at;
}

std::string SimFileSystem::describe_call(std::size_t k) const {
  if (k == 0 || k > calls_.size()) return "#" + std::to_string(k) + " none";
  const SimCall& c = calls_[k - 1];
  return "#" + std::to_string(k) + " " + c.op + " " + c.path;
}

// An inode stays while a live or a durable entry names it or a
// descriptor holds it: a durable name alone brings it back at a power
// cut, even when it is invisible now.
void SimFileSystem::free_unreferenced() {
  // No entry names the root, so it is put in by hand; otherwise it would be erased.
  std::set<std::uint64_t> kept = {1};
  for (const auto& node : inodes_) {
    for (const auto& e : node.second.entries) kept.insert(e.second);
    for (const auto& e : node.second.synced_entries) kept.insert(e.second);
  }
  for (const auto& d : fds_) kept.insert(d.second.inode);
  for (auto it = inodes_.begin(); it != inodes_.end();) {
    // Takes the next position from std::next or from erase, since an erased iterator can't be
    // advanced.
    it = kept.count(it->first) != 0 ? std::next(it) : inodes_.erase(it);
  }
}

// The bytes of the files that take up space now: named by a live entry
// or held open.
std::uint64_t SimFileSystem::used_bytes() const {
  // A set, so that a file with several names or descriptors counts once: 10 bytes under two names
  // use 10. Directories add nothing, as their bytes are empty.
  std::set<std::uint64_t> live;
  for (const auto& node : inodes_) {
    for (const auto& e : node.second.entries) live.insert(e.second);
  }
  for (const auto& d : fds_) live.insert(d.second.inode);
  std::uint64_t used = 0;
  for (std::uint64_t id : live) used += inodes_.at(id).bytes.size();
  return used;
}

void SimFileSystem::drop_descriptors(bool every_process) {
  for (auto it = fds_.begin(); it != fds_.end();) {
    bool drop = every_process || it->second.process == process_;
    // Locks and leases are fields of the descriptor, so they are released by erasing it.
    it = drop ? fds_.erase(it) : std::next(it);
  }
  for (auto it = mappings_.begin(); it != mappings_.end();) {
    bool drop = every_process || it->second.process == process_;
    it = drop ? mappings_.erase(it) : std::next(it);
  }
}

void SimFileSystem::crash_process() {
  // Descriptors must go first: an open file without a name is held by them alone, and
  // free_unreferenced would otherwise keep it.
  drop_descriptors(false);
  free_unreferenced();
  stop_at_ = 0;
}

void SimFileSystem::cut_power() {
  drop_descriptors(true);
  // Content and names go back independently. A file that was synced but whose new name was not
  // made durable in its directory disappears; a file unlinked without a directory sync returns
  // under its old name, with the bytes of its last sync.
  for (auto& node : inodes_) {
    Inode& n = node.second;
    n.bytes = n.synced_bytes;
    n.meta = n.synced_meta;
    n.entries = n.synced_entries;
  }
  // Must follow the loop: only once the live entries equal the durable ones do files with no
  // durable name count as unreferenced.
  free_unreferenced();
  stop_at_ = 0;
}

int SimFileSystem::sync(int fd) {
  if (stopped("sync", fd_path(fd))) return EIO;
  Descriptor* d = find_fd(fd);
  if (d == nullptr) return EBADF;
  Inode& node = inodes_.at(d->inode);
  // Covers the file's content and metadata but not its name, which needs a sync of the directory
  // that holds it. Later writes stay volatile until the next sync.
  node.synced_bytes = node.bytes;
  node.synced_meta = node.meta;
  if (node.is_directory) node.synced_entries = node.entries;
  return 0;
}

int SimFileSystem::sync_directory(const std::string& dir) {
  if (stopped("sync_directory", dir)) return EIO;
  Place place;
  int error = resolve(dir, &place);
  if (error == 0 && place.inode == 0) error = ENOENT;
  if (error != 0) return error;
  Inode& node = inodes_.at(place.inode);
  if (!node.is_directory) return ENOTDIR;
  // Needs read permission, as opening the directory in order to sync it would.
  if (!may(node, R_OK)) return EACCES;
  // Copies the whole entry map, so creations, renames and removals made in this directory become
  // durable together. Directories below it are not touched.
  node.synced_entries = node.entries;
  return 0;
}

}  // namespace testing_util
}  // namespace zelvorn
