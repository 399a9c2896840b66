// A run that dies after appending the journal's rewrite section, before
// its sync, leaves that section in the page cache only. The next run
// finishes the pack on the section's word, so it must make the section
// durable first: a power cut at any call of that recovery is put right by
// the run after it, to exactly the files of one uninterrupted pack.
#include <string>

#include <gtest/gtest.h>

#include "base/pack_status.h"
#include "tests/support/fault_sweep.h"
#include "tests/support/sim_file_system.h"
#include "tests/support/test_util.h"

namespace zelvorn {
namespace {

using testing_util::SimFileSystem;
using testing_util::TableFiles;

void put(const TableFiles& table, SimFileSystem* fs) {
  fs->make_directory("/data");
  fs->put_file("/data/" + table.table_file, table.table, 0640);
  fs->put_file("/data/" + table.memo_file, table.memo, 0640);
  fs->set_current_directory("/data");
}

TEST(RecoveryDurable, AFinishOnAnUnsyncedRewriteSectionSurvivesAPowerCut) {
  const TableFiles table = testing_util::mixed_table_files();
  SimFileSystem clean;
  put(table, &clean);
  clean.begin_run();
  ASSERT_EQ(testing_util::pack_in_process(clean, table.argument).status,
            PackStatus::kOk);
  const testing_util::SimSnapshot expected = clean.snapshot();
  // The journal's sync after its rewrite section: the second of the
  // journal's descriptor, kept open from its making under the draft's
  // name (the beginning's is the first, the finished mark's the third).
  const std::string sync_text = " sync " + table.memo_file + "-journal.tmp";
  std::size_t journal_sync = 0;
  int syncs = 0;
  for (std::size_t k = 1; k <= clean.calls().size() && syncs < 2; ++k) {
    const std::string text = clean.describe_call(k);
    if (text.size() > sync_text.size() &&
        text.compare(text.size() - sync_text.size(), sync_text.size(),
                     sync_text) == 0) {
      journal_sync = k;
      ++syncs;
    }
  }
  ASSERT_EQ(syncs, 2);
  ASSERT_GT(journal_sync, 0u);

  auto crashed_before_the_sync = [&](SimFileSystem* fs) {
    put(table, fs);
    fs->begin_run(journal_sync);
    testing_util::pack_in_process(*fs, table.argument);
    fs->crash_process();
  };
  SimFileSystem whole;
  crashed_before_the_sync(&whole);
  whole.begin_run();
  testing_util::PackOutcome recovered =
      testing_util::pack_in_process(whole, table.argument);
  ASSERT_EQ(recovered.status, PackStatus::kOk) << recovered.err;
  ASSERT_NE(recovered.err.find("finished the interrupted pack"),
            std::string::npos)
      << recovered.err;
  const std::size_t recovery_calls = whole.calls().size();

  for (std::size_t stop = 1; stop <= recovery_calls; ++stop) {
    SimFileSystem fs;
    crashed_before_the_sync(&fs);
    fs.begin_run(stop);
    testing_util::pack_in_process(fs, table.argument);
    SCOPED_TRACE("recovery stopped at " + fs.describe_call(stop));
    fs.cut_power();
    fs.begin_run();
    testing_util::PackOutcome next =
        testing_util::pack_in_process(fs, table.argument);
    // Where the stopped recovery had finished all but its last call, the
    // pack is complete and the next run finds trovelix.bak in its way.
    EXPECT_TRUE(next.status == PackStatus::kOk ||
                next.status == PackStatus::kMemoCannotMoveAside)
        << next.err;
    EXPECT_EQ(testing_util::snapshot_difference(expected, fs.snapshot()), "")
        << next.err;
  }
}

}  // namespace
}  // namespace zelvorn
