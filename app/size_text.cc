/*
 * Words block counts and size differences; describe_size_change gives the amount without a sign
 * and leaves the direction to *grows.
 */
#include "app/size_text.h"

#include <cstdio>

#include "plan/pack_plan.h"

namespace zelvorn {

std::string count_blocks(std::uint64_t blocks) {
  return std::to_string(blocks) + (blocks == 1 ? " block" : " blocks");
}

std::string describe_size_change(std::uint64_t old_bytes,
                                 std::uint64_t new_bytes, bool* grows,
                                 std::uint32_t block_size) {
  *grows = new_bytes > old_bytes;
  std::uint64_t old_blocks =
      block_size == 0 ? 0 : blocks_of(old_bytes, block_size);
  std::uint64_t new_blocks =
      block_size == 0 ? 0 : blocks_of(new_bytes, block_size);
  // Subtracting the smaller from the larger keeps the unsigned difference from wrapping.
  std::uint64_t bytes = *grows ? new_bytes - old_bytes : old_bytes - new_bytes;
  std::uint64_t blocks =
      *grows ? new_blocks - old_blocks : old_blocks - new_blocks;
  char share[32];
  // An old size of 0 gives 0.0% instead of a division by zero; 1024 bytes cut to 512 gives 50.0%.
  std::snprintf(share, sizeof share, "%.1f%%",
                old_bytes == 0 ? 0.0 : 100.0 * bytes / old_bytes);
  std::string text = std::to_string(bytes) + " bytes (" + share + ")";
  return block_size == 0 ? text : count_blocks(blocks) + ", " + text;
}

}  // namespace zelvorn
