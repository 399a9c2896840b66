// What an interrupted pack may have left beside the memo file, found by
// its name: the journal and its draft, and a "-new" file without a
// journal. Only reading calls; journal/recovery_plan.cc decides from
// what these find.
#ifndef ZELVORN_JOURNAL_RECOVERY_NAMES_H_
#define ZELVORN_JOURNAL_RECOVERY_NAMES_H_

#include <string>
#include <vector>

#include "journal/recovery_plan.h"
#include "os/file_ops.h"

namespace zelvorn {

// The journal and draft names beside the memo file `leaf` in `dir`. More
// than one journal comes back where names that differ only in case
// stand there; the one spelt as `leaf` is first.
int find_journal(FileOps& ops, const std::string& dir, const std::string& leaf,
                 std::vector<std::string>* journals, std::string* draft);

// A -new file beside the memo file with no journal: a pack's own
// (plan->lone_new_memo_ours), or what it is instead (plan->why).
void look_at_lone_new_memo(FileOps& ops, const std::string& memo_path,
                           RecoveryPlan* plan);

}  // namespace zelvorn

#endif  // ZELVORN_JOURNAL_RECOVERY_NAMES_H_
