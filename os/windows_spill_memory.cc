#include "os/spill_memory.h"

#include <windows.h>

namespace zelvorn {

// Windows has no file without a name; a list here lies in the process's
// own memory, committed whole as a vector's would be, whatever the
// directory and its room.
bool map_spill_region(const std::string& dir, std::size_t bytes,
                      std::size_t least_spilled, std::uint64_t keep_free,
                      SpillRegion* region) {
  (void)dir;
  (void)least_spilled;
  (void)keep_free;
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  const std::size_t page = info.dwPageSize;
  if (bytes == 0 || bytes > SIZE_MAX - page) return false;
  const std::size_t size = (bytes + page - 1) / page * page;
  void* data =
      VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (data == nullptr) return false;
  *region = SpillRegion{data, size, false};
  return true;
}

void populate_spill_region(const SpillRegion& region, std::size_t from,
                           std::size_t bytes) {
  (void)region;
  (void)from;
  (void)bytes;
}

void unmap_spill_region(SpillRegion* region) {
  if (region->data != nullptr) VirtualFree(region->data, 0, MEM_RELEASE);
  *region = SpillRegion();
}

}  // namespace zelvorn
