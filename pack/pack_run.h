// What one pack run holds while it executes its plan, and the undoing
// of what it did, shared by its stages.
#ifndef ZELVORN_PACK_PACK_RUN_H_
#define ZELVORN_PACK_PACK_RUN_H_

#include <string>

#include "os/file_ops.h"
#include "pack/move_file.h"
#include "pack/pack_memo_file.h"
#include "plan/pack_plan.h"

namespace zelvorn {

// A descriptor of -1 is not open.
struct PackRun {
  const PackEnvironment* env = nullptr;
  FileOps* ops = nullptr;
  PackPlan plan;
  PlanFiles files;           // the table, and the old memo file as read
  int backup_fd = -1;        // the old memo file under kBackupName
  int new_memo_fd = -1;
  bool new_memo_created = false;  // a file of ours stands under the memo name
  bool backup_made = false;       // the old memo file is under kBackupName
  bool table_rewrite_begun = false;
  // The table's memo fields could not all be put back after a failed
  // rewrite: both memo files must then be kept.
  bool table_partly_rewritten = false;
};

// Says on the run's standard error "zelvorn: FILE: what: reason", an
// empty part left out.
void say_failure(const PackRun& run, const std::string& file,
                 const std::string& what, const std::string& reason);

// Puts the old memo file back under its own name, the new one (if made)
// removed first. Says where the old memo file is when that fails.
void restore_memo_backup(PackRun& run);

// Some memo fields hold new block numbers and could not be put back:
// neither memo file is removed, and the user is told where both are.
void keep_both_memo_files(PackRun& run);

// Undoes a failed run: both memo files kept after a partial rewrite,
// else the old memo file put back.
void undo_run(PackRun& run);

// Memory ran out somewhere in the run: undone as any other failure.
// Returns the status the run ends with.
int out_of_memory(PackRun& run);

}  // namespace zelvorn

#endif  // ZELVORN_PACK_PACK_RUN_H_
