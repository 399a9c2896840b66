// Sizes of memo files in words, for the check report and the summary
// after a pack.
#ifndef ZELVORN_APP_SIZE_TEXT_H_
#define ZELVORN_APP_SIZE_TEXT_H_

#include <cstdint>
#include <string>

namespace zelvorn {

// "1 block", "13 blocks".
std::string count_blocks(std::uint64_t blocks);

// The difference between a memo file of `old_bytes` and one of
// `new_bytes` (whole blocks): "9 blocks, 4608 bytes (69.2%)", the share
// taken of the old size. Says how much smaller the new one is, or, with
// *grows set, how much larger. Blocks are of `block_size` bytes; with 0
// (the two files' blocks differ) only the bytes are said.
std::string describe_size_change(std::uint64_t old_bytes,
                                 std::uint64_t new_bytes, bool* grows,
                                 std::uint32_t block_size = 512);

}  // namespace zelvorn

#endif  // ZELVORN_APP_SIZE_TEXT_H_
