// The stages of a pack that keep it finishable or undoable by the next
// run whatever moment it dies at: the table's lock, the recovery of an
// interrupted pack, and the journal's steps around the changes. Each
// returns kOk or the status the run ends with, having told the reporter
// why; what it changed is undone by undo_run (pack/pack_undo.h).
#ifndef ZELVORN_PACK_PACK_JOURNAL_STAGES_H_
#define ZELVORN_PACK_PACK_JOURNAL_STAGES_H_

#include <cstddef>

#include "base/pack_status.h"
#include "pack/pack_run.h"

namespace zelvorn {

PackStatus open_table_stage(PackRun& run);

// Shows the banner, with the memo file's name, once: as soon as the
// table's byte 0 tells which memo file it has, or before the run ends
// without knowing (pack/pack_memo_file.cc).
void show_banner(PackRun& run);

// Sets *finished when an interrupted pack was finished: the run then
// ends with status 0 without packing again.
PackStatus recovery_stage(PackRun& run, bool* finished);
PackStatus journal_beginning_stage(PackRun& run);
PackStatus journal_rewrites_stage(PackRun& run);
PackStatus new_memo_in_place_stage(PackRun& run);
// The journal goes once the table is synced. A failure leaves the pack
// complete (the next run finds the journal finished): told, status 0.
void remove_journal_stage(PackRun& run);

// Tells the lock notes of the run not yet told.
void say_lock_notes(PackRun& run, std::size_t* said);

}  // namespace zelvorn

#endif  // ZELVORN_PACK_PACK_JOURNAL_STAGES_H_
