// The memo pointers of a plan once their lengths are learned: pointers
// whose memo has no end are dropped, and every pointer left still gives
// back the text its field held, which the journal records and an undo
// writes back.
#include "plan/memo_pointers.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dbase/dbase_format.h"
#include "plan/pack_plan.h"
#include "plan/read_plan.h"
#include "tests/support/faulty_file_ops.h"
#include "tests/support/fixture.h"
#include "tests/support/test_util.h"

namespace zelvorn {
namespace {

using fixture::MemoFile;
using fixture::Record;
using testing_util::FaultyFileOps;
using testing_util::ScopedCurrentDir;
using testing_util::ScopedTempDir;

// A table of many chunks of records is walked with helper threads
// parsing the chunks: the plan is the one a walk on one thread makes,
// pointer by pointer, with the same kept texts and the same first faults
// in record order.
TEST(MemoPointers, AWalkWithHelperThreadsMakesTheSamePlan) {
  MemoFile memo;
  for (int i = 0; i < 30; ++i) memo.add_memo("memo " + std::to_string(i));
  std::vector<Record> records;
  std::size_t kept = 0, outside = 0;
  for (int r = 0; r < 30000; ++r) {
    char text[11];
    std::snprintf(text, sizeof text, "%10d", 1 + r % 30);
    std::string field = text;
    if (r % 500 == 3) field = "00000000" + std::to_string(10 + r % 20);
    if (r % 777 == 5) field = "        +2";   // kept whole
    if (r % 1000 == 7) field = "    999999";  // beyond the memo file
    if (r % 97 == 11) field = "          ";   // no memo
    kept += field == "        +2";
    outside += field == "    999999";
    records.push_back({{"r" + std::to_string(r), field}});
  }
  ScopedTempDir dir;
  fixture::write_file(dir.file("T.dbf"),
                      fixture::table_bytes(fixture::name_and_notes(), records));
  fixture::write_file(dir.file("T.dbt"), memo.bytes());
  ScopedCurrentDir in_dir(dir.path());
  PackPlan plans[2];
  for (int p = 0; p < 2; ++p) {
    FaultyFileOps ops(posix_file_ops());
    ops.processors = p == 0 ? 1 : 8;
    PlanFiles files;
    read_pack_plan(ops, "T.dbf", "T.dbt", PlanAccess::kForCheck, &files,
                   &plans[p]);
    close_plan_files(ops, &files);
  }
  const PackPlan& one = plans[0];
  const PackPlan& many = plans[1];
  ASSERT_TRUE(one.pointers_walked);
  ASSERT_TRUE(many.pointers_walked);
  ASSERT_EQ(many.pointers.size(), one.pointers.size());
  EXPECT_GT(one.pointers.size(), 29000u);
  for (std::size_t i = 0; i < one.pointers.size(); ++i) {
    const MemoPointer& a = one.pointers[i];
    const MemoPointer& b = many.pointers[i];
    ASSERT_TRUE(a.record_number == b.record_number &&
                a.memo_index == b.memo_index && a.old_block == b.old_block &&
                a.old_text_form == b.old_text_form)
        << i;
  }
  ASSERT_EQ(many.kept_texts.size(), one.kept_texts.size());
  EXPECT_EQ(one.kept_texts.size(), kept);
  for (std::size_t i = 0; i < one.kept_texts.size(); ++i) {
    EXPECT_EQ(many.kept_texts[i].pointer, one.kept_texts[i].pointer) << i;
    EXPECT_EQ(std::string(many.kept_texts[i].text, 10),
              std::string(one.kept_texts[i].text, 10))
        << i;
  }
  EXPECT_EQ(one.damaged_pointers, outside);
  EXPECT_EQ(many.damaged_pointers, one.damaged_pointers);
  EXPECT_EQ(many.record_fault_count, one.record_fault_count);
  EXPECT_EQ(many.status, one.status);
  ASSERT_EQ(many.record_faults.size(), one.record_faults.size());
  for (std::size_t i = 0; i < one.record_faults.size(); ++i) {
    EXPECT_EQ(describe_fault(many.record_faults[i]),
              describe_fault(one.record_faults[i]))
        << i;
  }
}

// A table of many chunks with no memo field at all (its memo file is
// emptied) is walked without helper threads: there is nothing to parse.
TEST(MemoPointers, ATableWithoutMemoFieldsIsWalkedWithManyProcessors) {
  std::vector<Record> records(20000, Record{{"r"}});
  ScopedTempDir dir;
  fixture::write_file(dir.file("T.dbf"),
                      fixture::table_bytes({{"NAME", 'C', 20}}, records));
  fixture::write_file(dir.file("T.dbt"), MemoFile().bytes());
  ScopedCurrentDir in_dir(dir.path());
  FaultyFileOps ops(posix_file_ops());
  ops.processors = 8;
  PackPlan plan;
  PlanFiles files;
  read_pack_plan(ops, "T.dbf", "T.dbt", PlanAccess::kForCheck, &files, &plan);
  close_plan_files(ops, &files);
  EXPECT_TRUE(plan.pointers.empty());
  EXPECT_EQ(plan.record_fault_count, 0u);
}

// Reading every memo once the plan is read (a check) learns where each
// copy goes apart from the plan, which stays as read: a memo without an
// end leaves its pointer in place, with new block 0, and a fault of its
// own; every other pointer keeps its old text.
TEST(MemoPointers, LearningTheLengthsLeavesThePlanAsRead) {
  MemoFile memo;
  memo.add_memo("one");                                      // block 1
  memo.add_memo("two");                                      // block 2
  memo.add_memo("three");                                    // block 3
  std::uint32_t open = memo.add_raw(std::string(600, 'o'));  // no end mark
  ASSERT_EQ(open, 4u);
  // Texts in neither usual form ("         1", "0000000001") are kept
  // whole in the plan; the first pointer's memo has no end.
  const std::vector<std::string> texts = {
      "4         ", "1         ", "        +2", "03        ", "         1"};
  std::vector<Record> records;
  for (const std::string& text : texts) records.push_back({{"r", text}});
  ScopedTempDir dir;
  fixture::write_file(dir.file("T.dbf"),
                      fixture::table_bytes(fixture::name_and_notes(), records));
  fixture::write_file(dir.file("T.dbt"), memo.bytes());
  ScopedCurrentDir in_dir(dir.path());

  PackPlan plan;
  PlanFiles files;
  read_pack_plan(posix_file_ops(), "T.dbf", "T.dbt", PlanAccess::kForCheck,
                 &files, &plan);
  ASSERT_EQ(plan.pointers.size(), texts.size());
  ASSERT_EQ(plan.kept_texts.size(), 4u);
  const PackStatus read_status = plan.status;
  MemoPlacement placement;
  LaterFaults learned;
  learn_memo_lengths(posix_file_ops(), files, plan, &placement, &learned);
  close_plan_files(posix_file_ops(), &files);

  EXPECT_EQ(plan.status, read_status);
  EXPECT_EQ(learned.status, PackStatus::kMemoReadFailed);
  EXPECT_EQ(learned.damaged_pointers, 1u);
  ASSERT_EQ(learned.record_faults.size(), 1u);
  EXPECT_EQ(learned.record_faults[0].record_number, 1u);
  EXPECT_TRUE(placement.known);
  // Records 2 to 5 name blocks 1, 2, 3 and 1 again: one block each, and
  // dBASE III gives each field its own copy.
  const std::vector<std::uint32_t> new_blocks = {0, 1, 2, 3, 4};
  EXPECT_EQ(std::vector<std::uint32_t>(placement.new_blocks.begin(),
                                       placement.new_blocks.end()),
            new_blocks);
  EXPECT_EQ(placement.next_block, 5u);
  ASSERT_EQ(plan.pointers.size(), texts.size());
  for (std::size_t i = 0; i < plan.pointers.size(); ++i) {
    const std::uint32_t record = plan.pointers[i].record_number;
    SCOPED_TRACE("record " + std::to_string(record));
    EXPECT_EQ(record, i + 1);
    char text[kMemoFieldWidth];
    old_memo_field_text(plan, i, text);
    EXPECT_EQ(std::string(text, kMemoFieldWidth), texts[record - 1]);
  }
  // The map of the old blocks the copies come from leaves the memo
  // without an end out.
  const std::vector<BlockRun> runs = find_live_runs(plan, placement);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].first, 1u);
  EXPECT_EQ(runs[0].end, 4u);
}

}  // namespace
}  // namespace zelvorn
