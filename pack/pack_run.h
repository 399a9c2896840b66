// What one pack run holds while it executes its plan: plain data, shared
// by its stages (pack/pack_memo_file.cc, pack/pack_journal_stages.cc)
// and by its undoing (pack/pack_undo.cc). What the run has done so far is
// the state of its files: the journal and the new memo file, each a
// temporary file (os/temp_file.h), the old memo file's move to the
// backup name, and how far the table rewrite got.
#ifndef ZELVORN_PACK_PACK_RUN_H_
#define ZELVORN_PACK_PACK_RUN_H_

#include <string>

#include "base/reporter.h"
#include "copy/memo_copy.h"
#include "journal/journal.h"
#include "os/file_ops.h"
#include "os/temp_file.h"
#include "pack/pack_memo_file.h"
#include "plan/pack_plan.h"
#include "surroundings/table_names.h"

namespace zelvorn {

// The old memo file's move to the backup name (plan.backup_path).
struct MemoBackup {
  bool moved = false;  // the old memo file is under the backup name
  // The descriptor it is read by there: the plan's own (files.memo_fd),
  // since a second open would break the run's write lease on it; closed
  // with the plan's files. -1 before the move.
  int fd = -1;
};

enum class TableRewrite {
  kUntouched,
  kBegun,  // its memo fields may have been written, or were put back
  // The memo fields could not all be put back after a failed rewrite:
  // the journal then stays, for the next run to finish the pack.
  kPartlyRewritten,
};

struct PackRun {
  const PackEnvironment* env = nullptr;
  FileOps* ops = nullptr;
  Reporter* report = nullptr;  // never null: the environment's, or silent
  TableName name;              // as given
  // What reading decided: its names are set before, nothing of it is
  // changed after read_pack_plan.
  PackPlan plan;
  PlanFiles files;  // the table, and the old memo file as read
  // What the copy learns: each memo's new block.
  MemoPlacement placement;
  // Where a salvage makes fields blank: the fields the journal and the
  // table rewrite write, the plan's pointers with the blank ones among
  // them (merge_blank_pointers), and their new blocks; made once the
  // copy is done. Else unused: they write the plan's pointers.
  PackPlan with_blanks;
  MemoPlacement with_blanks_placement;
  std::string memo_dir;        // the directory of the memo file
  TempFile journal;            // made as -journal.tmp, committed as -journal
  JournalBegin journal_begin;  // what the journal's beginning holds
  MemoBackup backup;
  TempFile new_memo;  // made as -new, committed as the memo name
  // With a backup directory: the table as it was, made as
  // plan.table_backup_path and "-new", committed under that name once
  // the table is rewritten (pack/table_backup.h).
  TempFile table_copy;
  JournalFileId new_memo_id;  // the new memo file, complete
  TableRewrite table = TableRewrite::kUntouched;
  bool banner_shown = false;  // the banner names the memo file once
  // The new memo file, open and locked from before it takes the memo
  // name to the end of the run; -1: not open.
  int new_memo_lock_fd = -1;
  // Write leases had on the table and the old memo file (surroundings/file_lease.h).
  bool table_leased = false;
  bool memo_leased = false;
  // The old memo file's mapping, released while the run goes on after
  // the copy; its end waits for that.
  OldMemoMap old_memo_map;
};

// The memo fields the journal and the table rewrite write, and where
// their memos went.
inline const PackPlan& rewritten_fields(const PackRun& run) {
  return run.plan.blank_pointers.empty() ? run.plan : run.with_blanks;
}
inline const MemoPlacement& rewritten_placement(const PackRun& run) {
  return run.plan.blank_pointers.empty() ? run.placement
                                         : run.with_blanks_placement;
}

}  // namespace zelvorn

#endif  // ZELVORN_PACK_PACK_RUN_H_
