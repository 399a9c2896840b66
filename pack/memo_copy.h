// The memo renumbering and block copy: every memo a record points to is
// copied to the new memo file from block 1 on, and the records' memo
// fields are rewritten to the new block numbers.
//
// The work is split so that the table is written only once the new memo
// file is complete: renumber_and_copy_memos() reads the table and writes
// only the new memo file, collecting what each memo field is to become;
// rewrite_memo_fields() then writes the table, and put_back_memo_fields()
// undoes that if it fails part way.
#ifndef ZELVORN_PACK_MEMO_COPY_H_
#define ZELVORN_PACK_MEMO_COPY_H_

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dbase/dbase_format.h"
#include "os/file_ops.h"
#include "pack/field_layout.h"
#include "pack/memo_field_walk.h"

namespace zelvorn {

// How the old text of a memo field was written. Most tables write the
// block number right-aligned behind spaces or behind zeros; such a text
// is had back from the number alone, so it need not be kept.
enum OldTextForm : std::uint16_t {
  kSpacedText = 0,       // "         7"
  kZeroFilledText = 1,   // "0000000007"
  kKeptText = 2,         // anything else: kept whole in MemoRewrites
};

// A memo field that points to a memo: where it is, what it held when it
// was read, and the block its memo's copy begins at. 16 bytes, since a
// table may have millions.
struct MemoPointer {
  std::uint32_t record_number;  // from 1
  std::uint32_t new_block;
  std::uint32_t old_block;      // the block number its old text gave
  std::uint16_t memo_index;     // from 0, into the layout's memo fields
  std::uint16_t old_text_form;  // an OldTextForm
};
static_assert(sizeof(MemoPointer) == 16, "a memo pointer takes 16 bytes");

// The old text of a pointer whose text has neither usual form.
struct KeptText {
  std::uint32_t pointer;  // index into MemoRewrites::pointers
  char text[kMemoFieldWidth];
};

// What the pack does to the table: every memo field to rewrite, in
// record and field order, with what is needed to put it back.
struct MemoRewrites {
  std::vector<MemoPointer> pointers;
  std::vector<KeptText> kept_texts;  // in the order of their pointers
};

// Stores in `text` the 10 characters that pointer `index` of `rewrites`
// held before the pack.
void old_memo_field_text(const MemoRewrites& rewrites, std::size_t index,
                         char* text);

struct CopyFiles {
  FileOps* ops = nullptr;
  int table_fd = -1;
  int backup_fd = -1;     // the old memo file, read only
  int new_memo_fd = -1;   // stands at byte 512, behind the header block
  std::uint64_t backup_size = 0;
};

// Visits every record and memo field in order and copies each memo that
// a field points to. On success *rewrites holds the fields to rewrite, in
// order, and *next_block the block behind the last one written (1 when
// none was). Returns 0, 15 (a memo that cannot be read), 16 (a read error
// on the table), 17 (a write error on the new memo file) or 19 (stopped
// by *interrupted); for 15 and 16 *why names the cause. `records_done`,
// which may be empty, is told after each record.
int renumber_and_copy_memos(const CopyFiles& files, const FieldLayout& layout,
                            const volatile std::sig_atomic_t* interrupted,
                            const RecordsDone& records_done,
                            MemoRewrites* rewrites, std::uint32_t* next_block,
                            std::string* why);

// Writes the new block numbers into the table's memo fields. Returns 0,
// or an errno value with *attempted set to the count of pointers, from
// the first, whose fields may have been written.
int rewrite_memo_fields(FileOps& ops, int table_fd, const FieldLayout& layout,
                        const MemoRewrites& rewrites, std::size_t* attempted);

// Puts back the old text of the first `count` pointers' fields, last
// first, and flushes the table to disk. Returns 0 or the first errno
// value met; it goes on past a failure to put back all it can.
int put_back_memo_fields(FileOps& ops, int table_fd, const FieldLayout& layout,
                         const MemoRewrites& rewrites, std::size_t count);

}  // namespace zelvorn

#endif  // ZELVORN_PACK_MEMO_COPY_H_
