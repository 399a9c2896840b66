// The byte layout every table file (.dbf) zelvorn packs has, and the
// dBASE III memo file's (.dbt), as far as the packer reads or writes
// them; where the dialects differ is dbase/dialect.h. All multi-byte
// integers here are little-endian; every byte not named here is carried
// through unchanged.
#ifndef ZELVORN_DBASE_DBASE_FORMAT_H_
#define ZELVORN_DBASE_DBASE_FORMAT_H_

#include <cstddef>
#include <cstdint>

namespace zelvorn {

// Table file header, bytes 0-31.
//   0      signature byte: the dialect (dbase/dialect.h)
//   1-3    date of last update
//   4-7    record count, 32-bit (a value with its high bit set means none)
//   8-9    header length: byte position of record 1
//   10-11  record length: distance from one record to the next
//   12-31  reserved
constexpr std::size_t kTableHeaderSize = 32;
constexpr std::size_t kRecordCountOffset = 4;
constexpr std::size_t kHeaderLengthOffset = 8;
constexpr std::size_t kRecordLengthOffset = 10;
// Byte 28: table flags; Visual FoxPro sets 0x02 where it has a memo file.
constexpr std::size_t kTableFlagsOffset = 28;
constexpr unsigned char kTableHasMemoFlag = 0x02;

// Field descriptors: 32 bytes each from byte 32, ended by a 0x0D where
// the next descriptor would begin.
//   0-10   field name, zero-filled (a 0x0D in byte 0 ends the array)
//   11     field type; 'M' marks a memo field
//   16     field length in bytes
//   17     decimal count; Clipper and FoxPro keep there the high byte of
//          the length of a character field longer than 255 bytes
constexpr std::size_t kDescriptorSize = 32;
constexpr std::size_t kDescriptorNameSize = 11;
constexpr std::size_t kDescriptorTypeOffset = 11;
constexpr std::size_t kDescriptorLengthOffset = 16;
constexpr std::size_t kDescriptorLengthHighOffset = 17;
// Visual FoxPro: bytes 12-15 hold the field's offset within the record.
constexpr std::size_t kDescriptorStoredOffset = 12;
constexpr unsigned char kCharacterFieldType = 'C';
constexpr unsigned char kDescriptorEndMark = 0x0D;
constexpr unsigned char kMemoFieldType = 'M';

// A record: byte 0 is the deletion flag, the fields follow from byte 1.
// A memo field holds 10 characters: the decimal number of the memo
// file block where the record's memo begins.
constexpr std::size_t kMemoFieldWidth = 10;
// The end-of-file mark dBASE writes behind the last record.
constexpr unsigned char kTableEndOfFile = 0x1A;

// Every memo file begins with a header of 512 bytes at least, read before
// its dialect tells how long the header is: block 0 of a .dbt, the whole
// header of an .fpt.
constexpr std::size_t kMemoHeaderBytes = 512;
// A dBASE III memo file: 512-byte blocks; block 0 is the header, whose
// bytes 0-3 hold the next free block number. A memo runs from its first
// block up to and including the first block that holds a 0x1A.
constexpr std::size_t kBlockSize = 512;
constexpr unsigned char kMemoEndMark = 0x1A;

inline std::uint16_t decode_u16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

inline std::uint32_t decode_u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) |
         (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) |
         (static_cast<std::uint32_t>(p[3]) << 24);
}

inline void encode_u32(std::uint32_t value, unsigned char* p) {
  p[0] = static_cast<unsigned char>(value);
  p[1] = static_cast<unsigned char>(value >> 8);
  p[2] = static_cast<unsigned char>(value >> 16);
  p[3] = static_cast<unsigned char>(value >> 24);
}

}  // namespace zelvorn

#endif  // ZELVORN_DBASE_DBASE_FORMAT_H_
