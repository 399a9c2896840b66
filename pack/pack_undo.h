// The undoing of a failed pack run, in the reverse order of its steps.
#ifndef ZELVORN_PACK_PACK_UNDO_H_
#define ZELVORN_PACK_PACK_UNDO_H_

#include "base/pack_status.h"
#include "pack/pack_run.h"

namespace zelvorn {

// Undoes a failed run through the recovery engine
// (journal/recovery_steps.h), as the next run would undo it: the new
// memo file removed and that made durable, the old one moved back, both
// directories synced, and the journal removed last. Where a
// step fails the journal stays, so that the next run completes the
// undo, and the reporter is told where the old memo file is. After a
// partial rewrite that could not be put back nothing is undone: the
// journal stays for the next run to finish the pack, and the reporter
// is told so and where both memo files are.
void undo_run(PackRun& run);

// The end of a complete run: its journal (marked finished by the caller)
// removed through the recovery engine, as the next run removes the
// journal of a complete pack, and that made durable. Returns 0 or the
// errno value of the failed step.
int end_run_journal(PackRun& run);

// Memory ran out somewhere in the run: undone as any other failure.
// Returns the status the run ends with.
PackStatus out_of_memory(PackRun& run);

}  // namespace zelvorn

#endif  // ZELVORN_PACK_PACK_UNDO_H_
