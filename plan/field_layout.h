// The field layout scan: where the records lie and where each memo field
// begins within a record.
#ifndef ZELVORN_PLAN_FIELD_LAYOUT_H_
#define ZELVORN_PLAN_FIELD_LAYOUT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/pack_status.h"
#include "dbase/dialect.h"
#include "os/file_ops.h"

namespace zelvorn {

// Which lengths place the fields within a record.
enum class FieldLengthRule {
  kOneByte,          // byte 16 alone, and they add up to the record
  kTwoByte,          // character fields with byte 17 as the high byte
  kMemoUnplaceable,  // neither adds up, and a memo field's place hangs
                     // on a character field's byte 17: refused
  kOneByteShort,     // byte 16 alone, though they do not add up
};

// The lengths the one rule of field lengths chose for a table
// (plan/field_layout.cc), and the sums it chose by.
struct FieldLengthChoice {
  FieldLengthRule rule = FieldLengthRule::kOneByte;
  std::uint64_t one_byte_sum = 0;  // the deletion flag and byte 16 of each
  std::uint64_t two_byte_sum = 0;  // ... with byte 17 for character fields
  // With kMemoUnplaceable: the first character field whose byte 17 is
  // not 0 before a memo field, and that memo field, from 0.
  std::size_t long_field = 0;
  std::size_t memo_field = 0;
};

struct FieldLayout {
  std::int32_t record_count = 0;  // a negative count means no records
  std::uint16_t header_length = 0;
  std::uint16_t record_length = 0;
  std::uint32_t field_count = 0;  // descriptors before the end mark
  // One entry per memo field, in descriptor order: its name and the byte
  // at which its 10 characters begin within a record (1 is the first
  // byte behind the deletion flag).
  std::vector<std::string> memo_field_names;
  std::vector<std::uint32_t> memo_field_offsets;
  // How the field lengths were chosen, and the bytes of a record the
  // fields account for with them (the deletion flag included).
  FieldLengthChoice lengths;
  std::uint64_t fields_bytes = 0;
  std::string unplaceable_why;  // with kMemoUnplaceable: what and where
  // Where the dialect stores each field's offset and one disagrees with
  // the place the lengths give it: which, and where.
  std::string stored_offset_why;
  std::vector<std::uint32_t> memo_field_lengths;  // as their descriptors say
  // The width every memo field's pointer is read and written with.
  std::size_t pointer_width = kTextPointerWidth;
  unsigned char table_flags = 0;  // header byte 28
};

// Reads the table header and the field descriptors from the open table
// file. Returns 0, or status 10 to 14 for a failed seek or a short read.
// Does not restore anything: that is the caller's.
// The fields of the types `dialect` gives are the memo fields.
PackStatus scan_field_layout(FileOps& ops, int table_fd, FieldLayout* layout,
                             const Dialect& dialect = kDbase3);

// Chooses the width of the memo fields' pointers: returns 0, or status 16
// with the reason in *why when a memo field's length is no pointer width
// of `dialect`, or when the table's pointers are not all of one width.
PackStatus choose_pointer_width(const Dialect& dialect, FieldLayout* layout,
                                std::string* why);

// Checks that the records described by `layout` fit the table file of
// `table_size` bytes: the records begin behind the descriptors and the
// header fits the file, every memo field lies within its record, and the
// file holds every record's memo fields, or, without memo fields, every
// record whole; and the field lengths place every memo field. Returns
// 0, or status 16 with the reason in *why.
PackStatus check_layout_fits(const FieldLayout& layout,
                             std::uint64_t table_size, std::string* why);

// Checks that the table file of `table_size` bytes holds no whole record
// behind the records its header counts, up to an end-of-file mark in
// the place of a deletion flag. Returns 0, or status 16 with the records
// held and counted in *why (also when they cannot be read).
PackStatus check_records_beyond_count(FileOps& ops, int table_fd,
                                      const FieldLayout& layout,
                                      std::uint64_t table_size,
                                      std::string* why);

// The byte position of memo field `memo_index` (from 0) of record
// `record_number` (from 1).
std::uint64_t memo_field_position(const FieldLayout& layout,
                                  std::uint32_t record_number,
                                  std::size_t memo_index);

}  // namespace zelvorn

#endif  // ZELVORN_PLAN_FIELD_LAYOUT_H_
