// The journal's byte format: what a later run needs to finish or undo a
// pack that died. journal/journal_steps.h writes it; journal/recovery.h
// reads the files against it. Integers are little-endian; a varint is 7
// bits a byte, lowest first, the high bit on all but the last, in the
// fewest bytes; zigzag maps 0, -1, 1, -2 to 0, 1, 2, 3.
//
// A journal is sections, one after another, each:
//   tag (4 bytes), u64 length of the whole section, body,
//   u64 length again, u64 CRC-32C of every byte before it (low 32 bits)
//
// "ZVJB", the beginning, written whole before the first change:
//   u32 version (7); five texts (u32 length, bytes): the absolute paths
//   of the table, the memo file and the backup, the memo file's leaf
//   name, and the absolute path of the copy of the table kept beside the
//   backup (--backup-dir; empty where none is kept); u64 device, inode,
//   size of the table, then of the old
//   memo file; u32 permission bits, owner, group of the old memo file;
//   u32 width of the memo pointers (10 characters or 4 bytes); u64
//   count of the fields a salvage makes blank, then of those whose memo
//   it cuts (0 and 0 in a pack that salvages nothing)
// "ZVJR", a part of the rewrite, appended before the table changes:
//   u64 device, inode, size of the new memo file; u64 count of all
//   fields; u64 index of the part's first field; u64 count of its fields
//   (16,384, the last part those left); per field three zigzag varints,
//   each a difference from the part's field before (0 before its
//   first): its position in the table, its new block, and its old
//   number (against the last field before it that has one).
//   The old number of 10 characters is shifted left by 2 with its form
//   in the low bits, 0 behind spaces or 1 in 10 digits; or the field
//   has the varint 2 and its 10 bytes as they were instead.
// "ZVJF", the finished mark, no body, once the table is synced.
#ifndef ZELVORN_JOURNAL_JOURNAL_H_
#define ZELVORN_JOURNAL_JOURNAL_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dbase/dbase_format.h"
#include "os/file_ops.h"

namespace zelvorn {

// What a file is: a file of another inode, or of another size, is not
// the one the pack recorded. The device is recorded but not compared: a
// file system attached again (as another loop device, a network mount
// after a reboot) gives the same files another device number.
struct JournalFileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
};

bool same_file_id(const JournalFileId& a, const JournalFileId& b);

// Written whole before the first change.
struct JournalBegin {
  std::string table_path;   // absolute, symbolic links followed
  std::string memo_path;    // absolute
  std::string backup_path;  // absolute
  std::string memo_leaf;    // the memo file's own name in its directory
  JournalFileId table;
  JournalFileId old_memo;
  mode_t memo_mode = 0;  // permission bits
  uid_t memo_owner = 0;
  gid_t memo_group = 0;
  std::uint32_t pointer_width = kMemoFieldWidth;  // 10 or 4
  // Absolute: where the pack keeps the table as it was (--backup-dir),
  // beside the backup; empty where it keeps none. The copy is made under
  // this name and "-new" ("CUST.dbf-new") and takes this name once the
  // table is rewritten and synced.
  std::string table_backup_path;
  // A salvage (--salvage): the fields it makes blank, and those whose
  // memo it cuts to what the old memo file holds, each named on standard
  // error once the pack is done. A run that finishes the pack knows them
  // only by these counts, and ends with the salvage's status.
  std::uint64_t salvage_blank_fields = 0;
  std::uint64_t salvage_cut_fields = 0;
};

// Whether the pack `begin` opens is a salvage that changes some field.
bool salvages_fields(const JournalBegin& begin);

// How a field's old bytes are given to the encoder: as they are, in
// old_text, or as old_number in a form that gives them back, which the
// encoder need not read from a text.
enum class OldBytesForm : std::uint8_t {
  kText,        // old_text as it is
  kSpaced,      // old_number right-aligned behind spaces
  kZeroFilled,  // old_number in 10 digits
  kBinary,      // old_number as a 4-byte little-endian integer
};

