// Where a memo of a dialect without memo heads (dBASE III) ends: at the
// first block that holds a 0x1A end mark, the rules for a 0x1A that
// stands alone, and what is said of a memo without one. Plain scans of
// bytes in hand; dbase/dialect.h's memo_extent_at and the plan's memo
// walker call them.
#ifndef ZELVORN_DBASE_END_MARK_H_
#define ZELVORN_DBASE_END_MARK_H_

#include <cstdint>
#include <string>

namespace zelvorn {

// What bytes of a memo, read from the start of one of its blocks, tell
// of where it ends.
enum class MemoEndFound {
  kEnds,    // the memo ends within these bytes (or just before them)
  kReadOn,  // the bytes hold no end: the memo goes on behind them
  kNoEnd,   // the file ends without an end mark
};

struct MemoEndScan {
  MemoEndFound found = MemoEndFound::kNoEnd;
  // With kEnds: the blocks of these bytes that belong to the memo (0 when
  // the block before ended it). With kReadOn: the blocks looked at.
  std::uint64_t blocks = 0;
  bool double_mark = false;  // with kEnds
  // With kEnds and blocks > 0: the byte of the first 0x1A.
  std::uint64_t first_mark = 0;
  // With kReadOn: the last byte looked at is a first 0x1A, so the first
  // byte behind them decides whether one more block belongs to the memo.
  bool mark_at_end = false;
};

// The one rule of where a memo ends, over `size` bytes that begin at a
// block of the memo: whole blocks, but for a short last block of the
// file. `file_ends_there` says the file ends behind them; `mark_before`
// that the block before them ended with a first 0x1A as its last byte.
// A memo runs up to and including the first block that holds a 0x1A
// among the bytes the file holds; when that 0x1A is the last byte of its
// block and the next block begins with 0x1A, the next block belongs to
// the memo too.
MemoEndScan find_memo_end(const unsigned char* bytes, std::uint64_t size,
                          bool file_ends_there, bool mark_before);

// Where the first 0x1A 0x1A pair lies in `size` bytes: the index of its
// second 0x1A, or `size` where there is none. `mark_before`: the byte
// before bytes[0] is a 0x1A, so a 0x1A in bytes[0] completes a pair.
std::uint64_t find_mark_pair(const unsigned char* bytes, std::uint64_t size,
                             bool mark_before);

// The blocks of a memo whose first 0x1A stands alone at byte `lone` of
// `bytes`, which begin at the memo's first block and hold `size` bytes
// up to the next block a record points to or the end of the file: the
// blocks through its first 0x1A 0x1A pair where one lies there, else
// those through the lone 0x1A's block.
std::uint64_t memo_blocks_with_lone_mark(const unsigned char* bytes,
                                         std::uint64_t size,
                                         std::uint64_t lone);

// Says that the memo from block `first` has no end mark.
std::string describe_memo_without_end(std::uint64_t first);

}  // namespace zelvorn

#endif  // ZELVORN_DBASE_END_MARK_H_
