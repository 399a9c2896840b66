// The order of a recovery's file calls: every change is made durable
// before the next step changes anything else, so that a power cut at any
// moment of a recovery leaves a state the run after it can recover. The
// rules, over the calls of a real recovery of each phase:
//   - a name change (rename, link, unlink) comes only while no file write
//     and no other directory's change waits for its sync;
//   - a table write comes only while no directory change waits;
//   - a rename from one directory into another syncs the destination's
//     directory first (the file may then stand under both names, never
//     under none);
//   - when the recovery returns, nothing waits.
#include <set>

#include <gtest/gtest.h>

#include "journal/journal_steps.h"
#include "journal/recovery.h"
#include "os/file_text.h"
#include "tests/support/faulty_file_ops.h"
#include "tests/support/recovery_states.h"

namespace zelvorn {
namespace {

using testing_util::Call;
using testing_util::FaultyFileOps;
using testing_util::Op;
using testing_util::Phase;
using testing_util::Scene;

// Logs the destination of each rename and link besides the call log.
class LoggingOps : public FaultyFileOps {
 public:
  using FaultyFileOps::FaultyFileOps;
  std::vector<std::string> destinations;  // by call index; empty if none

  int rename_noreplace(const std::string& from,
                       const std::string& to) override {
    note(to);
    return FaultyFileOps::rename_noreplace(from, to);
  }
  int link(const std::string& from, const std::string& to) override {
    note(to);
    return FaultyFileOps::link(from, to);
  }

 private:
  void note(const std::string& to) {
    destinations.resize(calls().size() + 1);
    destinations[calls().size()] = to;
  }
};

// The first call that breaks a rule, described; empty when none does.
std::string order_fault(const LoggingOps& ops) {
  std::set<std::string> dirty_dirs, dirty_files;
  std::string first_sync_due;  // after a rename across directories
  const std::vector<Call>& calls = ops.calls();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Call& c = calls[i];
    std::string at = "call " + std::to_string(i + 1) + " (" + op_name(c.op) +
                     " " + c.path + ")";
    if (c.op == Op::kRenameNoreplace || c.op == Op::kLink ||
        c.op == Op::kUnlink) {
      std::set<std::string> dirs = {directory_of(c.path)};
      if (i < ops.destinations.size() && !ops.destinations[i].empty()) {
        dirs.insert(directory_of(ops.destinations[i]));
        if (c.op == Op::kRenameNoreplace && dirs.size() == 2) {
          first_sync_due = directory_of(ops.destinations[i]);
        }
      }
      if (!dirty_files.empty()) return at + ": a file write is not synced";
      for (const std::string& d : dirty_dirs) {
        if (dirs.count(d) == 0) return at + ": " + d + " is not synced";
      }
      dirty_dirs.insert(dirs.begin(), dirs.end());
    } else if (c.op == Op::kWrite) {
      if (!dirty_dirs.empty()) return at + ": a directory is not synced";
      dirty_files.insert(c.path);
    } else if (c.op == Op::kSync) {
      dirty_files.erase(c.path);
    } else if (c.op == Op::kSyncDirectory) {
      if (!first_sync_due.empty() && c.path != first_sync_due) {
        return at + ": the rename's destination " + first_sync_due +
               " must be synced first";
      }
      first_sync_due.clear();
      dirty_dirs.erase(c.path);
    }
  }
  if (!dirty_dirs.empty())
    return "at the end " + *dirty_dirs.begin() + " is not synced";
  if (!dirty_files.empty())
    return "at the end " + *dirty_files.begin() + " is not synced";
  return std::string();
}

TEST(RecoveryOrderTest, EveryStepIsDurableBeforeTheNext) {
  const Phase phases[] = {
      Phase::kAfterJournal,
      Phase::kMovedBothNames,
      Phase::kMoved,
      Phase::kNewPartial,
      Phase::kNewComplete,
      Phase::kRewriteTorn,
      Phase::kRewriteAltered,
      Phase::kRewriteWhole,
      Phase::kRenamedBothNames,
      Phase::kRenamed,
      Phase::kHalfTable,
      Phase::kTornField,
      Phase::kTableDone,
      Phase::kMarkedFinished,
      Phase::kSelfUndone,
      Phase::kSelfUndoneBackup,
  };
  for (const testing_util::TableFiles& table :
       {testing_util::cust_table_files(), testing_util::mixed_table_files(),
        testing_util::sector_table_files()}) {
    const testing_util::Packed packed = testing_util::uninterrupted_pack(table);
    for (Phase phase : phases) {
      if (!testing_util::phase_fits(phase, table, packed)) continue;
      std::string label = table.name + ", " + phase_name(phase);
      Scene s(table);
      testing_util::make_phase(s, phase, packed);
      int fd = -1;
      ASSERT_EQ(posix_file_ops().open_read_write(s.table_path(), &fd), 0);
      LoggingOps ops(posix_file_ops());
      RecoveryResult result;
      Reporter silent;
      PackStatus status = recover_interrupted_pack(
          ops, s.memo_path(), fd, s.table_path(), silent, &result);
      posix_file_ops().close(fd);
      ASSERT_EQ(status, PackStatus::kOk) << label;
      EXPECT_EQ(order_fault(ops), "") << label;
    }
  }
}

}  // namespace
}  // namespace zelvorn
