#include "pack/pack_undo.h"

#include "journal/journal_steps.h"
#include "journal/recovery_steps.h"
#include "os/file_text.h"
#include "surroundings/table_names.h"

namespace zelvorn {

namespace {

// The run's own undo as a plan of the recovery engine, which then takes
// the same steps in the same order as the next run takes from the same
// files: the new memo file removed under whichever name it has and that
// made durable, the old one moved back, both directories synced, the
// journal removed last.
RecoveryPlan undo_plan(const PackRun& run) {
  RecoveryPlan plan;
  plan.action = RecoveryAction::kUndo;
  plan.memo_path = run.plan.memo_path;
  plan.backup_path = run.plan.backup_path;
  plan.new_memo_path = current_path(run.new_memo);
  plan.remove_new_memo = run.new_memo.state != TempFileState::kNone;
  plan.old_memo_step =
      run.backup.moved ? OldMemoStep::kMoveBack : OldMemoStep::kInPlace;
  // The table's copy (--backup-dir), made but not yet under its own
  // name: it goes last, as the next run's undo removes it.
  if (!run.plan.table_backup_path.empty()) {
    plan.table_backup_path = run.plan.table_backup_path;
    plan.table_copy_draft_path =
        table_copy_draft_path_of(run.plan.table_backup_path);
    plan.table_copy_step = run.table_copy.state == TempFileState::kNone
                               ? TableCopyStep::kNone
                               : TableCopyStep::kRemoveDraft;
  }
  if (run.journal.state == TempFileState::kCommitted) {
    plan.journal_path = run.journal.final_path;
  }
  return plan;
}

// Says which step of the undo failed, in the run's words.
void say_failed_step(PackRun& run, const RecoveryStepError& e) {
  const std::string reason = describe_error(e.error);
  switch (e.kind) {
    case RecoveryStepKind::kRemoveNewMemo:
      run.report->failure(e.path, "cannot remove the new memo file", reason);
      break;
    case RecoveryStepKind::kMoveBack:
      run.report->failure(run.plan.backup_path,
                          "cannot move it back to " + run.plan.memo_path,
                          reason);
      break;
    case RecoveryStepKind::kSyncDirectory:
      run.report->failure(e.path, "cannot sync the directory", reason);
      break;
    default:
      run.report->failure(e.path, e.what, reason);
  }
}

// Puts the old memo file back under its own name, the new one (if made)
// removed first, syncs the directories and removes the journal. Tells
// where the old memo file is when that fails, and keeps the journal for
// the next run, which finds the pack as it was left and undoes it.
void restore_memo_backup(PackRun& run) {
  // Before its journal stands the run has changed nothing.
  if (run.journal.state != TempFileState::kCommitted) return;
  for (TempFile* made : {&run.new_memo, &run.table_copy, &run.journal}) {
    if (made->fd < 0) continue;
    run.ops->close(made->fd);
    made->fd = -1;
  }
  const RecoveryStepError e =
      carry_out_recovery(*run.ops, undo_plan(run), run.files.table_fd);
  if (e.error == 0) {
    run.new_memo.state = TempFileState::kNone;
    run.table_copy.state = TempFileState::kNone;
    run.backup.moved = false;
    run.journal.state = TempFileState::kNone;
    return;
  }
  const std::string& journal = run.journal.final_path;
  if (e.kind == RecoveryStepKind::kRemoveJournal) {
    run.report->failure(journal, "cannot remove the journal",
                        describe_error(e.error) + "; the next run removes it");
    return;
  }
  say_failed_step(run, e);
  FileInfo backup;
  if (run.backup.moved && run.ops->lstat(run.plan.backup_path, &backup) == 0) {
    run.report->failure("",
                        "the old memo file remains under the name " +
                            absolute_path_of(*run.ops, run.plan.backup_path),
                        "");
  }
  run.report->failure(journal,
                      "kept: the next run of zelvorn on this table "
                      "completes the undo",
                      "");
}

// Some memo fields hold new block numbers and could not be put back:
// nothing more is undone, the journal stays for the next run to finish
// the pack, and the user is told so and where both memo files are.
void keep_journal_for_next_run(PackRun& run) {
  run.report->failure(
      run.plan.table_path,
      "partly rewritten: some memo fields point into the new " +
          run.plan.memo_path +
          ", the others into the old memo "
          "file; the journal " +
          run.journal.final_path +
          " is kept, so that the next run of zelvorn on this table "
          "finishes the pack; both memo files are kept, the old one "
          "under the name " +
          absolute_path_of(*run.ops, run.plan.backup_path),
      "");
}

}  // namespace

void undo_run(PackRun& run) {
  if (run.table == TableRewrite::kPartlyRewritten) {
    keep_journal_for_next_run(run);
  } else {
    restore_memo_backup(run);
  }
}

int end_run_journal(PackRun& run) {
  close_journal(*run.ops, &run.journal);
  RecoveryPlan plan;
  plan.action = RecoveryAction::kRemoveFinished;
  plan.journal_path = run.journal.final_path;
  const RecoveryStepError e =
      carry_out_recovery(*run.ops, plan, run.files.table_fd);
  if (e.error == 0) run.journal.state = TempFileState::kNone;
  return e.error;
}

// The table rewrite allocates only before its first write (its chunk
// buffer) and after a failed rewrite has been put back, so the table
// holds its old fields unless putting them back failed.
PackStatus out_of_memory(PackRun& run) {
  run.report->failure("", "Not enough memory",
                      "an allocation failed; everything is put back");
  undo_run(run);
  // Fields that could not be put back leave the journal for the next run
  // to finish the pack: a failed rewrite, as it is for a write error.
  return run.table == TableRewrite::kPartlyRewritten
             ? PackStatus::kTableRewriteFailed
             : PackStatus::kOutOfMemory;
}

}  // namespace zelvorn
