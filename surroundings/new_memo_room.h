// Room for the new memo file: the file system that holds the memo file
// must have its bytes free, beside the old memo file that stays as the
// backup, and the process's file-size limit must allow them.
#ifndef ZELVORN_SURROUNDINGS_NEW_MEMO_ROOM_H_
#define ZELVORN_SURROUNDINGS_NEW_MEMO_ROOM_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/pack_status.h"
#include "os/file_ops.h"

namespace zelvorn {

// The journal a pack writes: its beginning first, before anything else
// takes room, and the whole of it.
struct JournalRoom {
  std::uint64_t begin_bytes = 0;
  std::uint64_t bytes = 0;
  // The copy of the table a pack with a backup directory makes, and
  // where; 0 for none.
  std::uint64_t table_copy_bytes = 0;
  std::string table_copy_path;
};

// Once every memo's length is known, so that the new memo file beside
// the memo file `memo_path` is known to take `needed` bytes, in the
// order a pack takes the room: notes in *faults status 17 where the
// journal's beginning does not fit; 9 where the new memo file's header
// block does not fit behind it; 17 where the new memo file and the whole
// journal need more room than the memo file's file system has free
// (with the margin of pack_room: too close to the edge to be sure is
// said so), or the new memo file more than the file-size limit allows;
// saying which. Where the free space cannot be had, nothing is said of
// it.
void check_room_for_new_memo(FileOps& ops, const JournalRoom& journal,
                             const std::string& memo_path, std::uint64_t needed,
                             std::vector<FileFault>* faults);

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

#endif  // ZELVORN_SURROUNDINGS_NEW_MEMO_ROOM_H_
