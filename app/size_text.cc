#include "app/size_text.h"

#include <cstdio>

#include "plan/pack_plan.h"

namespace zelvorn {

std::string count_blocks(std::uint64_t blocks) {
  return std::to_string(blocks) + (blocks == 1 ? " block" : " blocks");
}

std::string describe_size_change(std::uint64_t old_bytes,
                                 std::uint64_t new_bytes, bool* grows) {
  *grows = new_bytes > old_bytes;
  std::uint64_t old_blocks = blocks_of(old_bytes);
  std::uint64_t new_blocks = blocks_of(new_bytes);
  std::uint64_t bytes = *grows ? new_bytes - old_bytes : old_bytes - new_bytes;
  std::uint64_t blocks =
      *grows ? new_blocks - old_blocks : old_blocks - new_blocks;
  char share[32];
  std::snprintf(share, sizeof share, "%.1f%%",
                old_bytes == 0 ? 0.0 : 100.0 * bytes / old_bytes);
  return count_blocks(blocks) + ", " + std::to_string(bytes) + " bytes (" +
         share + ")";
}

}  // namespace zelvorn
