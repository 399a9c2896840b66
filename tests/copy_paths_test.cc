// The paths of the memo copy that only larger files take: reads that
// grow to their largest size, end marks split across two reads, the
// early writeback of the new memo file, and old field texts that are
// formed again from their numbers instead of being kept; each where the
// old memo file is mapped and where it is read.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "dbase/dbase_format.h"
#include "pack/pack_memo_file.h"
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

struct Table {
  std::string table;
  std::string memo;
};

PackStatus pack_here(FileOps& ops, const std::string& base,
                     int copy_helpers = -1) {
  return testing_util::pack_in_process(ops, base, nullptr, copy_helpers).status;
}

// The copy from a mapping by the writing thread alone, and with threads
// that find the memos' ends and gather them ahead of the writes.
const int kCopyHelpers[] = {0, 3};

// A table with one memo field per record, pointing at `blocks` in order.
std::string table_pointing_at(const std::vector<std::uint32_t>& blocks) {
  std::vector<Record> records;
  for (std::uint32_t block : blocks) {
    records.push_back(
        {{"r" + std::to_string(records.size()), memo_ref(block)}});
  }
  return fixture::table_bytes(fixture::name_and_notes(12), records);
}

// One one-block memo, then memos whose first 0x1A is the last byte of
// their first block. From block 2 on every second block then opens with
// the second 0x1A, and each read of the old memo file, which in file
// order begins where the last one ended, ends at such a split: the
// reads cover blocks 1-4, 5-12, 13-28, ..., doubling up to 2048 blocks.
Table split_marks_at_every_read_boundary() {
  MemoFile memo;
  std::vector<std::uint32_t> blocks = {memo.add_memo("first")};
  for (int i = 0; i < 4000; ++i) {
    blocks.push_back(memo.add_memo(std::string(511, 'a' + i % 26)));
  }
  return {table_pointing_at(blocks), memo.bytes()};
}

// Memos of random sizes, most short and some far longer than a read,
// with garbage between them, some pointed to twice, in file order or
// shuffled, ending in a short last block.
Table mixed_memos(unsigned seed, bool shuffled, std::size_t count) {
  std::mt19937 random(seed);
  MemoFile memo;
  std::vector<std::uint32_t> blocks;
  for (std::size_t i = 0; i < count; ++i) {
    if (random() % 4 == 0) memo.add_garbage(1 + random() % 6);
    std::size_t length =
        random() % 10 == 0 ? 20000 + random() % 300000 : random() % 1500;
    if (random() % 8 == 0) length = 511 + 512 * (random() % 3);
    blocks.push_back(memo.add_memo(std::string(length, 'a' + i % 26)));
    if (random() % 20 == 0) blocks.push_back(blocks.back());
  }
  blocks.push_back(memo.add_raw("short last block \x1A"));
  if (shuffled) std::shuffle(blocks.begin(), blocks.end(), random);
  return {table_pointing_at(blocks), memo.bytes()};
}

// Memos a little shorter than a run written straight from the mapping,
// apart from one another: they are gathered, and more of them than the
// room to gather a few hundred pointers in.
Table near_straight_runs() {
  std::mt19937 random(7);
  MemoFile memo;
  std::vector<std::uint32_t> blocks;
  for (int i = 0; i < 300; ++i) {
    blocks.push_back(memo.add_memo(std::string(60000, 'a' + i % 26)));
  }
  std::shuffle(blocks.begin(), blocks.end(), random);
  return {table_pointing_at(blocks), memo.bytes()};
}

