#include "plan/field_layout.h"

#include <algorithm>
#include <cstring>

#include "base/pack_status.h"
#include "dbase/dbase_format.h"
#include "os/file_text.h"

namespace zelvorn {

namespace {

// A header length is 16 bits, so no sound table has more descriptors
// than fit below 65535 bytes. Beyond that the scan only looks for the end
// mark (the table will be refused anyway) and keeps no more fields, so a
// damaged file without an end mark costs no memory.
constexpr std::uint32_t kMostFields = (65535 - 1) / kDescriptorSize - 1;

// Holds 2048 slots of 32 bytes, more than kMostFields and the end mark need, so one read can take
// in the descriptors of any table that can pass.
constexpr std::size_t kDescriptorChunk = 64 * 1024;

// The name ends at its first zero byte, or after kDescriptorNameSize bytes when it has none, so a
// full-length name does not run on into the rest of the descriptor.
std::string field_name(const unsigned char* descriptor) {
  std::size_t n = 0;
  while (n < kDescriptorNameSize && descriptor[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(descriptor), n);
}

// One field descriptor as far as its length goes.
struct FieldLength {
  unsigned char type = 0;
  unsigned char low = 0;            // byte 16
  unsigned char high = 0;           // byte 17
  bool is_memo = false;             // of a memo type of the table's dialect
  std::uint32_t stored_offset = 0;  // bytes 12-15 (Visual FoxPro)
};

// The length of `field` under `rule`.
std::uint32_t field_length(const FieldLength& field, FieldLengthRule rule) {
  if (rule == FieldLengthRule::kTwoByte && field.type == kCharacterFieldType) {
    return field.low + 256u * field.high;
  }
  return field.low;
}

// The one rule of field lengths. In a sound table the deletion flag and
// the fields account for the whole record. Where byte 16 alone adds up
// to `record_length`, it is the length; where it does not and the
// two-byte lengths of the character fields (byte 17 the high byte) do,
// those are; where neither adds up and a character field with a byte 17
// that is not 0 stands before a memo field, that memo field's place
// cannot be known; otherwise byte 16 as it is.
FieldLengthChoice choose_field_lengths(const std::vector<FieldLength>& fields,
                                       std::uint32_t record_length) {
  FieldLengthChoice choice;
  choice.one_byte_sum = 1;
  choice.two_byte_sum = 1;
  for (const FieldLength& field : fields) {
    choice.one_byte_sum += field_length(field, FieldLengthRule::kOneByte);
    choice.two_byte_sum += field_length(field, FieldLengthRule::kTwoByte);
  }
  // The choice starts out as kOneByte. It is tested first and so wins when both sums match, as
  // they do when no character field has a high byte.
  if (choice.one_byte_sum == record_length) return choice;
  if (choice.two_byte_sum == record_length) {
    choice.rule = FieldLengthRule::kTwoByte;
    return choice;
  }
  choice.rule = FieldLengthRule::kOneByteShort;
  // Neither sum fits, so it is open whether a character field's high byte counts. That can shift
  // only the fields behind it: a memo field before the first such character field keeps its place
  // either way, while one after it does not.
  bool long_before = false;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if ((fields[i].is_memo || fields[i].type == kMemoFieldType) &&
        long_before) {
      choice.rule = FieldLengthRule::kMemoUnplaceable;
      choice.memo_field = i;
      return choice;
    }
    if (fields[i].type == kCharacterFieldType && fields[i].high != 0 &&
        !long_before) {
      long_before = true;
      choice.long_field = i;
    }
  }
  return choice;
}

// The offsets a Visual FoxPro table stores against the places the
// chosen lengths give: a field whose offset disagrees leaves its memo
// fields' places in doubt.
void check_stored_offsets(const std::vector<FieldLength>& fields,
                          FieldLayout* layout) {
  // Offsets count from the start of the record, where byte 0 is the deletion flag. With field
  // lengths 20 and 10, the stored offsets must be 1 and 21.
  std::uint64_t start = 1;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // Only the first mismatch is kept, since one is enough for check_layout_fits to refuse the
    // table.
    if (fields[i].stored_offset != start) {
      layout->stored_offset_why =
          "field " + std::to_string(i + 1) + " stores its offset as " +
          std::to_string(fields[i].stored_offset) +
          ", but the field lengths place it at byte " + std::to_string(start);
      return;
    }
    start += field_length(fields[i], layout->lengths.rule);
  }
}

// Fills the layout's memo field offsets with the lengths the one rule
// chooses, and says where it cannot place a memo field.
void place_fields(const std::vector<FieldLength>& fields,
                  const std::vector<std::size_t>& memo_fields,
                  FieldLayout* layout) {
  layout->lengths = choose_field_lengths(fields, layout->record_length);
  const FieldLengthRule rule = layout->lengths.rule;
  std::vector<std::uint64_t> starts(fields.size() + 1, 1);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    starts[i + 1] = starts[i] + field_length(fields[i], rule);
  }
  layout->fields_bytes = starts[fields.size()];
  for (std::size_t field : memo_fields) {
    layout->memo_field_offsets.push_back(
        static_cast<std::uint32_t>(starts[field]));
  }
  if (rule != FieldLengthRule::kMemoUnplaceable) return;
  const FieldLength& long_field = fields[layout->lengths.long_field];
  std::size_t memo = 0;
  while (memo_fields[memo] != layout->lengths.memo_field) ++memo;
  layout->unplaceable_why =
      "the fields add up to " + std::to_string(layout->lengths.one_byte_sum) +
      " bytes, or " + std::to_string(layout->lengths.two_byte_sum) +
      " with the high length bytes of the character fields, not to the "
      "record length " +
      std::to_string(layout->record_length) + "; character field " +
      std::to_string(layout->lengths.long_field + 1) +
      " (length byte 17 "
      "is " +
      std::to_string(long_field.high) + ") stands before memo field " +
      layout->memo_field_names[memo] +
      ", so where that field lies cannot "
      "be known";
}

}  // namespace

