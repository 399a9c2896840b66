// A look at a table and its memo file before packing: what a pack would
// do, whether the files are sound, and the status a pack would end with.
// It only reads: it opens nothing for writing, and renames, creates and
// removes nothing.
#ifndef ZELVORN_PACK_CHECK_MEMO_FILE_H_
#define ZELVORN_PACK_CHECK_MEMO_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "os/file_ops.h"
#include "pack/field_layout.h"

namespace zelvorn {

// The map of the memo file: this many characters, each standing for an
// equal share of the blocks behind the header.
constexpr std::size_t kMapWidth = 64;
constexpr char kMapLive = '#';     // every block belongs to a memo
constexpr char kMapGarbage = '.';  // no block does
constexpr char kMapMixed = '+';    // some do
// Findings listed at most; the rest are only counted.
constexpr std::size_t kMostFindingsListed = 20;

// Something the check found, said in one line.
struct CheckFinding {
  std::uint64_t record_number = 0;  // 0: not of one record
  std::size_t memo_index = 0;       // with a record number
  bool information = false;         // not a fault: a pack goes on
  std::string text;
};

struct MemoFileCheck {
  int status = 0;  // the status a pack would end with now
  std::string table_name;
  std::string memo_name;

  bool layout_read = false;  // the header and descriptors were read
  FieldLayout layout;

  bool memo_size_known = false;
  std::uint64_t memo_bytes = 0;

  // The walk over the records: set only when it read them all.
  bool pointers_walked = false;
  std::uint64_t pointer_count = 0;   // memo fields that name a memo
  std::uint64_t damaged_pointers = 0;  // of those, the ones a pack fails on
                                       // (not counted in what follows)
  std::uint64_t pointer_blocks = 0;  // the blocks of their memos, a memo
                                     // that several fields name once each
  std::uint64_t distinct_blocks = 0;  // old blocks those memos cover
  std::uint64_t new_memo_blocks = 0;  // the new memo file, header included
  std::string map;  // kMapWidth characters; empty without memo blocks

  // The first kMostFindingsListed findings: those not of one record
  // first, then by record and memo field.
  std::vector<CheckFinding> findings;
  std::uint64_t finding_count = 0;      // all of them
  std::uint64_t information_count = 0;  // of those, information only
};

// Looks at the table `base_name` (".dbf" and ".dbt" are added, names
// found as a pack finds them) and fills *check. Returns check->status.
int check_memo_file(const std::string& base_name, FileOps& ops,
                    MemoFileCheck* check);

// The memo file's size in blocks, a short last block counted.
std::uint64_t blocks_of(std::uint64_t bytes);

}  // namespace zelvorn

#endif  // ZELVORN_PACK_CHECK_MEMO_FILE_H_
