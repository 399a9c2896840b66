// What one pack run holds while it executes its plan, and the undoing
// of what it did, shared by its stages.
#ifndef ZELVORN_PACK_PACK_RUN_H_
#define ZELVORN_PACK_PACK_RUN_H_

#include <string>

#include "copy/memo_copy.h"
#include "journal/journal.h"
#include "os/file_ops.h"
#include "os/move_file.h"
#include "pack/pack_memo_file.h"
#include "plan/pack_plan.h"

namespace zelvorn {

// A descriptor of -1 is not open.
struct PackRun {
  const PackEnvironment* env = nullptr;
  FileOps* ops = nullptr;
  Reporter* report = nullptr;  // never null: the environment's, or silent
  std::string base_name;     // as given, without ".dbf" or ".dbt"
  PackPlan plan;
  PlanFiles files;           // the table, and the old memo file as read
  int backup_fd = -1;        // the old memo file under kBackupName
  int new_memo_fd = -1;
  std::string memo_dir;       // the directory of the memo file
  std::string new_memo_path;  // the new memo file while it is written
  JournalBegin journal;       // what the journal's beginning holds
  JournalFileId new_memo_id;  // the new memo file, complete
  bool journal_made = false;      // the journal stands beside the memo file
  bool backup_made = false;       // the old memo file is under kBackupName
  bool new_memo_created = false;  // the new memo file stands under -new
  bool new_memo_in_place = false; // ... or, renamed, under the memo name
  bool table_rewrite_begun = false;
  // The table's memo fields could not all be put back after a failed
  // rewrite: the journal then stays, for the next run to finish the pack.
  bool table_partly_rewritten = false;
  // The old memo file's mapping, released while the run goes on after
  // the copy; its end waits for that.
  OldMemoMap old_memo_map;
};

// The stages that open and lock the table, put right an interrupted
// pack, and keep the journal (pack/pack_journal_stages.cc). Each returns
// kOk or the status the run ends with, having told the reporter why.
PackStatus open_table_stage(PackRun& run);
// Sets *finished when an interrupted pack was finished: the run then
// ends with status 0 without packing again.
PackStatus recovery_stage(PackRun& run, bool* finished);
PackStatus journal_beginning_stage(PackRun& run);
PackStatus journal_rewrites_stage(PackRun& run);
PackStatus new_memo_in_place_stage(PackRun& run);
// The journal goes once the table is synced. A failure leaves the pack
// complete (the next run finds the journal finished): said, status 0.
void remove_journal_stage(PackRun& run);

// `name` as an absolute path from the current directory; left as it is
// when that cannot be had.
std::string absolute_path_of(FileOps& ops, const std::string& name);

// Tells the lock notes of the run not yet told.
void say_lock_notes(PackRun& run, std::size_t* said);

// Puts the old memo file back under its own name, the new one (if made)
// removed first, syncs the directories and removes the journal. Tells
// where the old memo file is when that fails, and keeps the journal for
// the next run.
void restore_memo_backup(PackRun& run);

// Some memo fields hold new block numbers and could not be put back:
// nothing more is undone, the journal stays for the next run to finish
// the pack, and the user is told so and where both memo files are.
void keep_journal_for_next_run(PackRun& run);

// Undoes a failed run in the reverse order of its steps: the new memo
// file removed, the old one moved back, both directories synced, and
// the journal removed last. Where a step fails the journal stays, so
// that the next run completes the undo. After a partial rewrite that
// could not be put back nothing is undone.
void undo_run(PackRun& run);

// Memory ran out somewhere in the run: undone as any other failure.
// Returns the status the run ends with.
PackStatus out_of_memory(PackRun& run);

}  // namespace zelvorn

#endif  // ZELVORN_PACK_PACK_RUN_H_
