// The xBase dialects whose memo files zelvorn packs: each one's facts in
// one plain struct, chosen once from the table's byte 0, and the few
// functions that read and write what differs between them. Nothing
// outside this file tells one dialect from another; the rest asks.
//
//   byte 0       dialect        memo file, pointers in a record
//   0x83         dBASE III      .dbt, 512-byte blocks, memos end at 0x1A;
//                               10 characters
//   0x8B, 0xCB   dBASE IV       .dbt, block size at header bytes 20-21
//                               (little-endian), each memo FF FF 08 00
//                               and its length counting those 8 bytes;
//                               10 characters
//   0xF5         FoxPro 2.x     .fpt, big-endian 512-byte header with the
//                               block size at bytes 6-7, each memo its
//                               type and the length of its data;
//                               10 characters
//   0x30-0x32    Visual FoxPro  .fpt as FoxPro; 4-byte little-endian
//                               integers (or 10 characters)
#ifndef ZELVORN_DBASE_DIALECT_H_
#define ZELVORN_DBASE_DIALECT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zelvorn {

// Where the header's 16-bit numbers stand, and in which byte order.
enum class HeaderOrder : std::uint8_t { kLittleEndian, kBigEndian };

// How a memo's end is found; read only by the operations below
// (memo_has_head, memo_extent_at, describe_no_memo_at).
enum class MemoEndRule : std::uint8_t {
  kEndMark,            // up to the first block that holds a 0x1A
  kLengthWithHeader,   // FF FF 08 00, then a length that counts these 8
  kTypeAndDataLength,  // a type (0, 1, 2), then the length of the data
};

// A dialect's facts, each set by name in dbase/dialect.cc.
struct Dialect {
  const char* name = "";         // "dBASE III", for messages
  const char* memo_suffix = "";  // ".dbt" or ".fpt"
  const char* memo_types = "";  // the field types that point into the memo file
  MemoEndRule end_rule = MemoEndRule::kEndMark;
  // Of the header's next free block and block size.
  HeaderOrder order = HeaderOrder::kLittleEndian;
  // The header's block size field: its byte, 0 for none (512 fixed).
  std::size_t block_size_offset = 0;
  // The header is the whole of block 0 (.dbt), or 512 bytes, after which
  // memos begin at the first whole block (.fpt).
  bool header_is_block_zero = false;
  // A header whose next free block lies behind the end of the file is
  // refused as not fitting; else (dBASE III) the number is not read, a
  // pack writing it anew from what it copies.
  bool next_free_checked = false;
  // Pointers may be 4-byte integers where the field is 4 bytes long.
  bool binary_pointers = false;
  // The descriptor's length decides the pointer's width (4 or 10; any
  // other is refused). Without it the pointer is read and written as 10
  // characters whatever the descriptor says, its length only moving the
  // fields behind it.
  bool pointer_width_from_descriptor = false;
  // The table has a memo file only where its byte 28 has bit 0x02 set or
  // a field has a memo type.
  bool memo_flag_or_field = false;
  // Its readers honour the header's block size, so a pack may write
  // another (--block-size).
  bool block_size_choosable = false;
  // Each descriptor holds its field's offset within the record at bytes
  // 12-15, which must agree with the field lengths.
  bool field_offsets_stored = false;
  // Fields that point to one memo still share one copy after a pack;
  // else (dBASE III, as it always packed) each gets its own.
  bool memos_shared = false;
};

// The dialect of a table whose byte 0 is `signature`; null for a table
// zelvorn does not pack.
const Dialect* dialect_of_signature(unsigned char signature);

// The suffix of the memo file of a table whose byte 0 is `signature`:
// its dialect's, ".dbt" for a table of none or one not read (-1).
const char* memo_suffix_of_signature(int signature);

// Says what a table whose byte 0 is `signature` is, for one zelvorn does
// not pack: "a dBASE 7 table, which zelvorn does not pack".
std::string describe_unpacked_signature(unsigned char signature);

// The dialects zelvorn packs, for tests and the help text.
extern const Dialect kDbase3;
extern const Dialect kDbase4;
extern const Dialect kFoxPro;
extern const Dialect kVisualFoxPro;

// Whether a field of type `type` points into the memo file.
bool is_memo_type(const Dialect& dialect, unsigned char type);

// The widest header block 0 any dialect has: dBASE IV's largest block.
constexpr std::uint32_t kLargestBlockSize = 65535;
// The first block a memo may begin at: 1 in a .dbt, ceil(512 / block
// size) in an .fpt.
std::uint64_t first_memo_block(const Dialect& dialect,
                               std::uint32_t block_size);

// The block size the header gives. A dBASE IV 0 is taken as 512, an .fpt
// 0 as blocks of one byte (Visual FoxPro's SET BLOCKSIZE TO 0), kept as
// 0 in the new header unless another size is asked for; dBASE III is
// always 512.
// `header` holds at least 512 bytes.
std::uint32_t header_block_size(const Dialect& dialect,
                                const unsigned char* header);
// Whether the dialect's files may have blocks of `block_size`, and if not,
// why: a dBASE IV size is a multiple of 512.
bool block_size_fits(const Dialect& dialect, std::uint32_t block_size,
                     std::string* why);
