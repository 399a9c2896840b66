#include "journal/journal_forget.h"

#include <cerrno>
#include <cstring>

#include "dbase/dialect.h"
#include "os/file_text.h"
#include "surroundings/file_lease.h"
#include "surroundings/table_names.h"

namespace zelvorn {

namespace {

// A fault that says nothing against the fields fitting the memo file:
// information, the backup name taken (the pack's own backup, likely),
// or want of room for a new pack.
bool harmless(const PlanFault& f) {
  return f.status == PackStatus::kOk ||
         (f.status == PackStatus::kMemoCannotMoveAside &&
          f.file == kBackupName) ||
         f.status == PackStatus::kNewMemoWriteFailed;
}

// The command that forgets the journal of the table at `table_path`.
std::string forget_command(const std::string& table_path) {
  return "zelvorn --forget-journal " + lexically_normal(table_path);
}

bool same_inode(FileOps& ops, const std::string& a, const std::string& b) {
  FileInfo x, y;
  return ops.lstat(a, &x) == 0 && ops.lstat(b, &y) == 0 &&
         x.device == y.device && x.inode == y.inode;
}

int remove_if_there(FileOps& ops, const std::string& path) {
  int error = ops.unlink(path);
  return error == ENOENT ? 0 : error;
}

// Where the memo file under its name is the pack's new one and a
// recorded field still holds its text from before the pack (or the old
// one and a field its new text), the table is half rewritten: that
// field fits the memo file in place only by chance, and its memo is in
// the other file. Such a journal is never forgotten. Returns the phrase
// that says so, or "" where no field is left behind.
std::string half_rewritten(FileOps& ops, const RecoveryPlan& plan,
                           int table_fd) {
  if (plan.journal.rewrite_state != RewriteState::kWhole) return "";
  FileInfo memo;
  if (ops.stat(plan.memo_path, &memo) != 0) return "";
  const JournalRewrites& r = plan.journal.rewrites;
  const bool new_in_place = memo.inode == r.new_memo.inode;
  const bool old_in_place = memo.inode == plan.journal.begin.old_memo.inode;
  if (new_in_place == old_in_place) return "";
  std::size_t behind = 0;
  for (const JournalRewrite& f : r.fields) {
    char now[kMemoFieldWidth];
    char new_text[kMemoFieldWidth];
    std::size_t got = 0;
    if (ops.read_at(table_fd, f.position, now, f.width, &got) != 0 ||
        got != f.width) {
      continue;
    }
    write_pointer(f.width, f.new_block, new_text);
    if (std::memcmp(f.old_text, new_text, f.width) == 0) continue;
    const char* other = new_in_place ? f.old_text : new_text;
    if (std::memcmp(now, other, f.width) == 0) ++behind;
  }
  if (behind == 0) return "";
  return "the table is half rewritten: " + std::to_string(behind) +
         " of its memo fields still hold their " +
         (new_in_place ? "old" : "new") + " text, whose memo is not in " +
         plan.memo_path;
}

// Whether the table open as `table_fd` (named `table_path`) has every
// memo field fit the memo file under `memo_path` now: each names a block
// inside it, whose memo ends within it, and the table fits its header.
struct FieldsFitNow {
  bool fit = false;
  std::string why;  // when !fit: the first field or file that does not
};

FieldsFitNow fields_fit_memo_now(FileOps& ops, int table_fd,
                                 const std::string& table_path,
                                 const std::string& memo_path,
                                 PlanAccess access) {
  FieldsFitNow result;
  PlanFiles files;
  files.table_fd = table_fd;
  PackPlan plan;
  read_pack_plan(ops, table_path, memo_path, access, &files, &plan);
  if (files.memo_fd >= 0) ops.close(files.memo_fd);
  for (const PlanFault& f : plan.faults) {
    if (harmless(f)) continue;
    result.why = describe_fault(f);
    return result;
  }
  for (const PlanFault& f : plan.record_faults) {
    if (f.status == PackStatus::kOk) continue;
    result.why = describe_fault(f);
    return result;
  }
  if (!plan.pointers_walked || !plan.memo_readable) {
    result.why = memo_path + " cannot be read as the table's memo file";
    return result;
  }
  result.fit = true;
  return result;
}

// What zelvorn keeps of a pack it can neither finish nor undo, and the
// way out: the state the journal can be carried out from again.
std::string kept_and_way_out(const RecoveryPlan& plan) {
  std::string kept = "zelvorn keeps the journal " + plan.journal_path +
                     ", which holds every recorded memo field's old and "
                     "new text";
  if (!plan.backup_path.empty()) {
    kept += ", and the old memo file " + plan.backup_path;
  }
  return kept + "; " +
         (plan.way_out.empty()
              ? std::string("once the table has again the layout and every "
                            "record it had at the pack (the change undone "
                            "in the table's program), the next run of "
                            "zelvorn finishes the pack")
              : plan.way_out);
}

}  // namespace

std::string way_out_of(FileOps& ops, const RecoveryPlan& plan, int table_fd,
                       const std::string& table_path, PlanAccess access) {
  if (plan.journal_path.empty() || plan.memo_path.empty()) return "";
  std::string half = half_rewritten(ops, plan, table_fd);
  if (!half.empty()) return half + ": " + kept_and_way_out(plan);
  FieldsFitNow now =
      fields_fit_memo_now(ops, table_fd, table_path, plan.memo_path, access);
  if (now.fit) {
    return "every memo field of the table fits " + plan.memo_path +
           " as it is now: if the table's own program has changed the "
           "table since the pack, `" +
           forget_command(table_path) + "` removes the journal";
  }
  return "the table's memo fields do not all fit " + plan.memo_path +
         " as it is now (" + now.why + "): " + kept_and_way_out(plan);
}

PackStatus forget_interrupted_pack(FileOps& ops, const std::string& memo_path,
                                   int table_fd, const std::string& table_path,
                                   Reporter& report) {
  RecoveryPlan plan = plan_recovery(ops, memo_path, table_fd);
  if (plan.journal_path.empty()) {
    if (plan.action == RecoveryAction::kCannot) {
      report.recovery_note("cannot forget the journal of " + table_path + ": " +
                           plan.why + "; nothing changed");
      return PackStatus::kCannotRecover;
    }
    report.recovery_note("no journal beside the memo file of " + table_path +
                         ": nothing to forget");
    return PackStatus::kOk;
  }
  if (!plan.leased_path.empty()) {
    report.failure(plan.leased_path, kLeaseHeld,
                   lease_held_by(ops, plan.leased_path));
    return PackStatus::kTableInUse;
  }
  if (plan.action != RecoveryAction::kCannot) {
    report.recovery_note(
        "the journal " + plan.journal_path +
        " is not forgotten: a run of "
        "zelvorn on " +
        table_path + " without --forget-journal " +
        (plan.action == RecoveryAction::kFinish ? "finishes the pack"
         : plan.action == RecoveryAction::kUndo ? "undoes the pack"
                                                : "removes it") +
        "; nothing changed");
    return PackStatus::kCannotRecover;
  }
  if (plan.memo_path.empty()) {
    report.recovery_note("the journal " + plan.journal_path +
                         " is not "
                         "forgotten: " +
                         plan.why + "; nothing changed");
    return PackStatus::kCannotRecover;
  }
  std::string half = half_rewritten(ops, plan, table_fd);
  if (!half.empty()) {
    report.recovery_note("the journal " + plan.journal_path +
                         " is not "
                         "forgotten: " +
                         half + "; nothing changed");
    return PackStatus::kCannotRecover;
  }
  FieldsFitNow now = fields_fit_memo_now(ops, table_fd, table_path,
                                         plan.memo_path, PlanAccess::kForPack);
  if (!now.fit) {
    report.recovery_note("the journal " + plan.journal_path +
                         " is not "
                         "forgotten: the table's memo fields do not all fit " +
                         plan.memo_path + " (" + now.why +
                         "); nothing changed");
    return PackStatus::kCannotRecover;
  }
  // The table was found to point into the memo file under its name
  // alone: a -new file that is not that file was never pointed into.
  int error = 0;
  bool new_memo_goes = !same_inode(ops, plan.new_memo_path, plan.memo_path);
  if (new_memo_goes) error = remove_if_there(ops, plan.new_memo_path);
  if (error == 0 && !plan.draft_path.empty()) {
    error = remove_if_there(ops, plan.draft_path);
  }
  if (error == 0) error = ops.unlink(plan.journal_path);
  if (error == 0) error = ops.sync_directory(directory_of(plan.journal_path));
  if (error != 0) {
    report.recovery_note("cannot forget the journal " + plan.journal_path +
                         ": " + std::strerror(error));
    return PackStatus::kCannotRecover;
  }
  std::string kept =
      plan.backup_path.empty()
          ? std::string()
          : "; the old memo file, if any, is " + plan.backup_path;
  if (!plan.table_backup_path.empty()) {
    kept += "; the table as it was before that pack, if kept, is " +
            plan.table_backup_path + " or " + plan.table_copy_draft_path;
  }
  report.recovery_note("forgot the journal " + plan.journal_path + " of " +
                       table_path + ": every memo field fits " +
                       plan.memo_path + " as it is now" + kept);
  return PackStatus::kOk;
}

}  // namespace zelvorn
