// Every file call of a real pack made to fail, one at a time, through the
// file layer: the run must end with the status of that call's stage and
// leave the files as they were, or, where the run does not need the
// call, pack exactly. Then every call of each failure path (the restore,
// the put back) is failed in turn on top of the first fault.
#include <cerrno>
#include <cstdio>

#include <gtest/gtest.h>

#include "base/pack_status.h"
#include "pack/pack_memo_file.h"
#include "tests/support/fault_sweep.h"
#include "tests/support/test_util.h"

namespace zelvorn {
namespace {

using testing_util::Call;
using testing_util::Fault;
using testing_util::FaultyFileOps;
using testing_util::Op;
using testing_util::PackOutcome;
using testing_util::TableFiles;

// How a call is made to fail.
struct FaultKind {
  const char* name;
  int error;
  bool short_count;
};

const FaultKind kEio = {"EIO", EIO, false};
const FaultKind kNoSpace = {"ENOSPC", ENOSPC, false};
const FaultKind kShort = {"short count", ENOSPC, true};

std::vector<FaultKind> kinds_for(Op op) {
  std::vector<FaultKind> kinds = {kEio};
  if (op == Op::kWrite) kinds.push_back(kNoSpace);
  if (op == Op::kRead || op == Op::kWrite) kinds.push_back(kShort);
  return kinds;
}

Fault fault_at(std::size_t call_number, const FaultKind& kind) {
  Fault f;
  f.call_number = call_number;
  f.error = kind.error;
  f.short_count = kind.short_count;
  return f;
}

// One way of running a table: with rename_noreplace refused (EINVAL), as
// on a file system without it, every move goes through link and unlink.
struct SweepSetup {
  TableFiles table;
  bool rename_refused;
};

struct SweepRun {
  PackOutcome outcome;
  std::vector<Call> calls;
  std::string files_check;   // check_files_after
  std::string backup_check;  // check_backup_kept
  std::string both_kept_check;
  std::string rerun_check;
};

SweepRun run_with(const SweepSetup& setup, const std::vector<Fault>& faults) {
  FaultyFileOps ops(posix_file_ops());
  // The faults of the run come first, so they win over the refusal.
  for (const Fault& f : faults) ops.add_fault(f);
  if (setup.rename_refused) {
    Fault refuse;
    refuse.op = Op::kRenameNoreplace;
    refuse.nth = 0;
    refuse.error = EINVAL;
    ops.add_fault(refuse);
  }
  testing_util::TableRun packed =
      testing_util::pack_table_files(setup.table, ops);
  return {packed.outcome,         ops.calls(),
          packed.files_check,     packed.backup_check,
          packed.both_kept_check, packed.rerun_check};
}

std::string describe(const Call& call, std::size_t index) {
  return "call " + std::to_string(index + 1) + " " +
         testing_util::op_name(call.op) + " " + call.path;
}

bool same_call(const Call& a, const Call& b) {
  return a.op == b.op && a.path == b.path;
}

struct Tally {
  int calls = 0;
  int runs = 0;
  int held = 0;                    // status and files as required
  int failure_paths = 0;           // second faults, inside a failure path
  int second_held = 0;             // ... that kept the invariant
  int second_backup_kept = 0;      // ... whose restore failed, and said so
  int second_put_back_failed = 0;  // ... whose put back failed, and said so
  int second_journal_kept = 0;     // ... that kept the journal, the next run
                                   // putting everything right
};

// Fails, on top of `first`, each call that the failure path after it
// makes: the outcome must be the first fault's status with the files as
// they were, or a failed restore or put back that says so.
void sweep_failure_path(const SweepSetup& setup, const Fault& first,
                        const SweepRun& failed, std::size_t first_index,
                        Tally* tally) {
  const PackStatus status = failed.outcome.status;
  for (std::size_t j = first_index + 1; j < failed.calls.size(); ++j) {
    SCOPED_TRACE("then " + describe(failed.calls[j], j));
    SweepRun run = run_with(setup, {first, fault_at(j + 1, kEio)});
    ++tally->failure_paths;
    ASSERT_GT(run.calls.size(), j);
    EXPECT_TRUE(same_call(run.calls[j], failed.calls[j]));
    EXPECT_EQ(run.outcome.status, status) << run.outcome.err;
    if (run.outcome.status != status) continue;
    if (run.files_check.empty()) {
      ++tally->second_held;
    } else if (run.backup_check.empty()) {
      ++tally->second_backup_kept;
      // The journal stays where the old memo file could not be moved
      // back: the next run does it.
      EXPECT_EQ(run.rerun_check, "") << run.outcome.err;
    } else if (status == PackStatus::kTableRewriteFailed &&
               run.outcome.err.find("cannot put back the old memo fields") !=
                   std::string::npos) {
      // The table's own writes fail twice over: it cannot be put back,
      // so neither memo file may go, the user is told where both are,
      // and the journal stays for the next run to finish the pack.
      EXPECT_EQ(run.both_kept_check, "") << run.outcome.err;
      EXPECT_EQ(run.rerun_check, "") << run.outcome.err;
      ++tally->second_put_back_failed;
    } else if (run.rerun_check.empty()) {
      // A step of the undo failed after the old memo file was back, or
      // before: the journal stays, and the next run completes the undo.
      ++tally->second_journal_kept;
    } else {
      ADD_FAILURE() << run.files_check << run.backup_check << "\n"
                    << run.outcome.err;
    }
  }
}

void sweep(const SweepSetup& setup, Tally* tally) {
  // A damaged table with --salvage goes through with 23 where another
  // goes through with 0.
  const PackStatus packed = testing_util::packed_status_of(setup.table);
  SweepRun clean = run_with(setup, {});
  ASSERT_EQ(clean.outcome.status, packed) << clean.outcome.err;
  ASSERT_EQ(clean.files_check, "");
  // A failed lookup leaves the formed name, which the banner then shows.
  const std::string banner = testing_util::banner(setup.table.memo_file);
  const std::string formed_banner =
      testing_util::banner(setup.table.argument + ".dbt");
  const std::vector<Call>& log = clean.calls;
  tally->calls += static_cast<int>(log.size());
  for (std::size_t i = 0; i < log.size(); ++i) {
    std::optional<PackStatus> rule =
        testing_util::failure_status(log, i, setup.table);
    EXPECT_TRUE(rule.has_value()) << "no rule for " << describe(log[i], i);
    if (!rule) continue;
    for (const FaultKind& kind : kinds_for(log[i].op)) {
      SCOPED_TRACE(describe(log[i], i) + " failing with " + kind.name);
      PackStatus expected =
          *testing_util::failure_status(log, i, setup.table, kind.error);
      if (expected == PackStatus::kOk) expected = packed;
      Fault fault = fault_at(i + 1, kind);
      SweepRun run = run_with(setup, {fault});
      ++tally->runs;
      ASSERT_GT(run.calls.size(), i);
      EXPECT_TRUE(same_call(run.calls[i], log[i])) << "the run went otherwise";
      // A short read is the file seeming to end early: it fails the run
      // only where the bytes cut off were needed.
      bool short_read = kind.short_count && log[i].op == Op::kRead;
      PackStatus status = run.outcome.status;
      // Half the descriptors read may hold the first one whole: then a
      // later one is cut short.
      bool status_ok =
          status == expected || (short_read && status == packed) ||
          (short_read && expected == PackStatus::kFirstDescriptorReadFailed &&
           status == PackStatus::kDescriptorReadFailed);
      EXPECT_TRUE(status_ok)
          << "status " << exit_status_of(status) << ", expected "
          << exit_status_of(expected) << "\n"
          << run.outcome.err;
      // A journal that cannot be removed once the pack is complete is
      // left for the next run, which finds the pack complete.
      bool journal_left = status == packed && run.rerun_check.empty() &&
                          run.files_check == " " + setup.table.memo_file +
                                                 "-journal left behind;";
      if (!journal_left) {
        EXPECT_EQ(run.files_check, "") << run.outcome.err;
      }
      bool banner_ok =
          run.outcome.out == banner || run.outcome.out == formed_banner;
      EXPECT_TRUE(banner_ok) << run.outcome.out;
      if (status_ok && (run.files_check.empty() || journal_left) && banner_ok) {
        ++tally->held;
      }
      if (kind.error == EIO && !kind.short_count && status != packed &&
          status >= PackStatus::kBackupOpenFailed) {
        sweep_failure_path(setup, fault, run, i, tally);
      }
    }
  }
}

TEST(FaultSweep, EveryFailingCallGivesItsStatusAndLosesNothing) {
  const SweepSetup setups[] = {
      {testing_util::cust_table_files(), false},
      {testing_util::mixed_table_files(), false},
      {testing_util::cust_table_files(), true},
      {testing_util::foxpro_table_files(), false},
      {testing_util::visual_foxpro_table_files(), false},
      {testing_util::dbase4_table_files(), false},
      {testing_util::salvage_table_files(0), false},
      {testing_util::salvage_table_files(1), false},
      {testing_util::salvage_table_files(2), false},
      {testing_util::salvage_table_files(3), false},
  };
  Tally tally;
  for (const SweepSetup& setup : setups) {
    SCOPED_TRACE(setup.table.name +
                 (setup.rename_refused ? " (rename refused)" : ""));
    sweep(setup, &tally);
  }
  std::printf(
      "layer sweep: %d calls counted in clean runs; %d runs with one call "
      "failing, %d held the invariant with the expected status\n"
      "failure paths: %d runs with a second call failing: %d kept the "
      "invariant, %d left trovelix.bak and said so, %d could not put the "
      "table back and said so, %d kept the journal for the next run\n",
      tally.calls, tally.runs, tally.held, tally.failure_paths,
      tally.second_held, tally.second_backup_kept, tally.second_put_back_failed,
      tally.second_journal_kept);
  EXPECT_EQ(tally.held, tally.runs);
}

}  // namespace
}  // namespace zelvorn
