// Writers of small dBASE III tables and memo files, for tests and the
// sample table. They build the files byte by byte from plain lists, so a
// test can say exactly what lies where.
#ifndef ZELVORN_TESTS_FIXTURE_H_
#define ZELVORN_TESTS_FIXTURE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace zelvorn {
namespace fixture {

struct Field {
  std::string name;
  char type;            // 'C', 'N', 'M', ...
  unsigned length;      // 0-255
};

struct Record {
  // One value per field. A value shorter than its field is padded with
  // spaces: after the text for most fields, before it for memo fields
  // (so "7" becomes nine spaces and 7).
  std::vector<std::string> values;
  bool deleted = false;
};

struct TableOptions {
  unsigned char signature = 0x83;
  bool end_of_file_byte = true;  // the 0x1A dBASE writes behind the records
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

// 5120 bytes of fixed pseudo-random noise that the field scan reads
// through: the signature 0x83, a record count of 1,595,888,374 that the
// file cannot hold, two descriptors of no memo field and the end mark,
// a header length that ends there, and noise everywhere else.
std::string noise_claiming_many_records();

// A memo field's text for `block`, right-aligned in 10 characters.
std::string memo_ref(std::uint32_t block);

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);

}  // namespace fixture
}  // namespace zelvorn

#endif  // ZELVORN_TESTS_FIXTURE_H_
