/*
 * Holds what differs between the memo file dialects and the code that acts on it. Each dialect is
 * a constant set of facts, picked by a table's signature byte, and the functions branch on those
 * facts, not on the dialect's identity. MemoFileShape joins one dialect to an old and a new block
 * size; from it follow the first memo block, the new header and each memo's extent. The functions
 * work on bytes the caller has already read, open no file and keep no state between calls. What
 * does not fit comes back as text: in a why string, or as a returned sentence.
 */
#include "dbase/dialect.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "dbase/dbase_format.h"
#include "dbase/end_mark.h"
#include "dbase/memo_field_text.h"

namespace zelvorn {

namespace {

// Every fact of each dialect, by name.
constexpr Dialect dbase3_dialect() {
  Dialect d;
  d.name = "dBASE III";
  d.memo_suffix = ".dbt";
  d.memo_types = "M";
  d.end_rule = MemoEndRule::kEndMark;
  d.order = HeaderOrder::kLittleEndian;
  // With 0 here header_block_size returns 512 without looking at the header, and put_block_size
  // writes nothing.
  d.block_size_offset = 0;
  d.header_is_block_zero = true;
  d.next_free_checked = false;
  d.binary_pointers = false;
  d.pointer_width_from_descriptor = false;
  d.memo_flag_or_field = false;
  d.block_size_choosable = false;
  d.field_offsets_stored = false;
  d.memos_shared = false;
  return d;
}

constexpr Dialect dbase4_dialect() {
  Dialect d;
  d.name = "dBASE IV";
  d.memo_suffix = ".dbt";
  d.memo_types = "MBG";
  d.end_rule = MemoEndRule::kLengthWithHeader;
  d.order = HeaderOrder::kLittleEndian;
  d.block_size_offset = 20;
  d.header_is_block_zero = true;
  d.next_free_checked = true;
  d.binary_pointers = false;
  d.pointer_width_from_descriptor = true;
  d.memo_flag_or_field = false;
  d.block_size_choosable = false;
  d.field_offsets_stored = false;
  d.memos_shared = true;
  return d;
}

constexpr Dialect foxpro_dialect() {
  Dialect d;
  d.name = "FoxPro";
  d.memo_suffix = ".fpt";
  d.memo_types = "MGP";
  d.end_rule = MemoEndRule::kTypeAndDataLength;
  d.order = HeaderOrder::kBigEndian;
  d.block_size_offset = 6;
  d.header_is_block_zero = false;
  d.next_free_checked = true;
  d.binary_pointers = false;
  d.pointer_width_from_descriptor = true;
  d.memo_flag_or_field = false;
  d.block_size_choosable = true;
  d.field_offsets_stored = false;
  d.memos_shared = true;
  return d;
}

// FoxPro's memo file, with Visual FoxPro's table: 4-byte pointers, the
// memo flag of byte 28, the fields' offsets in their descriptors.
constexpr Dialect visual_foxpro_dialect() {
  // Starting from the FoxPro facts means that a change to its byte order, end rule or header
  // layout reaches this dialect too; only the facts set below are its own.
  Dialect d = foxpro_dialect();
  d.name = "Visual FoxPro";
  d.memo_types = "MGPW";
  d.binary_pointers = true;
  d.memo_flag_or_field = true;
  d.field_offsets_stored = true;
  return d;
}

}  // namespace

// Set at compile time, before any code runs.
const Dialect kDbase3 = dbase3_dialect();
const Dialect kDbase4 = dbase4_dialect();
const Dialect kFoxPro = foxpro_dialect();
const Dialect kVisualFoxPro = visual_foxpro_dialect();

namespace {

// The bytes 02 00 give 2 in little-endian order and 512 in big-endian order.
std::uint32_t get_u16(HeaderOrder order, const unsigned char* p) {
  return order == HeaderOrder::kLittleEndian
             ? static_cast<std::uint32_t>(p[0] | (p[1] << 8))
             : static_cast<std::uint32_t>((p[0] << 8) | p[1]);
}

// Keeps only the low 16 bits of the value, so a block size has to pass block_size_fits, which
// stops at 65535, before it is written.
void set_u16(HeaderOrder order, std::uint32_t value, unsigned char* p) {
  unsigned char low = static_cast<unsigned char>(value);
  unsigned char high = static_cast<unsigned char>(value >> 8);
  p[0] = order == HeaderOrder::kLittleEndian ? low : high;
  p[1] = order == HeaderOrder::kLittleEndian ? high : low;
}

std::uint32_t get_u32(HeaderOrder order, const unsigned char* p) {
  if (order == HeaderOrder::kLittleEndian) return decode_u32(p);
  return (static_cast<std::uint32_t>(p[0]) << 24) |
         (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

void set_u32(HeaderOrder order, std::uint32_t value, unsigned char* p) {
  if (order == HeaderOrder::kLittleEndian) {
    encode_u32(value, p);
    return;
  }
  // The shifts run 24, 16, 8, 0, high byte first: 0x00000102 is stored as 00 00 01 02.
  for (int i = 0; i < 4; ++i) {
    p[i] = static_cast<unsigned char>(value >> (24 - 8 * i));
  }
}

// Table signatures of other programs, said where a table is refused.
struct KnownSignature {
  unsigned char byte;
  const char* what;
};

// Used for wording alone. A signature that is not listed is refused just the same, with the
// general sentence at the end of describe_unpacked_signature.
const KnownSignature kOtherSignatures[] = {
    {0x02, "a FoxBASE table without a memo file"},
    {0x03, "a table without a memo file"},
    {0x04, "a dBASE 7 table without a memo file"},
    {0x8C, "a dBASE 7 table"},
    {0xE5, "a table with a driver's own memo file (SMT)"},
    {0xFB, "a FoxBASE table"},
};
}  // namespace

// The result points to one of the constants above, so a caller may keep it and must not delete it.
const Dialect* dialect_of_signature(unsigned char signature) {
  switch (signature) {
    case 0x83:
      return &kDbase3;
    case 0x8B:
    case 0xCB:
      return &kDbase4;
    case 0xF5:
      return &kFoxPro;
    case 0x30:
    case 0x31:
    case 0x32:
      return &kVisualFoxPro;
    default:
      return nullptr;
  }
}

const char* memo_suffix_of_signature(int signature) {
  // The sign is tested before the cast, which would turn -1 into the ordinary byte 0xFF.
  const Dialect* dialect =
      signature < 0
          ? nullptr
          : dialect_of_signature(static_cast<unsigned char>(signature));
  return dialect != nullptr ? dialect->memo_suffix : kDbase3.memo_suffix;
}

std::string describe_unpacked_signature(unsigned char signature) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02X", signature);
  for (const KnownSignature& known : kOtherSignatures) {
    if (known.byte == signature) {
      return std::string("it begins with ") + hex + ": " + known.what +
             ", which zelvorn does not pack";
    }
  }
  return std::string("it begins with ") + hex +
         ", which is not the first byte of a table zelvorn packs";
}

bool is_memo_type(const Dialect& dialect, unsigned char type) {
  // strchr also matches the terminating zero of memo_types, so without the first test a type byte
  // of 0 would count as a memo type.
  return type != 0 && std::strchr(dialect.memo_types, type) != nullptr;
}

std::uint64_t first_memo_block(const Dialect& dialect,
                               std::uint32_t block_size) {
  if (dialect.header_is_block_zero) return 1;
  // Rounds 512 up to whole blocks: 64-byte blocks give 575 / 64 = 8, 1024-byte blocks give 1,
  // one-byte blocks 512. The block size must not be 0.
  return (kMemoHeaderBytes + block_size - 1) / block_size;
}

std::uint32_t header_block_size(const Dialect& dialect,
                                const unsigned char* header) {
  if (dialect.block_size_offset == 0) return kBlockSize;
  std::uint32_t size =
      get_u16(dialect.order, header + dialect.block_size_offset);
  // dBASE IV writes 0 where it keeps the size of dBASE III; Visual
  // FoxPro's SET BLOCKSIZE TO 0 writes 0 for blocks of one byte.
  if (size == 0) return dialect.header_is_block_zero ? kBlockSize : 1;
  return size;
}

bool block_size_fits(const Dialect& dialect, std::uint32_t block_size,
                     std::string* why) {
  // 0 has to be refused here because first_memo_block and memo_extent_at divide by the block size.
  // *why is written only on refusal.
  if (block_size == 0 || block_size > kLargestBlockSize) {
    *why = "its block size is " + std::to_string(block_size);
    return false;
  }
  if (dialect.header_is_block_zero && block_size % kBlockSize != 0) {
    *why = "its block size " + std::to_string(block_size) +
           " is not a multiple of 512";
    return false;
  }
  return true;
}

void put_block_size(const Dialect& dialect, std::uint32_t block_size,
                    unsigned char* header) {
  // Offset 0 must not be written through: the next free block number stands there.
  if (dialect.block_size_offset == 0) return;
  set_u16(dialect.order, block_size, header + dialect.block_size_offset);
}

std::uint32_t header_next_free(const Dialect& dialect,
                               const unsigned char* header) {
  // The number takes bytes 0-3 of the header in each dialect; only the byte order differs.
  return get_u32(dialect.order, header);
}

void put_next_free(const Dialect& dialect, std::uint32_t block,
                   unsigned char* header) {
  set_u32(dialect.order, block, header);
}

bool pointer_width_of(const Dialect& dialect, unsigned length,
                      std::size_t* width, std::string* why) {
  // A length of 10 passes in each dialect, 4 only where binary pointers are allowed. On refusal
  // *width stays as it was, and *why begins with the verb "is", so the caller has to put the
  // field's name before it.
  if (!dialect.pointer_width_from_descriptor || length == kTextPointerWidth) {
    *width = kTextPointerWidth;
    return true;
  }
  if (length == kBinaryPointerWidth && dialect.binary_pointers) {
    *width = kBinaryPointerWidth;
    return true;
  }
  *why = "is " + std::to_string(length) + " bytes long; a memo pointer of " +
         std::string(dialect.name) + " is " +
         (dialect.binary_pointers ? "4 or 10" : "10") + " bytes";
  return false;
}

// Any width other than 4 is read as text, so the width should be one that pointer_width_of gave.
// The signed 64-bit result holds each unsigned 4-byte number unchanged.
std::int64_t read_pointer(std::size_t width, const char* bytes) {
  if (width == kBinaryPointerWidth) {
    return decode_u32(reinterpret_cast<const unsigned char*>(bytes));
  }
  return parse_memo_block_number(bytes);
}

void write_pointer(std::size_t width, std::uint32_t block, char* bytes) {
  if (width == kBinaryPointerWidth) {
    encode_u32(block, reinterpret_cast<unsigned char*>(bytes));
    return;
  }
  // The blank text form is spaces, not a written zero. The 4-byte form needs no such case, as
  // encoding 0 already gives four zero bytes.
  if (block == 0) {
    std::memset(bytes, ' ', kTextPointerWidth);
    return;
  }
  format_memo_block_number(block, bytes);
}

bool memo_has_head(const Dialect& dialect) {
  return dialect.end_rule != MemoEndRule::kEndMark;
}

// is_memo starts out false, so each early return is a refusal with its reason in why. Whether the
// memo fits in the file is not tested here; memo_extent_at compares the length with the bytes
// available.
MemoHead read_memo_head(const Dialect& dialect, const unsigned char* head) {
  MemoHead memo;
  char hex[32];
  if (dialect.end_rule == MemoEndRule::kLengthWithHeader) {
    if (head[0] != 0xFF || head[1] != 0xFF || head[2] != 0x08 ||
        head[3] != 0x00) {
      std::snprintf(hex, sizeof hex, "%02X %02X %02X %02X", head[0], head[1],
                    head[2], head[3]);
      memo.why = std::string("it begins with ") + hex +
                 ", not with the FF FF 08 00 of a memo";
      return memo;
    }
    memo.bytes = decode_u32(head + 4);
    // A length of exactly 8 passes: a memo with a head and no text.
    if (memo.bytes < kMemoHeadBytes) {
      memo.why = "its length " + std::to_string(memo.bytes) +
                 " is shorter than its own 8-byte header";
      return memo;
    }
    memo.is_memo = true;
    return memo;
  }
  std::uint32_t type = get_u32(HeaderOrder::kBigEndian, head);
  if (type > 2) {
    memo.why = "its type is " + std::to_string(type) +
               ", not 0 (picture), 1 (text) or 2 (object)";
    return memo;
  }
  // Widened to 64 bits before the sum, since a data length of 0xFFFFFFFF plus 8 would wrap to 7 in
  // 32 bits. A data length of 5 gives 13 bytes.
  memo.bytes = kMemoHeadBytes +
               std::uint64_t{get_u32(HeaderOrder::kBigEndian, head + 4)};
  memo.is_memo = true;
  return memo;
}

// The inverse of what read_memo_head adds up: 13 bytes from the block's start are said as 13 in
// dBASE IV and as 5 in FoxPro. Below 8 bytes the subtraction would wrap.
std::uint64_t memo_length_said(const Dialect& dialect, std::uint64_t bytes) {
  if (dialect.end_rule == MemoEndRule::kLengthWithHeader) return bytes;
  return bytes - kMemoHeadBytes;
}

void put_cut_memo_head(const Dialect& dialect, const unsigned char* head,
                       std::uint64_t kept, unsigned char* cut_head) {
  // All 8 bytes are copied first so that bytes 0-3, the marker or the type, survive; only bytes
  // 4-7 are then replaced. With 20 bytes kept, dBASE IV gets 14 00 00 00 and FoxPro 00 00 00 0C.
  std::memcpy(cut_head, head, kMemoHeadBytes);
  const std::uint64_t length = memo_length_said(dialect, kept);
  if (dialect.end_rule == MemoEndRule::kLengthWithHeader) {
    encode_u32(static_cast<std::uint32_t>(length), cut_head + 4);
  } else {
    set_u32(HeaderOrder::kBigEndian, static_cast<std::uint32_t>(length),
            cut_head + 4);
  }
}

std::uint64_t first_old_block(const MemoFileShape& shape) {
  return first_memo_block(*shape.dialect, shape.block_size);
}

std::uint64_t first_new_block(const MemoFileShape& shape) {
  return first_memo_block(*shape.dialect, shape.new_block_size);
}

std::uint64_t new_memo_header_bytes(const MemoFileShape& shape) {
  // Whole blocks, so an .fpt header can grow past 512 bytes: blocks of 33 bytes give 16 * 33 =
  // 528.
  return first_new_block(shape) * shape.new_block_size;
}

std::vector<unsigned char> new_memo_header(
    const MemoFileShape& shape, const std::vector<unsigned char>& old_header) {
  std::vector<unsigned char> header(
      static_cast<std::size_t>(new_memo_header_bytes(shape)), 0);
  const bool reblocked = shape.new_block_size != shape.block_size;
  // The smaller of the two sizes keeps the copy inside both buffers.
  std::size_t carried = std::min(header.size(), old_header.size());
  // Going from 1024-byte to 2048-byte dBASE IV blocks, 512 bytes are carried and the other 1536
  // stay zero.
  if (reblocked) carried = std::min<std::size_t>(carried, kMemoHeaderBytes);
  std::copy_n(old_header.begin(), carried, header.begin());
  // A size asked for is written even where it is the old one's: a header
  // that says 0 for blocks of one byte then says 1.
  if (reblocked || shape.new_size_asked) {
    put_block_size(*shape.dialect, shape.new_block_size, header.data());
  }
  return header;
}

namespace {

// A memo without a head runs to its end mark, through all `available`
// bytes if need be; its blocks are the file's 512 bytes.
MemoExtent memo_extent_by_mark(const unsigned char* at,
                               std::uint64_t available) {
  MemoExtent extent;
  // The available bytes reach to the end of the file, so the scan is told that the file ends there
  // and cannot answer kReadOn; anything but kEnds means there is no mark.
  MemoEndScan scan = find_memo_end(at, available, true, false);
  if (scan.found != MemoEndFound::kEnds) {
    extent.found = MemoFound::kPastEnd;
    return extent;
  }
  extent.found = MemoFound::kMemo;
  extent.new_blocks = scan.blocks;
  extent.old_bytes = scan.blocks * kBlockSize;
  extent.ends_at_lone_mark = !scan.double_mark;
  extent.lone_mark = scan.first_mark;
  return extent;
}

}  // namespace

MemoExtent memo_extent_at(const MemoFileShape& shape, const unsigned char* at,
                          std::uint64_t available) {
  if (!memo_has_head(*shape.dialect)) {
    return memo_extent_by_mark(at, available);
  }
  MemoExtent extent;
  // Tested before read_memo_head, which reads 8 bytes without knowing how many there are.
  if (available < kMemoHeadBytes) {
    extent.found = MemoFound::kPastEnd;
    return extent;
  }
  MemoHead head = read_memo_head(*shape.dialect, at);
  // The extent still holds its default, kNotAMemo.
  if (!head.is_memo) return extent;
  // A memo that ends exactly where the file does is accepted.
  if (head.bytes > available) {
    extent.found = MemoFound::kPastEnd;
    return extent;
  }
  extent.found = MemoFound::kMemo;
  // A memo of 700 bytes in 512-byte blocks takes 2 blocks, and old_bytes is 1024, which may be
  // more than the file still holds. Moved to 64-byte blocks it takes 11, and old_bytes is 700.
  extent.new_blocks =
      (head.bytes + shape.new_block_size - 1) / shape.new_block_size;
  // Where the block size stays, each memo's blocks travel whole, bytes
  // behind its end and all; else only its own bytes.
  extent.old_bytes = shape.new_block_size == shape.block_size
                         ? extent.new_blocks * shape.block_size
                         : head.bytes;
  return extent;
}

std::string describe_no_memo_at(const MemoFileShape& shape,
                                const unsigned char* at,
                                std::uint64_t available, std::uint64_t block) {
  // Makes the same tests in the same order as memo_extent_at, so that the text names the one that
  // failed. The last sentence takes it for granted that the memo is too long, so call this only
  // after a refusal and with the same arguments.
  if (!memo_has_head(*shape.dialect)) return describe_memo_without_end(block);
  std::string memo = "the memo at block " + std::to_string(block);
  if (available < kMemoHeadBytes) {
    return memo + " runs past the end of the memo file";
  }
  MemoHead head = read_memo_head(*shape.dialect, at);
  if (!head.is_memo)
    return "block " + std::to_string(block) +
           " does not begin a memo: " + head.why;
  return memo + " is " + std::to_string(head.bytes) +
         " bytes long and runs past the end of the memo file (" +
         std::to_string(available) + " bytes from its block on)";
}

}  // namespace zelvorn
