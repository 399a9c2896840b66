// The pack procedure run in a scratch directory, on real files, through
// the file layer: results compared byte for byte, and every failure made
// to happen on purpose.
#include "pack/pack_memo_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include <gtest/gtest.h>

#include "tests/support/fault_sweep.h"
#include "tests/support/faulty_file_ops.h"
#include "tests/support/fixture.h"
#include "tests/support/reference_pack.h"
#include "tests/support/test_util.h"

namespace zelvorn {
namespace {

using fixture::Field;
using fixture::memo_ref;
using fixture::MemoFile;
using fixture::read_file;
using fixture::Record;
using fixture::write_file;
using testing_util::Fault;
using testing_util::fault_on;
using testing_util::FaultyFileOps;
using testing_util::Op;
using testing_util::ScopedCurrentDir;
using testing_util::ScopedTempDir;

using testing_util::pack_in_process;
using testing_util::PackOutcome;

// Fixture whose tests run inside a scratch directory under relative names such as "CUST.dbf".
// put_table writes the two files and remembers their bytes; the two expect_ helpers then compare
// the disk with the bytes given last, so a test that packs several tables in turn must call
// put_table before each pack.
class PackTest : public ::testing::Test {
 protected:
  // cwd_ is built from dir_.path(), which works because dir_ is declared first. The same order
  // means that cwd_ is destroyed first, before the directory it was made for goes away.
  PackTest() : cwd_(dir_.path()) {}

  // Leaves a backup from an earlier pack where it is, so tests that go on after a successful pack
  // remove kBackupName themselves.
  void put_table(const std::string& base, const std::string& table,
                 const std::string& memo) {
    write_file(base + ".dbf", table);
    write_file(base + ".dbt", memo);
    table_ = table;
    memo_ = memo;
  }

  // After a failure: both files as they were and no backup of ours.
  void expect_unchanged(const std::string& base) {
    // The comparison is with the bytes kept by put_table, so a table that was rewritten and then
    // put back wrongly shows here even when the pack gave the right status.
    EXPECT_EQ(read_file(base + ".dbf"), table_) << "table changed";
    EXPECT_EQ(read_file(base + ".dbt"), memo_) << "memo file changed";
    // Fails on a backup of whatever origin, so this helper does not suit a test that puts its own
    // file under that name.
    EXPECT_FALSE(fixture::file_exists(kBackupName)) << "backup left behind";
  }

  // After a success: the files the reference model gives.
  void expect_packed(const std::string& base) {
    // The expected files are computed afresh from the remembered input, so a test needs no packed
    // bytes of its own.
    fixture::ReferenceResult expected = fixture::reference_pack(table_, memo_);
    // An ASSERT in a void helper ends the helper and not the test that called it: the comparisons
    // below are skipped, the caller goes on.
    ASSERT_EQ(expected.status, 0);
    EXPECT_EQ(read_file(base + ".dbf"), expected.table) << "table";
    EXPECT_EQ(read_file(base + ".dbt"), expected.memo) << "new memo file";
    EXPECT_EQ(read_file(kBackupName), memo_) << "backup";
  }

