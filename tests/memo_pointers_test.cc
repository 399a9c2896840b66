// The memo pointers of a plan once their lengths are learned: pointers
// whose memo has no end are dropped, and every pointer left still gives
// back the text its field held, which the journal records and an undo
// writes back.
#include "plan/memo_pointers.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dbase/dbase_format.h"
#include "plan/pack_plan.h"
#include "plan/read_plan.h"
#include "tests/fixture.h"
#include "tests/test_util.h"

namespace zelvorn {
namespace {

using fixture::MemoFile;
using fixture::Record;
using testing_util::ScopedCurrentDir;
using testing_util::ScopedTempDir;

TEST(MemoPointers, DroppingAPointerKeepsEveryOtherPointersOldText) {
  MemoFile memo;
  memo.add_memo("one");    // block 1
  memo.add_memo("two");    // block 2
  memo.add_memo("three");  // block 3
  std::uint32_t open = memo.add_raw(std::string(600, 'o'));  // no end mark
  ASSERT_EQ(open, 4u);
  // Texts in neither usual form ("         1", "0000000001") are kept
  // whole in the plan; the first pointer's memo has no end, so it goes.
  const std::vector<std::string> texts = {
      "4         ", "1         ", "        +2", "03        ", "         1"};
  std::vector<Record> records;
  for (const std::string& text : texts) records.push_back({{"r", text}});
  ScopedTempDir dir;
  fixture::write_file(dir.file("T.dbf"),
                      fixture::table_bytes(fixture::name_and_notes(),
                                           records));
  fixture::write_file(dir.file("T.dbt"), memo.bytes());
  ScopedCurrentDir in_dir(dir.path());

  PackPlan plan;
  PlanFiles files;
  read_pack_plan(posix_file_ops(), "T.dbf", "T.dbt", PlanAccess::kForCheck,
                 &files, &plan);
  ASSERT_EQ(plan.pointers.size(), texts.size());
  ASSERT_EQ(plan.kept_texts.size(), 4u);
  learn_memo_lengths(posix_file_ops(), files, &plan);
  close_plan_files(posix_file_ops(), &files);

  EXPECT_EQ(plan.status, PackStatus::kMemoReadFailed);
  EXPECT_TRUE(plan.lengths_known);
  ASSERT_EQ(plan.pointers.size(), texts.size() - 1);
  for (std::size_t i = 0; i < plan.pointers.size(); ++i) {
    const std::uint32_t record = plan.pointers[i].record_number;
    SCOPED_TRACE("record " + std::to_string(record));
    EXPECT_EQ(record, i + 2);
    char text[kMemoFieldWidth];
    old_memo_field_text(plan, i, text);
    EXPECT_EQ(std::string(text, kMemoFieldWidth), texts[record - 1]);
  }
}

}  // namespace
}  // namespace zelvorn
