#include "journal/recovery.h"

#include <cerrno>
#include <cstring>

#include "journal/journal_fields.h"
#include "journal/journal_forget.h"
#include "journal/journal_steps.h"
#include "os/file_text.h"
#include "plan/file_links.h"
#include "plan/pack_status.h"

namespace zelvorn {

namespace {

// Where the user's files are, for a line that reports a failure.
std::string whereabouts(const RecoveryPlan& plan) {
  std::string where;
  if (!plan.backup_path.empty()) {
    where = "the old memo file should be " + plan.backup_path + ", ";
  }
  return where + "the journal is " + plan.journal_path;
}

// "; " and the way out of a state, where there is one to say.
std::string with_way_out(const std::string& way_out) {
  return way_out.empty() ? std::string() : "; " + way_out;
}

// One step of a recovery: a failed call, named.
struct StepError {
  int error = 0;
  std::string what;
};

StepError failed(int error, const std::string& what) {
  return StepError{error, what};
}

// Syncs each directory once, `first` before `second`.
StepError sync_dirs(FileOps& ops, const std::string& first,
                    const std::string& second) {
  int error = ops.sync_directory(first);
  if (error != 0) return failed(error, "cannot sync the directory " + first);
  if (second == first) return StepError();
  error = ops.sync_directory(second);
  if (error != 0) return failed(error, "cannot sync the directory " + second);
  return StepError();
}

StepError remove_name(FileOps& ops, const std::string& path) {
  int error = ops.unlink(path);
  if (error != 0 && error != ENOENT) {
    return failed(error, "cannot remove " + path);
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
    e = remove_name(ops, *path);
    if (e.error != 0) return e;
    dir = directory_of(*path);
  }
  return sync_dirs(ops, dir, dir);
}

// The last step of either way: the draft, if any, and the journal go,
// then their directory is synced.
StepError drop_journal(FileOps& ops, const RecoveryPlan& plan) {
  StepError e;
  if (!plan.draft_path.empty()) e = remove_name(ops, plan.draft_path);
  if (e.error == 0) e = remove_name(ops, plan.journal_path);
  if (e.error == 0) {
    e = sync_dirs(ops, directory_of(plan.journal_path),
                  directory_of(plan.journal_path));
  }
  return e;
}

StepError undo(FileOps& ops, const RecoveryPlan& plan) {
  const std::string memo_dir = directory_of(plan.memo_path);
  const std::string backup_dir = directory_of(plan.backup_path);
  StepError e;
  if (plan.remove_new_memo) {
    e = remove_name(ops, plan.new_memo_path);
    if (e.error == 0) e = sync_dirs(ops, memo_dir, memo_dir);
    if (e.error != 0) return e;
  }
  if (plan.old_memo_step == OldMemoStep::kMoveBack) {
    int error = move_without_replacing(ops, plan.backup_path, plan.memo_path);
    // Two mounts of one file system refuse a rename between them: the
    // memo file's directory as the pack reached it may be on the
    // backup's mount.
    if (error == EXDEV && !plan.recorded_memo_dir.empty()) {
      error = move_without_replacing(
          ops, plan.backup_path,
          path_in(plan.recorded_memo_dir, plan.journal.begin.memo_leaf));
    }
    if (error == EXDEV) {
      return failed(error, "cannot move " + plan.backup_path + " back to " +
                               plan.memo_path + " (another mount); run "
                               "zelvorn again naming the table as the "
                               "interrupted pack did, " +
                               plan.journal.begin.table_path +
                               ", from a directory on the same mount as " +
                               plan.backup_path);
    }
    if (error != 0) {
      return failed(error, "cannot move " + plan.backup_path + " back to " +
                               plan.memo_path);
    }
  } else if (plan.old_memo_step == OldMemoStep::kRemoveBackupName) {
    // The memo name made durable before the other name goes.
    e = sync_dirs(ops, memo_dir, memo_dir);
    if (e.error == 0) e = remove_name(ops, plan.backup_path);
    if (e.error != 0) return e;
  }
  // Both directories are synced whatever was found: the names as this
  // run sees them may not be on disk yet (a run that died in its own
  // undo, after a move back its directories had not synced). The
  // destination's directory first: a power cut between the two syncs
  // leaves the file under both names, never under none.
  e = sync_dirs(ops, memo_dir, backup_dir);
  if (e.error != 0) return e;
  return drop_journal(ops, plan);
}

// The journal as found may not be on disk yet: a run that died between
// its append and its sync leaves the section in the page cache only.
// It is made durable before anything is done on its word.
StepError sync_journal(FileOps& ops, const RecoveryPlan& plan) {
  int fd = -1;
  int error = ops.open_read_only(plan.journal_path, &fd);
  if (error != 0) return failed(error, "cannot open " + plan.journal_path);
  error = ops.sync(fd);
  ops.close(fd);
  if (error != 0) return failed(error, "cannot sync " + plan.journal_path);
  return StepError();
}

StepError finish(FileOps& ops, const RecoveryPlan& plan, int table_fd) {
  const std::string memo_dir = directory_of(plan.memo_path);
  StepError e = sync_journal(ops, plan);
  if (e.error != 0) return e;
  if (plan.new_memo_step == NewMemoStep::kRename) {
    int error = move_without_replacing(ops, plan.new_memo_path, plan.memo_path);
    if (error != 0) {
      return failed(error, "cannot rename " + plan.new_memo_path + " to " +
                               plan.memo_path);
    }
    e = sync_dirs(ops, memo_dir, memo_dir);
  } else if (plan.new_memo_step == NewMemoStep::kRemoveNewName) {
    e = remove_name(ops, plan.new_memo_path);
    if (e.error == 0) e = sync_dirs(ops, memo_dir, memo_dir);
  }
  if (e.error != 0) return e;
  int error = write_recorded_fields(ops, table_fd, plan.table_size,
                                    plan.journal.rewrites.fields,
                                    plan.kept_fields);
  if (error != 0) return failed(error, "cannot write the table's memo fields");
  return drop_journal(ops, plan);
}

// Where the old memo file is after a finish.
std::string backup_words(const RecoveryPlan& plan) {
  if (plan.backup_missing) {
    return "the old memo file, not needed for this, is not at " +
           plan.backup_path + " where it was expected";
  }
  return "the old memo file is kept as " + plan.backup_path;
}

// The memo fields a finish writes, and those the table's program wrote
// since the pack, which it keeps: "12 memo fields", "11 memo fields
// (1 more kept as the table's program wrote it since the pack)".
std::string fields_words(const RecoveryPlan& plan) {
  const std::size_t kept = plan.kept_count;
  std::string words =
      std::to_string(plan.journal.rewrites.fields.size() - kept) +
      " memo fields";
  if (kept == 0) return words;
  return words + " (" + std::to_string(kept) + " more kept as the table's "
         "program wrote " + (kept == 1 ? "it" : "them") + " since the pack)";
}

// What an undo did with the memo files, as it found them.
std::string undo_words(const RecoveryPlan& plan) {
  std::string text;
  switch (plan.old_memo_step) {
    case OldMemoStep::kMoveBack:
      text = "the old memo file was moved back from " + plan.backup_path +
             " to " + plan.memo_path;
      break;
    case OldMemoStep::kRemoveBackupName:
      text = "the old memo file stays " + plan.memo_path +
             ", its second name " + plan.backup_path + " removed";
      break;
    case OldMemoStep::kInPlace:
      text = "the old memo file had not been moved and stays " +
             plan.memo_path;
      break;
  }
  if (plan.remove_new_memo) {
    text += ", and the unfinished new memo file " + plan.new_memo_path +
            " was removed";
  }
  return text;
}

std::string done_text(const RecoveryPlan& plan, const std::string& table) {
  if (plan.action == RecoveryAction::kFinish) {
    return "finished the interrupted pack of " + table + ": " +
           fields_words(plan) + " written, the new memo file is " +
           plan.memo_path + "; " + backup_words(plan);
  }
  if (plan.action == RecoveryAction::kRemoveFinished) {
    return "removed " + plan.journal_path + ", left by a pack of " + table +
           " that was complete; the old memo file was kept as " +
           plan.journal.begin.backup_path;
  }
  if (plan.action == RecoveryAction::kUndo) {
    return "undid the interrupted pack of " + table +
           ": the table was not changed; " + undo_words(plan);
  }
  std::string removed = plan.draft_path;
  if (plan.lone_new_memo_ours) {
    removed += (removed.empty() ? "" : " and ") + plan.new_memo_path;
  }
  return "removed " + removed + ", left by a pack of " + table +
         " that had changed nothing";
}

}  // namespace

std::string interrupted_pack_memo_path(FileOps& ops,
                                       const std::string& memo_name) {
  std::string target;
  FileInfo info;
  int error = follow_links(ops, memo_name, &target, &info);
  return error == 0 || error == ENOENT ? target : memo_name;
}

PackStatus recover_interrupted_pack(FileOps& ops, const std::string& memo_name,
                                    int table_fd, const std::string& table_path,
                                    Reporter& report, RecoveryResult* result) {
  *result = RecoveryResult();
  RecoveryPlan plan =
      plan_recovery(ops, interrupted_pack_memo_path(ops, memo_name), table_fd);
  result->backup_path = plan.backup_path;
  result->journal_path = plan.journal_path;
  StepError e;
  switch (plan.action) {
    case RecoveryAction::kNone:
      // A -new file that is not provably a pack's own is left; the pack
      // then cannot make its new memo file (7), and says why here.
      if (!plan.why.empty()) report.recovery_note(plan.why + "; move it away");
      return PackStatus::kOk;
    case RecoveryAction::kCannot:
      result->outcome = RecoveryOutcome::kCannot;
      report.recovery_note(
          "an interrupted pack of " + table_path +
          " can not be finished or undone: " + plan.why + "; " +
          whereabouts(plan) +
          with_way_out(way_out_of(ops, plan, table_fd, table_path,
                                  PlanAccess::kForPack)));
      return PackStatus::kCannotRecover;
    case RecoveryAction::kRemoveDraft:
      e = remove_leftovers(ops, plan);
      result->outcome = RecoveryOutcome::kDraftRemoved;
      break;
    case RecoveryAction::kUndo:
      e = undo(ops, plan);
      result->outcome = RecoveryOutcome::kUndone;
      break;
    case RecoveryAction::kFinish:
      e = finish(ops, plan, table_fd);
      result->outcome = RecoveryOutcome::kFinished;
      break;
    case RecoveryAction::kRemoveFinished:
      e = drop_journal(ops, plan);
      result->outcome = RecoveryOutcome::kFoundFinished;
      break;
  }
  if (e.error != 0) {
    result->outcome = RecoveryOutcome::kCannot;
    report.recovery_note(
        "cannot put right the interrupted pack of " + table_path + ": " +
        e.what + ": " + std::strerror(e.error) + "; " +
        (plan.journal_path.empty() ? std::string("the next run tries again")
         : e.error == EXDEV        ? whereabouts(plan)
                                   : whereabouts(plan) +
                                         "; the next run tries again"));
    return PackStatus::kCannotRecover;
  }
  report.recovery_note(done_text(plan, table_path));
  return PackStatus::kOk;
}

RecoveryAssessment assess_interrupted_pack(FileOps& ops,
                                           const std::string& memo_name,
                                           int table_fd,
                                           const std::string& table_path) {
  RecoveryAssessment a;
  const std::string memo_path = interrupted_pack_memo_path(ops, memo_name);
  RecoveryPlan plan = plan_recovery(ops, memo_path, table_fd);
  a.action = plan.action;
  a.old_memo_path = memo_path;
  a.new_memo_left =
      (plan.action == RecoveryAction::kNone ||
       plan.action == RecoveryAction::kRemoveDraft) &&
      !plan.new_memo_path.empty() && !plan.lone_new_memo_ours;
  switch (plan.action) {
    case RecoveryAction::kNone:
      if (!plan.why.empty()) a.text = plan.why + "; move it away";
      break;
    case RecoveryAction::kRemoveDraft:
      a.text = "a pack of " + table_path + " stopped before it changed "
               "anything; the next run removes " +
               (plan.draft_path.empty() ? plan.new_memo_path
                : plan.lone_new_memo_ours
                    ? plan.draft_path + " and " + plan.new_memo_path
                    : plan.draft_path);
      break;
    case RecoveryAction::kUndo:
      if (plan.old_memo_step == OldMemoStep::kMoveBack) {
        a.old_memo_path = plan.backup_path;
      } else {
        a.old_memo_path = plan.memo_path;
      }
      a.text = "an interrupted pack of " + table_path + " had not yet "
               "changed the table; the next run puts the old memo file back "
               "as " + plan.memo_path + " and then packs";
      break;
    case RecoveryAction::kFinish:
      a.ends_run = true;
      a.predicted_status = PackStatus::kOk;
      a.old_memo_path = plan.backup_path;
      a.text = "an interrupted pack of " + table_path + " was rewriting the "
               "table; the next run finishes it (" + fields_words(plan) +
               "); " +
               (plan.backup_missing
                    ? "the old memo file, not needed for this, is not at " +
                          plan.backup_path + " where it was expected"
                    : "the old memo file stays " + plan.backup_path);
      break;
    case RecoveryAction::kRemoveFinished:
      a.ends_run = true;
      a.predicted_status = PackStatus::kOk;
      a.old_memo_path = plan.journal.begin.backup_path;
      a.text = "a pack of " + table_path + " was complete, but its journal " +
               plan.journal_path + " was left; the next run removes it";
      break;
    case RecoveryAction::kCannot:
      a.ends_run = true;
      a.predicted_status = PackStatus::kCannotRecover;
      if (!plan.backup_path.empty()) a.old_memo_path = plan.backup_path;
      a.text = "an interrupted pack of " + table_path + " can not be "
               "finished or undone: " + plan.why + "; " + whereabouts(plan) +
               with_way_out(way_out_of(ops, plan, table_fd, table_path,
                                       PlanAccess::kForCheck));
      break;
  }
  return a;
}

}  // namespace zelvorn
