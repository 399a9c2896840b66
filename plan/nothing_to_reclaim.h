// Whether a pack would change nothing: a table whose memo file holds
// only the memos its records point to, each in its place already. A run
// with a backup directory (--backup-dir) leaves such a table as it is,
// so that a folder packed every night keeps no new backups for the
// tables that did not change.
#ifndef ZELVORN_PLAN_NOTHING_TO_RECLAIM_H_
#define ZELVORN_PLAN_NOTHING_TO_RECLAIM_H_

#include "os/file_ops.h"
#include "plan/pack_plan.h"

namespace zelvorn {

// Where the plan read stands in the way of nothing but its backup
// names: learns every memo's length into a placement of its own and says
// whether a pack would change nothing.
bool nothing_to_reclaim(FileOps& ops, const PlanFiles& files,
                        const PackPlan& plan);

// The faults of `plan`'s backup names taken, dropped from *found (a
// check's faults of a table a pack leaves as it is); its status is that
// of the faults left.
void drop_backup_name_faults(const PackPlan& plan, LaterFaults* found);

}  // namespace zelvorn

#endif  // ZELVORN_PLAN_NOTHING_TO_RECLAIM_H_
