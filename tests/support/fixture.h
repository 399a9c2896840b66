// Writers of small tables and memo files of every dialect (dBASE III,
// dBASE IV, FoxPro 2.x, Visual FoxPro), for tests and the sample table.
// They build the files byte by byte from plain lists, so a test can say
// exactly what lies where.
#ifndef ZELVORN_TESTS_SUPPORT_FIXTURE_H_
#define ZELVORN_TESTS_SUPPORT_FIXTURE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace zelvorn {
namespace fixture {

struct Field {
  std::string name;
  char type;  // 'C', 'N', 'M', 'B', 'G', 'P', 'W', ...
  // 0-255; a character field may be longer (up to 65535): its high byte
  // goes to byte 17 of the descriptor, as FoxPro and Clipper write it.
  unsigned length;
};

struct Record {
  // One value per field. A value shorter than its field is padded with
  // spaces: after the text for most fields, before it for memo fields
  // (so "7" becomes nine spaces and 7). A memo field of 4 bytes is
  // padded with zero bytes instead (so "" means no memo); give it
  // memo_ref4(block).
  std::vector<std::string> values;
  bool deleted = false;
};

struct TableOptions {
  // Byte 0: 0x83 dBASE III, 0x8B or 0xCB dBASE IV, 0xF5 FoxPro 2.x,
  // 0x30-0x32 Visual FoxPro. The dialect decides which field types are
  // memo fields (for the padding above) and, for Visual FoxPro, that
  // each descriptor holds its field's offset in bytes 12-15.
  unsigned char signature = 0x83;
  bool end_of_file_byte = true;  // the 0x1A dBASE writes behind the records
  unsigned char flags = 0;       // byte 28; Visual FoxPro: 0x02 has a memo file
  // Bytes in the header after the descriptors' end mark: -1 gives 263 for
  // Visual FoxPro (the link to its database, here "SALES.DBC" and zero
  // bytes) and none otherwise. python3-dbf's FoxPro tables carry 263.
  int after_end_mark = -1;
};

// The fields of most test tables: a character field NAME of
// `name_length` bytes, then a memo field NOTES.
std::vector<Field> name_and_notes(unsigned name_length = 20);

// The bytes of a table file with `fields` and `records`.
std::string table_bytes(const std::vector<Field>& fields,
                        const std::vector<Record>& records,
                        const TableOptions& options = TableOptions());

// A memo file built block by block from block 1 on.
class MemoFile {
 public:
  MemoFile();

  // Appends a memo as dBASE III writes it: the text, two 0x1A bytes,
  // zero bytes up to the end of its last block. Returns its first block.
  std::uint32_t add_memo(const std::string& text);

  // Appends `count` blocks that belong to no memo and hold no 0x1A.
  std::uint32_t add_garbage(unsigned count, char fill = 'g');

  // Appends raw bytes as they stand (no end mark, no padding).
  std::uint32_t add_raw(const std::string& bytes);

  std::uint32_t next_block() const;

  // The file: the header holds the next free block number in bytes 0-3
  // and a recognisable pattern in bytes 4-511.
  std::string bytes() const;

 private:
  std::string blocks_;  // from block 1 on
};

// The part that dBASE IV and FoxPro memo files share: blocks of a size
// chosen once, from the first block after the header on.
class SizedBlocks {
 public:
  // Appends `count` blocks of `fill` that belong to no memo.
  std::uint32_t add_garbage(unsigned count, char fill = 'g');
  // Appends raw bytes at the next block, as they stand (no padding).
  std::uint32_t add_raw(const std::string& bytes);

  std::uint32_t first_block() const { return first_block_; }
  std::uint32_t next_block() const;
  unsigned block_size() const { return block_size_; }

 protected:
  SizedBlocks(unsigned block_size, std::uint32_t first_block);
  // Appends a memo's header and data and pads its last block with zero
  // bytes; returns its first block.
  std::uint32_t add_padded(const std::string& bytes);

  unsigned block_size_;
  std::uint32_t first_block_;
  std::string blocks_;  // from first_block_ on
};

// A dBASE IV memo file (.dbt): block 0 is the header (next free block,
// the table's name "CUST", the block size at bytes 20-21), every memo
// begins with FF FF 08 00 and its length counting those 8 bytes.
class Dbase4MemoFile : public SizedBlocks {
 public:
  // `block_size` a multiple of 512 (a test of other sizes patches bytes
  // 20-21 of bytes()).
  explicit Dbase4MemoFile(unsigned block_size = 512);

  // Appends a memo as dBASE IV writes it: the 8 header bytes, the data,
  // zero bytes to the end of its last block. Returns its first block.
  std::uint32_t add_memo(const std::string& data);

  // The file. The header's bytes 16-19 and 22 onward hold a recognisable
  // pattern, so that a test sees them carried.
  std::string bytes() const;
};

// A FoxPro or Visual FoxPro memo file (.fpt): a 512-byte big-endian header
// (next free block, the block size at bytes 6-7), then blocks of any size
// from the first one after the header, ceil(512 / block size); every memo
// is its type and length (big-endian, the length not counting these 8
// bytes), then its data.
class FptMemoFile : public SizedBlocks {
 public:
  // `block_size` from 1 on (a test of 0 patches bytes 6-7 of bytes()).
  explicit FptMemoFile(unsigned block_size = 64);

  // Appends a memo: type (0 picture, 1 text, 2 object), length, data,
  // zero bytes to the end of its last block. Returns its first block.
  std::uint32_t add_memo(const std::string& data, std::uint32_t type = 1);

  // The file. Header bytes 4-5 and 8-511 hold a recognisable pattern;
  // where the first block lies beyond byte 512, zero bytes fill the gap.
  std::string bytes() const;
};

// 5120 bytes of fixed pseudo-random noise that the field scan reads
// through: the signature 0x83, a record count of 1,595,888,374 that the
// file cannot hold, two descriptors of no memo field and the end mark,
// a header length that ends there, and noise everywhere else.
std::string noise_claiming_many_records();

// A memo field's text for `block`, right-aligned in 10 characters.
std::string memo_ref(std::uint32_t block);
// A Visual FoxPro memo field's 4 bytes for `block`, little-endian.
std::string memo_ref4(std::uint32_t block);

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);

}  // namespace fixture
}  // namespace zelvorn

#endif  // ZELVORN_TESTS_SUPPORT_FIXTURE_H_