  // Must stay declared before cwd_, whose constructor argument is read from it.
  ScopedTempDir dir_;
  ScopedCurrentDir cwd_;
  std::string table_;
  std::string memo_;
};

// Counts in blocks of 512 bytes with the header as block 0. A block cut off by the end of the memo
// file comes back shorter, and a start beyond the end throws std::out_of_range.
std::string block_of(const std::string& memo, std::size_t n) {
  return memo.substr(n * 512, 512);
}

// Spells out the expected bytes by hand instead of asking the reference model, so an error shared
// by the pack and the model would still be seen.
TEST_F(PackTest, PacksTheTypicalRunExactly) {
  testing_util::TableFiles cust = testing_util::cust_table_files();
  put_table("CUST", cust.table, cust.memo);
  PackOutcome outcome = pack_in_process(posix_file_ops(), "CUST");
  ASSERT_EQ(outcome.status, PackStatus::kOk) << outcome.err;
  EXPECT_EQ(outcome.out, testing_util::banner("CUST.dbt"));
  EXPECT_EQ(outcome.err, "");

  std::string table = cust.table;
  // Records start at 97 and are 31 bytes long, and NOTES starts 21 bytes into each. The first
  // record's memo moves to block 1 and the third's to block 3; the second record is expected to
  // keep its bytes.
  table.replace(97 + 21, 10, "         1");
  table.replace(97 + 2 * 31 + 21, 10, "         3");
  EXPECT_EQ(read_file("CUST.dbf"), table);

  std::string header = block_of(cust.memo, 0);
  // The first four header bytes hold the next free block, low byte first. Old blocks 7, 8 and 12
  // become new blocks 1, 2 and 3, so the next free one is 4; the rest of the header stays as it
  // was.
  header.replace(0, 4, std::string("\x04\x00\x00\x00", 4));
  EXPECT_EQ(read_file("CUST.dbt"), header + block_of(cust.memo, 7) +
                                       block_of(cust.memo, 8) +
                                       block_of(cust.memo, 12));
  EXPECT_EQ(read_file(kBackupName), cust.memo);
}

// Tables whose pack the reference model predicts, with the status the
// data itself leads to.
struct DataCase {
  std::string name;
  std::string table;
  std::string memo;
  // Compared with the reference model's answer as well as with the pack's, so a wrong expectation
  // is told apart from a wrong pack.
  PackStatus status;
};

// A memo field of length 4 followed by one of 10: the first field's 10
// characters overlap the second's, so the second must be read as the
// first's rewrite left it. "    " + "     2    " reads 2 for both;
// rewriting the first to 1 makes the second read 1.
std::string overlapping_table() {
  return fixture::table_bytes({{"A", 'M', 4}, {"B", 'M', 10}},
                              {{{"    ", "     2    "}}});
}

// The two memos differ so that the order of reading shows in the output. Field A reads 2 and
// copies "block two" to new block 1; field B then reads 1 and copies "block one" to block 2.
// Reading both pointers before rewriting would copy "block two" twice.
std::string overlapping_memo() {
  MemoFile m;
  m.add_memo("block one");
  m.add_memo("block two");
  return m.bytes();
}

// Each group builds its own memo file, and the add_ calls hand back the block where a memo starts,
// which then goes into the table as a pointer. Damaged tables are made by building a sound one and
// changing single header bytes.
std::vector<DataCase> data_cases() {
  std::vector<DataCase> cases;
  const std::vector<Field> notes = fixture::name_and_notes();
  auto table = [](const std::vector<Field>& fields,
                  const std::vector<Record>& records) {
    return fixture::table_bytes(fields, records);
  };
  {
    MemoFile m;
    // One stored memo becomes two: the first record gets new block 1 and the second block 2, so
    // the new memo file is larger than the old one.
    std::uint32_t b = m.add_memo("shared");
    cases.push_back({"two records share a block: copied twice",
                     table(notes, {{{"a", memo_ref(b)}}, {{"b", memo_ref(b)}}}),
                     m.bytes(), PackStatus::kOk});
  }
  {
    MemoFile m;
    // The two unused blocks push the memo to old block 3. Packed, it has to move to block 1, so a
    // deleted record that was passed over would keep a wrong pointer.
    m.add_garbage(2);
    std::uint32_t b = m.add_memo("deleted but kept");
    Record deleted{{"gone", memo_ref(b)}, true};
    cases.push_back({"a deleted record is packed too", table(notes, {deleted}),
                     m.bytes(), PackStatus::kOk});
  }
  {
    MemoFile m;
    // The text and its mark fill exactly 512 bytes. A reader that insisted on two marks would run
    // on through the 'n' block into "after", copy three blocks and place the second memo at 4
    // instead of 2.
    std::uint32_t b = m.add_raw(std::string(511, 'x') + '\x1A');
    m.add_raw(std::string(512, 'n'));  // the next block is not part of it
    std::uint32_t c = m.add_memo("after");
    cases.push_back({"a lone 0x1A on the last byte ends the memo there",
                     table(notes, {{{"a", memo_ref(b)}}, {{"b", memo_ref(c)}}}),
                     m.bytes(), PackStatus::kOk});
  }
  {
    MemoFile m;
    // The first 0x1A is byte 512 of the memo and the second is the first byte of the next block.
    // The memo therefore takes two blocks, and "next memo" follows at block 3.
    std::uint32_t b = m.add_memo(std::string(511, 'x'));  // 0x1A 0x1A split
    std::uint32_t c = m.add_memo("next memo");
    cases.push_back({"an end mark split across two blocks stays whole",
                     table(notes, {{{"a", memo_ref(b)}}, {{"b", memo_ref(c)}}}),
                     m.bytes(), PackStatus::kOk});
  }
  {
    MemoFile m;
    // The memo file ends 102 bytes into block 1. The end mark has been seen by then, so the short
    // block is no error, and the copy is made up to 512 bytes.
    std::uint32_t b = m.add_raw(std::string(100, 'x') + "\x1A\x1A");
    cases.push_back({"a short last block is filled with zero bytes",
                     table(notes, {{{"a", memo_ref(b)}}}), m.bytes(),
                     PackStatus::kOk});
  }
  {
    MemoFile m;
    // The counterpart of the case above: the same 100 characters, but the file ends before a mark
    // is found, so the pack must refuse instead of filling up the block.
    std::uint32_t b = m.add_raw(std::string(100, 'x'));
    cases.push_back({"a short last block without end mark",
                     table(notes, {{{"a", memo_ref(b)}}}), m.bytes(),
                     PackStatus::kMemoReadFailed});
  }
  {
    MemoFile m;
    // Three whole blocks, so the search for a mark meets the end of the file on a block boundary
    // and not inside a block.
    std::uint32_t b = m.add_raw(std::string(1536, 'x'));
    cases.push_back({"a memo that runs to the end of the file",
                     table(notes, {{{"a", memo_ref(b)}}}), m.bytes(),
                     PackStatus::kMemoReadFailed});
  }
  {
    MemoFile m;
    m.add_memo("x");
    // The memo file has blocks 0 and 1, so 2 is the first number outside it. 4294967296 is 2 to
    // the 32nd, which cut to 32 bits would turn into 0 and pass for "no memo"; 9999999999 is the
    // largest number ten characters can hold.
    const char* bad[] = {"        -1", "4294967296", "         2",
                         "9999999999"};
    for (const char* text : bad) {
      cases.push_back({"a pointer outside the memo file",
                       table(notes, {{{"a", text}}}), m.bytes(),
                       PackStatus::kMemoReadFailed});
    }
  }
  {
    MemoFile m;
    // The memo is at block 1, which just records d and e name, as "0000000001" and "1" followed by
    // blanks. The first three texts name no memo and must not make the run fail.
    std::uint32_t b = m.add_memo("x");
    cases.push_back({"texts 0, blanks, letters and leading zeros",
                     table(notes, {{{"a", "0"}},
                                   {{"b", ""}},
                                   {{"c", "abc"}},
                                   {{"d", "000000000" + std::to_string(b)}},
                                   {{"e", std::to_string(b) + "         "}}}),
                     m.bytes(), PackStatus::kOk});
  }
  {
    MemoFile m;
    // The old memos start at blocks 1 and 3, the second being 2002 bytes with its mark and so four
    // blocks long. Packing goes record by record and field by field: r1 gets 1 and 2, and r2's
    // second field gets 6 for another copy of the first memo.
    std::uint32_t a = m.add_memo("first field");
    m.add_garbage(1);
    std::uint32_t b = m.add_memo(std::string(2000, 'y'));
    std::vector<Field> two = {
        {"C", 'C', 20}, {"M1", 'M', 10}, {"N", 'N', 5}, {"M2", 'M', 10}};
    cases.push_back({"two memo fields per record",
                     table(two, {{{"r1", memo_ref(a), "1", memo_ref(b)}},
                                 {{"r2", "", "2", memo_ref(a)}}}),
                     m.bytes(), PackStatus::kOk});
  }
  {
    MemoFile m;
    std::uint32_t a = m.add_memo("wide");
    // The pointer is the first 10 of the 14 characters, but all 14 count towards the record, so T
    // starts at offset 15. Using one length for both purposes would misread the pointer or the
    // fields behind it.
    std::vector<Field> wide = {{"M", 'M', 14}, {"T", 'C', 3}};
    cases.push_back({"a memo field of length 14 is still 10 characters",
                     table(wide, {{{memo_ref(a) + "    ", "abc"}}}), m.bytes(),
                     PackStatus::kOk});
  }
  {
    MemoFile m;
    // The three blocks belong to no record, so the new memo file is expected to shrink to its
    // header block.
    m.add_garbage(3);
    cases.push_back(
        {"an empty table", table(notes, {}), m.bytes(), PackStatus::kOk});
    fixture::TableOptions no_eof;
    // Without the end-of-file byte the table stops where its header does, at byte 97. The check
    // that the records fit must accept a file with nothing behind the header.
    no_eof.end_of_file_byte = false;
    cases.push_back({"an empty table ending at the end mark",
                     fixture::table_bytes(notes, {}, no_eof), m.bytes(),
                     PackStatus::kOk});
    // With no pointers to follow, the table keeps its bytes and the memo file still loses its
    // unused blocks.
    cases.push_back({"no memo field",
                     table({{"A", 'C', 5}}, {{{"x"}}, {{"y"}}}), m.bytes(),
                     PackStatus::kOk});
    std::string negative = table(notes, {});
    // The count is in bytes 4 to 7, low byte first, so this makes it 0x80000000, which is negative
    // as a signed 32-bit number.
    negative[7] = '\x80';  // record count with its high bit set
    cases.push_back({"a negative record count visits no record", negative,
                     m.bytes(), PackStatus::kOk});
    // The same count sign with a record present: a negative count visits none, so the record lies
    // behind the count and the table is refused.
    std::string beyond = table(notes, {{{"a", memo_ref(1)}}});
    beyond[7] = '\x80';
    cases.push_back({"a negative record count with a record in the file",
                     beyond, m.bytes(), PackStatus::kTableDoesNotFit});
  }
  {
    MemoFile m;
    std::uint32_t b = m.add_memo("x");
    std::string short_header = table(notes, {{{"a", memo_ref(b)}}});
    // The true length is 97: 32 bytes, two descriptors of 32 and the mark that ends them. With 96
    // the records would seem to start on that mark.
    short_header[8] = 96;  // header length into the descriptors
    cases.push_back({"header length inside the descriptors", short_header,
                     m.bytes(), PackStatus::kTableDoesNotFit});
    std::string long_field = table(notes, {{{"a", memo_ref(b)}}});
    // One byte for the deletion flag, 20 for the name and 10 for NOTES make 31, so at 30 the
    // pointer's last character would belong to the next record.
    long_field[10] = 30;  // record length one byte short of NOTES
    cases.push_back({"memo field past the end of its record", long_field,
                     m.bytes(), PackStatus::kTableDoesNotFit});
    std::string missing = table(notes, {{{"a", memo_ref(b)}}});
    missing[4] = 2;  // two records, one present
    cases.push_back({"more records counted than present", missing, m.bytes(),
                     PackStatus::kTableDoesNotFit});
  }
  {
    // Records the file holds behind its count: readers that walk the
    // file to its end read their memo fields too.
    MemoFile m;
    std::vector<Record> forty;
    // Each record has a memo of its own, so a reader that goes past the count would follow real
    // pointers, which a pack of the counted records alone would leave out of date.
    for (int i = 0; i < 40; ++i) {
      forty.push_back({{"r" + std::to_string(i),
                        memo_ref(m.add_memo("memo " + std::to_string(i)))}});
    }
    // No record counted, some counted, and one too few: a single record behind the count is enough
    // to refuse the table.
    for (std::uint32_t count : {0u, 30u, 39u}) {
      std::string counted = table(notes, forty);
      counted[4] = static_cast<char>(count);
      cases.push_back({"40 records, " + std::to_string(count) + " counted",
                       counted, m.bytes(), PackStatus::kTableDoesNotFit});
    }
    std::string behind_mark = table(notes, forty);
    behind_mark[4] = 30;
    // Byte 1027 is where record 31 would begin. A reader that walks the file stops at the mark, so
    // the ten records behind it are out of reach and the table may be packed.
    behind_mark[97 + 30 * 31] = '\x1A';  // an end-of-file mark after 30
    cases.push_back({"30 records counted, an end mark behind them", behind_mark,
                     m.bytes(), PackStatus::kOk});
  }
  {
    // A character field of 300 bytes: its length's high byte in byte 17.
    MemoFile m;
    // 300 is 0x012C: byte 16 of the descriptor holds 44 and byte 17 holds 1. Taking byte 16 alone
    // would put NOTES at offset 45, inside the digits, and read 7777777777 as a pointer.
    std::uint32_t a = m.add_memo("behind a long field");
    std::uint32_t b = m.add_memo("and another");
    std::vector<Field> long_text = {{"TEXT", 'C', 300}, {"NOTES", 'M', 10}};
    std::string digits(300, '7');  // digits where byte 16 alone would look
    cases.push_back(
        {"a 300-byte character field before a memo field",
         table(long_text, {{{digits, memo_ref(a)}}, {{digits, memo_ref(b)}}}),
         m.bytes(), PackStatus::kOk});
    std::string neither = table(long_text, {{{digits, memo_ref(a)}}});
    // The record length becomes 312. The fields add up to 311 with byte 17 counted and to 55
    // without it, so neither reading can be chosen and the table is refused.
    neither[10] = static_cast<char>(neither[10] + 1);  // one byte longer
    cases.push_back({"neither length adds up, byte 17 before a memo field",
                     neither, m.bytes(), PackStatus::kTableDoesNotFit});
  }
  cases.push_back({"memo fields that overlap (a damaged length)",
                   overlapping_table(), overlapping_memo(), PackStatus::kOk});
  {
    // Enough records for several table chunks, and one memo longer than
    // any read of the old memo file.
    MemoFile m;
    std::vector<Field> big = {{"TEXT", 'C', 200}, {"NOTES", 'M', 10}};
    std::vector<Record> records;
    // 3145728 characters and the end mark take 6145 blocks. It is stored first but used by record
    // 6001, so the copy has to jump back to the start of the old file in mid-run.
    std::uint32_t huge = m.add_memo(std::string(3 << 20, 'h'));
    for (int i = 0; i < 12000; ++i) {
      std::string ref;
      if (i % 7 == 0) ref = memo_ref(m.add_memo("memo " + std::to_string(i)));
      // Unused blocks between the memos keep them from forming one long run that could be copied
      // in a single piece.
      if (i % 5 == 0) m.add_garbage(1);
      // 6000 is not a multiple of 7, so this does not take the place of a small memo added above.
      if (i == 6000) ref = memo_ref(huge);
      records.push_back({{"row " + std::to_string(i), ref}});
    }
    cases.push_back({"many records and a 3 MiB memo", table(big, records),
                     m.bytes(), PackStatus::kOk});
  }
  return cases;
}

TEST_F(PackTest, MatchesTheReferenceModel) {
  for (const DataCase& c : data_cases()) {
    SCOPED_TRACE(c.name);
    // Checks the case itself first. Being an ASSERT, a disagreement with the model ends the test
    // before the pack is run on a doubtful expectation.
    ASSERT_EQ(fixture::reference_pack(c.table, c.memo).status,
              exit_status_of(c.status));
    put_table("T", c.table, c.memo);
    PackOutcome outcome = pack_in_process(posix_file_ops(), "T");
    EXPECT_EQ(outcome.status, c.status) << outcome.err;
    if (c.status == PackStatus::kOk) {
      expect_packed("T");
      // Otherwise the next case would find a backup already there, and a pack does not replace
      // one.
      std::remove(kBackupName);
    } else {
      expect_unchanged("T");
      EXPECT_NE(outcome.err, "") << "no cause named";
    }
  }
}

TEST_F(PackTest, CountsRecordsAndBlocksBeyondSixteenBits) {
  // 70000 records; the last points to old block 70000, far behind 32767,
  // and is the 40001st memo, so its new block is beyond 32767 as well.
  MemoFile m;
  // 40000 records share this one memo and each gets its own copy, which fills new blocks 1 to
  // 40000 from a small input.
  std::uint32_t first = m.add_memo("near the start");
  // next_block() is 2 here, so 69998 blocks of zero bytes are added and the next memo starts at
  // block 70000.
  m.add_garbage(70000 - m.next_block(), '\0');
  std::uint32_t far = m.add_memo("far behind block 32767");
  ASSERT_EQ(far, 70000u);
  // Records 40001 to 69999 keep no value and so have no memo; they carry the record count past
  // 65535 without making the memo file longer.
  std::vector<Record> records(70000);
  for (int i = 0; i < 40000; ++i) records[i].values = {memo_ref(first)};
  records.back().values = {memo_ref(far)};
  put_table("W", fixture::table_bytes({{"NOTES", 'M', 10}}, records),
            m.bytes());
  PackOutcome outcome = pack_in_process(posix_file_ops(), "W");
  ASSERT_EQ(outcome.status, PackStatus::kOk) << outcome.err;
  expect_packed("W");
  std::string table = read_file("W.dbf");
  // The last 11 bytes are the pointer's 10 characters and the end-of-file byte.
  EXPECT_EQ(table.substr(table.size() - 11, 10), memo_ref(40001));
}

TEST_F(PackTest, NamesTheCauseOfABadPointer) {
  MemoFile m;
  m.add_memo("x");
  put_table("T",
            fixture::table_bytes(fixture::name_and_notes(),
                                 {{{"a", ""}}, {{"b", memo_ref(40)}}}),
            m.bytes());
  PackOutcome outcome = pack_in_process(posix_file_ops(), "T");
  EXPECT_EQ(outcome.status, PackStatus::kMemoReadFailed);
  // The table is named because the wrong pointer is there. Records count from 1, with the one that
  // has no memo included, and the 2 blocks are the header and the memo "x".
  EXPECT_EQ(outcome.err,
            "zelvorn: T.dbf: record 2, field NOTES: block 40 lies outside the "
            "memo file of 2 blocks\n");
}

// A memo found without its end in the copy is named in the memo file
// it was read from, not in the new memo file being written.
TEST_F(PackTest, NamesTheMemoFileOfAMemoWithoutItsEnd) {
  MemoFile m;
  std::uint32_t b = m.add_raw(std::string(100, 'x'));
  put_table(
      "T",
      fixture::table_bytes(fixture::name_and_notes(), {{{"a", memo_ref(b)}}}),
      m.bytes());
  PackOutcome outcome = pack_in_process(posix_file_ops(), "T");
  EXPECT_EQ(outcome.status, PackStatus::kMemoReadFailed);
  // The message says T.dbt, the name the user knows, although memos are read after that file has
  // been moved to the backup name.
  EXPECT_EQ(outcome.err,
            "zelvorn: T.dbt: record 1, field NOTES: the memo from block 1 "
            "has no end mark before the end of the memo file\n");
}

// One failing file operation and the status it must give.
struct FaultCase {
  const char* name;
  // Names an operation, a path and which call of it to hit, so a case depends on the order in
  // which the pack makes its calls.
  Fault fault;
  PackStatus status;
  // The old memo file cannot be mapped, so its memos are read.
  bool unmappable = false;
};

// Walks through the steps of a run and breaks one at a time. The error number can matter too: a
// failed write of the journal gives kNewMemoCreateFailed for EIO but kNewMemoWriteFailed for
// ENOSPC.
TEST_F(PackTest, EveryFailureGivesItsStatusAndLeavesTheFilesAsTheyWere) {
  const std::string T = "CUST.dbf";
  // The old memo file goes by this name until it is moved aside and by the backup name afterwards.
  // Faults on its header block therefore name M, and faults on its memos name B.
  const std::string M = "CUST.dbt";
  const std::string B = kBackupName;
  // The new memo file is written under this name and renamed at the end, so faults while it is
  // being made must not name CUST.dbt.
  const std::string N = "CUST.dbt-new";
  const std::string J = "CUST.dbt-journal";
  // The number in each fault counts calls of that operation on that path. Reads of the table are 1
  // the signature, 2 the header, 3 the descriptors, 4 the records and 5 the records to rewrite;
  // writes of the new memo file are 1 the header block, 2 the memos and 3 the next free block.
  // Adding or merging a call in the pack shifts the later numbers, and these cases must follow.
  const FaultCase cases[] = {
      {"open the table", fault_on(Op::kOpenReadWrite, T, 1),
       PackStatus::kTableOpenFailed},
      {"table locked by another", fault_on(Op::kLockRecordRange, T, 1, EAGAIN),
       PackStatus::kTableInUse},
      {"table flocked by another", fault_on(Op::kLockFlock, T, 1, EAGAIN),
       PackStatus::kTableInUse},
      {"memo file locked by another",
       fault_on(Op::kLockRecordRange, M, 1, EAGAIN), PackStatus::kTableInUse},
      {"look for a journal", fault_on(Op::kListDirectory, ".", 1),
       PackStatus::kCannotRecover},
      {"write the journal", fault_on(Op::kWrite, J + ".tmp", 1, EIO),
       PackStatus::kNewMemoCreateFailed},
      {"no room for the journal", fault_on(Op::kWrite, J + ".tmp", 1, ENOSPC),
       PackStatus::kNewMemoWriteFailed},
      {"sync the journal's directory", fault_on(Op::kSyncDirectory, ".", 1),
       PackStatus::kNewMemoCreateFailed},
      {"sync the move", fault_on(Op::kSyncDirectory, ".", 2),
       PackStatus::kMemoCannotMoveAside},
      {"append the rewrite section", fault_on(Op::kWrite, J, 1, ENOSPC),
       PackStatus::kNewMemoWriteFailed},
      {"rename the new memo file", fault_on(Op::kRenameNoreplace, N, 1),
       PackStatus::kNewMemoWriteFailed},
      {"read the signature", fault_on(Op::kRead, T, 1),
       PackStatus::kSignatureReadFailed},
      {"rename to the backup", fault_on(Op::kRenameNoreplace, M, 1),
       PackStatus::kMemoCannotMoveAside},
      {"open the old memo file", fault_on(Op::kOpenReadWrite, M, 1),
       PackStatus::kBackupOpenFailed},
      {"create the new memo file", fault_on(Op::kCreateNew, N, 1, ENOSPC),
       PackStatus::kNewMemoCreateFailed},
      {"give it the owner", fault_on(Op::kChown, N, 1),
       PackStatus::kNewMemoCreateFailed},
      {"set its permissions", fault_on(Op::kChmod, N, 1),
       PackStatus::kNewMemoCreateFailed},
      {"read the header block", fault_on(Op::kRead, M, 1),
       PackStatus::kMemoHeaderReadFailed},
      {"header block short", fault_on(Op::kRead, M, 1, 0, true),
       PackStatus::kMemoHeaderReadFailed},
      {"write the header block", fault_on(Op::kWrite, N, 1, ENOSPC),
       PackStatus::kMemoHeaderWriteFailed},
      {"seek to the table start", fault_on(Op::kSeek, T, 1),
       PackStatus::kTableSeekFailed},
      {"read the table header", fault_on(Op::kRead, T, 2),
       PackStatus::kTableHeaderReadFailed},
      {"seek to the descriptors", fault_on(Op::kSeek, T, 2),
       PackStatus::kDescriptorSeekFailed},
      {"read the descriptors", fault_on(Op::kRead, T, 3),
       PackStatus::kFirstDescriptorReadFailed},
      {"size of the table", fault_on(Op::kFstat, T, 1),
       PackStatus::kTableDoesNotFit},
      {"read the records", fault_on(Op::kRead, T, 4),
       PackStatus::kTableDoesNotFit},
      {"records short", fault_on(Op::kRead, T, 4, 0, true),
       PackStatus::kTableDoesNotFit},
      {"size, owner and mode of the old memo file", fault_on(Op::kFstat, M, 1),
       PackStatus::kNewMemoCreateFailed},
      {"read a memo", fault_on(Op::kRead, B, 1), PackStatus::kMemoReadFailed,
       true},
      {"read a memo short", fault_on(Op::kRead, B, 1, 0, true),
       PackStatus::kMemoReadFailed, true},
      {"a mapped page unreadable", fault_on(Op::kMapReadOnly, B, 1, EIO, true),
       PackStatus::kMemoReadFailed},
      {"write the memos", fault_on(Op::kWrite, N, 2, ENOSPC),
       PackStatus::kNewMemoWriteFailed},
      {"memos written short", fault_on(Op::kWrite, N, 2, ENOSPC, true),
       PackStatus::kNewMemoWriteFailed},
      {"write the next free block", fault_on(Op::kWrite, N, 3, ENOSPC),
       PackStatus::kNewMemoWriteFailed},
      {"flush the new memo file", fault_on(Op::kSync, N, 1),
       PackStatus::kNewMemoWriteFailed},
      // The new memo file is not closed before the table rewrite: synced,
      // it stays open, and locked, to the run's end (its permission bits
      // may not let it be opened for writing again).
      {"read the records to rewrite", fault_on(Op::kRead, T, 5),
       PackStatus::kTableRewriteFailed},
      {"rewrite the memo fields", fault_on(Op::kWrite, T, 1, ENOSPC),
       PackStatus::kTableRewriteFailed},
      {"memo fields written short", fault_on(Op::kWrite, T, 1, ENOSPC, true),
       PackStatus::kTableRewriteFailed},
      {"flush the table", fault_on(Op::kSync, T, 1),
       PackStatus::kTableRewriteFailed},
  };
  testing_util::TableFiles cust = testing_util::cust_table_files();
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    put_table("CUST", cust.table, cust.memo);
    // A new wrapper for each case, so that the calls and the faults hit are counted from zero.
    FaultyFileOps ops(posix_file_ops());
    // Refusing the mapping makes the pack read the memos with plain reads; otherwise the read
    // faults on the backup would not be reached.
    if (c.unmappable) ops.add_fault(fault_on(Op::kMapReadOnly, B, 1, ENODEV));
    ops.add_fault(c.fault);
    PackOutcome outcome = pack_in_process(ops, "CUST");
    // Shows that the planned call did take place, and for the unmappable cases that mapping was
    // tried before reading. A call number that no longer fits the pack is found here.
    EXPECT_EQ(ops.faults_hit(), c.unmappable ? 2 : 1);
    EXPECT_EQ(outcome.status, c.status) << outcome.err;
    // Also makes sure that no backup is left to disturb the next case.
    expect_unchanged("CUST");
    // The banner is expected for failures at the very first steps too, such as a table that cannot
    // be opened.
    EXPECT_EQ(outcome.out, testing_util::banner("CUST.dbt"));
  }
}

TEST_F(PackTest, OverlappingMemoFieldsArePutBackExactly) {
  put_table("O", overlapping_table(), overlapping_memo());
  FaultyFileOps ops(posix_file_ops());
  // The sync comes after both fields have been written. The rewrite has moved the digit 2 from the
  // 10th to the 14th character of the record's fields, and the two fields share six characters, so
  // putting old bytes back in the wrong order could leave part of a new pointer behind.
  ops.add_fault(fault_on(Op::kSync, "O.dbf", 1));
  EXPECT_EQ(pack_in_process(ops, "O").status, PackStatus::kTableRewriteFailed);
  expect_unchanged("O");
}

TEST_F(PackTest, DescriptorsCutShortAfterTheFirstGiveStatus14) {
  testing_util::TableFiles cust = testing_util::cust_table_files();
  // 80 bytes hold the 32-byte header, the first descriptor and half of the second. The failure
  // thus comes after the first descriptor, which has a status of its own.
  put_table("CUST", cust.table.substr(0, 80), cust.memo);
  EXPECT_EQ(pack_in_process(posix_file_ops(), "CUST").status,
            PackStatus::kDescriptorReadFailed);
  expect_unchanged("CUST");
}

// The first write to the table is the dividing line: a stop noticed earlier undoes the run and
// gives kInterrupted, while one that comes during that write lets the run finish and report
// success.
TEST_F(PackTest, AStopBeforeTheRewriteRestoresAndAfterItFinishes) {
  testing_util::TableFiles cust = testing_util::cust_table_files();
  static const struct {
    const char* name;
    Op op;
    const char* path;
    int nth;
    PackStatus status;
    bool unmappable;  // the old memo file is read, not mapped
  } cases[] = {
      {"before the backup", Op::kRead, "CUST.dbf", 1, PackStatus::kInterrupted,
       false},
      {"while copying", Op::kRead, "trovelix.bak", 2, PackStatus::kInterrupted,
       true},
      {"while copying, mapped", Op::kMapReadOnly, "trovelix.bak", 1,
       PackStatus::kInterrupted, false},
      {"while flushing the memo file", Op::kSync, "CUST.dbt-new", 1,
       PackStatus::kInterrupted, false},
      {"once the rewrite has begun", Op::kWrite, "CUST.dbf", 1, PackStatus::kOk,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put_table("CUST", cust.table, cust.memo);
    // The type that a signal handler may set. The test raises it from inside a file operation, so
    // the stop comes at an exact point and not at a matter of timing.
    volatile std::sig_atomic_t flag = 0;
    Fault stop;
    stop.op = c.op;
    stop.path = c.path;
    stop.nth = c.nth;
    // Instead of a signal, the chosen call sets the flag that the pack is given below.
    stop.interrupt = &flag;
    FaultyFileOps ops(posix_file_ops());
    if (c.unmappable) {
      // Without this the old memo file would be mapped, and the second read of it that this case
      // waits for would not happen.
      ops.add_fault(fault_on(Op::kMapReadOnly, kBackupName, 1, ENODEV));
    }
    ops.add_fault(stop);
    EXPECT_EQ(pack_in_process(ops, "CUST", &flag).status, c.status);
    if (c.status == PackStatus::kOk) {
      expect_packed("CUST");
      std::remove(kBackupName);
    } else {
      expect_unchanged("CUST");
    }
  }
}

TEST_F(PackTest, AFailedRestoreSaysWhereTheOldMemoFileIs) {
  testing_util::TableFiles cust = testing_util::cust_table_files();
  put_table("CUST", cust.table, cust.memo);
  FaultyFileOps ops(posix_file_ops());
  // Two faults work together: this one makes the run fail and start to undo, and the next keeps
  // the old memo file from getting its name back.
  ops.add_fault(fault_on(Op::kSync, "CUST.dbt-new", 1));
  ops.add_fault(fault_on(Op::kRenameNoreplace, kBackupName, 1, EACCES));
  PackOutcome outcome = pack_in_process(ops, "CUST");
  // The status is that of the first failure; the failed restore is told in the message alone.
  EXPECT_EQ(outcome.status, PackStatus::kNewMemoWriteFailed);
  // The table has not been rewritten at this point, so its pointers still fit the memo file kept
  // under the backup name.
  EXPECT_EQ(read_file("CUST.dbf"), cust.table);
  EXPECT_EQ(read_file(kBackupName), cust.memo);
  EXPECT_NE(outcome.err.find("the old memo file remains under the name " +
                             dir_.path() + "/trovelix.bak\n"),
            std::string::npos)
      << outcome.err;
  // The journal stays, so the next run puts the old memo file back by
  // itself and then packs.
  EXPECT_TRUE(fixture::file_exists("CUST.dbt-journal"));
  // Runs on the real file layer with nothing repaired by hand in between, so the journal alone has
  // to lead the way back.
  PackOutcome next = pack_in_process(posix_file_ops(), "CUST");
  EXPECT_EQ(next.status, PackStatus::kOk) << next.err;
  // The remembered bytes are still those of the first put_table, so this shows that the recovered
  // memo file was packed, and not a half-made new one.
  expect_packed("CUST");
  EXPECT_FALSE(fixture::file_exists("CUST.dbt-journal"));
}

TEST_F(PackTest, FallsBackToLinkWhereRenameCannotRefuseToReplace) {
  testing_util::TableFiles cust = testing_util::cust_table_files();
  put_table("CUST", cust.table, cust.memo);
  FaultyFileOps ops(posix_file_ops());
  // EINVAL is what Linux gives when a file system does not support renaming without replacing. A
  // hard link is a fitting substitute, since link() fails if the new name exists.
  ops.add_fault(fault_on(Op::kRenameNoreplace, "CUST.dbt", 1, EINVAL));
  ASSERT_EQ(pack_in_process(ops, "CUST").status, PackStatus::kOk);
  expect_packed("CUST");

  // And the fallback never replaces an existing backup either.
  std::remove(kBackupName);
  put_table("CUST", cust.table, cust.memo);
  // A plain rename used as the fallback would overwrite this file without a word.
  write_file(kBackupName, "someone's file");
  FaultyFileOps again(posix_file_ops());
  again.add_fault(fault_on(Op::kRenameNoreplace, "CUST.dbt", 1, EINVAL));
  EXPECT_EQ(pack_in_process(again, "CUST").status,
            PackStatus::kMemoCannotMoveAside);
  // Checked one by one because expect_unchanged would object to a backup being there, which here
  // is right.
  EXPECT_EQ(read_file(kBackupName), "someone's file");
  EXPECT_EQ(read_file("CUST.dbt"), cust.memo);
}

// Bits passed when a file is created are cut by the umask: 0666 under a umask of 022 gives 0644.
// The cases with group or other write permission show that the bits are set again afterwards.
TEST_F(PackTest, TheNewMemoFileKeepsThePermissionBits) {
  testing_util::TableFiles cust = testing_util::cust_table_files();
  static const struct {
    mode_t old_mode;
    mode_t new_mode;
  } cases[] = {{0664, 0664}, {0640, 0640}, {0444, 0444},  {0600, 0600},
               {0400, 0400}, {0666, 0666}, {02664, 02664}};
  for (const auto& c : cases) {
    put_table("CUST", cust.table, cust.memo);
    // Set after the files are written, so the read-only modes apply to the pack and not to the
    // test's own writing.
    ASSERT_EQ(::chmod("CUST.dbt", c.old_mode), 0);
    ASSERT_EQ(pack_in_process(posix_file_ops(), "CUST").status,
              PackStatus::kOk);
    struct stat st;
    ASSERT_EQ(::stat("CUST.dbt", &st), 0);
    // The mask 07777 keeps the set-user-ID, set-group-ID and sticky bits in the comparison, which
    // the 02664 case needs.
    EXPECT_EQ(st.st_mode & 07777, c.new_mode) << std::oct << c.old_mode;
    std::remove(kBackupName);
  }
}

// A 10-character pointer that is rewritten is written in the one form
// dBASE, FoxPro and Clipper write, right-aligned behind spaces, whatever
// its old form: zero-filled and left-aligned ones too. A field without a
// memo keeps its bytes.
TEST(PointerForm, ARewrittenPointerIsRightAlignedBehindSpaces) {
  for (unsigned char signature : {0x83, 0xF5}) {
    SCOPED_TRACE(signature == 0x83 ? "dBASE III" : "FoxPro 2.x");
    std::string memo_bytes;
    std::vector<std::uint32_t> blocks;
    if (signature == 0x83) {
      MemoFile memo;
      // The unused blocks put the memos at old blocks 4, 5 and 6, while packed they start at 1.
      // Without them the numbers would not change and the test would not show a rewrite.
      memo.add_garbage(3);
      for (int i = 0; i < 3; ++i) blocks.push_back(memo.add_memo("note"));
      memo_bytes = memo.bytes();
    } else {
      fixture::FptMemoFile memo;
      memo.add_garbage(3);
      for (int i = 0; i < 3; ++i) blocks.push_back(memo.add_memo("note"));
      memo_bytes = memo.bytes();
    }
    // Writes a block in one of three forms of 10 characters; for block 4 these are "0000000004",
    // "4" before nine blanks, and nine blanks before "4". Form 2 is also the one expected of the
    // pack.
    auto text = [](std::uint32_t block, int form) {
      std::string digits = std::to_string(block);
      if (form == 0) return std::string(10 - digits.size(), '0') + digits;
      if (form == 1) return digits + std::string(10 - digits.size(), ' ');
      return std::string(10 - digits.size(), ' ') + digits;
    };
    fixture::TableOptions options;
    options.signature = signature;
    const std::string table =
        fixture::table_bytes(fixture::name_and_notes(),
                             {{{"zero-filled", text(blocks[0], 0)}},
                              {{"left-aligned", text(blocks[1], 1)}},
                              {{"right-aligned", text(blocks[2], 2)}},
                              {{"no memo", std::string(10, ' ')}}},
                             options);
    ScopedTempDir dir;
    // The memo file's extension goes with the table's signature, so both have to change together.
    const std::string memo_name = signature == 0x83 ? "T.dbt" : "T.fpt";
    write_file(dir.file("T.dbf"), table);
    write_file(dir.file(memo_name), memo_bytes);
    testing_util::RunResult r =
        testing_util::run_zelvorn({"-q", "T"}, dir.path());
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::string packed = read_file(dir.file("T.dbf"));
    // Lengths are stored low byte first. The casts keep a byte of 0x80 or more from becoming
    // negative where char is signed.
    const std::size_t header = static_cast<unsigned char>(packed[8]) |
                               static_cast<unsigned char>(packed[9]) << 8;
    const std::size_t length = static_cast<unsigned char>(packed[10]) |
                               static_cast<unsigned char>(packed[11]) << 8;
    std::vector<std::string> fields;
    for (std::size_t i = 0; i < 4; ++i) {
      // Skips the deletion flag and the 20 characters of the name.
      fields.push_back(packed.substr(header + i * length + 21, 10));
    }
    // The memos follow one another from the first block behind the header.
    const std::uint32_t first = signature == 0x83 ? 1 : 8;
    EXPECT_EQ(fields[0], text(first, 2));
    EXPECT_EQ(fields[1], text(first + 1, 2));
    EXPECT_EQ(fields[2], text(first + 2, 2));
    // A field without a memo stays blank; a 0 written there would mean the same but change the
    // table's bytes.
    EXPECT_EQ(fields[3], std::string(10, ' '));
  }
}

}  // namespace
}  // namespace zelvorn
