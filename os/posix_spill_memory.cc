#include "os/spill_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "os/huge_pages.h"

namespace zelvorn {

namespace {

// MADV_POPULATE_WRITE, from Linux 5.14 on; an older kernel refuses it
// (EINVAL), and the pages are faulted in as they are written.
constexpr int kPopulateWrite = 23;

// An unnamed file of `bytes` bytes in `dir`, its room taken, mapped
// shared; nullptr where any step fails. The descriptor is closed at
// once: the mapping keeps the file, and the file goes with the mapping.
void* map_unnamed_file(const std::string& dir, std::size_t bytes,
                       std::uint64_t keep_free) {
  const int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  void* data = MAP_FAILED;
  struct statvfs room;
  const bool roomy =
      fstatvfs(fd, &room) == 0 &&
      static_cast<std::uint64_t>(room.f_bavail) * room.f_frsize >=
          keep_free + bytes;
  // fallocate, not posix_fallocate: where the file system cannot take the
  // room at once, the library would write the zeros itself.
  if (roomy && fallocate(fd, 0, 0, static_cast<off_t>(bytes)) == 0) {
    data = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  close(fd);
  return data == MAP_FAILED ? nullptr : data;
}

}  // namespace

bool map_spill_region(const std::string& dir, std::size_t bytes,
                      std::size_t least_spilled, std::uint64_t keep_free,
                      SpillRegion* region) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  if (bytes == 0 || bytes > SIZE_MAX - page) return false;
  const std::size_t size = (bytes + page - 1) / page * page;
  if (!dir.empty() && size >= least_spilled) {
    void* data = map_unnamed_file(dir, size, keep_free);
    if (data != nullptr) {
      *region = SpillRegion{data, size, true};
      return true;
    }
  }
  void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (data == MAP_FAILED) return false;
  advise_huge_pages(data, size);
  *region = SpillRegion{data, size, false};
  return true;
}

void populate_spill_region(const SpillRegion& region, std::size_t from,
                           std::size_t bytes) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t first = from / page * page;
  if (region.data == nullptr || first >= region.bytes) return;
  const std::size_t end = std::min(region.bytes, from + bytes);
  madvise(static_cast<char*>(region.data) + first, end - first, kPopulateWrite);
}

void unmap_spill_region(SpillRegion* region) {
  if (region->data != nullptr) munmap(region->data, region->bytes);
  *region = SpillRegion();
}

}  // namespace zelvorn
