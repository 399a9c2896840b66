// The crash sweep must catch the faults it exists for: toy writers that
// skip a sync, or sync in the wrong order, or recover in a way a second
// crash breaks, fail it; their sound versions pass.
#include "tests/support/sim_sweep.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelvorn {
namespace {

using testing_util::CrashKind;
using testing_util::SimFileSystem;
using testing_util::SimSweep;
using testing_util::snapshot_difference;
using testing_util::SweepContext;
using testing_util::SweepResult;

bool exists(SimFileSystem& fs, const std::string& path) {
  std::string bytes;
  return fs.read_file(path, &bytes);
}

// A stopped run may leave the files as they were or as the whole run
// leaves them, nothing in between; a run that made all its calls must
// have left them as the whole run does.
std::string before_or_after(const SweepContext& context, SimFileSystem& fs) {
  std::string to_after = snapshot_difference(context.expected, fs.snapshot());
  if (to_after.empty()) return "";
  if (!context.stops.front().after_last_call &&
      snapshot_difference(context.before, fs.snapshot()).empty()) {
    return "";
  }
  return to_after;
}

void setup_directory(SimFileSystem& fs) {
  fs.make_directory("/d");
  fs.put_file("/d/other", "unrelated");
  fs.set_current_directory("/d");
}

// Saves "payload" as /d/f through a temporary name.
SimSweep save_sweep(bool sync_file, bool sync_dir) {
  SimSweep sweep;
  sweep.setup = setup_directory;
  sweep.run = [sync_file, sync_dir](SimFileSystem& fs) {
    int fd = -1;
    if (fs.create_new("f.tmp", 0600, &fd) != 0) return;
    std::size_t done = 0;
    if (fs.write(fd, "payload", 7, &done) != 0) return;
    if (sync_file && fs.sync(fd) != 0) return;
    if (fs.close(fd) != 0) return;
    if (fs.rename_noreplace("f.tmp", "f") != 0) return;
    if (sync_dir) fs.sync_directory(".");
  };
  sweep.recover = [](SimFileSystem& fs) {
    if (exists(fs, "f.tmp")) fs.unlink("f.tmp");
  };
  sweep.check = before_or_after;
  return sweep;
}

TEST(SimSweep, ASaveIsSafeOnlyWithTheFileAndItsDirectorySynced) {
  struct Case {
    bool sync_file;
    bool sync_dir;
    bool safe;
  } cases[] = {{false, false, false},
               {true, false, false},
               {false, true, false},
               {true, true, true}};
  for (const Case& c : cases) {
    SweepResult result = run_sweep(save_sweep(c.sync_file, c.sync_dir));
    SCOPED_TRACE(std::to_string(c.sync_file) + std::to_string(c.sync_dir) +
                 "\n" + describe(result));
    EXPECT_EQ(result.points, 2 * (result.calls + 1));
    EXPECT_EQ(result.failures.empty(), c.safe);
    // A dead process loses nothing: only the power cut finds the fault.
    for (const auto& failure : result.failures) {
      EXPECT_EQ(failure.stops.front().kind, CrashKind::kPowerCut);
    }
  }
  // Synced directory, unsynced file: the name survives with no bytes.
  SweepResult result = run_sweep(save_sweep(false, true));
  ASSERT_FALSE(result.failures.empty());
  EXPECT_NE(result.failures.back().difference.find(
                "/d/f: expected 7 bytes mode 0600 owner 1000:1000, "
                "got 0 bytes"),
            std::string::npos)
      << describe(result);
}

// Moves /a/f to /b/f; a recovery that finds both names drops the old.
SimSweep move_sweep(bool destination_first) {
  SimSweep sweep;
  sweep.setup = [](SimFileSystem& fs) {
    fs.make_directory("/a");
    fs.make_directory("/b");
    fs.put_file("/a/f", "the only copy");
  };
  sweep.run = [destination_first](SimFileSystem& fs) {
    if (fs.rename_noreplace("/a/f", "/b/f") != 0) return;
    const char* first = destination_first ? "/b" : "/a";
    const char* second = destination_first ? "/a" : "/b";
    if (fs.sync_directory(first) != 0) return;
    fs.sync_directory(second);
  };
  sweep.recover = [](SimFileSystem& fs) {
    if (exists(fs, "/a/f") && exists(fs, "/b/f") && fs.unlink("/a/f") == 0) {
      fs.sync_directory("/a");
    }
  };
  sweep.check = before_or_after;
  return sweep;
}

TEST(SimSweep, AMoveSyncedSourceFirstCanLoseTheFileUnderBothNames) {
  SweepResult wrong = run_sweep(move_sweep(false));
  ASSERT_EQ(wrong.failures.size(), 1u) << describe(wrong);
  const auto& failure = wrong.failures[0];
  EXPECT_EQ(failure.stops[0].call_text, "#3 sync_directory /b");
  EXPECT_EQ(failure.stops[0].kind, CrashKind::kPowerCut);
  EXPECT_EQ(failure.difference,
            "/b/f: missing (expected 13 bytes mode 0644 owner 1000:1000)\n");

  SweepResult right = run_sweep(move_sweep(true));
  EXPECT_TRUE(right.failures.empty()) << describe(right);
}

// Rewrites /d/f from "old!" to "new!" in place in two writes, with a
// journal that holds the new bytes; the recovery rolls forward. The
// careless recovery drops the journal before it rewrites the file.
SimSweep journal_sweep(bool journal_last, int depth) {
  SimSweep sweep;
  sweep.setup = [](SimFileSystem& fs) {
    fs.make_directory("/d");
    fs.put_file("/d/f", "old!");
  };
  auto rewrite = [](SimFileSystem& fs) {
    int fd = -1;
    if (fs.open_read_write("/d/f", &fd) != 0) return false;
    std::size_t done = 0;
    bool ok = fs.write(fd, "ne", 2, &done) == 0 &&
              fs.write(fd, "w!", 2, &done) == 0 && fs.sync(fd) == 0;
    return fs.close(fd) == 0 && ok;
  };
  auto drop_journal = [](SimFileSystem& fs) {
    return fs.unlink("/d/j") == 0 && fs.sync_directory("/d") == 0;
  };
  sweep.run = [rewrite, drop_journal](SimFileSystem& fs) {
    int fd = -1;
    if (fs.create_new("/d/j.tmp", 0600, &fd) != 0) return;
    std::size_t done = 0;
    if (fs.write(fd, "new!", 4, &done) != 0 || fs.sync(fd) != 0) return;
    if (fs.close(fd) != 0) return;
    if (fs.rename_noreplace("/d/j.tmp", "/d/j") != 0) return;
    if (fs.sync_directory("/d") != 0) return;
    if (rewrite(fs)) drop_journal(fs);
  };
  sweep.recover = [journal_last, rewrite, drop_journal](SimFileSystem& fs) {
    if (exists(fs, "/d/j.tmp")) {
      fs.unlink("/d/j.tmp");
      fs.sync_directory("/d");
    }
    if (!exists(fs, "/d/j")) return;
    if (journal_last) {
      if (rewrite(fs)) drop_journal(fs);
    } else if (drop_journal(fs)) {
      rewrite(fs);
    }
  };
  sweep.check = before_or_after;
  sweep.recovery_depth = depth;
  return sweep;
}

TEST(SimSweep, ANestedSweepFindsARecoveryThatASecondCrashBreaks) {
  struct Case {
    bool journal_last;
    int depth;
    bool safe;
  } cases[] = {
      {true, 0, true}, {true, 1, true}, {false, 0, true}, {false, 1, false}};
  for (const Case& c : cases) {
    SweepResult result = run_sweep(journal_sweep(c.journal_last, c.depth));
    EXPECT_EQ(result.failures.empty(), c.safe)
        << c.journal_last << c.depth << "\n"
        << describe(result);
    for (const auto& failure : result.failures) {
      ASSERT_EQ(failure.stops.size(), 2u);
      // Half rewritten ("ned!") and no journal left to finish it.
      EXPECT_NE(failure.difference.find("bytes differ from byte 2"),
                std::string::npos)
          << describe(failure);
    }
  }
  SweepResult nested = run_sweep(journal_sweep(true, 1));
  EXPECT_GT(nested.points, 2 * (nested.calls + 1));
}

// Sweeping each recovery state once skips repeated states only: the
// careless recovery still fails at the same stops, with fewer points.
TEST(SimSweep, EachStateOnceFindsTheSameFailures) {
  for (bool journal_last : {true, false}) {
    SimSweep every = journal_sweep(journal_last, 1);
    SimSweep once = every;
    once.sweep_each_state_once = true;
    SweepResult all = run_sweep(every);
    SweepResult fewer = run_sweep(once);
    EXPECT_GT(fewer.repeated_states, 0u);
    EXPECT_LT(fewer.points, all.points);
    std::vector<std::string> failing_all, failing_once;
    for (const auto& f : all.failures) failing_all.push_back(describe(f));
    for (const auto& f : fewer.failures) failing_once.push_back(describe(f));
    std::sort(failing_all.begin(), failing_all.end());
    failing_all.erase(std::unique(failing_all.begin(), failing_all.end()),
                      failing_all.end());
    EXPECT_EQ(failing_once.empty(), failing_all.empty()) << journal_last;
    for (const std::string& f : failing_once) {
      EXPECT_TRUE(std::binary_search(failing_all.begin(), failing_all.end(), f))
          << f;
    }
  }
}

}  // namespace
}  // namespace zelvorn
