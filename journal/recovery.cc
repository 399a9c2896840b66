/*
 * Turns the plan drawn from an interrupted pack's journal into action or into a forecast, and into
 * the sentences that tell the user about it. Both entry points form the memo path by the same
 * link-following rule and call plan_recovery, so both decide in the same way.
 * recover_interrupted_pack then has carry_out_recovery do the steps and reports what was done,
 * while assess_interrupted_pack stops at the plan and says what the next run will do. The helpers
 * ahead of them build text or a status from a plan that is already complete.
 */
#include "journal/recovery.h"

#include <cerrno>
#include <cstring>

#include "base/pack_status.h"
#include "journal/journal_forget.h"
#include "journal/journal_steps.h"
#include "journal/recovery_steps.h"
#include "os/file_text.h"
#include "surroundings/file_lease.h"
#include "surroundings/file_links.h"

namespace zelvorn {

namespace {

// Where the user's files are, for a line that reports a failure.
std::string whereabouts(const RecoveryPlan& plan) {
  // Each optional part ends in a comma and a space, so the journal's path can close the line
  // whichever parts are there. Planning can give up before it looks for the backup, for instance
  // on a torn journal; the line then names the journal alone.
  std::string where;
  if (!plan.backup_path.empty()) {
    where = "the old memo file should be " + plan.backup_path + ", ";
  }
  // Two names are given because the copy is made under the draft name and takes its own only once
  // the table is rewritten: a stopped pack may have left it under either.
  if (!plan.table_backup_path.empty()) {
    where += "the table as it was " + plan.table_backup_path + " (or " +
             plan.table_copy_draft_path + "), ";
  }
  return where + "the journal is " + plan.journal_path;
}

// "; " and the way out of a state, where there is one to say.
std::string with_way_out(const std::string& way_out) {
  return way_out.empty() ? std::string() : "; " + way_out;
}

// Where the table's copy is after a finish (`done`), or will be: "" for
// a pack that kept none.
std::string table_copy_words(const RecoveryPlan& plan, bool done) {
  switch (plan.table_copy_step) {
    case TableCopyStep::kNone:
      // With kNone, an empty path means that no copy was asked for; otherwise the copy already
      // stands under its own name with no draft beside it, and only needs naming.
      if (plan.table_backup_path.empty()) return "";
      return "; the table as it was is kept as " + plan.table_backup_path;
    // Both steps end with the copy under its own name: in one the draft takes that name, in the
    // other the draft name is a second name of the same file and goes.
    case TableCopyStep::kCommit:
    case TableCopyStep::kRemoveDraftName:
      return std::string("; the table as it was ") +
             (done ? "is kept as " : "is kept, as ") + plan.table_backup_path;
    case TableCopyStep::kKeepDraft:
      return "; the table as it was stays " + plan.table_copy_draft_path +
             ", since " + plan.table_backup_path + " holds another file";
    case TableCopyStep::kMissing:
      return "; the copy of the table as it was is not at " +
             plan.table_copy_draft_path + " where it was expected";
    // Belongs to an undo, which undo_words tells of; plan_finish_of_copy never chooses it.
    case TableCopyStep::kRemoveDraft:
      return "";
  }
  return "";
}

// Where the old memo file is after a finish.
std::string backup_words(const RecoveryPlan& plan) {
  if (plan.backup_missing) {
    return "the old memo file, not needed for this, is not at " +
           plan.backup_path + " where it was expected" +
           table_copy_words(plan, true);
  }
  return "the old memo file is kept as " + plan.backup_path +
         table_copy_words(plan, true);
}

// "1 memo field", "4 memo fields".
std::string count_of(std::uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// What a salvage did, by the counts its journal's beginning gives: "4 of
// them made blank..., 1 with its memo cut...".
std::string salvage_words(const JournalBegin& b) {
  // With 4 blank and 1 cut this gives "4 of them made blank by the salvage, their memos unreadable
  // in the old memo file, and 1 with its memo cut to what the old memo file holds of it". With 0
  // blank and 2 cut it gives "2 of them with their memos cut by the salvage to what the old memo
  // file holds of them".
  std::string words;
  if (b.salvage_blank_fields > 0) {
    words = std::to_string(b.salvage_blank_fields) +
            " of them made blank by the salvage, their memos unreadable in "
            "the old memo file";
  }
  if (b.salvage_cut_fields > 0) {
    const bool one = b.salvage_cut_fields == 1;
    // The tests of words.empty() on the right see the text as it was before this append, so they
    // agree on whether blank fields were already mentioned.
    words += std::string(words.empty() ? "" : ", and ") +
             std::to_string(b.salvage_cut_fields) +
             (words.empty() ? " of them" : "") + " with " +
             (one ? "its memo" : "their memos") +
             (words.empty() ? " cut by the salvage" : " cut") +
             " to what the old memo file holds of " + (one ? "it" : "them");
  }
  return words;
}

// Of a salvage that another run finishes: its lines, one per field, were
// the interrupted run's to say once it was done, and the journal keeps
// only their counts.
const char kSalvageLinesLost[] =
    "; the interrupted run was to name each of those fields once it was "
    "done: those names are lost with it, and no later run can give them";

// The memo fields a finish writes, and those the table's program wrote
// since the pack, which it keeps: "12 memo fields", "11 memo fields
// (1 more kept as the table's program wrote it since the pack)", and
// what a salvage (--salvage) did to them.
std::string fields_words(const RecoveryPlan& plan) {
  // Stays 0 unless the table was found written since the pack. The subtraction below is unsigned,
  // so it relies on this being no larger than the journal's list of fields.
  const std::size_t kept = plan.kept_count;
  std::string words =
      std::to_string(plan.journal.rewrites.fields.size() - kept) +
      " memo fields";
  if (salvages_fields(plan.journal.begin)) {
    words += " (" + salvage_words(plan.journal.begin) + ")";
  }
  if (kept == 0) return words;
  return words + " (" + std::to_string(kept) +
         " more kept as the table's "
         "program wrote " +
         (kept == 1 ? "it" : "them") + " since the pack)";
}

// The status a finished pack ends with: a salvage's where it changed a
// field.
PackStatus finished_status(const RecoveryPlan& plan) {
  // Serves both the recovery and the forecast, so that the status predicted is the one a
  // successful recovery returns.
  return salvages_fields(plan.journal.begin) ? PackStatus::kSalvaged
                                             : PackStatus::kOk;
}

// What an undo did with the memo files, as it found them.
std::string undo_words(const RecoveryPlan& plan) {
  std::string text;
  // plan_undo chose the step by where it found the old memo file: under the backup name alone,
  // under both names, or in place with no matching backup. A backup name that holds some other
  // file is left alone and not mentioned here.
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
      text = "the old memo file had not been moved and stays " + plan.memo_path;
      break;
  }
  if (plan.remove_new_memo) {
    text += ", and the unfinished new memo file " + plan.new_memo_path +
            " was removed";
  }
  if (plan.table_copy_step == TableCopyStep::kRemoveDraft) {
    text += ", and the copy of the table " + plan.table_copy_draft_path +
            " was removed";
  }
  return text;
}

// Called once the steps have succeeded. kNone and kCannot return before that, so what passes the
// three tests below is kRemoveDraft.
std::string done_text(const RecoveryPlan& plan, const std::string& table) {
  const bool salvage = salvages_fields(plan.journal.begin);
  if (plan.action == RecoveryAction::kFinish) {
    return std::string("finished the interrupted ") +
           (salvage ? "salvage" : "pack") + " of " + table + ": " +
           fields_words(plan) + " written, the new memo file is " +
           plan.memo_path + "; " + backup_words(plan) +
           (salvage ? kSalvageLinesLost : "");
  }
  if (plan.action == RecoveryAction::kRemoveFinished) {
    // Planning stops at a whole finished mark, before it fills in the plan's memo, backup and copy
    // paths, so the names must come from the journal's beginning. Nobody has looked whether those
    // files still stand there, and the text accordingly speaks of the past.
    const JournalBegin& b = plan.journal.begin;
    const std::string& copy = b.table_backup_path;
    std::string done;
    if (salvage) {
      done = " (" +
             count_of(b.salvage_blank_fields + b.salvage_cut_fields,
                      "memo field", "memo fields") +
             " salvaged: " + salvage_words(b) + ")";
    }
    return "removed " + plan.journal_path + ", left by a " +
           (salvage ? "salvage" : "pack") + " of " + table +
           " that was complete" + done + "; the old memo file was kept as " +
           b.backup_path +
           (copy.empty() ? std::string() : ", the table as it was as " + copy) +
           (salvage ? "; only the run that made it named each of those "
                      "fields, if it reached its end"
                    : "");
  }
  if (plan.action == RecoveryAction::kUndo) {
    return "undid the interrupted pack of " + table +
           ": the table was not changed; " + undo_words(plan);
  }
  std::string removed = plan.draft_path;
  // new_memo_path is also set for a -new file that is not the pack's, so the flag decides, not the
  // path. The plan has at least one of the two files to name when it asks for this action.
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
  // ENOENT still gives a usable target: a pack may have died while the memo file was away under
  // its backup name, and the journal is looked for beside the place the name leads to.
  return error == 0 || error == ENOENT ? target : memo_name;
}

PackStatus recover_interrupted_pack(FileOps& ops, const std::string& memo_name,
                                    int table_fd, const std::string& table_path,
                                    Reporter& report, RecoveryResult* result) {
  *result = RecoveryResult();
  RecoveryPlan plan =
      plan_recovery(ops, interrupted_pack_memo_path(ops, memo_name), table_fd);
  // Handed out ahead of the switch so that the caller has the paths on failure too. backup_path is
  // empty where planning ended before the backup was looked for, as with a finished journal or a
  // lone draft.
  result->backup_path = plan.backup_path;
  result->journal_path = plan.journal_path;
  switch (plan.action) {
    case RecoveryAction::kNone:
      // A -new file that is not provably a pack's own is left; the pack
      // then cannot make its new memo file (7), and says why here.
      if (!plan.why.empty()) report.recovery_note(plan.why + "; move it away");
      return PackStatus::kOk;
    case RecoveryAction::kCannot:
      result->outcome = RecoveryOutcome::kCannot;
      // Set when reading the journal gave EAGAIN, taken as another program's lease on it. A later
      // run may get through once the lease is gone, so this ends as a table in use and not as a
      // pack beyond recovery.
      if (!plan.leased_path.empty()) {
        report.failure(plan.leased_path, kLeaseHeld,
                       lease_held_by(ops, plan.leased_path));
        return PackStatus::kTableInUse;
      }
      report.recovery_note(
          "an interrupted pack of " + table_path +
          " can not be finished or undone: " + plan.why + "; " +
          whereabouts(plan) +
          with_way_out(way_out_of(ops, plan, table_fd, table_path,
                                  PlanAccess::kForPack)));
      return PackStatus::kCannotRecover;
    // From here on the outcome is set as if the steps had already succeeded; a failed step
    // overwrites it with kCannot.
    case RecoveryAction::kRemoveDraft:
      result->outcome = RecoveryOutcome::kDraftRemoved;
      break;
    case RecoveryAction::kUndo:
      result->outcome = RecoveryOutcome::kUndone;
      break;
    case RecoveryAction::kFinish:
      result->outcome = RecoveryOutcome::kFinished;
      break;
    case RecoveryAction::kRemoveFinished:
      result->outcome = RecoveryOutcome::kFoundFinished;
      break;
  }
  const RecoveryStepError e = carry_out_recovery(ops, plan, table_fd);
  if (e.error != 0) {
    result->outcome = RecoveryOutcome::kCannot;
    // Without a journal there are no places to name. EXDEV means that a move would cross file
    // systems, which another run would not change by itself, so no new try is promised then.
    report.recovery_note(
        "cannot put right the interrupted pack of " + table_path + ": " +
        e.what + ": " + std::strerror(e.error) + "; " +
        (plan.journal_path.empty() ? std::string("the next run tries again")
         : e.error == EXDEV
             ? whereabouts(plan)
             : whereabouts(plan) + "; the next run tries again"));
    return PackStatus::kCannotRecover;
  }
  report.recovery_note(done_text(plan, table_path));
  // A finished pack that salvaged nothing returns kOk just as an undo does, so the caller must
  // read result->outcome to know whether to go on and pack.
  if (plan.action == RecoveryAction::kFinish ||
      plan.action == RecoveryAction::kRemoveFinished) {
    return finished_status(plan);
  }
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
  // A plan made from a journal fills in new_memo_path as well, so only the two actions that arise
  // without one may count. A draft beside a -new file with a different owner gives kRemoveDraft
  // and true here: the draft goes, the -new file stays.
  a.new_memo_left = (plan.action == RecoveryAction::kNone ||
                     plan.action == RecoveryAction::kRemoveDraft) &&
                    !plan.new_memo_path.empty() && !plan.lone_new_memo_ours;
  switch (plan.action) {
    case RecoveryAction::kNone:
      if (!plan.why.empty()) a.text = plan.why + "; move it away";
      break;
    case RecoveryAction::kRemoveDraft:
      a.text = "a pack of " + table_path +
               " stopped before it changed "
               "anything; the next run removes " +
               (plan.draft_path.empty() ? plan.new_memo_path
                : plan.lone_new_memo_ours
                    ? plan.draft_path + " and " + plan.new_memo_path
                    : plan.draft_path);
      break;
    case RecoveryAction::kUndo:
      // ends_run stays false, as a pack follows the undo. Until the move the old memo file is
      // still under the backup name; otherwise it is under the memo name, spelt as the journal
      // recorded it.
      if (plan.old_memo_step == OldMemoStep::kMoveBack) {
        a.old_memo_path = plan.backup_path;
      } else {
        a.old_memo_path = plan.memo_path;
      }
      a.text = "an interrupted pack of " + table_path +
               " had not yet "
               "changed the table; the next run puts the old memo file back "
               "as " +
               plan.memo_path + " and then packs";
      break;
    case RecoveryAction::kFinish:
      a.ends_run = true;
      a.predicted_status = finished_status(plan);
      // Given even when backup_missing is set; it is then the place where the file was expected,
      // and the text says so.
      a.old_memo_path = plan.backup_path;
      a.text = "an interrupted pack of " + table_path +
               " was rewriting the "
               "table; the next run finishes it (" +
               fields_words(plan) + "); " +
               (plan.backup_missing
                    ? "the old memo file, not needed for this, is not at " +
                          plan.backup_path + " where it was expected"
                    : "the old memo file stays " + plan.backup_path) +
               table_copy_words(plan, false);
      break;
    case RecoveryAction::kRemoveFinished:
      a.ends_run = true;
      a.predicted_status = finished_status(plan);
      // plan.backup_path is empty for this action, so the recorded path is used.
      a.old_memo_path = plan.journal.begin.backup_path;
      a.text = "a pack of " + table_path + " was complete, but its journal " +
               plan.journal_path + " was left; the next run removes it";
      break;
    case RecoveryAction::kCannot:
      a.ends_run = true;
      if (!plan.leased_path.empty()) {
        const std::string who = lease_held_by(ops, plan.leased_path);
        a.predicted_status = PackStatus::kTableInUse;
        a.text = "a pack of " + table_path + " was interrupted, and " +
                 plan.leased_path + ": " + kLeaseHeld +
                 (who.empty() ? "" : ": " + who) +
                 "; the next run puts it right once that program lets go";
        break;
      }
      a.predicted_status = PackStatus::kCannotRecover;
      // Empty where planning gave up before looking for the backup; the memo file's own path set
      // at the start then stands.
      if (!plan.backup_path.empty()) a.old_memo_path = plan.backup_path;
      a.text = "an interrupted pack of " + table_path +
               " can not be "
               "finished or undone: " +
               plan.why + "; " + whereabouts(plan) +
               with_way_out(way_out_of(ops, plan, table_fd, table_path,
                                       PlanAccess::kForCheck));
      break;
  }
  return a;
}

}  // namespace zelvorn
