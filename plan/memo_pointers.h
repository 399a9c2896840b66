// The memo fields of a plan: which name a memo, and how long each memo
// is. The one place that decides what a table's memo pointers mean.
#ifndef ZELVORN_PLAN_MEMO_POINTERS_H_
#define ZELVORN_PLAN_MEMO_POINTERS_H_

#include <cstdint>

#include "os/file_ops.h"
#include "plan/memo_blocks.h"
#include "plan/memo_lengths.h"
#include "plan/pack_plan.h"

namespace zelvorn {

// Reads every record and fills plan->pointers. A field whose value names
// no block of the memo file is a fault of its record (15); a read error
// on the table is one of the file (16). The memos are not read, but
// where memo fields overlap within a record: see the .cc.
void walk_memo_pointers(FileOps& ops, const PlanFiles& files, PackPlan* plan);

// With plan->salvage, after walk_memo_pointers: reads the head of every
// memo the pointers name (a dBASE III memo to its end) and notes in
// plan->salvaged what a salvage makes of the fields whose memo cannot be
// read whole: those whose block begins no memo leave the pointers for
// plan->blank_pointers, those whose memo runs past the end of the file
// are cut (plan->memos_cut). A read error is still a fault (15). Sorts
// plan->salvaged into record order. Where memo fields overlap, the walk
// has done this already.
void salvage_memos(FileOps& ops, const PlanFiles& files, PackPlan* plan);

}  // namespace zelvorn

#endif  // ZELVORN_PLAN_MEMO_POINTERS_H_
