#include "plan/field_layout.h"

#include <algorithm>
#include <cstring>

#include "dbase/dbase_format.h"
#include "plan/pack_status.h"

namespace zelvorn {

namespace {

// A header length is 16 bits, so no sound table has more descriptors
// than fit below 65535 bytes. Beyond that the scan only looks for the end
// mark (the table will be refused anyway) and keeps no more fields, so a
// damaged file without an end mark costs no memory.
constexpr std::uint32_t kMostFields = (65535 - 1) / kDescriptorSize - 1;

constexpr std::size_t kDescriptorChunk = 64 * 1024;

std::string field_name(const unsigned char* descriptor) {
  std::size_t n = 0;
  while (n < kDescriptorNameSize && descriptor[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(descriptor), n);
}

}  // namespace

PackStatus scan_field_layout(FileOps& ops, int table_fd, FieldLayout* layout) {
  *layout = FieldLayout();
  if (ops.seek(table_fd, 0) != 0) return PackStatus::kTableSeekFailed;
  unsigned char header[kTableHeaderSize];
  std::size_t done = 0;
  if (ops.read(table_fd, header, sizeof header, &done) != 0 ||
      done < sizeof header) {
    return PackStatus::kTableHeaderReadFailed;
  }
  layout->record_count =
      static_cast<std::int32_t>(decode_u32(header + kRecordCountOffset));
  layout->header_length = decode_u16(header + kHeaderLengthOffset);
  layout->record_length = decode_u16(header + kRecordLengthOffset);

  if (ops.seek(table_fd, kTableHeaderSize) != 0)
    return PackStatus::kDescriptorSeekFailed;

  // The descriptors are read in large chunks; `slot` walks them 32 bytes
  // at a time. The array ends at the slot whose byte 0 is the end mark,
  // however few bytes follow it in the file.
  std::vector<unsigned char> chunk(kDescriptorChunk);
  std::size_t have = 0;  // bytes in chunk
  std::size_t slot = 0;  // start of the current slot in chunk
  bool at_end_of_file = false;
  std::uint64_t field_end = 1;  // deletion flag, then the fields
  for (;;) {
    if (have - slot < kDescriptorSize && !at_end_of_file) {
      std::memmove(chunk.data(), chunk.data() + slot, have - slot);
      have -= slot;
      slot = 0;
      std::size_t wanted = chunk.size() - have;
      if (ops.read(table_fd, chunk.data() + have, wanted, &done) != 0) {
        return layout->field_count == 0 ? PackStatus::kFirstDescriptorReadFailed
                                        : PackStatus::kDescriptorReadFailed;
      }
      have += done;
      if (done < wanted) at_end_of_file = true;
    }
    const unsigned char* descriptor = chunk.data() + slot;
    std::size_t available = have - slot;
    if (available >= 1 && descriptor[0] == kDescriptorEndMark) break;
    if (available < kDescriptorSize) {
      return layout->field_count == 0 ? PackStatus::kFirstDescriptorReadFailed
                                      : PackStatus::kDescriptorReadFailed;
    }
    ++layout->field_count;
    if (layout->field_count <= kMostFields) {
      if (descriptor[kDescriptorTypeOffset] == kMemoFieldType) {
        layout->memo_field_names.push_back(field_name(descriptor));
        layout->memo_field_offsets.push_back(
            static_cast<std::uint32_t>(field_end));
      }
      field_end += descriptor[kDescriptorLengthOffset];
    }
    slot += kDescriptorSize;
  }
  return PackStatus::kOk;
}

PackStatus check_layout_fits(const FieldLayout& layout,
                             std::uint64_t table_size, std::string* why) {
  std::uint64_t descriptors_end =
      kDescriptorSize * (static_cast<std::uint64_t>(layout.field_count) + 1) +
      1;
  if (layout.header_length < descriptors_end) {
    *why = "the header length " + std::to_string(layout.header_length) +
           " is smaller than the end of the " +
           std::to_string(layout.field_count) + " field descriptors (byte " +
           std::to_string(descriptors_end) + ")";
    return PackStatus::kTableDoesNotFit;
  }
  if (layout.header_length > table_size) {
    *why = "the header length " + std::to_string(layout.header_length) +
           " is larger than the file of " + std::to_string(table_size) +
           " bytes";
    return PackStatus::kTableDoesNotFit;
  }
  std::uint32_t last_memo_end = 0;
  for (std::size_t i = 0; i < layout.memo_field_offsets.size(); ++i) {
    std::uint32_t end = layout.memo_field_offsets[i] + kMemoFieldWidth;
    if (end > layout.record_length) {
      *why = "memo field " + layout.memo_field_names[i] + " at byte " +
             std::to_string(layout.memo_field_offsets[i]) +
             " reaches past the end of the " +
             std::to_string(layout.record_length) + "-byte record";
      return PackStatus::kTableDoesNotFit;
    }
    last_memo_end = std::max(last_memo_end, end);
  }
  if (layout.record_count <= 0) return PackStatus::kOk;
  // Every record holds at least its deletion flag.
  if (layout.record_length == 0) {
    *why = "the record length is 0, but each of its " +
           std::to_string(layout.record_count) +
           " records needs a byte for its deletion flag at least";
    return PackStatus::kTableDoesNotFit;
  }
  // The file must hold every record up to the end of its last memo field,
  // which is all a pack reads. A table without memo fields must hold its
  // records whole: its header's count is all there is to go by, and a
  // count its file cannot hold is a header that cannot be.
  std::uint64_t last_record_needs =
      layout.memo_field_offsets.empty() ? layout.record_length : last_memo_end;
  std::uint64_t needed =
      layout.header_length +
      static_cast<std::uint64_t>(layout.record_count - 1) *
          layout.record_length +
      last_record_needs;
  if (table_size < needed) {
    *why = "the file holds " + std::to_string(table_size) + " bytes, but " +
           (layout.memo_field_offsets.empty()
                ? "its " + std::to_string(layout.record_count) + " records of " +
                      std::to_string(layout.record_length) + " bytes need "
                : "the memo fields of its " +
                      std::to_string(layout.record_count) + " records need ") +
           std::to_string(needed);
    return PackStatus::kTableDoesNotFit;
  }
  return PackStatus::kOk;
}

std::uint64_t memo_field_position(const FieldLayout& layout,
                                  std::uint32_t record_number,
                                  std::size_t memo_index) {
  return layout.header_length +
         static_cast<std::uint64_t>(record_number - 1) * layout.record_length +
         layout.memo_field_offsets[memo_index];
}

}  // namespace zelvorn
