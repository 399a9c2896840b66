// The probes a pack makes before it changes anything, beside what
// reading the plan decides: one list, which the pack and --check both
// call, so that a check asks what a pack would meet. A pack takes what it
// asks for (the write leases) and stops at the first that fails; a check
// only asks, and goes through them all.
#ifndef ZELVORN_PLAN_PREFLIGHT_H_
#define ZELVORN_PLAN_PREFLIGHT_H_

#include <string>

#include "base/pack_status.h"
#include "os/file_ops.h"
#include "plan/pack_plan.h"

namespace zelvorn {

enum class PreflightUse { kPack, kCheck };

// Before anything is opened: whether the process may open the
// descriptors a pack holds at once (7); where not, *why says so.
bool preflight_descriptors(FileOps& ops, std::string* why);

// What a pack holds of its preflight: the write leases it had.
struct PreflightHeld {
  bool table_leased = false;
  bool memo_leased = false;
};

// Once the plan is read, in this order: no other program has the table
// or the old memo file open (20: a pack takes write leases on them,
// *held, a check takes each and gives it up at once), the memory limit
// lets a pack of the plan run (22), and the names a pack makes are free
// (7: pack_names_free; a check asks for the name limit too, which a pack
// meets as it makes the journal; `look_for_new_memo` as there). Each
// that fails is noted in *faults, for the pack to say and the check to
// list. Returns the status of the first.
PackStatus preflight_after_read(FileOps& ops, const PackPlan& plan,
                                PlanFiles* files, PreflightUse use,
                                bool look_for_new_memo, PreflightHeld* held,
                                LaterFaults* faults);

}  // namespace zelvorn

#endif  // ZELVORN_PLAN_PREFLIGHT_H_
