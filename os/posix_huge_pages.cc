#include "os/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace zelvorn {

namespace {

constexpr std::uintptr_t kHugePageBytes = 2u << 20;

}  // namespace

void advise_huge_pages(void* begin, std::size_t bytes) {
  const std::uintptr_t from = reinterpret_cast<std::uintptr_t>(begin);
  const std::uintptr_t first =
      (from + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
  const std::uintptr_t end = (from + bytes) / kHugePageBytes * kHugePageBytes;
  if (end <= first) return;
  // The advice fails where the kernel has no huge pages; then the memory
  // is faulted in as before.
  madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

}  // namespace zelvorn
