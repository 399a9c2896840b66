/*
 * Shrinks the runs of live blocks to one line of characters, moving forward through shares and
 * runs together, so runs already passed are not looked at again.
 */
#include "check/memo_map.h"

#include <algorithm>

namespace zelvorn {

std::string draw_map(const std::vector<BlockRun>& runs,
                     std::uint64_t total_blocks, std::uint64_t first_block) {
  if (total_blocks <= first_block) return std::string();
  const std::uint64_t memo_blocks = total_blocks - first_block;
  std::string map;
  std::size_t j = 0;  // the first run that may reach into a share
  for (std::uint64_t i = 0; i < kMapWidth; ++i) {
    std::uint64_t first = first_block + i * memo_blocks / kMapWidth;
    std::uint64_t end = first_block + (i + 1) * memo_blocks / kMapWidth;
    // With 10 blocks from block 1, share 1 works out as 1 to 1; widened to end at 2, it shows
    // block 1 again.
    if (end <= first) end = first + 1;
    while (j < runs.size() && runs[j].end <= first) ++j;
    std::uint64_t live = 0;
    for (std::size_t k = j; k < runs.size() && runs[k].first < end; ++k) {
      live += std::min(end, runs[k].end) - std::max(first, runs[k].first);
    }
    map += live == 0 ? kMapGarbage : live == end - first ? kMapLive : kMapMixed;
  }
  return map;
}

}  // namespace zelvorn
