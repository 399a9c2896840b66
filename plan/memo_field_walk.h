// Reading the table's records in chunks, and the walk over every memo
// field that points to a memo.
#ifndef ZELVORN_PLAN_MEMO_FIELD_WALK_H_
#define ZELVORN_PLAN_MEMO_FIELD_WALK_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/pack_status.h"
#include "os/file_ops.h"
#include "plan/field_layout.h"

namespace zelvorn {

// A run of whole records, read and written as one.
struct RecordChunk {
  std::uint64_t first;     // record number, from 1
  std::uint64_t count;     // records
  std::uint64_t position;  // byte of the first record
  std::size_t wanted;      // bytes of `count` whole records
  std::size_t needed;      // bytes up to the end of the last memo field
};

// How many records a chunk holds (the last one may hold fewer).
std::uint64_t records_per_chunk(const FieldLayout& layout);

// The chunk that begins at record `first`. The layout has at least one
// record and one memo field.
RecordChunk chunk_at(const FieldLayout& layout, std::uint64_t first);

// Reads `chunk` into `buffer`; *done is the byte count read. A chunk
// shorter than its memo fields need is a failure (EIO).
int read_chunk(FileOps& ops, int fd, const RecordChunk& chunk,
               std::vector<unsigned char>* buffer, std::size_t* done);

// A memo field whose value is not 0, as the walk hands it on.
struct MemoFieldVisit {
  std::uint64_t record_number;  // from 1
  std::size_t memo_index;       // from 0, into the layout's memo fields
  char* text;                   // its pointer's bytes in the chunk read
  std::int64_t value;           // the block number they give
  // The text is `value` as format_memo_block_number writes it (right-
  // aligned behind spaces): so it is in nearly every table.
  bool formatted;
};

// The block number a memo field's text gives, and in *formatted whether
// the text is that number right-aligned behind spaces.
std::int64_t memo_field_value(const FieldLayout& layout, const char* text,
                              bool* formatted);

// Why a chunk could not be read: "read error at byte N: reason".
std::string describe_chunk_read_error(const RecordChunk& chunk, int error);

// Names a memo field of a record for a message: "record 3, field NOTES".
std::string describe_memo_field(const FieldLayout& layout,
                                std::uint64_t record_number,
                                std::size_t memo_index);

// Returns 0 to go on, or a status that ends the walk.
using MemoFieldVisitor = std::function<PackStatus(const MemoFieldVisit& field)>;
// Told after each record: the records done and the record count.
using RecordsDone =
    std::function<void(std::uint64_t done, std::uint64_t total)>;

// Reads the records in order, chunk by chunk, and hands every memo field
// whose value is not 0 to `visit`, within a record in descriptor order.
// `visit` may rewrite the text: a later field of the record that overlaps
// it then reads the new bytes, as a single pass that rewrote each field
// in place would. `records_done` may be empty. Returns 0,
// PackStatus::kTableDoesNotFit with the cause in *why when a chunk cannot be
// read, or the first nonzero status `visit` returns.
PackStatus walk_memo_fields(FileOps& ops, int table_fd,
                            const FieldLayout& layout,
                            const MemoFieldVisitor& visit,
                            const RecordsDone& records_done, std::string* why);

}  // namespace zelvorn

#endif  // ZELVORN_PLAN_MEMO_FIELD_WALK_H_
