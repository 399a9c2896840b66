#include "surroundings/new_memo_room.h"

#include <cerrno>

#include "base/pack_status.h"
#include "dbase/dbase_format.h"
#include "os/file_text.h"

namespace zelvorn {

namespace {

std::string needs(std::uint64_t bytes) {
  return "the new memo file needs " + std::to_string(bytes) + " bytes";
}

std::string limit_text(std::uint64_t limit) {
  return "the file-size limit (ulimit -f) allows " + std::to_string(limit);
}

// The room on the file system a pack takes there, in units of `unit`
// bytes: the new memo file and the journal of `journal_bytes` (both
// beside the memo file), each rounded up to the unit, then a margin for
// the file system's own blocks (where each file lies, directory entries
// that grow), which a full disk must hold too.
struct PackRoom {
  std::uint64_t files = 0;   // the two files, rounded up
  std::uint64_t margin = 0;  // the file system's own blocks, at most
};
// With `copy_bytes`, the copy of the table a pack keeps in the backup
// directory (--backup-dir), on the same file system, counts as a third.
PackRoom pack_room(std::uint64_t new_memo_bytes, std::uint64_t journal_bytes,
                   std::uint64_t unit, std::uint64_t copy_bytes) {
  if (unit == 0) unit = kBlockSize;
  PackRoom room;
  // Per file, one block of the file system's own for each quarter-unit
  // of data units (what a map of 4-byte block numbers takes, more than
  // an extent tree does); and one for each of the two directories whose
  // entries grow (the memo file's, and the backup's in the current
  // directory).
  for (std::uint64_t bytes : {new_memo_bytes, journal_bytes, copy_bytes}) {
    const std::uint64_t units = (bytes + unit - 1) / unit;
    room.files += units * unit;
    room.margin += units / (unit / 4) * unit;
  }
  room.margin += 2 * unit;
  return room;
}

}  // namespace

void check_room_for_new_memo(FileOps& ops, const JournalRoom& journal,
                             const std::string& memo_path, std::uint64_t needed,
                             std::vector<FileFault>* faults) {
  auto add_fault = [faults](PackStatus status, const std::string& file,
                            const std::string& what,
                            const std::string& reason) {
    faults->push_back({status, file, what, reason});
  };
  const std::uint64_t journal_bytes = journal.bytes;
  const std::string dir = directory_of(memo_path);
  std::uint64_t free_bytes = 0;
  std::uint64_t unit = kBlockSize;
  if (ops.free_space(dir, &free_bytes) == 0) {
    ops.allocation_unit(dir, &unit);
    const PackRoom room =
        pack_room(needed, journal_bytes, unit, journal.table_copy_bytes);
    const std::string has =
        "its file system has " + std::to_string(free_bytes) + " free";
    const std::string enospc = " (ENOSPC: " + describe_error(ENOSPC) + ")";
    const std::string and_journal =
        needs(needed) + " and the journal " + std::to_string(journal_bytes) +
        (journal.table_copy_bytes == 0
             ? std::string()
             : " and the copy of the table " +
                   std::to_string(journal.table_copy_bytes)) +
        ", " + std::to_string(room.files) + " in blocks of " +
        std::to_string(unit);
    const std::uint64_t begin_room =
        (journal.begin_bytes + unit - 1) / unit * unit;
    if (free_bytes < begin_room) {
      add_fault(PackStatus::kNewMemoWriteFailed, memo_path + "-journal",
                "the journal needs " + std::to_string(journal.begin_bytes) +
                    " bytes first",
                has + enospc);
    } else if (free_bytes < begin_room + unit) {
      add_fault(PackStatus::kMemoHeaderWriteFailed, memo_path + "-new",
                "no room for the header of the new memo file",
                has + ", and the journal takes " + std::to_string(begin_room) +
                    " of them first" + enospc);
    } else if (free_bytes < room.files) {
      add_fault(PackStatus::kNewMemoWriteFailed, memo_path, and_journal,
                has + enospc);
    } else if (free_bytes < room.files + room.margin) {
      add_fault(PackStatus::kNewMemoWriteFailed, memo_path, and_journal,
                has +
                    ", and the file system's own blocks for them may take "
                    "up to " +
                    std::to_string(room.margin) +
                    " more: the margin is too small to be sure they fit" +
                    enospc);
    }
  }
  const std::uint64_t limit = ops.file_size_limit();
  if (limit != 0 && limit < journal.table_copy_bytes) {
    add_fault(PackStatus::kNewMemoWriteFailed, journal.table_copy_path,
              "the copy of the table needs " +
                  std::to_string(journal.table_copy_bytes) + " bytes",
              limit_text(limit) + " (EFBIG: " + describe_error(EFBIG) + ")");
  }
  if (limit != 0 && limit < needed) {
    add_fault(PackStatus::kNewMemoWriteFailed, memo_path, needs(needed),
              limit_text(limit) + " (EFBIG: " + describe_error(EFBIG) + ")");
  }
}

bool is_want_of_room(int error) {
  return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

std::string describe_want_of_room(FileOps& ops, int error,
                                  std::uint64_t needed) {
  switch (error) {
    case ENOSPC:
      return needs(needed) + " (ENOSPC: " + describe_error(ENOSPC) + ")";
    case EDQUOT:
      return needs(needed) + " (EDQUOT: " + describe_error(EDQUOT) + ")";
    case EFBIG: {
      std::string limit;
      const std::uint64_t bytes = ops.file_size_limit();
      if (bytes != 0) limit = "; " + limit_text(bytes);
      return needs(needed) + " (EFBIG: " + describe_error(EFBIG) + ")" + limit;
    }
    default:
      return std::string();
  }
}

}  // namespace zelvorn
