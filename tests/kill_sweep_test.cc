// Real processes killed: strace logs every system call a real pack of
// the binary makes on the table's files, then the pack is run again and
// killed with SIGKILL as it enters each of those calls in turn. What the
// kernel has then stays (no power cut here). The next plain run must put
// everything right by itself: status 0 and, in both directories, exactly
// the files, bytes and permission bits one uninterrupted run leaves.
#include <csignal>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/pack_status.h"
#include "tests/support/fault_sweep.h"
#include "tests/support/fixture.h"
#include "tests/support/recovery_states.h"
#include "tests/support/scene_state.h"
#include "tests/support/strace_util.h"
#include "tests/support/test_util.h"

namespace zelvorn {
namespace {

using testing_util::kStrace;
using testing_util::RunResult;
using testing_util::RunStart;
using testing_util::Scene;
using testing_util::SceneState;
using testing_util::ScopedTempDir;
using testing_util::TableFiles;

// One system call of the logged run on the scene's files; its line
// without the pid.
using KillPoint = testing_util::LoggedCall;

// Whether a logged call works on the scene's files: a descriptor or a
// directory under `root` (strace -y shows both), and no absolute path
// elsewhere (the loader's files, opened relative to no directory).
bool on_scene(const std::string& args, const std::string& root) {
  if (args.find("<" + root + "/") == std::string::npos) return false;
  std::string::size_type quote = args.find('"');
  return quote == std::string::npos || args[quote + 1] != '/' ||
         args.compare(quote + 1, root.size() + 1, root + "/") == 0;
}

std::vector<KillPoint> read_kill_points(const std::string& log_path,
                                        const std::string& root) {
  std::vector<KillPoint> points;
  for (KillPoint call : testing_util::read_calls(log_path)) {
    if (!on_scene(call.args, root)) continue;
    call.line = call.line.substr(call.line.find(call.name + "("));
    points.push_back(call);
  }
  return points;
}

// zelvorn's own arguments for `table`: --salvage for a damaged one;
// with `backup_dir`, --backup-dir and that directory.
std::vector<std::string> zelvorn_args(const TableFiles& table,
                                      const std::string& argument,
                                      const std::string& backup_dir = "") {
  std::vector<std::string> args;
  if (!backup_dir.empty()) args = {"--backup-dir", backup_dir};
  if (table.salvage) args.push_back("--salvage");
  args.push_back(argument);
  return args;
}

std::vector<std::string> strace_args(const std::vector<std::string>& options,
                                     const std::vector<std::string>& run) {
  std::vector<std::string> args = {"-f", "-qq", "-y", "-E",
                                   testing_util::sanitizer_options()};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(testing_util::zelvorn_binary());
  args.insert(args.end(), run.begin(), run.end());
  return args;
}

struct KillOutcome {
  bool killed = false;
  bool already_packed = false;  // killed after the pack's last change
  std::string failure;          // empty when the next run put everything right
};

// With `backup_dir`, the runs keep their backups in the scene's run
// directory (--backup-dir), whose files the scene's state holds.
KillOutcome kill_and_rerun(const TableFiles& table, const RunStart& start,
                           const KillPoint& point, const SceneState& packed,
                           bool backup_dir) {
  Scene scene(table);
  const std::string dir = testing_util::start_dir(scene, start);
  const std::string argument = testing_util::start_argument(scene, start);
  const std::string backups = backup_dir ? scene.run : std::string();
  std::string inject = "inject=" + point.name +
                       ":signal=SIGKILL:when=" + std::to_string(point.number);
  RunResult killed = testing_util::run_program(
      kStrace,
      strace_args(
          {"-o", "/dev/null", "-e", "trace=" + point.name, "-e", inject},
          zelvorn_args(table, argument, backups)),
      dir);
  KillOutcome outcome;
  outcome.killed = killed.signal == SIGKILL;
  const bool already_packed =
      testing_util::state_difference(packed, scene_state(scene)).empty();
  outcome.already_packed = already_packed;
  RunResult next =
      testing_util::run_zelvorn(zelvorn_args(table, argument, backups), dir);
  std::string difference =
      testing_util::state_difference(packed, scene_state(scene));
  // A run killed after its last change left a finished pack: the next
  // run finds the backup and no journal, and changes nothing. A salvage
  // ends with 23 whether the next run finishes it or undoes it and
  // salvages again.
  bool status_ok =
      next.exit_status ==
          exit_status_of(testing_util::packed_status_of(table)) ||
      (already_packed &&
       next.exit_status == exit_status_of(PackStatus::kMemoCannotMoveAside));
  if (!status_ok || !difference.empty()) {
    outcome.failure = "killed at " + point.line + ": the next run ended with " +
                      std::to_string(next.exit_status) + "\n" + difference +
                      "its standard error: " + next.err;
  }
  return outcome;
}

// Kills a pack of each table from each start at each of its system calls
// on the scene's files, and checks that the next run puts it right.
void kill_sweep(const std::vector<TableFiles>& tables, bool backup_dir) {
  int points = 0;
  int not_killed = 0;
  int finished = 0;
  std::vector<std::string> failures;
  for (const TableFiles& table : tables) {
    for (const RunStart& start : testing_util::kRunStarts) {
      SCOPED_TRACE(table.name + " " + start.name);
      // The uninterrupted run, logged.
      Scene clean(table);
      ScopedTempDir log_dir;
      const std::string log_path = log_dir.file("strace.log");
      RunResult r = testing_util::run_program(
          kStrace,
          strace_args(
              {"-o", log_path, "-e", "trace=%file,%desc"},
              zelvorn_args(table, testing_util::start_argument(clean, start),
                           backup_dir ? clean.run : std::string())),
          testing_util::start_dir(clean, start));
      ASSERT_EQ(r.exit_status,
                exit_status_of(testing_util::packed_status_of(table)))
          << r.err;
      const SceneState packed = scene_state(clean);
      std::vector<KillPoint> calls = read_kill_points(
          log_path, testing_util::real_path(clean.root.path()));
      ASSERT_GT(calls.size(), 10u);

      int failing = 0;
      for (const KillPoint& point : calls) {
        KillOutcome outcome =
            kill_and_rerun(table, start, point, packed, backup_dir);
        ++points;
        finished += outcome.already_packed;
        if (!outcome.killed) {
          ++not_killed;
          ADD_FAILURE() << "not killed at " << point.line;
        }
        if (!outcome.failure.empty()) {
          ++failing;
          failures.push_back(outcome.failure);
        }
      }
      std::printf(
          "kill sweep %s %s: %zu calls on the files, %d killed runs "
          "not put right\n",
          table.name.c_str(), start.name, calls.size(), failing);
    }
  }
  std::printf(
      "kill sweep: %d SIGKILL points (%d after the pack's last "
      "change), %zu not put right\n",
      points, finished, failures.size());
  EXPECT_EQ(not_killed, 0);
  std::string shown;
  for (std::size_t i = 0; i < failures.size() && i < 4; ++i) {
    shown += failures[i] + "\n";
  }
  EXPECT_TRUE(failures.empty()) << failures.size() << " failing\n" << shown;
}

TEST(KillSweep, APackKilledAtAnyFileCallIsPutRightByTheNextRun) {
  SKIP_UNLESS_STRACE_WORKS("the kill sweep");
  kill_sweep(
      {testing_util::cust_table_files(), testing_util::mixed_table_files(),
       testing_util::many_memos_table_files(),
       testing_util::foxpro_table_files(),
       testing_util::visual_foxpro_table_files(),
       testing_util::dbase4_table_files(), testing_util::salvage_table_files(0),
       testing_util::salvage_table_files(1),
       testing_util::salvage_table_files(2),
       testing_util::salvage_table_files(3)},
      false);
}

// The same with --backup-dir: the copy of the table and the memo file's
// backup under its own name, both in the run's directory. A run killed
// after its last change leaves a finished pack, which the next run finds
// has nothing to reclaim.
TEST(KillSweep, APackWithABackupDirKilledAtAnyCallIsPutRightByTheNextRun) {
  SKIP_UNLESS_STRACE_WORKS("the kill sweep");
  kill_sweep({testing_util::cust_table_files(),
              testing_util::visual_foxpro_table_files()},
             true);
}

}  // namespace
}  // namespace zelvorn
