// The copy of the table a pack keeps beside the moved memo file where it
// is given a backup directory (--backup-dir): with it, copying both back
// puts the table as it was before the pack, which the old memo file alone
// cannot (the table's memo fields were rewritten).
//
// The copy is made under a name of zelvorn's own ("CUST.dbf-new" in the
// backup directory), written from the table while the table is untouched,
// and synced with its directory before the journal's rewrite section is
// appended: a journal whose rewrite is whole names a copy that is whole.
// It takes its own name ("CUST.dbf", never over a file) only once the
// table is rewritten and synced. So an undo, the run's own or the next
// run's, only ever removes the "-new" name, and a finish renames it.
#ifndef ZELVORN_PACK_TABLE_BACKUP_H_
#define ZELVORN_PACK_TABLE_BACKUP_H_

#include "base/pack_status.h"
#include "pack/pack_run.h"

namespace zelvorn {

// Statuses 7 and 17 (and 19 for a stop asked meanwhile): the table's
// copy, made and synced under its "-new" name. Nothing without a backup
// directory.
PackStatus copy_table_stage(PackRun& run);

// Once the table is synced: the copy takes its own name and its directory
// is synced. The pack is complete whatever happens here; a failure is
// told, and the copy stays under its "-new" name.
void commit_table_copy_stage(PackRun& run);

}  // namespace zelvorn

#endif  // ZELVORN_PACK_TABLE_BACKUP_H_
