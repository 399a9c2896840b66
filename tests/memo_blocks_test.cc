// Where a memo ends: find_memo_end, the one rule that the read of the
// old memo file, the mapped copy and --check all follow, row by row.
#include "plan/memo_blocks.h"

#include <string>

#include <gtest/gtest.h>

#include "dbase/dbase_format.h"

namespace zelvorn {
namespace {

const std::string kMark(1, static_cast<char>(kMemoEndMark));

// `text`, then 'x' up to the end of its block.
std::string block(const std::string& text) {
  return text + std::string(kBlockSize - text.size() % kBlockSize, 'x');
}

// A whole block whose last byte is a 0x1A.
std::string block_ending_in_mark() {
  return std::string(kBlockSize - 1, 'x') + kMark;
}

TEST(FindMemoEnd, ARowForEachWayAMemoEnds) {
  const std::string two_marks = kMark + kMark;
  struct Row {
    const char* name;
    std::string bytes;     // from the start of a block of the memo
    bool file_ends_there;  // the file ends behind the bytes
    bool mark_before;      // the block before ended in a first 0x1A
    MemoEndFound found;
    std::uint64_t blocks;
    bool double_mark;
    bool mark_at_end;
  };
  const Row rows[] = {
      {"two marks within the block", block("note" + two_marks), false, false,
       MemoEndFound::kEnds, 1, true, false},
      {"an empty memo", block(two_marks), false, false, MemoEndFound::kEnds, 1,
       true, false},
      {"one mark, then another byte", block("note" + kMark + "y"), false, false,
       MemoEndFound::kEnds, 1, false, false},
      {"the mark in the second block", block("") + block("more" + two_marks),
       false, false, MemoEndFound::kEnds, 2, true, false},
      {"the first mark ends the memo, later ones do not count",
       block("a" + kMark + "b") + block(two_marks), false, false,
       MemoEndFound::kEnds, 1, false, false},
      {"no mark, the file goes on", block(""), false, false,
       MemoEndFound::kReadOn, 1, false, false},
      {"no mark in two blocks, the file goes on", block("") + block(""), false,
       false, MemoEndFound::kReadOn, 2, false, false},
      {"no mark, the file ends", block(""), true, false, MemoEndFound::kNoEnd,
       1, false, false},
      {"no mark in a short last block", "note", true, false,
       MemoEndFound::kNoEnd, 0, false, false},
      {"nothing left of the file", "", true, false, MemoEndFound::kNoEnd, 0,
       false, false},
      // A short last block of the file ends its memo at its mark.
      {"a short last block with one mark at its end", "note" + kMark, true,
       false, MemoEndFound::kEnds, 1, false, false},
      {"a short last block with two marks", "note" + two_marks, true, false,
       MemoEndFound::kEnds, 1, true, false},
      // A first 0x1A as the last byte of a whole block: the next block
      // belongs to the memo only when it begins with the second.
      {"the second mark opens the next block",
       block_ending_in_mark() + block(kMark), false, false, MemoEndFound::kEnds,
       2, true, false},
      {"another byte opens the next block", block_ending_in_mark() + block("y"),
       false, false, MemoEndFound::kEnds, 1, false, false},
      {"the bytes end behind the mark, the file goes on",
       block_ending_in_mark(), false, false, MemoEndFound::kReadOn, 1, false,
       true},
      {"the file ends behind the mark", block_ending_in_mark(), true, false,
       MemoEndFound::kEnds, 1, false, false},
      // The block after one that ended in a first 0x1A.
      {"after a mark: the second mark", block(kMark + "y"), false, true,
       MemoEndFound::kEnds, 1, true, false},
      {"after a mark: another byte", block("y" + kMark), false, true,
       MemoEndFound::kEnds, 0, false, false},
      {"after a mark: the end of the file", "", true, true, MemoEndFound::kEnds,
       0, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MemoEndScan scan =
        find_memo_end(reinterpret_cast<const unsigned char*>(row.bytes.data()),
                      row.bytes.size(), row.file_ends_there, row.mark_before);
    EXPECT_EQ(scan.found, row.found);
    EXPECT_EQ(scan.blocks, row.blocks);
    EXPECT_EQ(scan.double_mark, row.double_mark);
    EXPECT_EQ(scan.mark_at_end, row.mark_at_end);
  }
}

}  // namespace
}  // namespace zelvorn
