// Mapping a file of the in-memory tree: the caller gets a copy of its
// bytes, kept until it is unmapped or its process dies.
#include "tests/support/sim_file_system.h"

#include <cerrno>

namespace zelvorn {
namespace testing_util {

int SimFileSystem::map_read_only(int fd, std::uint64_t size,
                                 const unsigned char** data) {
  *data = nullptr;
  // Logs the call before the descriptor is looked up, so a call on a bad descriptor takes a number
  // in the run too.
  if (stopped("map_read_only", fd_path(fd))) return EIO;
  Descriptor* d = find_fd(fd);
  if (d == nullptr) return EBADF;
  const Inode& node = inodes_.at(d->inode);
  if (node.is_directory) return ENODEV;
  // A file of 3 bytes can be mapped with size 1 to 3; 0 and 4 fail.
  if (size == 0 || size > node.bytes.size()) return EINVAL;
  Mapping mapping;
  mapping.bytes = std::make_shared<const std::string>(
      node.bytes.substr(0, static_cast<std::size_t>(size)));
  mapping.process = process_;
  mapping.path = d->path;
  *data = reinterpret_cast<const unsigned char*>(mapping.bytes->data());
  // Copying the Mapping shares its string instead of duplicating it, so the address handed out
  // stays valid and can serve as the key.
  mappings_[*data] = mapping;
  return 0;
}

int SimFileSystem::unmap(const unsigned char* data, std::uint64_t size) {
  auto it = mappings_.find(data);
  // Looked up before the stop check because the log needs the path; an unknown address is logged
  // with an empty one.
  const std::string path =
      it == mappings_.end() ? std::string() : it->second.path;
  if (stopped("unmap", path)) return EIO;
  // The size must match exactly, while advise_map also takes a smaller one.
  if (it == mappings_.end() || it->second.bytes->size() != size) {
    return EINVAL;
  }
  mappings_.erase(it);
  return 0;
}

int SimFileSystem::advise_map(const unsigned char* data, std::uint64_t size,
                              MapUse) {
  auto it = mappings_.find(data);
  if (it == mappings_.end() || size > it->second.bytes->size()) return EINVAL;
  return 0;
}

int SimFileSystem::resident_bytes(const unsigned char* data, std::uint64_t size,
                                  std::uint64_t* bytes) {
  *bytes = 0;
  // advise_map ignores the hint, so it serves here purely as the check of address and size.
  if (advise_map(data, size, MapUse::kRandom) != 0) return EINVAL;
  *bytes = size;
  return 0;
}

}  // namespace testing_util
}  // namespace zelvorn
