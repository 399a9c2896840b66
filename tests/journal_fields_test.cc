// The recorded memo fields checked against a real table file and written
// to their new texts: torn fields, fields that share bytes, fields past
// the end, and more fields than one chunk holds.
#include "journal/journal_fields.h"

#include <cstring>

#include <gtest/gtest.h>

#include "dbase/memo_field_text.h"
#include "tests/support/fixture.h"
#include "tests/support/test_util.h"

namespace zelvorn {
namespace {

using fixture::read_file;
using fixture::write_file;

JournalRewrite field_at(std::uint64_t position, const std::string& old_text,
                        std::uint32_t new_block) {
  JournalRewrite f;
  f.position = position;
  std::memcpy(f.old_text, old_text.data(), kMemoFieldWidth);
  f.new_block = new_block;
  return f;
}

// The table as a pack leaves it: each field's new text written in turn;
// new block 0 is a field a salvage made blank, 10 spaces.
std::string applied(std::string table,
                    const std::vector<JournalRewrite>& fields) {
  for (const JournalRewrite& f : fields) {
    if (f.new_block == 0) {
      table.replace(f.position, kMemoFieldWidth, kMemoFieldWidth, ' ');
      continue;
    }
    format_memo_block_number(f.new_block, &table[f.position]);
  }
  return table;
}

struct Checked {
  FieldsCheck check;
  int error = -1;
};

Checked check_file(const std::string& path,
                   const std::vector<JournalRewrite>& fields) {
  Checked c;
  int fd = -1;
  if (posix_file_ops().open_read_only(path, &fd) != 0) return c;
  c.error = check_recorded_fields(posix_file_ops(), fd, read_file(path).size(),
                                  fields, &c.check);
  posix_file_ops().close(fd);
  return c;
}

int write_file_fields(const std::string& path,
                      const std::vector<JournalRewrite>& fields) {
  int fd = -1;
  if (posix_file_ops().open_read_write(path, &fd) != 0) return -1;
  int error = write_recorded_fields(posix_file_ops(), fd,
                                    read_file(path).size(), fields);
  posix_file_ops().close(fd);
  return error;
}

// A write torn by a power cut changes whole sectors of 512 bytes: a
// field may hold old bytes before a sector boundary and new ones after
// it, or the reverse. Any other mix is another program's text.
TEST(JournalFieldsTest, StatesOfTheFields) {
  testing_util::ScopedTempDir dir;
  const std::string path = dir.file("T.dbf");
  // The third field, at byte 507, spans the boundary at byte 512.
  std::string before =
      std::string("head") + "        12" + " mid " + "         7" + " tail";
  before += std::string(507 - before.size(), '.') + "    123456" + " end";
  std::vector<JournalRewrite> fields = {field_at(4, "        12", 3),
                                        field_at(19, "         7", 1),
                                        field_at(507, "    123456", 987654)};
  const std::string after = applied(before, fields);
  // Byte by byte old or new, within one sector: no torn write does that.
  std::string mixed = before;
  mixed[12] = ' ';  // "        12" -> "         2": first byte new, last old
  std::string new_then_old = before;
  new_then_old.replace(507, 5, after, 507, 5);
  std::string old_then_new = after;
  old_then_new.replace(507, 5, before, 507, 5);
  std::string mixed_across = new_then_old;
  mixed_across[514] = after[514];
  std::string third = after;
  third.replace(19, 10, "       999");
  struct {
    const char* what;
    std::string bytes;
    bool fit, all_old, all_new;
    std::uint64_t bad_position;
  } cases[] = {
      {"untouched", before, true, true, false, 0},
      {"rewritten", after, true, false, true, 0},
      {"half rewritten", applied(before, {fields[0]}), true, false, false, 0},
      {"torn at the sector boundary, new first", new_then_old, true, false,
       false, 0},
      {"torn at the sector boundary, old first", old_then_new, true, false,
       false, 0},
      {"old and new bytes mixed within a sector", mixed, false, false, false,
       4},
      {"mixed within the sector after the boundary", mixed_across, false, false,
       false, 507},
      {"a third text", third, false, false, false, 19},
      {"cut short", before.substr(0, 25), false, false, false, 19},
  };
  for (const auto& c : cases) {
    write_file(path, c.bytes);
    Checked got = check_file(path, fields);
    ASSERT_EQ(got.error, 0) << c.what;
    EXPECT_EQ(got.check.fit, c.fit) << c.what;
    EXPECT_EQ(got.check.all_old, c.all_old) << c.what;
    EXPECT_EQ(got.check.all_new, c.all_new) << c.what;
    if (!c.fit) {
      EXPECT_EQ(got.check.bad_position, c.bad_position) << c.what;
    }
    if (c.fit) {
      ASSERT_EQ(write_file_fields(path, fields), 0) << c.what;
      EXPECT_EQ(read_file(path), after) << c.what;
    }
  }
}

// Four-byte pointers (Visual FoxPro) are checked and written four bytes
// wide: the bytes right behind them are the next field's, not theirs.
TEST(JournalFieldsTest, FieldsOfFourBytes) {
  testing_util::ScopedTempDir dir;
  const std::string path = dir.file("T.dbf");
  JournalRewrite a =
      field_at(1, std::string("\x0C\0\0\0", 4) + std::string(6, '\0'), 8);
  JournalRewrite b =
      field_at(5, std::string("\x20\x01\0\0", 4) + std::string(6, '\0'), 9);
  a.width = b.width = 4;
  const std::string before = std::string("*\x0C\0\0\0\x20\x01\0\0", 9) + "NAME";
  const std::string after = std::string("*\x08\0\0\0\x09\0\0\0", 9) + "NAME";
  write_file(path, before);
  Checked got = check_file(path, {a, b});
  ASSERT_EQ(got.error, 0);
  EXPECT_TRUE(got.check.fit && got.check.all_old);
  ASSERT_EQ(write_file_fields(path, {a, b}), 0);
  EXPECT_EQ(read_file(path), after);
  got = check_file(path, {a, b});
  EXPECT_TRUE(got.check.fit && got.check.all_new);
  // A field whose bytes hold neither says what it holds, four of them.
  write_file(path, std::string("*\x08\0\0\0\x05\0\0\0", 9) + "NAME");
  got = check_file(path, {a, b});
  EXPECT_FALSE(got.check.fit);
  EXPECT_EQ(got.check.bad_position, 5u);
  EXPECT_EQ(got.check.found_text, std::string("\x05\0\0\0", 4));
}

// Where a damaged layout lets fields share bytes, a later field's old
// text holds the earlier field's new bytes; the check and the write go
// by the order the pack applied them in.
TEST(JournalFieldsTest, FieldsThatShareBytes) {
  testing_util::ScopedTempDir dir;
  const std::string path = dir.file("T.dbf");
  const std::string before = "         7XXXXXYY";
  std::vector<JournalRewrite> fields;
  fields.push_back(field_at(0, before.substr(0, 10), 1));
  std::string after_first = applied(before, fields);
  fields.push_back(field_at(5, after_first.substr(5, 10), 2));
  const std::string after = applied(before, fields);
  write_file(path, before);
  Checked got = check_file(path, fields);
  EXPECT_TRUE(got.check.fit && got.check.all_old);
  ASSERT_EQ(write_file_fields(path, fields), 0);
  EXPECT_EQ(read_file(path), after);
  got = check_file(path, fields);
  EXPECT_TRUE(got.check.fit && got.check.all_new);
}

// More fields than one chunk holds, listed out of position order.
TEST(JournalFieldsTest, ManyFieldsInManyChunks) {
  testing_util::ScopedTempDir dir;
  const std::string path = dir.file("T.dbf");
  std::string before;
  std::vector<JournalRewrite> fields;
  for (std::uint32_t i = 0; i < 40000; ++i) {
    char text[kMemoFieldWidth];
    format_memo_block_number(i + 100000, text);
    before += "r" + std::string(text, kMemoFieldWidth);
  }
  for (std::uint32_t i = 40000; i-- > 0;) {
    fields.push_back(field_at(11ull * i + 1, before.substr(11 * i + 1, 10), i));
  }
  write_file(path, before);
  ASSERT_EQ(write_file_fields(path, fields), 0);
  EXPECT_EQ(read_file(path), applied(before, fields));
  Checked got = check_file(path, fields);
  EXPECT_TRUE(got.check.fit && got.check.all_new);
}

// The put-back of a failed rewrite through the same writer: every byte
// gets the value it had before any field's rewrite, where fields share
// bytes and where they come out of position order; out of order, every
// field counts as possibly written.
TEST(JournalFieldsTest, PutBackGivesEveryByteItsValueFromBeforeTheRewrite) {
  const std::string shared = "         7XXXXXYY";
  std::vector<JournalRewrite> shared_fields;
  shared_fields.push_back(field_at(0, shared.substr(0, 10), 1));
  shared_fields.push_back(
      field_at(5, applied(shared, shared_fields).substr(5, 10), 2));
  std::string many;
  std::vector<JournalRewrite> many_fields;
  for (std::uint32_t i = 0; i < 30000; ++i) {
    char text[kMemoFieldWidth];
    format_memo_block_number(i + 100000, text);
    many += "r" + std::string(text, kMemoFieldWidth);
  }
  for (std::uint32_t i = 30000; i-- > 0;) {
    many_fields.push_back(
        field_at(11ull * i + 1, many.substr(11 * i + 1, 10), i));
  }
  struct {
    const char* what;
    const std::string& before;
    const std::vector<JournalRewrite>& fields;
  } cases[] = {{"fields that share bytes", shared, shared_fields},
               {"fields out of position order", many, many_fields}};
  for (const auto& c : cases) {
    testing_util::ScopedTempDir dir;
    const std::string path = dir.file("T.dbf");
    write_file(path, applied(c.before, c.fields));
    int fd = -1;
    ASSERT_EQ(posix_file_ops().open_read_write(path, &fd), 0);
    FieldWrite how;
    how.text = FieldText::kOld;
    how.go_on = true;
    std::size_t attempted = 0;
    int error = write_memo_fields(
        posix_file_ops(), fd, c.before.size(), c.fields.size(),
        [&](std::size_t i, JournalRewrite* f) { *f = c.fields[i]; }, how,
        &attempted);
    posix_file_ops().close(fd);
    EXPECT_EQ(error, 0) << c.what;
    EXPECT_EQ(attempted, c.fields.size()) << c.what;
    EXPECT_EQ(read_file(path), c.before) << c.what;
  }
}

}  // namespace
}  // namespace zelvorn
