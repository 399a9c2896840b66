#include <cerrno>

#include "journal/journal_steps.h"
#include "os/file_text.h"
#include "pack/pack_run.h"
#include "plan/pack_status.h"
#include "plan/table_names.h"

namespace zelvorn {

namespace {

bool sync_dir(PackRun& run, const std::string& dir) {
  int error = run.ops->sync_directory(dir);
  if (error == 0) return true;
  run.report->failure(dir, "cannot sync the directory", describe_error(error));
  return false;
}

// Removes the new memo file under whichever name it has. Returns false
// when that fails.
bool remove_new_memo(PackRun& run) {
  const std::string* name = nullptr;
  if (run.new_memo_in_place) name = &run.plan.memo_name;
  if (run.new_memo_created) name = &run.new_memo_path;
  if (name == nullptr) return true;
  int error = run.ops->unlink(*name);
  if (error != 0 && error != ENOENT) {
    run.report->failure(*name, "cannot remove the new memo file",
                        describe_error(error));
    return false;
  }
  run.new_memo_created = false;
  run.new_memo_in_place = false;
  return true;
}

}  // namespace

void restore_memo_backup(PackRun& run) {
  const std::string& memo_name = run.plan.memo_name;
  // Where the new memo file cannot be removed the old one stays where
  // it is too: with the journal, the next run then finds the pack as it
  // was left and finishes or undoes it.
  bool undone = remove_new_memo(run);
  if (run.backup_made) {
    int error = undone ? move_without_replacing(*run.ops, kBackupName,
                                                memo_name)
                       : 0;
    if (error != 0) {
      run.report->failure(kBackupName, "cannot move it back to " + memo_name,
                          describe_error(error));
    }
    if (!undone || error != 0) {
      run.report->failure("",
                          "the old memo file remains under the name " +
                              absolute_path_of(*run.ops, kBackupName),
                          "");
      undone = false;
    } else {
      run.backup_made = false;
    }
  }
  // The names as they were are made durable before the journal goes:
  // the memo file's directory, then the backup's.
  const std::string backup_dir = directory_of(kBackupName);
  if (undone && run.journal_made) {
    undone = sync_dir(run, run.memo_dir) &&
             (backup_dir == run.memo_dir || sync_dir(run, backup_dir));
  }
  if (!run.journal_made) return;
  const std::string journal = journal_path_of(memo_name);
  if (!undone) {
    run.report->failure(journal,
                        "kept: the next run of zelvorn on this table "
                        "completes the undo",
                        "");
    return;
  }
  int error = remove_journal(*run.ops, memo_name);
  if (error != 0) {
    run.report->failure(journal, "cannot remove the journal",
                        describe_error(error) + "; the next run removes it");
  }
  run.journal_made = false;
}

void keep_journal_for_next_run(PackRun& run) {
  run.report->failure(
      run.plan.table_name,
      "partly rewritten: some memo fields point into the new " +
          run.plan.memo_name +
          ", the others into the old memo "
          "file; the journal " +
          journal_path_of(run.plan.memo_name) +
          " is kept, so that the next run of zelvorn on this table "
          "finishes the pack; both memo files are kept, the old one "
          "under the name " +
          absolute_path_of(*run.ops, kBackupName),
      "");
}

void undo_run(PackRun& run) {
  if (run.table_partly_rewritten) {
    keep_journal_for_next_run(run);
  } else {
    restore_memo_backup(run);
  }
}

// The table rewrite allocates only before its first write (its chunk
// buffer) and after a failed rewrite has been put back, so the table
// holds its old fields unless putting them back failed.
PackStatus out_of_memory(PackRun& run) {
  run.report->failure("", "out of memory", "");
  undo_run(run);
  return run.table_rewrite_begun ? PackStatus::kTableRewriteFailed
                                 : PackStatus::kNewMemoWriteFailed;
}

}  // namespace zelvorn