PackStatus scan_field_layout(FileOps& ops, int table_fd, FieldLayout* layout,
                             const Dialect& dialect) {
  *layout = FieldLayout();
  if (ops.seek(table_fd, 0) != 0) return PackStatus::kTableSeekFailed;
  unsigned char header[kTableHeaderSize];
  std::size_t done = 0;
  if (ops.read(table_fd, header, sizeof header, &done) != 0 ||
      done < sizeof header) {
    return PackStatus::kTableHeaderReadFailed;
  }
  // Taken as signed, so a stored 0xFFFFFFFF becomes -1, which the checks below treat as no
  // records.
  layout->record_count =
      static_cast<std::int32_t>(decode_u32(header + kRecordCountOffset));
  layout->header_length = decode_u16(header + kHeaderLengthOffset);
  layout->record_length = decode_u16(header + kRecordLengthOffset);
  layout->table_flags = header[kTableFlagsOffset];

  if (ops.seek(table_fd, kTableHeaderSize) != 0)
    return PackStatus::kDescriptorSeekFailed;

  // The descriptors are read in large chunks; `slot` walks them 32 bytes
  // at a time. The array ends at the slot whose byte 0 is the end mark,
  // however few bytes follow it in the file.
  std::vector<unsigned char> chunk(kDescriptorChunk);
  std::size_t have = 0;  // bytes in chunk
  std::size_t slot = 0;  // start of the current slot in chunk
  bool at_end_of_file = false;
  std::vector<FieldLength> fields;
  std::vector<std::size_t> memo_fields;  // their field numbers, from 0
  for (;;) {
    // Moves the rest of a slot cut by the chunk's end to the front before reading on. A read
    // shorter than asked for is taken as the end of the file, so FileOps::read has to fill the
    // request wherever the file has the bytes.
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
    // Tested before the size check, because the mark is one byte and may be the last byte of the
    // file.
    if (available >= 1 && descriptor[0] == kDescriptorEndMark) break;
    if (available < kDescriptorSize) {
      return layout->field_count == 0 ? PackStatus::kFirstDescriptorReadFailed
                                      : PackStatus::kDescriptorReadFailed;
    }
    ++layout->field_count;
    // The count goes on past the cap so that check_layout_fits can refuse the table by it: 2046
    // fields end at byte 32 * 2047 + 1 = 65505, but 2047 would need 65537, more than a 16-bit
    // header length can say.
    if (layout->field_count <= kMostFields) {
      if (is_memo_type(dialect, descriptor[kDescriptorTypeOffset])) {
        layout->memo_field_names.push_back(field_name(descriptor));
        // This field is not in fields yet, so the size is its number from 0.
        memo_fields.push_back(fields.size());
        layout->memo_field_lengths.push_back(
            descriptor[kDescriptorLengthOffset]);
      }
      FieldLength field;
      field.type = descriptor[kDescriptorTypeOffset];
      field.low = descriptor[kDescriptorLengthOffset];
      field.high = descriptor[kDescriptorLengthHighOffset];
      field.is_memo = is_memo_type(dialect, field.type);
      field.stored_offset = decode_u32(descriptor + kDescriptorStoredOffset);
      fields.push_back(field);
    }
    slot += kDescriptorSize;
  }
  place_fields(fields, memo_fields, layout);
  // Has to follow place_fields, which chooses the length rule the stored offsets are compared
  // under.
  if (dialect.field_offsets_stored) check_stored_offsets(fields, layout);
  return PackStatus::kOk;
}

