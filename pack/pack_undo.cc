#include "pack/pack_undo.h"

#include "journal/journal_steps.h"
#include "os/file_text.h"
#include "os/move_file.h"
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
  const std::string name = current_path(run.new_memo);
  int error = remove_temp_file(*run.ops, &run.new_memo);
  if (error == 0) return true;
  run.report->failure(name, "cannot remove the new memo file",
                      describe_error(error));
  return false;
}

// Puts the old memo file back under its own name, the new one (if made)
// removed first, syncs the directories and removes the journal. Tells
// where the old memo file is when that fails, and keeps the journal for
// the next run.
void restore_memo_backup(PackRun& run) {
  const std::string& memo_path = run.plan.memo_path;
  // Where the new memo file cannot be removed the old one stays where
  // it is too: with the journal, the next run then finds the pack as it
  // was left and finishes or undoes it.
  bool undone = remove_new_memo(run);
  if (run.backup.moved) {
    int error =
        undone ? move_without_replacing(*run.ops, kBackupName, memo_path) : 0;
    if (error != 0) {
      run.report->failure(kBackupName, "cannot move it back to " + memo_path,
                          describe_error(error));
    }
    if (!undone || error != 0) {
      run.report->failure("",
                          "the old memo file remains under the name " +
                              absolute_path_of(*run.ops, kBackupName),
                          "");
      undone = false;
    } else {
      run.backup.moved = false;
    }
  }
  const bool journal_stands = run.journal.state == TempFileState::kCommitted;
  // The names as they were are made durable before the journal goes:
  // the memo file's directory, then the backup's.
  const std::string backup_dir = directory_of(kBackupName);
  if (undone && journal_stands) {
    undone = sync_dir(run, run.memo_dir) &&
             (backup_dir == run.memo_dir || sync_dir(run, backup_dir));
  }
  if (!journal_stands) return;
  const std::string& journal = run.journal.final_path;
  if (!undone) {
    run.report->failure(journal,
                        "kept: the next run of zelvorn on this table "
                        "completes the undo",
                        "");
    return;
  }
  int error = remove_journal(*run.ops, &run.journal);
  if (error != 0) {
    run.report->failure(journal, "cannot remove the journal",
                        describe_error(error) + "; the next run removes it");
  }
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
          absolute_path_of(*run.ops, kBackupName),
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
