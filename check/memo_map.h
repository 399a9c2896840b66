// The map of the memo file in a check report.
#ifndef ZELVORN_CHECK_MEMO_MAP_H_
#define ZELVORN_CHECK_MEMO_MAP_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "plan/pack_plan.h"

namespace zelvorn {

// This many characters, each standing for an equal share of the blocks
// behind the header.
constexpr std::size_t kMapWidth = 64;
constexpr char kMapLive = '#';     // every block belongs to a memo
constexpr char kMapGarbage = '.';  // no block does
constexpr char kMapMixed = '+';    // some do

// One character per share of blocks first_block to total_blocks - 1,
// from the sorted, separate runs of live blocks; empty without such
// blocks. With fewer blocks than characters, a block stands for several
// characters.
std::string draw_map(const std::vector<BlockRun>& runs,
                     std::uint64_t total_blocks, std::uint64_t first_block = 1);

}  // namespace zelvorn

#endif  // ZELVORN_CHECK_MEMO_MAP_H_
