#include "journal/recovery_steps.h"

#include <cerrno>

#include "journal/journal_fields.h"
#include "os/file_text.h"
#include "os/move_file.h"

namespace zelvorn {

namespace {

using StepError = RecoveryStepError;
using Kind = RecoveryStepKind;

StepError failed(int error, Kind kind, const std::string& path,
                 const std::string& what) {
  return StepError{error, what, kind, path};
}

// Syncs each directory once, `first` before `second`.
StepError sync_dirs(FileOps& ops, const std::string& first,
                    const std::string& second,
                    Kind kind = Kind::kSyncDirectory) {
  const std::string* dirs[] = {&first, &second};
  for (int i = 0; i < (second == first ? 1 : 2); ++i) {
    int error = ops.sync_directory(*dirs[i]);
    if (error != 0) {
      return failed(error, kind, *dirs[i],
                    "cannot sync the directory " + *dirs[i]);
    }
  }
  return StepError();
}

StepError remove_name(FileOps& ops, const std::string& path, Kind kind) {
  int error = ops.unlink(path);
  if (error != 0 && error != ENOENT) {
    return failed(error, kind, path, "cannot remove " + path);
  }
  return StepError();
}

// Without a journal: the draft and a lone -new file that is a pack's
// own go, then their directory is synced.
StepError remove_leftovers(FileOps& ops, const RecoveryPlan& plan) {
  StepError e;
  std::string dir;
  for (const std::string* path : {&plan.draft_path, &plan.new_memo_path}) {
    if (path->empty()) continue;
    if (path == &plan.new_memo_path && !plan.lone_new_memo_ours) continue;
    e = remove_name(ops, *path, Kind::kRemoveLeftover);
    if (e.error != 0) return e;
    dir = directory_of(*path);
  }
  return sync_dirs(ops, dir, dir);
}

// The last step of every way: the draft, if any, and the journal go,
// then their directory is synced.
StepError drop_journal(FileOps& ops, const RecoveryPlan& plan) {
  if (plan.journal_path.empty()) return StepError();
  StepError e;
  if (!plan.draft_path.empty()) {
    e = remove_name(ops, plan.draft_path, Kind::kRemoveJournal);
  }
  if (e.error == 0)
    e = remove_name(ops, plan.journal_path, Kind::kRemoveJournal);
  if (e.error == 0) {
    const std::string dir = directory_of(plan.journal_path);
    e = sync_dirs(ops, dir, dir, Kind::kRemoveJournal);
  }
  return e;
}

StepError move_back(FileOps& ops, const RecoveryPlan& plan) {
  int error = move_without_replacing(ops, plan.backup_path, plan.memo_path);
  // Two mounts of one file system refuse a rename between them: the
  // memo file's directory as the pack reached it may be on the backup's
  // mount.
  if (error == EXDEV && !plan.recorded_memo_dir.empty()) {
    error = move_without_replacing(
        ops, plan.backup_path,
        path_in(plan.recorded_memo_dir, plan.journal.begin.memo_leaf));
  }
  if (error == EXDEV) {
    return failed(
        error, Kind::kMoveBack, plan.backup_path,
        "cannot move " + plan.backup_path + " back to " + plan.memo_path +
            " (another mount); run zelvorn "
            "again naming the table as the interrupted pack "
            "did, " +
            plan.journal.begin.table_path +
            ", from a directory on the same mount as " + plan.backup_path);
  }
  if (error != 0) {
    return failed(
        error, Kind::kMoveBack, plan.backup_path,
        "cannot move " + plan.backup_path + " back to " + plan.memo_path);
  }
  return StepError();
}

// Undo: the table's copy (--backup-dir) goes, once the rest of the undo
// is durable: until then a run may still finish the pack, and keep the
// copy. Finish: the copy takes its own name once the table is synced.
// Its directory is synced whatever was found: the copy's names as this
// run sees them may not be on disk yet (a run that died after its rename,
// before its sync).
StepError table_copy_step(FileOps& ops, const RecoveryPlan& plan) {
  if (plan.table_backup_path.empty()) return StepError();
  const std::string dir = directory_of(plan.table_copy_draft_path);
  StepError e;
  switch (plan.table_copy_step) {
    case TableCopyStep::kRemoveDraft:
    case TableCopyStep::kRemoveDraftName:
      e = remove_name(ops, plan.table_copy_draft_path, Kind::kRemoveCopy);
      break;
    case TableCopyStep::kCommit: {
      int error = move_without_replacing(ops, plan.table_copy_draft_path,
                                         plan.table_backup_path);
      if (error != 0) {
        return failed(error, Kind::kRenameCopy, plan.table_copy_draft_path,
                      "cannot rename " + plan.table_copy_draft_path + " to " +
                          plan.table_backup_path);
      }
      break;
    }
    case TableCopyStep::kNone:
    case TableCopyStep::kKeepDraft:
    case TableCopyStep::kMissing:
      break;
  }
  if (e.error == 0) e = sync_dirs(ops, dir, dir);
  return e;
}

StepError undo(FileOps& ops, const RecoveryPlan& plan) {
  const std::string memo_dir = directory_of(plan.memo_path);
  const std::string backup_dir = directory_of(plan.backup_path);
  StepError e;
  // The new memo file's removal is durable before the old one moves
  // back: a power cut between the two then leaves at most the old memo
  // file under both names, a state the next run's plan knows.
  if (plan.remove_new_memo) {
    e = remove_name(ops, plan.new_memo_path, Kind::kRemoveNewMemo);
    if (e.error == 0) e = sync_dirs(ops, memo_dir, memo_dir);
    if (e.error != 0) return e;
  }
  if (plan.old_memo_step == OldMemoStep::kMoveBack) {
    e = move_back(ops, plan);
    if (e.error != 0) return e;
  } else if (plan.old_memo_step == OldMemoStep::kRemoveBackupName) {
    // The memo name made durable before the other name goes.
    e = sync_dirs(ops, memo_dir, memo_dir);
    if (e.error == 0) {
      e = remove_name(ops, plan.backup_path, Kind::kRemoveLeftover);
    }
    if (e.error != 0) return e;
  }
  // Both directories are synced whatever was found: the names as this
  // run sees them may not be on disk yet (a run that died in its own
  // undo, after a move back its directories had not synced). The
  // destination's directory first: a power cut between the two syncs
  // leaves the file under both names, never under none.
  e = sync_dirs(ops, memo_dir, backup_dir);
  if (e.error == 0) e = table_copy_step(ops, plan);
  if (e.error != 0) return e;
  return drop_journal(ops, plan);
}

// The journal as found may not be on disk yet: a run that died between
// its append and its sync leaves the section in the page cache only.
// It is made durable before anything is done on its word.
StepError sync_journal(FileOps& ops, const RecoveryPlan& plan) {
  int fd = -1;
  int error = ops.open_read_only(plan.journal_path, &fd);
  if (error != 0) {
    return failed(error, Kind::kSyncJournal, plan.journal_path,
                  "cannot open " + plan.journal_path);
  }
  error = ops.sync(fd);
  ops.close(fd);
  if (error != 0) {
    return failed(error, Kind::kSyncJournal, plan.journal_path,
                  "cannot sync " + plan.journal_path);
  }
  return StepError();
}

StepError finish(FileOps& ops, const RecoveryPlan& plan, int table_fd) {
  const std::string memo_dir = directory_of(plan.memo_path);
  StepError e = sync_journal(ops, plan);
  if (e.error != 0) return e;
  if (plan.new_memo_step == NewMemoStep::kRename) {
    int error = move_without_replacing(ops, plan.new_memo_path, plan.memo_path);
    if (error != 0) {
      return failed(
          error, Kind::kRenameNewMemo, plan.new_memo_path,
          "cannot rename " + plan.new_memo_path + " to " + plan.memo_path);
    }
    e = sync_dirs(ops, memo_dir, memo_dir);
  } else if (plan.new_memo_step == NewMemoStep::kRemoveNewName) {
    e = remove_name(ops, plan.new_memo_path, Kind::kRemoveLeftover);
    if (e.error == 0) e = sync_dirs(ops, memo_dir, memo_dir);
  }
  if (e.error != 0) return e;
  int error =
      write_recorded_fields(ops, table_fd, plan.table_size,
                            plan.journal.rewrites.fields, plan.kept_fields);
  if (error != 0) {
    return failed(error, Kind::kWriteFields, plan.journal.begin.table_path,
                  "cannot write the table's memo fields");
  }
  e = table_copy_step(ops, plan);
  if (e.error != 0) return e;
  return drop_journal(ops, plan);
}

}  // namespace

RecoveryStepError carry_out_recovery(FileOps& ops, const RecoveryPlan& plan,
                                     int table_fd) {
  switch (plan.action) {
    case RecoveryAction::kNone:
    case RecoveryAction::kCannot:
      return StepError();
    case RecoveryAction::kRemoveDraft:
      return remove_leftovers(ops, plan);
    case RecoveryAction::kUndo:
      return undo(ops, plan);
    case RecoveryAction::kFinish:
      return finish(ops, plan, table_fd);
    case RecoveryAction::kRemoveFinished:
      return drop_journal(ops, plan);
  }
  return StepError();
}

}  // namespace zelvorn
