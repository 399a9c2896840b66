// The one engine that carries out a RecoveryPlan (journal/recovery_plan.h):
// the next run's recovery of an interrupted pack, and a run's own undo
// of its failed pack and its own end. Each step is durable before the
// next (a name synced in its directory, the table synced), so that a run
// that dies in the middle leaves a state the next run's plan covers.
#ifndef ZELVORN_JOURNAL_RECOVERY_STEPS_H_
#define ZELVORN_JOURNAL_RECOVERY_STEPS_H_

#include <string>

#include "journal/recovery_plan.h"
#include "os/file_ops.h"

namespace zelvorn {

// Which kind of step failed, for the caller's words.
enum class RecoveryStepKind {
  kNone,
  kRemoveNewMemo,   // the new memo file could not be removed
  kMoveBack,        // the old memo file could not be moved back
  kRenameNewMemo,   // the new memo file could not take the memo name
  kSyncDirectory,   // a directory could not be synced
  kSyncJournal,     // the journal could not be opened or synced
  kWriteFields,     // the table's memo fields could not be written
  kRemoveJournal,   // the journal (or its draft) could not be removed,
                    // or its removal made durable
  kRemoveLeftover,  // a draft or a lone -new file could not be removed
  kRemoveCopy,      // the table's copy (--backup-dir) could not be removed
  kRenameCopy,      // the table's copy could not take its own name
};

// A failed step: its errno value, what it was in words ("cannot remove
// PATH"), its kind and the path it was on.
struct RecoveryStepError {
  int error = 0;
  std::string what;
  RecoveryStepKind kind = RecoveryStepKind::kNone;
  std::string path;
};

// Carries out `plan` (kRemoveDraft, kUndo, kFinish or kRemoveFinished;
// kNone and kCannot do nothing). The finish writes the table open as
// `table_fd`, unused otherwise. Stops at the first step that fails.
// Where the plan has no journal path (a run's own undo before its
// journal was committed), the journal's steps are left out.
RecoveryStepError carry_out_recovery(FileOps& ops, const RecoveryPlan& plan,
                                     int table_fd);

}  // namespace zelvorn

#endif  // ZELVORN_JOURNAL_RECOVERY_STEPS_H_
