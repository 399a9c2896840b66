// Room for the new memo file: the file system that holds the memo file
// must have its bytes free, beside the old memo file that stays as the
// backup, and the process's file-size limit must allow them.
#ifndef ZELVORN_PLAN_NEW_MEMO_ROOM_H_
#define ZELVORN_PLAN_NEW_MEMO_ROOM_H_

#include <cstdint>
#include <string>

#include "os/file_ops.h"
#include "plan/pack_plan.h"

namespace zelvorn {

// The bytes of the new memo file; needs plan.lengths_known.
std::uint64_t new_memo_bytes(const PackPlan& plan);

// Once every memo's length is known: notes status 17 when the new memo
// file needs more bytes than the memo file's file system has free, or
// than the file-size limit allows, saying which. Where the free space
// cannot be had, nothing is said of it.
void check_room_for_new_memo(FileOps& ops, PackPlan* plan);

// Whether a write failed with `error` for want of room: ENOSPC, EDQUOT
// or EFBIG.
bool is_want_of_room(int error);

// Says why writing `needed` bytes of the new memo file failed with
// `error`, when it is a want of room: "the new memo file needs 98304
// bytes (ENOSPC: No space left on device)", with the limit of
// ops.file_size_limit() for EFBIG. Empty for any other error.
std::string describe_want_of_room(FileOps& ops, int error,
                                  std::uint64_t needed);

}  // namespace zelvorn

#endif  // ZELVORN_PLAN_NEW_MEMO_ROOM_H_
