// The new memo file made to belong as the old one did: its owner, group
// and permission bits.
#ifndef ZELVORN_PACK_NEW_MEMO_OWNER_H_
#define ZELVORN_PACK_NEW_MEMO_OWNER_H_

#include "pack/pack_run.h"

namespace zelvorn {

// Gives the new memo file (open as run.new_memo.fd) the owner, group and
// permission bits of the old one, as the plan read them. Only root can
// give a file away: where the system refuses the owner or the group
// (EPERM), the file keeps what it has of them, and standard error says
// once which could not be given. Returns 0, or status 7 when a call
// fails otherwise, having said why.
PackStatus give_old_owner_and_mode(PackRun& run);

}  // namespace zelvorn

#endif  // ZELVORN_PACK_NEW_MEMO_OWNER_H_
