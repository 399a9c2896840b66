/*
 * Checks how a table file's header and field descriptors are scanned into a FieldLayout, and
 * whether such a layout fits its file. The scan tests build a table as a byte string, cut or patch
 * it where a case needs damage, and pass it to scan_bytes, which puts it in a temporary file and
 * scans that. The tests of check_layout_fits fill a layout by hand, so that counts, lengths and
 * file size vary freely without a file. The last test chains both steps: it scans patched bytes
 * and hands the resulting layout to the check.
 */
#include "plan/field_layout.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/pack_status.h"
#include "tests/support/fixture.h"
#include "tests/support/test_util.h"

namespace zelvorn {
namespace {

using fixture::Field;
using fixture::Record;

// Outcome of one scan; the tests assert the status before they compare the layout.
struct Scan {
  PackStatus status;
  FieldLayout layout;
};

// Writes the bytes to a fresh temporary directory, scans the file through the real file operations
// and closes the descriptor before the directory object goes out of scope.
Scan scan_bytes(const std::string& bytes) {
  testing_util::ScopedTempDir dir;
  std::string path = dir.file("T.dbf");
  fixture::write_file(path, bytes);
  int fd = -1;
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot be
  // used in a function that returns a Scan. After a failed open the scan still runs, on whatever
  // fd then holds.
  EXPECT_EQ(posix_file_ops().open_read_write(path, &fd), 0);
  Scan scan;
  scan.status = scan_field_layout(posix_file_ops(), fd, &scan.layout);
  ::close(fd);
  return scan;
}

// The rows carry no values, so table_bytes fills their fields with blanks; these tests depend on
// the header and descriptors, not on record contents.
std::string table_of(const std::vector<Field>& fields, unsigned records = 1) {
  std::vector<Record> rows(records);
  return fixture::table_bytes(fields, rows);
}

// Offsets count from the start of a record, whose byte 0 is the deletion flag, so the first field
// lies at 1. In "two memos" A takes 1 to 20, B 21 to 30 and C 31 to 35, which puts D at 36. A memo
// field advances the offset by its stated length like any other field, not by a fixed 10.
TEST(FieldLayout, PlacesMemoFieldsBehindTheFieldsBeforeThem) {
  static const struct {
    const char* name;
    std::vector<Field> fields;
    std::vector<std::uint32_t> offsets;
  } cases[] = {
      {"name and notes", {{"NAME", 'C', 20}, {"NOTES", 'M', 10}}, {21}},
      {"only a memo", {{"NOTES", 'M', 10}}, {1}},
      {"two memos",
       {{"A", 'C', 20}, {"B", 'M', 10}, {"C", 'N', 5}, {"D", 'M', 10}},
       {21, 36}},
      {"a 200-byte field first",
       {{"LONG", 'C', 200}, {"NOTES", 'M', 10}},
       {201}},
      {"lower-case m is no memo", {{"A", 'm', 10}, {"B", 'M', 10}}, {11}},
      {"no memo field", {{"A", 'C', 5}, {"B", 'N', 3}}, {}},
      {"memo of length 4 moves the next by 4",
       {{"A", 'M', 4}, {"B", 'C', 1}, {"C", 'M', 10}},
       {1, 6}},
  };
  for (const auto& c : cases) {
    Scan scan = scan_bytes(table_of(c.fields));
    ASSERT_EQ(scan.status, PackStatus::kOk) << c.name;
    EXPECT_EQ(scan.layout.memo_field_offsets, c.offsets) << c.name;
    EXPECT_EQ(scan.layout.field_count, c.fields.size()) << c.name;
  }
}

TEST(FieldLayout, ReadsTheHeaderValues) {
  // Two descriptors give a header of 32 + 2 * 32 + 1 = 97 bytes, and a record is 1 + 20 + 10 = 31
  // bytes.
  Scan scan = scan_bytes(table_of(fixture::name_and_notes(), 3));
  ASSERT_EQ(scan.status, PackStatus::kOk);
  EXPECT_EQ(scan.layout.record_count, 3);
  EXPECT_EQ(scan.layout.header_length, 97);
  EXPECT_EQ(scan.layout.record_length, 31);
  EXPECT_EQ(scan.layout.memo_field_names, std::vector<std::string>{"NOTES"});
}

TEST(FieldLayout, EndsAtTheEndMarkHoweverFewBytesFollow) {
  std::string full = table_of(fixture::name_and_notes(), 0);
  // The 32-byte header and two 32-byte descriptors come before the mark, so it is byte 96 and a
  // file needs at least 97 bytes to include it.
  std::size_t end_mark = 32 + 2 * 32;
  // The sizes below are chosen around this position; if the fixture placed the mark elsewhere,
  // their expected statuses would no longer describe the cuts.
  ASSERT_EQ(full[end_mark], '\x0D');
  static const struct {
    std::size_t size;  // bytes of the file kept
    PackStatus status;
  } cases[] = {
      {32, PackStatus::kFirstDescriptorReadFailed},  // the header alone
      {40,
       PackStatus::kFirstDescriptorReadFailed},  // first descriptor cut short
      {64, PackStatus::kDescriptorReadFailed},   // no slot behind the first
      {80, PackStatus::kDescriptorReadFailed},   // second descriptor cut short
      {96,
       PackStatus::kDescriptorReadFailed},  // end of the descriptors, no mark
      {97, PackStatus::kOk},                // the file ends at the end mark
      {98, PackStatus::kOk},                // and one end-of-file byte later
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scan_bytes(full.substr(0, c.size)).status, c.status)
        << c.size << " bytes";
  }
  // Shorter than the 32-byte header itself, which has a status of its own, apart from the
  // descriptor failures above.
  EXPECT_EQ(scan_bytes(full.substr(0, 20)).status,
            PackStatus::kTableHeaderReadFailed);
}

TEST(FieldLayout, ThousandsOfDescriptorsWithoutEndMarkRunOutOfData) {
  // Keeps only the header, which still states a length of 65 for its single field. The 5000
  // descriptors appended below run far past that, so the expected status shows that the scan goes
  // on until it meets a mark or the data ends.
  std::string bytes = table_of({{"NAME", 'C', 20}}, 0).substr(0, 32);
  for (int i = 0; i < 5000; ++i) {
    std::string d(32, '\0');
    // A non-zero letter here also keeps the slot from being taken for the end mark, which is 0x0D
    // in the first byte of a slot.
    d[0] = 'F';
    d[11] = 'M';
    d[16] = 10;
    bytes += d;
  }
  EXPECT_EQ(scan_bytes(bytes).status, PackStatus::kDescriptorReadFailed);
}

TEST(FieldLayout, RefusesTablesThatDoNotFitTheirHeader) {
  FieldLayout layout;
  layout.record_count = 3;
  layout.header_length = 97;
  layout.record_length = 31;
  layout.field_count = 2;
  layout.memo_field_names = {"NOTES"};
  layout.memo_field_offsets = {21};
  std::string why;
  // Header, two whole records, then the last record up to the end of NOTES at 21 + 10 = 31: 190
  // bytes in all.
  const std::uint64_t needed = 97 + 2 * 31 + 31;
  EXPECT_EQ(check_layout_fits(layout, needed, &why), PackStatus::kOk) << why;
  // NOTES ends the record, so the file must hold the last record whole.
  EXPECT_EQ(check_layout_fits(layout, needed - 1, &why),
            PackStatus::kTableDoesNotFit);
  EXPECT_NE(why.find("3 records"), std::string::npos) << why;

  FieldLayout overlap = layout;
  // Two descriptors end at byte 96, where the mark stands, so 97 is the smallest header length
  // that leaves it outside the records.
  overlap.header_length = 96;  // records would begin on the end mark
  EXPECT_EQ(check_layout_fits(overlap, needed, &why),
            PackStatus::kTableDoesNotFit);

  FieldLayout past_end = layout;
  // NOTES starts at 21 and is 10 bytes long, so it needs a record length of 31.
  past_end.record_length = 30;  // NOTES would reach one byte past it
  EXPECT_EQ(check_layout_fits(past_end, needed, &why),
            PackStatus::kTableDoesNotFit);
  EXPECT_NE(why.find("NOTES"), std::string::npos) << why;

  FieldLayout no_records = layout;
  no_records.record_count = -5;  // high bit set: no records at all
  // 97 bytes hold the header and nothing more. Taken as unsigned, the count would be over four
  // billion and the layout would be refused.
  EXPECT_EQ(check_layout_fits(no_records, 97, &why), PackStatus::kOk) << why;
}

// Without memo fields the header must still fit the file: its records
// whole, and the header itself.
TEST(FieldLayout, RefusesHeadersThatCannotBeWithoutMemoFields) {
  FieldLayout plain;
  plain.record_count = 2;
  plain.header_length = 65;  // one descriptor and the end mark
  plain.record_length = 21;
  plain.field_count = 1;
  // 107 bytes, the figure the message of the one-byte-short case must name.
  const std::uint64_t whole = 65 + 2 * 21;
  static const struct {
    const char* name;
    std::int32_t record_count;
    std::uint16_t header_length;
    std::uint16_t record_length;
    std::uint64_t table_size;
    PackStatus status;
    const char* why_holds;
  } cases[] = {
      {"every record whole", 2, 65, 21, whole, PackStatus::kOk, ""},
      {"and an end-of-file byte", 2, 65, 21, whole + 1, PackStatus::kOk, ""},
      {"the last record one byte short", 2, 65, 21, whole - 1,
       PackStatus::kTableDoesNotFit, "2 records of 21 bytes need 107"},
      {"a count no file this size can hold", 1595888374, 65, 21, 5120,
       PackStatus::kTableDoesNotFit, "1595888374 records"},
      {"records of no length", 1595888374, 65, 0, 5120,
       PackStatus::kTableDoesNotFit, "record length is 0"},
      {"no records, a header past the end", 0, 4000, 21, 66,
       PackStatus::kTableDoesNotFit, "header length 4000"},
      {"no records, the header alone", 0, 65, 21, 65, PackStatus::kOk, ""},
      {"a count with its high bit set is no records", -5, 65, 21, 65,
       PackStatus::kOk, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FieldLayout layout = plain;
    layout.record_count = c.record_count;
    layout.header_length = c.header_length;
    layout.record_length = c.record_length;
    std::string why;
    EXPECT_EQ(check_layout_fits(layout, c.table_size, &why), c.status) << why;
    EXPECT_NE(why.find(c.why_holds), std::string::npos) << why;
  }
}

// The lengths that place the fields: byte 16 where it adds up to the
// record, the two-byte lengths of character fields where they do, and a
// memo field behind a character field with byte 17 set where neither
// does cannot be placed.
TEST(FieldLayout, ChoosesTheLengthsThatAddUpToTheRecord) {
  // 300 is 0x12C, so byte 16 holds 0x2C, which is 44. By that byte alone the record adds up to 1 +
  // 44 + 10 = 55 and NOTES lies at 45; by the full length it adds up to 311 and NOTES lies at 301.
  const std::vector<Field> long_first = {{"TEXT", 'C', 300},
                                         {"NOTES", 'M', 10}};
  // With the memo field first, its offset is 1 whichever length TEXT has, so a sum that does not
  // add up leaves it placeable.
  const std::vector<Field> long_last = {{"NOTES", 'M', 10}, {"TEXT", 'C', 300}};
  static const struct {
    const char* name;
    const std::vector<Field>* fields;
    int record_length_change;  // added to the sum of the two-byte lengths
    FieldLengthRule rule;
    std::vector<std::uint32_t> offsets;
    PackStatus status;
  } cases[] = {
      {"two-byte lengths add up",
       &long_first,
       0,
       FieldLengthRule::kTwoByte,
       {301},
       PackStatus::kOk},
      {"neither adds up, byte 17 before the memo",
       &long_first,
       1,
       FieldLengthRule::kMemoUnplaceable,
       {45},
       PackStatus::kTableDoesNotFit},
      {"byte 16 adds up",
       &long_first,
       -256,
       FieldLengthRule::kOneByte,
       {45},
       PackStatus::kOk},
      {"neither adds up, the long field behind the memo",
       &long_last,
       1,
       FieldLengthRule::kOneByteShort,
       {1},
       PackStatus::kOk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = table_of(*c.fields);
    // The changes 0, 1 and -256 give 311, 312 and 55: the two-byte sum, neither sum, and the byte
    // 16 sum.
    unsigned record_length = 1 + 300 + 10 + c.record_length_change;
    // Overwrites the header's record length, low byte first, after the table is built; descriptors
    // and records stay as they were.
    bytes[10] = static_cast<char>(record_length & 0xFF);
    bytes[11] = static_cast<char>(record_length >> 8);
    Scan scan = scan_bytes(bytes);
    // The scan succeeds even where the memo field cannot be placed; it records that in the rule,
    // and the refusal comes from check_layout_fits.
    ASSERT_EQ(scan.status, PackStatus::kOk);
    EXPECT_EQ(scan.layout.lengths.rule, c.rule);
    EXPECT_EQ(scan.layout.memo_field_offsets, c.offsets);
    std::string why;
    // A size of one mebibyte is ample for the single record, so a refusal here comes from the
    // lengths and not from a short file.
    EXPECT_EQ(check_layout_fits(scan.layout, 1 << 20, &why), c.status) << why;
    if (c.status != PackStatus::kOk) {
      // The sums and the record length, for the user to see.
      EXPECT_NE(why.find("add up to 55 bytes, or 311"), std::string::npos)
          << why;
      EXPECT_NE(why.find("record length 312"), std::string::npos) << why;
    }
  }
}

}  // namespace
}  // namespace zelvorn
