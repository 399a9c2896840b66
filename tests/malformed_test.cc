// Damaged tables and memo files: each packs exactly as the reference model
// says, or fails with its status and leaves both files as they were.
#include <map>

#include <gtest/gtest.h>

#include "base/pack_status.h"
#include "tests/support/fault_sweep.h"
#include "tests/support/fixture.h"
#include "tests/support/reference_pack.h"

namespace zelvorn {
namespace {

using fixture::Field;
using fixture::memo_ref;
using fixture::MemoFile;
using fixture::name_and_notes;
using fixture::Record;
using testing_util::TableFiles;

TableFiles files_of(const std::string& table, const std::string& memo) {
  return {"T", "T", "T.dbf", "T.dbt", table, memo};
}

// Packs the files and checks the status and the files left. Returns the
// status.
PackStatus expect_outcome(const TableFiles& files, PackStatus status) {
  testing_util::TableRun run =
      testing_util::pack_table_files(files, posix_file_ops());
  EXPECT_EQ(run.outcome.status, status) << run.outcome.err;
  EXPECT_EQ(run.files_check, "");
  return run.outcome.status;
}

// A small table: NAME and NOTES, three records, memos of two blocks and
// one block, garbage between them, and a short last block.
TableFiles small_table() {
  MemoFile memo;
  std::uint32_t two = memo.add_memo(std::string(600, 'a'));
  memo.add_garbage(1);
  std::uint32_t tail = memo.add_raw("tail\x1A\x1A");
  return files_of(
      fixture::table_bytes(
          name_and_notes(),
          {{{"a", memo_ref(tail)}}, {{"b", ""}}, {{"c", memo_ref(two)}}}),
      memo.bytes());
}

// Every prefix of the table, then of the memo file: whatever the model
// says the cut file leads to.
TEST(MalformedInput, EveryTruncationPacksOrFailsCleanly) {
  const TableFiles whole = small_table();
  std::map<PackStatus, int> seen;  // status -> cuts
  for (int which = 0; which < 2; ++which) {
    const std::string& bytes = which == 0 ? whole.table : whole.memo;
    for (std::size_t size = 0; size < bytes.size(); ++size) {
      TableFiles cut = whole;
      (which == 0 ? cut.table : cut.memo) = bytes.substr(0, size);
      SCOPED_TRACE((which == 0 ? "table cut to " : "memo file cut to ") +
                   std::to_string(size));
      PackStatus expected = static_cast<PackStatus>(
          fixture::reference_pack(cut.table, cut.memo).status);
      ++seen[expect_outcome(cut, expected)];
    }
  }
  // The cuts reach every stage that reads the files.
  for (PackStatus status :
       {PackStatus::kOk, PackStatus::kSignatureReadFailed,
        PackStatus::kMemoHeaderReadFailed, PackStatus::kTableHeaderReadFailed,
        PackStatus::kFirstDescriptorReadFailed,
        PackStatus::kDescriptorReadFailed, PackStatus::kMemoReadFailed,
        PackStatus::kTableDoesNotFit}) {
    EXPECT_GT(seen[status], 0)
        << "no cut gave status " << exit_status_of(status);
  }
}

// Byte 0 alone decides the dialect. Under the bytes of another dialect
// the dBASE III files do not fit: a dBASE IV header whose bytes 20-21
// give no multiple of 512 (status 15, the memos cannot be read), no .fpt
// beside a FoxPro table (5).
TEST(MalformedInput, OnlyTheSignaturesOfTheDialectsGetPastStatus4) {
  const TableFiles whole = small_table();
  for (int value = 0; value < 256; ++value) {
    SCOPED_TRACE(value);
    TableFiles files = whole;
    files.table[0] = static_cast<char>(value);
    PackStatus status = PackStatus::kNotMemoTable;
    if (value == 0x83) status = PackStatus::kOk;
    if (value == 0x8B || value == 0xCB) status = PackStatus::kMemoReadFailed;
    if (value == 0xF5 || (value >= 0x30 && value <= 0x32)) {
      status = PackStatus::kMemoCannotMoveAside;
    }
    expect_outcome(files, status);
  }
}

struct Case {
  const char* name;
  TableFiles files;
  PackStatus status;
};

// The small table with one field text of record 1 replaced.
TableFiles with_pointer(const std::string& text) {
  TableFiles files = small_table();
  files.table.replace(97 + 21, 10, text);
  return files;
}

std::string with_u16(std::string table, std::size_t at, unsigned value) {
  table[at] = static_cast<char>(value & 0xFF);
  table[at + 1] = static_cast<char>(value >> 8);
  return table;
}

std::vector<Case> damaged_cases() {
  const TableFiles base = small_table();
  const std::string& memo = base.memo;  // 4 whole blocks and a short one
  std::vector<Case> cases = {
      {"pointer to the short last block", with_pointer(memo_ref(4)),
       PackStatus::kOk},
      {"pointer one past the last block", with_pointer(memo_ref(5)),
       PackStatus::kMemoReadFailed},
      {"pointer to the last 32-bit block", with_pointer("4294967295"),
       PackStatus::kMemoReadFailed},
      {"pointer beyond 32 bits", with_pointer("4294967296"),
       PackStatus::kMemoReadFailed},
      {"negative pointer", with_pointer("        -1"),
       PackStatus::kMemoReadFailed},
      {"negative zero is no memo", with_pointer("        -0"), PackStatus::kOk},
      {"plus sign", with_pointer("        +2"), PackStatus::kOk},
      {"pointer into the middle of a memo", with_pointer(memo_ref(2)),
       PackStatus::kOk},
      {"pointer to a garbage block: copied up to the next end",
       with_pointer(memo_ref(3)), PackStatus::kOk},
  };
  // One record whose memo is the whole memo file, as raw bytes.
  const struct {
    const char* name;
    std::string raw;
    PackStatus status;
  } raw_memos[] = {
      {"memo without end mark, whole blocks", std::string(1024, 'x'),
       PackStatus::kMemoReadFailed},
      {"memo without end mark, short last block", std::string(700, 'x'),
       PackStatus::kMemoReadFailed},
      {"first end byte last in the file", std::string(511, 'x') + '\x1A',
       PackStatus::kOk},
  };
  for (const auto& r : raw_memos) {
    MemoFile m;
    std::uint32_t first = m.add_raw(r.raw);
    cases.push_back({r.name,
                     files_of(fixture::table_bytes(name_and_notes(),
                                                   {{{"a", memo_ref(first)}}}),
                              m.bytes()),
                     r.status});
  }
  // The descriptors: 2 of them, so the array ends at byte 96 and needs a
  // header length of at least 97.
  std::string no_end = base.table;
  no_end[96] = ' ';
  cases.push_back({"descriptors without end mark", files_of(no_end, memo),
                   PackStatus::kDescriptorReadFailed});
  cases.push_back(
      {"no descriptor and no end mark",
       files_of(base.table.substr(0, 32) + std::string(20, 'r'), memo),
       PackStatus::kFirstDescriptorReadFailed});
  cases.push_back({"end mark as the last byte of the file",
                   files_of(base.table.substr(0, 97), memo),
                   PackStatus::kTableDoesNotFit});
  cases.push_back({"header length one byte into the descriptors",
                   files_of(with_u16(base.table, 8, 96), memo),
                   PackStatus::kTableDoesNotFit});
  cases.push_back({"header length zero",
                   files_of(with_u16(base.table, 8, 0), memo),
                   PackStatus::kTableDoesNotFit});
  cases.push_back({"header length past the end of the file",
                   files_of(with_u16(base.table, 8, 60000), memo),
                   PackStatus::kTableDoesNotFit});
  cases.push_back({"record length zero",
                   files_of(with_u16(base.table, 10, 0), memo),
                   PackStatus::kTableDoesNotFit});
  std::string huge_count = base.table;
  huge_count[7] = 0x7F;  // 2^31 - 1 and a bit: far more than present
  cases.push_back({"record count far beyond the file",
                   files_of(huge_count, memo), PackStatus::kTableDoesNotFit});
  {
    // More descriptors than any 16-bit header length can lie behind.
    std::vector<Field> many(2100, {"C", 'C', 1});
    many.push_back({"M", 'M', 10});
    cases.push_back({"more descriptors than a header length can cover",
                     files_of(fixture::table_bytes(many, {}), memo),
                     PackStatus::kTableDoesNotFit});
  }
  return cases;
}

TEST(MalformedInput, EachDamageHasItsOutcome) {
  for (const Case& c : damaged_cases()) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(fixture::reference_pack(c.files.table, c.files.memo).status,
              exit_status_of(c.status));
    expect_outcome(c.files, c.status);
  }
}

}  // namespace
}  // namespace zelvorn
