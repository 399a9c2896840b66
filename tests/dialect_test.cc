/*
 * Pins the per-dialect rules for reading and writing memo files: which signature means which
 * dialect, which field types hold memos, and how headers, pointers and memo lengths are encoded.
 * Each test walks a table of cases or works on a small buffer in memory, so no file is opened. The
 * tests share no state and may run in any order. SCOPED_TRACE names the failing row where a loop
 * runs over cases.
 */
#include "dbase/dialect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelvorn {
namespace {

TEST(Dialect, ByteZeroDecidesTheDialectAndTheMemoFile) {
  static const struct {
    // An int, because -1 stands for a signature outside the range of a byte. Cast to unsigned char
    // it would turn into 0xFF, so that row skips dialect_of_signature and tests only the suffix.
    int signature;
    const Dialect* dialect;
    const char* suffix;
  } cases[] = {
      {0x83, &kDbase3, ".dbt"},       {0x8B, &kDbase4, ".dbt"},
      {0xCB, &kDbase4, ".dbt"},       {0xF5, &kFoxPro, ".fpt"},
      {0x30, &kVisualFoxPro, ".fpt"}, {0x31, &kVisualFoxPro, ".fpt"},
      {0x32, &kVisualFoxPro, ".fpt"}, {0x03, nullptr, ".dbt"},
      {0x8C, nullptr, ".dbt"},        {0x33, nullptr, ".dbt"},
      {-1, nullptr, ".dbt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signature);
    if (c.signature >= 0) {
      EXPECT_EQ(dialect_of_signature(static_cast<unsigned char>(c.signature)),
                c.dialect);
    }
    // The suffix is defined even where the dialect is null: such signatures, and -1, give ".dbt".
    EXPECT_STREQ(memo_suffix_of_signature(c.signature), c.suffix);
  }
  // 0x8C is refused like 0x42 but has a text of its own that names the table's kind; 0x42 gets the
  // general wording.
  EXPECT_EQ(describe_unpacked_signature(0x8C),
            "it begins with 0x8C: a dBASE 7 table, which zelvorn does not "
            "pack");
  EXPECT_EQ(describe_unpacked_signature(0x42),
            "it begins with 0x42, which is not the first byte of a table "
            "zelvorn packs");
}

TEST(Dialect, EachHasItsMemoTypes) {
  static const struct {
    const Dialect* dialect;
    const char* memo;
    // The letter alone decides nothing: B is a memo for kDbase4 but not for kFoxPro or
    // kVisualFoxPro. Lower-case m is refused where it is listed.
    const char* other;  // types that are not memos there
  } cases[] = {
      {&kDbase3, "M", "mBGPWCN"},
      {&kDbase4, "MBG", "mPWCN"},
      {&kFoxPro, "MGP", "BWCN"},
      {&kVisualFoxPro, "MGPW", "BQVCN0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dialect->name);
    for (const char* t = c.memo; *t != 0; ++t) {
      EXPECT_TRUE(is_memo_type(*c.dialect, *t)) << *t;
    }
    for (const char* t = c.other; *t != 0; ++t) {
      EXPECT_FALSE(is_memo_type(*c.dialect, *t)) << *t;
    }
    // The loops above stop at the terminating zero and so never test it. A lookup by strchr in a
    // list of letters would find that terminator and wrongly accept type 0.
    EXPECT_FALSE(is_memo_type(*c.dialect, 0));
  }
}

TEST(Dialect, HeaderFieldsInTheFilesOwnByteOrder) {
  std::vector<unsigned char> header(512, 0);
  // dBASE IV: little-endian, block size at 20-21; 0 is dBASE III's 512.
  EXPECT_EQ(header_block_size(kDbase4, header.data()), 512u);
  // 1024 is 0x0400, so the low byte 0x00 lands at 20 and 0x04 at 21. The next free block has four
  // different bytes, so a wrong byte order can't go unnoticed.
  put_block_size(kDbase4, 1024, header.data());
  put_next_free(kDbase4, 0x01020304, header.data());
  EXPECT_EQ(header[20], 0x00);
  EXPECT_EQ(header[21], 0x04);
  EXPECT_EQ(header[0], 0x04);
  EXPECT_EQ(header[3], 0x01);
  EXPECT_EQ(header_block_size(kDbase4, header.data()), 1024u);
  EXPECT_EQ(header_next_free(kDbase4, header.data()), 0x01020304u);

  // FoxPro: big-endian, block size at 6-7; 0 is blocks of one byte.
  header.assign(512, 0);
  EXPECT_EQ(header_block_size(kFoxPro, header.data()), 1u);
  put_block_size(kFoxPro, 64, header.data());
  put_next_free(kFoxPro, 0x01020304, header.data());
  EXPECT_EQ(header[6], 0x00);
  EXPECT_EQ(header[7], 0x40);
  EXPECT_EQ(header[0], 0x01);
  EXPECT_EQ(header[3], 0x04);
  // Written through kFoxPro and read through kVisualFoxPro: both must keep the same header layout.
  EXPECT_EQ(header_block_size(kVisualFoxPro, header.data()), 64u);
  EXPECT_EQ(header_next_free(kVisualFoxPro, header.data()), 0x01020304u);

  // dBASE III has no block size field: bytes 20-21 are carried as they lie.
  header.assign(512, 0x77);
  EXPECT_EQ(header_block_size(kDbase3, header.data()), 512u);
  // The low byte of 1024 is 0x00, so a write to the field would replace the 0x77 at byte 20.
  put_block_size(kDbase3, 1024, header.data());
  EXPECT_EQ(header[20], 0x77);
}

TEST(Dialect, BlockSizesAndWhereTheMemosBegin) {
  static const struct {
    const Dialect* dialect;
    std::uint32_t block_size;
    bool fits;
    // The first block that starts at or behind the 512-byte header: 512 divided by the block size,
    // rounded up. Size 100 gives 6, as block 5 would start at byte 500, inside the header; size 33
    // gives 16, at byte 528. Rows that do not fit leave it 0, and it is not compared.
    std::uint64_t first_block;
  } cases[] = {
      {&kDbase4, 512, true, 1},   {&kDbase4, 1024, true, 1},
      {&kDbase4, 32256, true, 1}, {&kDbase4, 700, false, 0},
      {&kDbase4, 0, false, 0},    {&kFoxPro, 64, true, 8},
      {&kFoxPro, 1, true, 512},   {&kFoxPro, 100, true, 6},
      {&kFoxPro, 512, true, 1},   {&kFoxPro, 16384, true, 1},
      {&kFoxPro, 0, false, 0},    {&kVisualFoxPro, 33, true, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dialect->name) + " " +
                 std::to_string(c.block_size));
    std::string why;
    EXPECT_EQ(block_size_fits(*c.dialect, c.block_size, &why), c.fits);
    if (!c.fits) {
      EXPECT_NE(why, "");
      continue;
    }
    EXPECT_EQ(first_memo_block(*c.dialect, c.block_size), c.first_block);
  }
}

TEST(Dialect, PointersOfFourBytesOrTenCharacters) {
  char bytes[10];
  write_pointer(kBinaryPointerWidth, 0x00ABCDEF, bytes);
  // The length is passed because the last byte is zero and would otherwise be lost; the buffer has
  // no terminator either. The low byte comes first.
  EXPECT_EQ(std::string(bytes, 4), std::string("\xEF\xCD\xAB\x00", 4));
  EXPECT_EQ(read_pointer(kBinaryPointerWidth, bytes), 0x00ABCDEF);
  // Four bytes of 0xFF must read as 4294967295, not as -1, so the value is widened without a sign.
  EXPECT_EQ(read_pointer(kBinaryPointerWidth, "\xFF\xFF\xFF\xFF"),
            0xFFFFFFFFLL);
  write_pointer(kTextPointerWidth, 40, bytes);
  EXPECT_EQ(std::string(bytes, 10), "        40");
  EXPECT_EQ(read_pointer(kTextPointerWidth, bytes), 40);
  // Ten zero bytes hold no digits and read as 0.
  EXPECT_EQ(read_pointer(kTextPointerWidth, std::string(10, '\0').c_str()), 0);

  static const struct {
    const Dialect* dialect;
    unsigned length;
    bool readable;
    // The width follows from the dialect as well as the length: kDbase3 reads ten characters even
    // where the descriptor says 4 or 12, while kDbase4 refuses 4.
    std::size_t width;
  } cases[] = {
      {&kDbase3, 10, true, 10},       {&kDbase3, 4, true, 10},
      {&kDbase3, 12, true, 10},       {&kDbase4, 10, true, 10},
      {&kDbase4, 4, false, 0},        {&kFoxPro, 10, true, 10},
      {&kFoxPro, 4, false, 0},        {&kVisualFoxPro, 4, true, 4},
      {&kVisualFoxPro, 10, true, 10}, {&kVisualFoxPro, 8, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dialect->name) + " " + std::to_string(c.length));
    std::size_t width = 0;
    std::string why;
    EXPECT_EQ(pointer_width_of(*c.dialect, c.length, &width, &why), c.readable);
    if (c.readable) {
      EXPECT_EQ(width, c.width);
    }
  }
}

// Takes exactly 8 bytes, since the heads contain zeros at which a plain conversion would stop. The
// argument must hold at least that many.
std::string head(const char* bytes) { return std::string(bytes, 8); }

TEST(Dialect, AMemoEndsWhereItsHeaderSays) {
  static const struct {
    const char* name;
    const Dialect* dialect;
    std::string head;
    // With equal sizes, old_bytes is rounded up to whole blocks: 0x39 is 57 data bytes, plus 8
    // makes 65, so two 64-byte blocks, 128 bytes. With different sizes it is the exact length: 17
    // + 8 = 25, which fills two 16-byte blocks.
    std::uint32_t block_size, new_block_size;
    // Bytes from the memo's start to the end of the file. The memo's own length must fit: 16 + 8 =
    // 24 passes with 24 available, although its block is 64, and fails with 23. For a length of
    // 0xFFFFFFFF the sum needs 64 bits; in 32 it would wrap to 7 and seem to fit.
    std::uint64_t available;
    MemoFound found;
    std::uint64_t old_bytes, new_blocks;
  } cases[] = {
      // dBASE IV: the length counts the 8 header bytes.
      {"dBASE IV memo", &kDbase4, head("\xFF\xFF\x08\x00\x14\x00\x00\x00"), 512,
       512, 4096, MemoFound::kMemo, 512, 1},
      {"dBASE IV memo ending on a block's end", &kDbase4,
       head("\xFF\xFF\x08\x00\x00\x04\x00\x00"), 1024, 1024, 1024,
       MemoFound::kMemo, 1024, 1},
      {"dBASE IV memo one byte longer", &kDbase4,
       head("\xFF\xFF\x08\x00\x01\x04\x00\x00"), 512, 512, 4096,
       MemoFound::kMemo, 1536, 3},
      {"dBASE IV length below its header", &kDbase4,
       head("\xFF\xFF\x08\x00\x07\x00\x00\x00"), 512, 512, 4096,
       MemoFound::kNotAMemo, 0, 0},
      {"dBASE IV without its mark", &kDbase4,
       head("\xFF\xFF\x09\x00\x14\x00\x00\x00"), 512, 512, 4096,
       MemoFound::kNotAMemo, 0, 0},
      {"4 GB claimed in a small file", &kDbase4,
       head("\xFF\xFF\x08\x00\xFF\xFF\xFF\xFF"), 512, 512, 10240,
       MemoFound::kPastEnd, 0, 0},
      // FoxPro: big-endian type and the length of the data behind the 8.
      {"FoxPro text", &kFoxPro, head("\x00\x00\x00\x01\x00\x00\x00\x38"), 64,
       64, 4096, MemoFound::kMemo, 64, 1},
      {"FoxPro picture of two blocks", &kFoxPro,
       head("\x00\x00\x00\x00\x00\x00\x00\x39"), 64, 64, 4096, MemoFound::kMemo,
       128, 2},
      {"FoxPro object, file ends within its last block", &kVisualFoxPro,
       head("\x00\x00\x00\x02\x00\x00\x00\x10"), 64, 64, 24, MemoFound::kMemo,
       64, 1},
      {"FoxPro type 3", &kFoxPro, head("\x00\x00\x00\x03\x00\x00\x00\x10"), 64,
       64, 4096, MemoFound::kNotAMemo, 0, 0},
      {"FoxPro data past the end", &kFoxPro,
       head("\x00\x00\x00\x01\x00\x00\x00\x10"), 64, 64, 23,
       MemoFound::kPastEnd, 0, 0},
      {"FoxPro 4 GB", &kVisualFoxPro, head("\x00\x00\x00\x01\xFF\xFF\xFF\xFF"),
       64, 64, 10240, MemoFound::kPastEnd, 0, 0},
      {"fewer than 8 bytes left", &kFoxPro,
       head("\x00\x00\x00\x01\x00\x00\x00\x00"), 64, 64, 7, MemoFound::kPastEnd,
       0, 0},
      // A new block size: only the memo's own bytes travel.
      {"FoxPro into 16-byte blocks", &kFoxPro,
       head("\x00\x00\x00\x01\x00\x00\x00\x11"), 512, 16, 4096,
       MemoFound::kMemo, 25, 2},
      {"FoxPro into 1-byte blocks", &kVisualFoxPro,
       head("\x00\x00\x00\x01\x00\x00\x00\x11"), 64, 1, 4096, MemoFound::kMemo,
       25, 25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoFileShape shape;
    shape.dialect = c.dialect;
    shape.block_size = c.block_size;
    shape.new_block_size = c.new_block_size;
    const unsigned char* at =
        reinterpret_cast<const unsigned char*>(c.head.data());
    // Only the 8 bytes of the head exist here, whatever c.available claims, so for these dialects
    // the extent must be found without reading behind them.
    MemoExtent extent = memo_extent_at(shape, at, c.available);
    EXPECT_EQ(extent.found, c.found);
    if (c.found == MemoFound::kMemo) {
      EXPECT_EQ(extent.old_bytes, c.old_bytes);
      EXPECT_EQ(extent.new_blocks, c.new_blocks);
    } else {
      EXPECT_NE(describe_no_memo_at(shape, at, c.available, 9), "");
    }
  }
}

// A memo without a head ends at its block with the first 0x1A, whatever
// the bytes behind; one whose 0x1A stands alone says where that is.
TEST(Dialect, ADbase3MemoEndsAtItsEndMark) {
  // Fills the text with blanks to one 512-byte block, so the marks in the text are the only ones
  // there.
  auto block = [](const std::string& text) {
    std::string b = text;
    b.resize(512, ' ');
    return b;
  };
  static const std::string kMark = "\x1A";
  const struct {
    const char* name;
    std::string bytes;
    MemoFound found;
    std::uint64_t blocks;
    bool lone;
    // Offset of the mark from the memo's start: 4, right behind "note". The pair in the next block
    // does not matter, as the memo has already ended in the first.
    std::uint64_t lone_mark;
  } cases[] = {
      {"a pair in the first block", block("note" + kMark + kMark) + block("x"),
       MemoFound::kMemo, 1, false, 0},
      {"a pair in the second block", block("note") + block("a" + kMark + kMark),
       MemoFound::kMemo, 2, false, 0},
      {"a lone mark", block("note" + kMark + "y") + block(kMark + kMark),
       MemoFound::kMemo, 1, true, 4},
      {"no mark before the end of the file", block("note") + block("more"),
       MemoFound::kPastEnd, 0, false, 0},
  };
  // The block sizes keep their defaults; the results are counted in blocks of 512.
  MemoFileShape shape;
  shape.dialect = &kDbase3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const unsigned char* at =
        reinterpret_cast<const unsigned char*>(c.bytes.data());
    MemoExtent extent = memo_extent_at(shape, at, c.bytes.size());
    EXPECT_EQ(extent.found, c.found);
    if (c.found != MemoFound::kMemo) {
      EXPECT_NE(
          describe_no_memo_at(shape, at, c.bytes.size(), 3).find("no end mark"),
          std::string::npos);
      continue;
    }
    EXPECT_EQ(extent.new_blocks, c.blocks);
    // Whole blocks count, not the bytes up to the mark: the pair in the second block ends at byte
    // 515, yet old_bytes is 1024.
    EXPECT_EQ(extent.old_bytes, c.blocks * 512);
    EXPECT_EQ(extent.ends_at_lone_mark, c.lone);
    if (c.lone) {
      EXPECT_EQ(extent.lone_mark, c.lone_mark);
    }
  }
}

}  // namespace
}  // namespace zelvorn
