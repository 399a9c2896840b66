// The journal of a pack: what a later run needs to finish or undo a pack
// that died, and the names of the files a pack makes beside the memo
// file. This file is the byte format only; writing it is
// journal/journal_steps.h, reading the files against it journal/recovery.h.
//
// A journal is one or two sections, each closed by its length and a
// checksum, so that a whole section can be told from a torn or an
// altered one. All integers are little-endian.
//
//   Section (both kinds):
//     0   4  tag: "ZVJB" for the beginning, "ZVJR" for the rewrite,
//            "ZVJF" for the finished mark
//     4   8  length of the whole section in bytes, trailer included
//     12  ..  body
//     -16 8  the length again
//     -8  8  checksum of every byte of the section before this one: the
//            beginning's FNV-1a 64; the rewrite's CRC-32C (in the low 32
//            bits), or in a journal of version 1 its FNV-1a 64; the
//            finished mark's FNV-1a 64
//
//   Beginning body:
//     u32 version: 5; journals of version 4 (fields of 22 bytes), 3
//       (pointers of 10 characters only as well), 2 (no finished mark
//       either) and 1 (no mark, the rewrite closed by FNV-1a 64) are read
//       as well
//     4 texts, each u32 length and its bytes: table path, memo path,
//       backup path (all absolute), memo file's leaf name
//     table id, old memo id: u64 device, u64 inode, u64 size each
//     u32 permission bits, u32 owner, u32 group of the old memo file
//     u32 width of the table's memo pointers: 10 (characters) or 4 (a
//       little-endian integer); not in versions 1 and 2, whose pointers
//       are 10
//
//   Rewrite, version 5: one section or more, the parts of the rewrite,
//   each of 16,384 fields (the last of those left) and 76 bytes beside
//   them. The body of each:
//     new memo id: u64 device, u64 inode, u64 size (the same in all)
//     u64 count of all fields (the same in all)
//     u64 index of the part's first field (the fields of the parts
//       before it)
//     u64 count of the part's fields: 16,384, or those left in the last
//     per field, in the order the pack writes them, three varints (7
//       bits a byte, lowest first, the high bit set on all but the last,
//       in the fewest bytes; differences zigzag-coded: 0, -1, 1, -2 as
//       0, 1, 2, 3), each against the part's field before (0 for its
//       first):
//       the byte position in the table less the field's before;
//       the new block number less the field's before;
//       the old bytes: of 4-byte pointers their number less the last old
//         number; of 10 characters either that difference shifted left
//         by 2, with 0 (the number behind spaces, fewer than 10 digits)
//         or 1 (in 10 digits) in the low bits, or 2 followed by the 10
//         bytes as they were, where they are neither.
//
//   Rewrite, versions 1 to 4: one section (60 bytes and 22 a field):
//     new memo id: u64 device, u64 inode, u64 size
//     u64 field count
//     per field: u64 byte position in the table, the field's old bytes
//       (as wide as the pointers; zeros fill the 10), u32 its new block
//       number
//
//   Finished mark (version 3 on), appended and synced once the table is
//   synced, before the journal is removed: no body, 28 bytes in all.
//   A journal that carries it whole is of a pack that was complete.
#ifndef ZELVORN_JOURNAL_JOURNAL_H_
#define ZELVORN_JOURNAL_JOURNAL_H_

#include <sys/types.h>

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
  mode_t memo_mode = 0;     // permission bits
  uid_t memo_owner = 0;
  gid_t memo_group = 0;
  std::uint32_t pointer_width = kMemoFieldWidth;  // 10 or 4
};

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

// A field of a journal of version 1 to 4; a packed one takes at most
// 20 bytes where the pointers are 4 bytes wide (and a part of 16,384
// fields adds 76), so a journal never holds more than this much per 4
// bytes of its table.
constexpr std::size_t kJournalRewriteBytes = 22;
constexpr std::size_t kJournalRewriteFixedBytes = 60;  // versions 1 to 4
constexpr std::size_t kJournalRewritePartFixedBytes = 76;  // version 5

