/*
 * Finds where a memo without a length ends by searching for 0x1A bytes. find_memo_end applies the
 * block rule and can work piece by piece, its result telling the caller what to pass for the next
 * piece. memo_blocks_with_lone_mark uses find_mark_pair to look beyond a mark that stands alone.
 */
#include "dbase/end_mark.h"

#include <cstring>

#include "dbase/dbase_format.h"

namespace zelvorn {

MemoEndScan find_memo_end(const unsigned char* bytes, std::uint64_t size,
                          bool file_ends_there, bool mark_before) {
  MemoEndScan scan;
  if (mark_before) {
    // The second 0x1A of a pair split across two blocks.
    scan.found = MemoEndFound::kEnds;
    // Without a second mark here the memo ended with the block before, so none of these blocks is
    // its own.
    scan.double_mark = size > 0 && bytes[0] == kMemoEndMark;
    scan.blocks = scan.double_mark ? 1 : 0;
    return scan;
  }
  const void* found = size == 0 ? nullptr
                                : std::memchr(bytes, kMemoEndMark,
                                              static_cast<std::size_t>(size));
  if (found == nullptr) {
    scan.found = file_ends_there ? MemoEndFound::kNoEnd : MemoEndFound::kReadOn;
    scan.blocks = size / kBlockSize;
    return scan;
  }
  std::uint64_t at = static_cast<std::uint64_t>(
      static_cast<const unsigned char*>(found) - bytes);
  std::uint64_t block = at / kBlockSize;
  std::uint64_t block_end = (block + 1) * kBlockSize;
  scan.found = MemoEndFound::kEnds;
  scan.blocks = block + 1;
  scan.first_mark = at;
  if (at + 1 < std::min(block_end, size)) {
    scan.double_mark = bytes[at + 1] == kMemoEndMark;
    return scan;
  }
  // The 0x1A is the last byte the file holds of its block. dBASE ends a
  // memo with two: when the block is whole, the second may open the next.
  if (at + 1 < block_end) return scan;  // a short last block of the file
  if (at + 1 < size) {
    scan.double_mark = bytes[at + 1] == kMemoEndMark;
    // Marks at bytes 511 and 512 make the memo two blocks long.
    if (scan.double_mark) ++scan.blocks;
    return scan;
  }
  // The mark is the last byte in hand, so the next call has to pass mark_before as true.
  if (!file_ends_there) {
    scan.found = MemoEndFound::kReadOn;
    scan.mark_at_end = true;
  }
  return scan;
}

std::uint64_t find_mark_pair(const unsigned char* bytes, std::uint64_t size,
                             bool mark_before) {
  if (size == 0) return 0;
  if (mark_before && bytes[0] == kMemoEndMark) return 0;
  const unsigned char* at = bytes;
  const unsigned char* end = bytes + size;
  while (at < end) {
    const void* found =
        std::memchr(at, kMemoEndMark, static_cast<std::size_t>(end - at));
    if (found == nullptr) break;
    const unsigned char* mark = static_cast<const unsigned char*>(found);
    if (mark + 1 < end && mark[1] == kMemoEndMark) {
      return static_cast<std::uint64_t>(mark + 1 - bytes);
    }
    at = mark + 1;
  }
  return size;
}

std::uint64_t memo_blocks_with_lone_mark(const unsigned char* bytes,
                                         std::uint64_t size,
                                         std::uint64_t lone) {
  const std::uint64_t by_first_mark = lone / kBlockSize + 1;
  if (lone + 1 >= size) return by_first_mark;
  // The byte at `lone` is itself a mark, hence true: a mark right behind it completes a pair.
  const std::uint64_t pair =
      find_mark_pair(bytes + lone + 1, size - lone - 1, true);
  if (pair == size - lone - 1) return by_first_mark;
  // `pair` counts from the byte behind the lone mark. With lone 600 and a pair ending at byte
  // 1100, pair is 499 and the memo takes 1100 / 512 + 1 = 3 blocks, not 2.
  return (lone + 1 + pair) / kBlockSize + 1;
}

std::string describe_memo_without_end(std::uint64_t first) {
  return "the memo from block " + std::to_string(first) +
         " has no end mark before the end of the memo file";
}

}  // namespace zelvorn
