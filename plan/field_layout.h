// The field layout scan: where the records lie and where each memo field
// begins within a record.
#ifndef ZELVORN_PLAN_FIELD_LAYOUT_H_
#define ZELVORN_PLAN_FIELD_LAYOUT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "os/file_ops.h"
#include "plan/pack_status.h"

namespace zelvorn {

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
};

// Reads the table header and the field descriptors from the open table
// file. Returns 0, or status 10 to 14 for a failed seek or a short read.
// Does not restore anything: that is the caller's.
PackStatus scan_field_layout(FileOps& ops, int table_fd, FieldLayout* layout);

// Checks that the records described by `layout` fit the table file of
// `table_size` bytes: the records begin behind the descriptors and the
// header fits the file, every memo field lies within its record, and the
// file holds every record's memo fields, or, without memo fields, every
// record whole. Returns 0, or status 16 with the reason in *why.
PackStatus check_layout_fits(const FieldLayout& layout,
                             std::uint64_t table_size, std::string* why);

// The byte position of memo field `memo_index` (from 0) of record
// `record_number` (from 1).
std::uint64_t memo_field_position(const FieldLayout& layout,
                                  std::uint32_t record_number,
                                  std::size_t memo_index);

}  // namespace zelvorn

#endif  // ZELVORN_PLAN_FIELD_LAYOUT_H_