// Memos whose first 0x1A stands alone (a Ctrl-Z typed into a text, or
// binary data), with their 0x1A 0x1A pair further on: in the same block,
// blocks later, split across two blocks, in garbage behind the memo, or
// only behind the next memo a record points to; some with no pair at
// all before the end of the file.
Table lone_marks(unsigned seed, bool shuffled, std::size_t count) {
  std::mt19937 random(seed);
  MemoFile memo;
  std::vector<std::uint32_t> blocks;
  for (std::size_t i = 0; i < count; ++i) {
    std::string text(random() % 1400, 'a' + i % 26);
    std::size_t lone = text.empty() ? 0 : random() % text.size();
    text.insert(lone, "\x1A");
    switch (random() % 5) {
      case 0:  // the pair split: its first 0x1A ends a block
        text.resize(((text.size() + 511) / 512) * 512 + 511, 'z');
        break;
      case 1:  // the pair in garbage behind the text
        text += std::string(random() % 900, 'g');
        break;
      default:
        break;
    }
    if (random() % 6 == 0) {
      // No pair of its own: the next memo's pair is beyond a pointed block.
      std::string raw = text;
      raw.resize(((raw.size() + 511) / 512) * 512, 'r');
      blocks.push_back(memo.add_raw(raw));
    } else {
      blocks.push_back(memo.add_memo(text));
    }
    if (random() % 4 == 0) memo.add_garbage(1 + random() % 3);
    if (random() % 20 == 0) blocks.push_back(blocks.back());
  }
  blocks.push_back(memo.add_raw("lone \x1A at the end"));
  if (shuffled) std::shuffle(blocks.begin(), blocks.end(), random);
  return {table_pointing_at(blocks), memo.bytes()};
}

class CopyPathsTest : public ::testing::Test {
 protected:
  CopyPathsTest() : cwd_(dir_.path()) {}

  void put(const Table& t) {
    write_file("T.dbf", t.table);
    write_file("T.dbt", t.memo);
    table_ = t;
  }

  void expect_packed() {
    fixture::ReferenceResult expected =
        fixture::reference_pack(table_.table, table_.memo);
    ASSERT_EQ(expected.status, 0);
    EXPECT_EQ(read_file("T.dbf"), expected.table) << "table";
    EXPECT_TRUE(read_file("T.dbt") == expected.memo) << "new memo file";
  }

  void expect_unchanged() {
    EXPECT_TRUE(read_file("T.dbf") == table_.table) << "table changed";
    EXPECT_TRUE(read_file("T.dbt") == table_.memo) << "memo file changed";
    EXPECT_FALSE(fixture::file_exists(kBackupName)) << "backup left behind";
  }

  testing_util::ScopedTempDir dir_;
  testing_util::ScopedCurrentDir cwd_;
  Table table_;
};

// How many calls of `op` on `path` a run through `ops` made.
int calls_of(const FaultyFileOps& ops, Op op, const std::string& path) {
  return static_cast<int>(std::count_if(ops.calls().begin(), ops.calls().end(),
                                        [&](const testing_util::Call& c) {
                                          return c.op == op && c.path == path;
                                        }));
}

// Makes every map through `ops` fail, so that the copy reads the old
// memo file instead.
void make_unmappable(FaultyFileOps* ops) {
  ops->add_fault(fault_on(Op::kMapReadOnly, "", 0, ENODEV));
}

// Makes the mapped old memo file look fresh from the disk, so that a copy
// out of file order first learns the lengths in file order.
void make_nothing_resident(FaultyFileOps* ops) {
  ops->residency = FaultyFileOps::Residency::kNone;
}

void leave_as_it_is(FaultyFileOps*) {}

// The ways the copy reads the old memo file.
struct OldFileWay {
  const char* name;
  void (*set_up)(FaultyFileOps* ops);
};
const OldFileWay kOldFileWays[] = {
    {"mapped, in memory", leave_as_it_is},
    {"mapped, not in memory", make_nothing_resident},
    {"read", make_unmappable},
};

TEST_F(CopyPathsTest, LargeFilesMatchTheReferenceModel) {
  const struct {
    const char* name;
    Table table;
  } cases[] = {
      {"split end marks at every read boundary",
       split_marks_at_every_read_boundary()},
      {"mixed sizes in file order", mixed_memos(1, false, 600)},
      {"mixed sizes shuffled", mixed_memos(2, true, 600)},
      {"memos just short of a straight run, shuffled", near_straight_runs()},
      {"lone end marks in file order", lone_marks(3, false, 1500)},
      {"lone end marks shuffled", lone_marks(4, true, 1500)},
  };
  for (const auto& c : cases) {
    for (OldFileWay way : kOldFileWays) {
      for (int helpers : kCopyHelpers) {
        SCOPED_TRACE(std::string(c.name) + ", " + way.name + ", " +
                     std::to_string(helpers) + " helpers");
        put(c.table);
        FaultyFileOps ops(posix_file_ops());
        way.set_up(&ops);
        ASSERT_EQ(pack_here(ops, "T", helpers), PackStatus::kOk);
        EXPECT_EQ(calls_of(ops, Op::kRead, kBackupName) > 0,
                  way.set_up == make_unmappable);
        expect_packed();
        std::remove(kBackupName);
      }
    }
  }
}