// The names beside the memo file, from its path.
std::string journal_path_of(const std::string& memo_path);
std::string journal_draft_path_of(const std::string& memo_path);
std::string new_memo_path_of(const std::string& memo_path);
extern const char kJournalSuffix[];       // "-journal"
extern const char kJournalDraftSuffix[];  // "-journal.tmp"
extern const char kNewMemoSuffix[];       // "-new"

// What stands in the way of the names a pack makes beside the memo file
// `memo_path` and in the current directory, before anything changes: the
// current directory cannot be reached (the journal records absolute
// paths), the longest of the names (the journal's draft) is longer than
// the memo file's directory allows, or a file stands under the new memo
// file's name already. Returns true where nothing does; else false with
// *file, *what and *reason for "FILE: what: reason" (a pack then ends
// with status 7, having changed nothing).
// `ask_name_limit`: whether to ask the file system for its name limit
// (--check does; a pack meets the limit as it makes the journal, with
// the same status).
// `look_for_new_memo`: whether a file under the new memo file's name
// counts (not where the run's recovery removes it first).
bool pack_names_free(FileOps& ops, const std::string& memo_path,
                     bool ask_name_limit, bool look_for_new_memo,
                     std::string* file, std::string* what,
                     std::string* reason);

// The bytes of the whole journal a pack writes: its beginning with these
// absolute paths, its rewrite section of `rewrite_bytes`
// (journal_rewrites_bytes) and its finished mark.
// *begin_bytes, where given, the bytes of its beginning alone, which is
// written first.
std::uint64_t journal_bytes_of(const std::string& table_path,
                               const std::string& memo_path,
                               const std::string& backup_path,
                               std::uint64_t rewrite_bytes,
                               std::uint64_t* begin_bytes = nullptr);

// The bytes of the rewrite section of `count` fields, filled in by
// `field(i, f)` as encode_journal_rewrites takes them.
std::uint64_t journal_rewrites_bytes(
    std::size_t count,
    const std::function<void(std::size_t, JournalRewrite*)>& field,
    int processors = 1);

// The bytes of a beginning section, of the version this program writes.
std::string encode_journal_begin(const JournalBegin& begin);
// The same of another version (of 2: no finished mark, as older runs
// left it; below 4: no pointer width), for tests.
std::string encode_journal_begin_of_version(const JournalBegin& begin,
                                            std::uint32_t version);

// The bytes of the finished mark.
std::string encode_journal_finished_mark();
constexpr std::size_t kJournalFinishedMarkBytes = 28;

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
// The same as a journal of an older version (2 to 4: fields of 22
// bytes) has it, for tests.
std::string encode_journal_rewrites_of_version(const JournalRewrites& rewrites,
                                               std::uint32_t version);

enum class BeginState {
  kWhole,
  kDamaged,  // torn, altered, of another version, or not a journal at all
};

enum class RewriteState {
  kAbsent,   // nothing behind the beginning
  kTorn,     // fewer bytes than the section says it has: died appending
  kWhole,
  kAltered,  // as long as it says, or longer, but it does not check out
};

// Whether a journal says its pack was complete. Only a journal of
// version 3 whose rewrite section is whole can say so; bytes behind
// such a section that are not a whole mark were being appended when the
// run died (kPartial): the table had been synced, but nothing says that
// it was not changed since, and recovery goes by the fields.
enum class FinishedMark { kAbsent, kPartial, kWhole };

struct JournalContents {
  BeginState begin_state = BeginState::kDamaged;
  RewriteState rewrite_state = RewriteState::kAbsent;
  FinishedMark finished = FinishedMark::kAbsent;
  std::uint32_t version = 0;  // of the beginning, when it is whole
  JournalBegin begin;        // filled when begin_state is kWhole
  JournalRewrites rewrites;  // filled when rewrite_state is kWhole
};

// Reads a journal's bytes. Never fails: whatever the bytes, it tells
// what they are. It allocates no more than the bytes given justify.
JournalContents decode_journal(const std::string& bytes);

}  // namespace zelvorn

#endif  // ZELVORN_JOURNAL_JOURNAL_H_
