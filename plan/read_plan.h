// Reading a table and its memo file into a plan: the one place that
// decides what a pack of them does and what it ends with, as far as
// reading can tell. Nothing is changed.
#ifndef ZELVORN_PLAN_READ_PLAN_H_
#define ZELVORN_PLAN_READ_PLAN_H_

#include <string>

#include "base/pack_status.h"
#include "os/file_ops.h"
#include "plan/pack_plan.h"

namespace zelvorn {

// A pack opens the table for reading and writing; a check only for
// reading, and asks whether it could be written.
enum class PlanAccess { kForPack, kForCheck };

// Reads the table `table_path` and the memo file `memo_path` and fills
// *plan, in the order a pack works, so that the first fault met gives
// the status a pack ends with. Both names are first followed through
// their symbolic links (surroundings/file_links.h): plan->table_path and
// plan->memo_path are then the files they lead to, which everything
// after works on. Then the table file (2 to 4), the memo file and the
// backup name (5, 6, 8; 7 when its size, owner and permission bits
// cannot be had), the layout (10 to 14, 16) and every
// memo field (15: a block outside the memo file; 16: a read error).
// Where memo fields overlap within a record it also learns the memos'
// lengths (15 for a memo without end mark, 17). The memo file is locked
// as it is opened (20 when another program holds it); the table is
// opened here unless files->table_fd is open already (then the caller
// has locked it). The files stay open, and locked, in *files, for the
// caller to close. Returns plan->status.
PackStatus read_pack_plan(FileOps& ops, const std::string& table_path,
                          const std::string& memo_path, PlanAccess access,
                          PlanFiles* files, PackPlan* plan);

// Closes what *files holds open.
void close_plan_files(FileOps& ops, PlanFiles* files);

}  // namespace zelvorn

#endif  // ZELVORN_PLAN_READ_PLAN_H_