PackStatus check_layout_fits(const FieldLayout& layout,
                             std::uint64_t table_size, std::string* why) {
  if (!layout.stored_offset_why.empty()) {
    *why = layout.stored_offset_why;
    return PackStatus::kTableDoesNotFit;
  }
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
  if (layout.lengths.rule == FieldLengthRule::kMemoUnplaceable) {
    *why = layout.unplaceable_why;
    return PackStatus::kTableDoesNotFit;
  }
  std::uint32_t last_memo_end = 0;
  for (std::size_t i = 0; i < layout.memo_field_offsets.size(); ++i) {
    std::uint32_t end = layout.memo_field_offsets[i] +
                        static_cast<std::uint32_t>(layout.pointer_width);
    if (end > layout.record_length) {
      *why = "memo field " + layout.memo_field_names[i] + " at byte " +
             std::to_string(layout.memo_field_offsets[i]);
      // A dialect that reads 10 characters whatever the descriptor says
      // (dBASE III): the descriptor's own width is what is wrong.
      const std::uint32_t length =
          i < layout.memo_field_lengths.size()
              ? layout.memo_field_lengths[i]
              : static_cast<std::uint32_t>(layout.pointer_width);
      if (length != layout.pointer_width) {
        *why += " is " + std::to_string(length) +
                " bytes wide, but its pointer is " +
                std::to_string(layout.pointer_width) +
                " characters, which reach past the end of the " +
                std::to_string(layout.record_length) + "-byte record";
      } else {
        *why += " reaches past the end of the " +
                std::to_string(layout.record_length) + "-byte record";
      }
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
  std::uint64_t needed = layout.header_length +
                         static_cast<std::uint64_t>(layout.record_count - 1) *
                             layout.record_length +
                         last_record_needs;
  if (table_size < needed) {
    *why =
        "the file holds " + std::to_string(table_size) + " bytes, but " +
        (layout.memo_field_offsets.empty()
             ? "its " + std::to_string(layout.record_count) + " records of " +
                   std::to_string(layout.record_length) + " bytes need "
             : "the memo fields of its " + std::to_string(layout.record_count) +
                   " records need ") +
        std::to_string(needed);
    return PackStatus::kTableDoesNotFit;
  }
  return PackStatus::kOk;
}

PackStatus check_records_beyond_count(FileOps& ops, int table_fd,
                                      const FieldLayout& layout,
                                      std::uint64_t table_size,
                                      std::string* why) {
  if (layout.record_length == 0) return PackStatus::kOk;
  const std::uint64_t counted =
      layout.record_count > 0 ? static_cast<std::uint64_t>(layout.record_count)
                              : 0;
  const std::uint64_t length = layout.record_length;
  std::uint64_t at = layout.header_length + counted * length;
  if (at + length > table_size) return PackStatus::kOk;
  // Whole records behind the counted ones, up to a deletion flag that is
  // the end-of-file mark: every reader that walks the file to its end
  // reads them, and their memo fields point into the memo file too.
  std::uint64_t beyond = 0;
  std::vector<unsigned char> chunk(
      static_cast<std::size_t>(std::max<std::uint64_t>(length, 64 * 1024)));
  while (at + length <= table_size) {
    std::uint64_t records = std::min<std::uint64_t>(chunk.size() / length,
                                                    (table_size - at) / length);
    std::size_t wanted = static_cast<std::size_t>((records - 1) * length + 1);
    std::size_t done = 0;
    int error = ops.read_at(table_fd, at, chunk.data(), wanted, &done);
    if (error != 0 || done < wanted) {
      *why = "cannot read behind the " + std::to_string(counted) +
             " records the header counts: " +
             (error != 0 ? describe_error(error) : "the file is cut short");
      return PackStatus::kTableDoesNotFit;
    }
    std::uint64_t i = 0;
    for (; i < records; ++i) {
      if (chunk[static_cast<std::size_t>(i * length)] == kTableEndOfFile) break;
    }
    beyond += i;
    if (i < records) break;
    at += records * length;
  }
  if (beyond == 0) return PackStatus::kOk;
  *why = "the file holds " + std::to_string(counted + beyond) +
         " records, but its header counts " + std::to_string(counted);
  return PackStatus::kTableDoesNotFit;
}

PackStatus choose_pointer_width(const Dialect& dialect, FieldLayout* layout,
                                std::string* why) {
  for (std::size_t i = 0; i < layout->memo_field_lengths.size(); ++i) {
    std::size_t width = 0;
    std::string reason;
    if (!pointer_width_of(dialect, layout->memo_field_lengths[i], &width,
                          &reason)) {
      *why = "memo field " + layout->memo_field_names[i] + " " + reason;
      return PackStatus::kTableDoesNotFit;
    }
    // The first field sets the width. Each later one is compared with the width before it, which
    // by then equals the first, so the message can name the first field. Without memo fields the
    // default width stays.
    if (i > 0 && width != layout->pointer_width) {
      *why = "memo field " + layout->memo_field_names[i] + " holds a " +
             std::to_string(width) + "-byte pointer beside the " +
             std::to_string(layout->pointer_width) + "-byte ones of " +
             layout->memo_field_names[0];
      return PackStatus::kTableDoesNotFit;
    }
    layout->pointer_width = width;
  }
  return PackStatus::kOk;
}

// record_number must be at least 1, since it is unsigned and 0 would wrap to a huge record, and
// memo_index must be within memo_field_offsets. With a header of 129, records of 50 bytes and a
// memo field at 21, record 3 gives 129 + 2 * 50 + 21 = 250. The cast makes the product 64 bits
// wide, so it does not overflow in large tables.
std::uint64_t memo_field_position(const FieldLayout& layout,
                                  std::uint32_t record_number,
                                  std::size_t memo_index) {
  return layout.header_length +
         static_cast<std::uint64_t>(record_number - 1) * layout.record_length +
         layout.memo_field_offsets[memo_index];
}

}  // namespace zelvorn
