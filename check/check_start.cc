/*
 * Works in three steps around the reading of a pack plan, joined by what each leaves for the next.
 * start_check leaves the table open and locked in `files` and says whether an undo would free the
 * backup's name; faults_of_plan uses that answer to drop a fault the undo would cure;
 * note_backup_fit searches the remaining faults and reads the table again through the same
 * descriptor. The findings for those faults must be in `check` before note_backup_fit runs, as it
 * places its note by matching their text.
 */
#include "check/check_start.h"

#include <algorithm>

#include "base/pack_status.h"
#include "base/reporter.h"
#include "journal/recovery.h"
#include "os/file_text.h"
#include "plan/read_plan.h"
#include "surroundings/file_links.h"
#include "surroundings/file_locks.h"
#include "surroundings/table_names.h"

namespace zelvorn {

namespace {

// Puts the finding ahead of those already there. A note raises both counters, so note_count is a
// part of finding_count.
void add_finding(MemoFileCheck* check, const std::string& text, bool note) {
  CheckFinding finding;
  finding.is_note = note;
  finding.text = text;
  check->findings.insert(check->findings.begin(), finding);
  ++check->finding_count;
  if (note) ++check->note_count;
}

// Compares device and inode rather than spelling, so a link or a differently written path still
// matches. A path that cannot be examined counts as different.
bool same_file(FileOps& ops, const std::string& a, const std::string& b) {
  FileInfo one;
  FileInfo two;
  return ops.stat(a, &one) == 0 && ops.stat(b, &two) == 0 &&
         one.device == two.device && one.inode == two.inode;
}

}  // namespace

CheckStart start_check(FileOps& ops, PlanFiles* files, MemoFileCheck* check,
                       const std::string& backup_dir) {
  CheckStart start;
  start.memo_to_read = check->memo_path;
  if (ops.open_read_only(check->table_path, &files->table_fd) != 0) {
    // With -1 here note_backup_fit later returns early, and the defaults in `start` let the check
    // go on to the plan.
    files->table_fd = -1;
    return start;
  }
  std::string what;
  int error = lock_whole_file(ops, files->table_fd, check->table_path,
                              LockMode::kShared, LockMode::kShared,
                              &files->locks, &what);
  // A reader's shared lock lets the check in but keeps a pack out.
  if (error == 0) {
    // Probed only once the shared locks are held, with `files->locks` telling the probe what was
    // taken. Either failure ends in the same finding below.
    error = probe_pack_locks(ops, files->table_fd, LockMode::kExclusive,
                             files->locks, &what);
  }
  if (error != 0) {
    add_finding(
        check,
        failure_text(check->table_path, what, describe_lock_failure(error)),
        false);
    start.ends_check = true;
    start.status = PackStatus::kTableInUse;
    return start;
  }
  // The table as a pack names it: the file its links lead to.
  std::string table_file;
  FileInfo table_info;
  if (follow_links(ops, check->table_path, &table_file, &table_info) != 0) {
    // A link that cannot be followed leaves the path as given, so the assessment still has a name
    // to compare.
    table_file = check->table_path;
  }
  const std::string table_path = absolute_path_of(ops, table_file);
  RecoveryAssessment a = assess_interrupted_pack(ops, check->memo_path,
                                                 files->table_fd, table_path);
  check->interrupted_pack = a.text;
  start.new_memo_name_freed = !a.new_memo_left;
  switch (a.action) {
    case RecoveryAction::kFinish:
    case RecoveryAction::kRemoveFinished:
    case RecoveryAction::kCannot:
      start.ends_check = a.ends_run;
      start.status = a.predicted_status;
      break;
    case RecoveryAction::kUndo:
      // Until the undo is done the old memo file lies under another name, so the plan has to read
      // it there.
      start.memo_to_read = a.old_memo_path;
      start.memo_leaf =
          split_path(interrupted_pack_memo_path(ops, check->memo_path)).leaf;
      // The name comes free only if the file the undo moves away is the very one at the backup
      // path; another file there would stay in the way.
      start.backup_name_freed = same_file(
          ops, backup_path_for(backup_dir, check->memo_path, start.memo_leaf),
          a.old_memo_path);
      break;
    case RecoveryAction::kNone:
    case RecoveryAction::kRemoveDraft:
      break;
  }
  return start;
}

LaterFaults faults_of_plan(const PackPlan& plan, bool backup_name_freed) {
  LaterFaults found;
  found.status = plan.status;
  found.faults = plan.faults;
  found.record_faults = plan.record_faults;
  found.record_fault_count = plan.record_fault_count;
  found.record_information_count = plan.record_information_count;
  found.damaged_pointers = plan.damaged_pointers;
  if (!backup_name_freed) return found;
  std::vector<PlanFault>& faults = found.faults;
  faults.erase(std::remove_if(faults.begin(), faults.end(),
                              [&plan](const PlanFault& f) {
                                return f.status ==
                                           PackStatus::kMemoCannotMoveAside &&
                                       f.file == plan.backup_path;
                              }),
               faults.end());
  // The plan's status may have come from the fault just removed, so it is worked out anew: the
  // first status other than kOk, file faults before record faults. If the removed fault was the
  // only one, the result is kOk.
  found.status = PackStatus::kOk;
  for (const std::vector<PlanFault>* list :
       {&found.faults, &found.record_faults}) {
    for (const PlanFault& f : *list) {
      if (found.status == PackStatus::kOk) found.status = f.status;
    }
  }
  return found;
}

void note_backup_fit(FileOps& ops, const PackPlan& plan,
                     const LaterFaults& found, const PlanFiles& files,
                     MemoFileCheck* check) {
  const PlanFault* in_the_way = nullptr;
  for (const PlanFault& f : found.faults) {
    // The path is compared too, since the same status can name another file.
    if (f.status == PackStatus::kMemoCannotMoveAside &&
        f.file == plan.backup_path) {
      in_the_way = &f;
    }
  }
  if (in_the_way == nullptr || files.table_fd < 0 ||
      !check->interrupted_pack.empty()) {
    return;
  }
  PackPlan against;
  PlanFiles backup_files;
  // The table's descriptor is only lent to this second reading; the memo descriptor it opens is
  // closed here, and the table's stays open for the caller.
  backup_files.table_fd = files.table_fd;
  read_pack_plan(ops, plan.table_path, plan.backup_path, PlanAccess::kForCheck,
                 &backup_files, &against);
  if (backup_files.memo_fd >= 0) ops.close(backup_files.memo_fd);
  // Without a walk of the pointers there is no damage count to compare.
  if (!against.pointers_walked) return;
  bool memo_walked = plan.pointers_walked;
  // The backup must have strictly fewer damaged pointers: 2 against 3 gives a note, 3 against 3
  // none. If the memo file's own pointers were not walked, a walked backup gets the note whatever
  // its count.
  if (memo_walked && against.damaged_pointers >= found.damaged_pointers) {
    return;
  }
  std::string memo = plan.memo_path;
  std::string than = memo_walked
                         ? " (" + std::to_string(against.damaged_pointers) +
                               " damaged pointers against " +
                               std::to_string(found.damaged_pointers) + ")"
                         : " (" + memo + " cannot be read against the table)";
  std::string text =
      plan.backup_path + " fits the table's memo fields better than " + memo +
      than +
      ": it may be the memo file from before an interrupted "
      "pack; to put it back, move " +
      memo + " aside and rename " + plan.backup_path + " to " + memo;
  CheckFinding finding;
  finding.is_note = true;
  finding.text = text;
  // Beside the finding of the file in the way.
  std::size_t at = 0;
  const std::string in_the_way_text = describe_fault(*in_the_way);
  while (at < check->findings.size() &&
         check->findings[at].text != in_the_way_text) {
    ++at;
  }
  // A match at index 1 of 3 findings puts the note at index 2. Without a match `at` is 3, and the
  // limit keeps it at 3, the end of the list, instead of 4.
  at = std::min(at + 1, check->findings.size());
  check->findings.insert(check->findings.begin() + at, finding);
  ++check->finding_count;
  ++check->note_count;
}

}  // namespace zelvorn
