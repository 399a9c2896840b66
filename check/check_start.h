// What --check does before it reads the plan, and what it adds after:
// the table's shared locks, the account of an interrupted pack, and a
// word on a trovelix.bak that fits the table better than its memo file.
// Changes nothing.
#ifndef ZELVORN_CHECK_CHECK_START_H_
#define ZELVORN_CHECK_CHECK_START_H_

#include <string>

#include "check/check_memo_file.h"
#include "os/file_ops.h"
#include "plan/pack_plan.h"

namespace zelvorn {

struct CheckStart {
  // Set when the check ends with `status`: 20 (the table is in use), or
  // the predicted status of a next run that finishes an interrupted pack
  // (0) or cannot (21). Unset: the plan is read.
  bool ends_check = false;
  PackStatus status = PackStatus::kOk;
  std::string memo_to_read;  // where the old memo file is now
  // An interrupted pack's undo moves the old memo file back from
  // trovelix.bak, so that name is free for the pack that follows.
  bool backup_name_freed = false;
  // Where the old memo file is read from elsewhere (an undo first): its
  // own leaf, which a backup directory's backup takes.
  std::string memo_leaf;
  // The next run's recovery removes a -new file beside the memo file, or
  // finds none: the pack then makes its new memo file under that name.
  bool new_memo_name_freed = true;
};

// Opens the table for reading into files->table_fd and takes shared
// locks on it, then assesses an interrupted pack of it. Fills
// check->interrupted_pack and, for status 20, a finding. Where the table
// cannot be opened the plan's own reading reports it. `backup_dir`: the
// pack's (--backup-dir), or empty.
CheckStart start_check(FileOps& ops, PlanFiles* files, MemoFileCheck* check,
                       const std::string& backup_dir);

// The faults of `plan` as a check tells them, for the later ones to be
// added to: all of them, but where the pack comes after the undo that
// frees the backup's name (`backup_name_freed`: trovelix.bak, or the
// memo file's in a backup directory), the fault of that name in the way.
LaterFaults faults_of_plan(const PackPlan& plan, bool backup_name_freed);

// Where trovelix.bak stands in the way of a pack (one of `found`'s
// faults, and no interrupted pack is known), reads the table against it
// as well: when the table's memo fields fit it better than the memo
// file, adds a note that says so and how to put it back.
void note_backup_fit(FileOps& ops, const PackPlan& plan,
                     const LaterFaults& found, const PlanFiles& files,
                     MemoFileCheck* check);

}  // namespace zelvorn

#endif  // ZELVORN_CHECK_CHECK_START_H_