// One memo field the table rewrite changes. A decoded field has its old
// bytes in old_text.
struct JournalRewrite {
  std::uint64_t position = 0;  // byte position of the field in the table
  char old_text[kMemoFieldWidth] = {};  // the first `width` bytes count
  std::uint32_t new_block = 0;
  std::uint32_t width = kMemoFieldWidth;  // the pointer's: 10 or 4
  OldBytesForm old_form = OldBytesForm::kText;
  std::uint32_t old_number = 0;  // where old_form is not kText
};

// Appended once the new memo file is complete and synced, before the
// table changes. Fields are in the order the pack writes them.
struct JournalRewrites {
  JournalFileId new_memo;
  std::vector<JournalRewrite> fields;
};

// The version of the format above, the first thing a beginning holds.
constexpr std::uint32_t kJournalVersion = 7;

// The most bytes a pack of a table of `table_bytes` bytes writes into its
// journal: a field takes at most 20 bytes where pointers are 4 bytes wide
// (at most one per 4 bytes of the table), and 26 of 10 characters; a
// part adds 76 bytes, the beginning its paths.
std::uint64_t most_journal_bytes(std::uint64_t table_bytes);

// The bytes of a beginning section.
std::string encode_journal_begin(const JournalBegin& begin);

// The bytes of the finished mark.
std::string encode_journal_finished_mark();
constexpr std::size_t kJournalFinishedMarkBytes = 28;

// The bytes of the rewrite section of `count` fields, filled in by
// `field(i, f)` as encode_journal_rewrites takes them.
std::uint64_t journal_rewrites_bytes(
    std::size_t count,
    const std::function<void(std::size_t, JournalRewrite*)>& field,
    int processors = 1);

// Produces the bytes of a rewrite section of `count` fields:
// `field(i, f)` fills in field i, and `put(bytes, size)` takes each piece
// in order (returning 0, or an errno value that stops the encoding and
// is returned). The fields are packed in parts of a few hundred KiB
// each, on helper threads where `processors` is more than 1: then
// `field` is called from several threads at once, and must only read
// what it is given.
int encode_journal_rewrites(
    const JournalFileId& new_memo, std::size_t count,
    const std::function<void(std::size_t, JournalRewrite*)>& field,
    const std::function<int(const char*, std::size_t)>& put,
    int processors = 1);

// The whole rewrite section in memory.
std::string encode_journal_rewrites(const JournalRewrites& rewrites);

// A journal whose beginning says another version than this program's
// is not read: no other layout is known, so nothing of it can be
// trusted. Recovery leaves it, and everything else, as it is.
enum class BeginState {
  kWhole,
  kDamaged,       // torn, altered, or not a journal at all
  kOtherVersion,  // tagged and as long as it says, of another version
};

enum class RewriteState {
  kAbsent,  // nothing behind the beginning
  kTorn,    // fewer bytes than the section says it has: died appending
  kWhole,
  kAltered,  // as long as it says, or longer, but it does not check out
};

// Whether a journal says its pack was complete. Only a journal whose
// rewrite section is whole can say so; bytes behind such a section that
// are not a whole mark were being appended when the run died (kPartial):
// the table had been synced, but nothing says that it was not changed
// since, and recovery goes by the fields.
enum class FinishedMark { kAbsent, kPartial, kWhole };

struct JournalContents {
  BeginState begin_state = BeginState::kDamaged;
  RewriteState rewrite_state = RewriteState::kAbsent;
  FinishedMark finished = FinishedMark::kAbsent;
  std::uint32_t version = 0;  // when the beginning is whole or of another
  JournalBegin begin;         // filled when begin_state is kWhole
  JournalRewrites rewrites;   // filled when rewrite_state is kWhole
};

// Reads a journal's bytes. Never fails: whatever the bytes, it tells
// what they are. It allocates no more than the bytes given justify.
JournalContents decode_journal(const std::string& bytes);

}  // namespace zelvorn

#endif  // ZELVORN_JOURNAL_JOURNAL_H_