TEST_F(CopyPathsTest, FailuresDeepInALargeCopyLeaveTheFilesAsTheyWere) {
  // More than 8 MiB of memos, so that the writeback is started.
  Table big = mixed_memos(3, false, 600);
  ASSERT_GT(big.memo.size(), 9u << 20);
  put(big);
  FaultyFileOps reading(posix_file_ops());
  make_unmappable(&reading);
  ASSERT_EQ(pack_here(reading, "T"), PackStatus::kOk);
  int reads = calls_of(reading, Op::kRead, kBackupName);
  int writes = calls_of(reading, Op::kWrite, "T.dbt-new");
  ASSERT_GT(reads, 10);
  ASSERT_GT(writes, 10);
  ASSERT_GE(calls_of(reading, Op::kStartWriteback, "T.dbt-new"), 1);
  std::remove(kBackupName);
  put(big);
  FaultyFileOps mapping(posix_file_ops());
  ASSERT_EQ(pack_here(mapping, "T"), PackStatus::kOk);
  ASSERT_EQ(calls_of(mapping, Op::kMapReadOnly, kBackupName), 1);
  ASSERT_EQ(calls_of(mapping, Op::kRead, kBackupName), 0);
  int mapped_writes = calls_of(mapping, Op::kWrite, "T.dbt-new");
  ASSERT_GE(mapped_writes, 3);
  ASSERT_GE(calls_of(mapping, Op::kStartWriteback, "T.dbt-new"), 1);
  std::remove(kBackupName);

  const struct {
    const char* name;
    bool unmappable;
    Fault fault;
    PackStatus status;
  } cases[] = {
      {"start of the writeback", false,
       fault_on(Op::kStartWriteback, "T.dbt-new", 1, EIO),
       PackStatus::kNewMemoWriteFailed},
      {"start of the writeback, read", true,
       fault_on(Op::kStartWriteback, "T.dbt-new", 1, EIO),
       PackStatus::kNewMemoWriteFailed},
      {"a read halfway", true, fault_on(Op::kRead, kBackupName, reads / 2, EIO),
       PackStatus::kMemoReadFailed},
      {"a write halfway, read", true,
       fault_on(Op::kWrite, "T.dbt-new", writes / 2, ENOSPC),
       PackStatus::kNewMemoWriteFailed},
      {"a write halfway", false,
       fault_on(Op::kWrite, "T.dbt-new", mapped_writes / 2, ENOSPC),
       PackStatus::kNewMemoWriteFailed},
      {"the second half of the mapping unreadable", false,
       fault_on(Op::kMapReadOnly, kBackupName, 1, EIO, true),
       PackStatus::kMemoReadFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(big);
    FaultyFileOps ops(posix_file_ops());
    if (c.unmappable) make_unmappable(&ops);
    ops.add_fault(c.fault);
    EXPECT_EQ(pack_here(ops, "T"), c.status);
    EXPECT_EQ(ops.faults_hit(), c.unmappable ? 2 : 1);
    expect_unchanged();
  }
}

// A stop request while the copy's helper threads run ahead ends the run
// with 19 and the files as they were, as without them; the threads are
// done by the time the run returns, so the next run finds nothing of
// this one.
TEST_F(CopyPathsTest, AStopDuringACopyWithHelpersPutsTheFilesBack) {
  Table big = mixed_memos(3, false, 600);
  for (int helpers : kCopyHelpers) {
    for (int nth : {1, 3}) {
      SCOPED_TRACE(std::to_string(helpers) + " helpers, stop at write " +
                   std::to_string(nth));
      put(big);
      volatile std::sig_atomic_t flag = 0;
      Fault stop;
      stop.op = Op::kWrite;
      stop.path = "T.dbt-new";
      stop.nth = nth;
      stop.interrupt = &flag;
      FaultyFileOps ops(posix_file_ops());
      ops.add_fault(stop);
      EXPECT_EQ(testing_util::pack_in_process(ops, "T", &flag, helpers).status,
                PackStatus::kInterrupted);
      EXPECT_EQ(ops.faults_hit(), 1);
      expect_unchanged();
      EXPECT_EQ(pack_here(posix_file_ops(), "T", helpers), PackStatus::kOk);
      expect_packed();
      std::remove(kBackupName);
    }
  }
}

// Field texts that all name block 1 (or 2), in every way a writer might
// put it. Those right-aligned behind spaces or zeros are formed again
// from their numbers; the others are kept whole.
Table texts_of_every_form() {
  MemoFile memo;
  memo.add_memo("one");
  memo.add_memo("two");
  const char* texts[] = {"         1", "0000000001",  "1         ",
                         "   +1     ", "\t        2", "0000000002",
                         "1abc      ", "         2",  "  00000001"};
  std::vector<Record> records;
  for (const char* text : texts) records.push_back({{"x", text}});
  return {fixture::table_bytes(fixture::name_and_notes(4), records),
          memo.bytes()};
}

TEST_F(CopyPathsTest, OldTextsOfEveryFormArePutBackExactly) {
  put(texts_of_every_form());
  FaultyFileOps ops(posix_file_ops());
  ops.add_fault(fault_on(Op::kSync, "T.dbf", 1, EIO));
  EXPECT_EQ(pack_here(ops, "T"), PackStatus::kTableRewriteFailed);
  expect_unchanged();

  put(texts_of_every_form());
  ASSERT_EQ(pack_here(posix_file_ops(), "T"), PackStatus::kOk);
  expect_packed();
}

// A memo of 200,000 bytes behind a short one.
Table one_long_memo() {
  MemoFile memo;
  std::vector<std::uint32_t> blocks = {memo.add_memo("short")};
  blocks.push_back(memo.add_memo(std::string(200000, 'x')));
  return {table_pointing_at(blocks), memo.bytes()};
}

// A disk error under the mapping of the old memo file raises SIGBUS when
// a page is touched, in the pass that learns the lengths, in the copy
// and in a write straight from the mapping alike. The run must end as a
// failed read does: status 15, the first unreadable block named, the
// files as they were.
TEST_F(CopyPathsTest, AnUnreadableMappedPageEndsTheRunAsAFailedRead) {
  const std::uint64_t page =
      static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const struct {
    const char* name;
    Table table;
    bool shuffled;
  } cases[] = {
      {"file order", mixed_memos(4, false, 150), false},
      {"shuffled", mixed_memos(5, true, 150), true},
      {"one long memo across the unreadable half", one_long_memo(), false},
  };
  for (const auto& c : cases) {
    for (int helpers : kCopyHelpers) {
      for (bool in_memory : {true, false}) {
        SCOPED_TRACE(std::string(c.name) +
                     (in_memory ? ", in memory, " : ", not in memory, ") +
                     std::to_string(helpers) + " helpers");
        put(c.table);
        const std::uint64_t pages = (c.table.memo.size() + page - 1) / page;
        ASSERT_GE(pages, 2u);
        const std::uint64_t first_unreadable = pages / 2 * page / kBlockSize;
        FaultyFileOps ops(posix_file_ops());
        ops.residency = in_memory ? FaultyFileOps::Residency::kAll
                                  : FaultyFileOps::Residency::kNone;
        ops.add_fault(fault_on(Op::kMapReadOnly, kBackupName, 1, EIO, true));
        testing_util::PackOutcome outcome =
            testing_util::pack_in_process(ops, "T", nullptr, helpers);
        EXPECT_EQ(outcome.status, PackStatus::kMemoReadFailed);
        EXPECT_EQ(ops.faults_hit(), 1);
        // The block named is one of the unreadable half: its first where
        // the old file is read in file order; where the memos are copied
        // out of order from memory, the first unreadable one of the first
        // memo in record order that reaches there.
        const std::string said = ": read error at block ";
        std::string::size_type at = outcome.err.find(said);
        ASSERT_NE(at, std::string::npos) << outcome.err;
        std::uint64_t block = std::stoull(outcome.err.substr(at + said.size()));
        if (c.shuffled && in_memory) {
          EXPECT_GE(block, first_unreadable);
          EXPECT_LT(block, c.table.memo.size() / kBlockSize + 1);
        } else {
          EXPECT_EQ(block, first_unreadable);
        }
        EXPECT_NE(outcome.err.find(": Input/output error", at),
                  std::string::npos)
            << outcome.err;
        expect_unchanged();
      }
    }
  }
}

}  // namespace
}  // namespace zelvorn