void put_block_size(const Dialect& dialect, std::uint32_t block_size,
                    unsigned char* header);
std::uint32_t header_next_free(const Dialect& dialect,
                               const unsigned char* header);
void put_next_free(const Dialect& dialect, std::uint32_t block,
                   unsigned char* header);

// Memo pointers in a record: 10 characters or, in Visual FoxPro, a 4-byte
// little-endian integer. 0 means no memo.
constexpr std::size_t kTextPointerWidth = 10;
constexpr std::size_t kBinaryPointerWidth = 4;
// Whether a pointer field `length` bytes long can be read, and the width
// it is read with; with neither, *why says what does not fit.
bool pointer_width_of(const Dialect& dialect, unsigned length,
                      std::size_t* width, std::string* why);
std::int64_t read_pointer(std::size_t width, const char* bytes);
// Block 0 writes a field that names no memo, as a table's own program
// leaves it: 10 spaces, or a 4-byte 0. A pack gives no memo block 0, so
// only a field a salvage makes blank gets it.
void write_pointer(std::size_t width, std::uint32_t block, char* bytes);

// The 8 bytes that begin each memo in dBASE IV and FoxPro files.
constexpr std::size_t kMemoHeadBytes = 8;

// Whether each memo begins with 8 bytes that say where it ends (dBASE
// IV, FoxPro), so that reading them is enough to learn its extent; else
// a memo ends at its end mark (dBASE III), found by reading its blocks.
bool memo_has_head(const Dialect& dialect);

// What a memo's own 8 header bytes say of where it ends.
struct MemoHead {
  bool is_memo = false;     // else `why` says what the bytes are
  std::uint64_t bytes = 0;  // the memo's bytes from its block's start
  std::string why;
};
// Reads the 8 bytes at a memo's block, for a dialect whose memos have a
// head.
MemoHead read_memo_head(const Dialect& dialect, const unsigned char* head);

// A memo's length as its head gives it, of `bytes` from its block's
// start: dBASE IV counts the 8 header bytes, FoxPro only the data.
std::uint64_t memo_length_said(const Dialect& dialect, std::uint64_t bytes);
// The head of a memo cut to the `kept` bytes (8 or more) the file holds
// of it from its block's start: the old head `head` with the length
// written anew, so that the memo ends where the file did.
void put_cut_memo_head(const Dialect& dialect, const unsigned char* head,
                       std::uint64_t kept, unsigned char* cut_head);

// The shape of a memo file: its dialect and its block size, and the
// block size of the new memo file a pack writes (the same unless the
// pack is asked for another). Chosen once, by the plan.
struct MemoFileShape {
  const Dialect* dialect = &kDbase3;
  std::uint32_t block_size = 512;
  std::uint32_t new_block_size = 512;
  // The new block size was asked for (--block-size): the new header says
  // it, even where it is the old one's.
  bool new_size_asked = false;
};

// The first block a memo may begin at in the old and the new memo file.
std::uint64_t first_old_block(const MemoFileShape& shape);
std::uint64_t first_new_block(const MemoFileShape& shape);
// The bytes before the first memo's block of the new memo file.
std::uint64_t new_memo_header_bytes(const MemoFileShape& shape);

// The new memo file's header from the old one's bytes before its first
// memo: every byte carried, but for the block size where it changes (then
// only the 512 bytes of the header proper are carried), zeros where the
// new header is longer. The next free block is written once it is known.
std::vector<unsigned char> new_memo_header(
    const MemoFileShape& shape, const std::vector<unsigned char>& old_header);

// Where a memo ends: the one rule of each dialect, over the `available`
// bytes of the file that begin at the memo's block (of a memo with a
// head only its first 8 are read; an end mark is looked for through
// all of them). Says what a pack copies of the old file (from the
// block's start; whole blocks where the block size stays, the memo's
// own bytes where it changes) and how many blocks its copy takes.
enum class MemoFound : std::uint8_t {
  kMemo,
  kNotAMemo,  // the bytes do not begin a memo (a head that is none)
  kPastEnd,   // the memo runs past the end of the file (or has no end mark)
};
struct MemoExtent {
  MemoFound found = MemoFound::kNotAMemo;
  std::uint64_t old_bytes = 0;
  std::uint64_t new_blocks = 0;
  // With kMemo: the memo ends at a first 0x1A that no second follows, at
  // byte `lone_mark` from its block's start. A reader that ends a memo at
  // a 0x1A 0x1A pair reads on to the next pair: memo_blocks_with_lone_mark
  // says how far a pack keeps it.
  bool ends_at_lone_mark = false;
  std::uint64_t lone_mark = 0;
};
MemoExtent memo_extent_at(const MemoFileShape& shape, const unsigned char* at,
                          std::uint64_t available);
// Says why memo_extent_at found no memo at block `block`.
std::string describe_no_memo_at(const MemoFileShape& shape,
                                const unsigned char* at,
                                std::uint64_t available, std::uint64_t block);

}  // namespace zelvorn

#endif  // ZELVORN_DBASE_DIALECT_H_
