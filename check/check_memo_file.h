// A look at a table and its memo file before packing: what a pack would
// do, whether the files are sound, and the status a pack would end with.
// It only reads: it opens nothing for writing, and renames, creates and
// removes nothing.
#ifndef ZELVORN_CHECK_CHECK_MEMO_FILE_H_
#define ZELVORN_CHECK_CHECK_MEMO_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "os/file_ops.h"
#include "plan/field_layout.h"
#include "plan/pack_plan.h"
#include "surroundings/table_names.h"

namespace zelvorn {

// Findings listed at most; the rest are only counted.
constexpr std::size_t kMostFindingsListed = 20;

// Something the check found, said in one line.
struct CheckFinding {
  std::uint64_t record_number = 0;  // 0: not of one record
  std::size_t memo_index = 0;       // with a record number
  bool is_note = false;             // not a fault: a pack goes on
  std::string text;
};

struct MemoFileCheck {
  PackStatus status = PackStatus::kOk;  // what a pack would end with now
  std::string table_path;
  std::string memo_path;  // the old memo file as read, wherever it is now
  // What the next run does about an interrupted pack; empty when none.
  std::string interrupted_pack;

  bool layout_read = false;  // the header and descriptors were read
  FieldLayout layout;

  bool memo_size_known = false;
  std::uint64_t memo_bytes = 0;
  // The dialect and block sizes, once the table's byte 0 and the memo
  // file's header are read.
  bool dialect_known = false;
  bool memo_readable = false;
  MemoFileShape shape;

  // The walk over the records: set only when it read them all.
  bool pointers_walked = false;
  std::uint64_t pointer_count = 0;     // memo fields that name a memo
  std::uint64_t damaged_pointers = 0;  // of those, the ones a pack fails on
                                       // (not counted in what follows)
  std::uint64_t pointer_blocks = 0;    // the blocks of their memos, a memo
                                       // that several fields name once each
  std::uint64_t distinct_blocks = 0;   // old blocks those memos cover
  std::uint64_t new_memo_blocks = 0;   // the new memo file, header included,
                                       // in blocks of its own size
  std::string map;  // kMapWidth characters; empty without memo blocks
  // With a backup directory: a pack would write both files again byte
  // for byte, and so leaves them as they are.
  bool nothing_to_reclaim = false;

  // The first kMostFindingsListed findings: those not of one record
  // first, then by record and memo field.
  std::vector<CheckFinding> findings;
  std::uint64_t finding_count = 0;  // all of them
  std::uint64_t note_count = 0;     // of those, notes only
};

// Looks at the table `name` (its files' names formed from it, found and
// followed through their links as a pack finds them) and
// fills *check: it reads the plan a pack would read, with the same code,
// and learns every memo's length. With `block_size`, of a pack into
// blocks of that size (--block-size); with `salvage`, of a salvage
// (--salvage): its fields made blank and memos cut are findings, each as
// the pack says it, and it ends with 23. Returns check->status, the
// status that plan gives a pack. `backup_dir`: that of a pack with
// --backup-dir, or empty.
PackStatus check_memo_file(const TableName& name, FileOps& ops,
                           MemoFileCheck* check, std::uint32_t block_size = 0,
                           bool salvage = false,
                           const std::string& backup_dir = std::string());
// The same of the table `base_name`.dbf.
PackStatus check_memo_file(const std::string& base_name, FileOps& ops,
                           MemoFileCheck* check, std::uint32_t block_size = 0,
                           bool salvage = false);

// Whether a salvage (--salvage) of the table `name` as its files are now
// would go through, with 0 or 23: for a run without the option that a
// memo which cannot be read whole refused with 15. Not where the salvage
// too is refused: a read error, a table that does not fit its header, a
// memo file whose block size cannot be used. *memo_path: the memo file
// as the salvage would read it. Changes nothing.
bool salvage_would_pack(const TableName& name, FileOps& ops,
                        std::uint32_t block_size, const std::string& backup_dir,
                        std::string* memo_path);

}  // namespace zelvorn

#endif  // ZELVORN_CHECK_CHECK_MEMO_FILE_H_
