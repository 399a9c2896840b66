/*
 * Builds table and memo files in memory as strings, and writes and reads them on disk. A test adds
 * memos to one of the memo classes, keeps the block number each add returns, turns it into field
 * text with memo_ref() or memo_ref4(), and passes that in a Record to table_bytes(). The memo
 * classes gather only the blocks; bytes() makes the header afresh from the current next_block(),
 * so it is called after the last add. The put_ helpers overwrite bytes in place and need a string
 * that is already long enough.
 */
#include "tests/support/fixture.h"

#include "os/file_ops.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace zelvorn {
namespace fixture {

namespace {

// The block size of the dBASE III memo file, which is also the length of its header.
constexpr std::size_t kBlock = 512;

// Little-endian; bits above the low 16 are dropped.
void put_u16(std::string& s, std::size_t at, unsigned value) {
  s[at] = static_cast<char>(value & 0xFF);
  s[at + 1] = static_cast<char>((value >> 8) & 0xFF);
}

void put_u32(std::string& s, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    s[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  }
}

// A value that is too long keeps its leading characters, on either alignment, so the result has
// exactly `length` bytes and the fields after it stay in place.
std::string padded(const std::string& value, unsigned length, bool right,
                   char fill = ' ') {
  if (value.size() >= length) return value.substr(0, length);
  std::string pad(length - value.size(), fill);
  return right ? pad + value : value + pad;
}

bool visual_foxpro(unsigned char signature) {
  return signature >= 0x30 && signature <= 0x32;
}

// The same letter means different things by dialect: 'B' is a memo in dBASE IV but a plain number
// in Visual FoxPro, so it is left out there.
bool memo_type(unsigned char signature, char type) {
  if (type == 'M') return true;
  switch (signature) {
    case 0x83:
      return false;
    case 0x8B:
    case 0xCB:
      return type == 'B' || type == 'G';
    case 0xF5:
      return type == 'G' || type == 'P';
    default:
      return visual_foxpro(signature) &&
             (type == 'G' || type == 'P' || type == 'W');
  }
}

// Big-endian, for FoxPro memo files: 64 becomes 00 00 00 40.
void put_u32_big(std::string& s, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    s[at + i] = static_cast<char>((value >> (8 * (3 - i))) & 0xFF);
  }
}

// Rounds up: with blocks of 64, 512 bytes take 8 and 513 take 9. No bytes take none.
std::uint32_t blocks_for(std::size_t bytes, unsigned block_size) {
  return static_cast<std::uint32_t>((bytes + block_size - 1) / block_size);
}

void pad_to_block(std::string& blocks, unsigned block_size) {
  // The outer remainder keeps a full last block from gaining a whole block of zeros. With blocks
  // of 64, 520 bytes gain 56, and 576 gain none.
  blocks.append((block_size - blocks.size() % block_size) % block_size, '\0');
}

}  // namespace

std::string noise_claiming_many_records() {
  std::string out(5120, '\0');
  std::uint32_t state = 20261222;
  for (char& c : out) {
    state = state * 1103515245u + 12345u;  // a plain linear congruence
    // The top byte is taken because the low bits of such a generator repeat after a short period.
    c = static_cast<char>(state >> 24);
  }
  out[0] = '\x83';
  put_u32(out, 4, 1595888374u);
  // The header is 97 bytes: 32 fixed, two descriptors of 32, and the end mark at byte 96.
  put_u16(out, 8, 32 * 3 + 1);
  // The noise must not give a record length of zero.
  if (out[10] == 0 && out[11] == 0) out[10] = 1;
  for (std::size_t slot = 32; slot < 96; slot += 32) {
    // A descriptor starting with 0x0D would be read as the end mark, and type 'M' would make it a
    // memo field. The noise is mended at just these bytes.
    if (out[slot] == '\x0D') out[slot] = 'F';
    if (out[slot + 11] == 'M') out[slot + 11] = 'C';
  }
  out[96] = '\x0D';
  return out;
}

std::vector<Field> name_and_notes(unsigned name_length) {
  return {{"NAME", 'C', name_length}, {"NOTES", 'M', 10}};
}

std::string table_bytes(const std::vector<Field>& fields,
                        const std::vector<Record>& records,
                        const TableOptions& options) {
  // The extra byte is the deletion mark in front of each record. NAME of 20 and NOTES of 10 give
  // 31.
  unsigned record_length = 1;
  for (const Field& f : fields) record_length += f.length;
  const bool vfp = visual_foxpro(options.signature);
  std::size_t after_end_mark = options.after_end_mark >= 0
                                   ? options.after_end_mark
                               : vfp ? 263
                                     : 0;
  // Two Visual FoxPro fields with the default 263 bytes give 96 + 1 + 263 = 360. Whatever is
  // appended before the first record must add up to this.
  unsigned header_length = 32 * (fields.size() + 1) + 1 + after_end_mark;

  std::string out(32, '\0');
  out[0] = static_cast<char>(options.signature);
  out[1] = 126;  // 2026
  out[2] = 12;
  out[3] = 22;
  put_u32(out, 4, static_cast<std::uint32_t>(records.size()));
  put_u16(out, 8, header_length);
  put_u16(out, 10, record_length);
  out[28] = static_cast<char>(options.flags);
  std::uint32_t offset = 1;
  for (const Field& f : fields) {
    std::string d(32, '\0');
    // As many bytes are replaced as are put in, so the descriptor stays 32 long. A name over 11
    // bytes is cut.
    d.replace(0, std::min<std::size_t>(f.name.size(), 11), f.name, 0, 11);
    d[11] = f.type;
    // Offsets count from the deletion mark, so the first field lies at 1 and, after a NAME of 20,
    // NOTES at 21.
    if (vfp) put_u32(d, 12, offset);
    d[16] = static_cast<char>(f.length & 0xFF);
    // A length of 300 is stored as 44 in byte 16 and 1 in byte 17.
    if (f.length > 255) d[17] = static_cast<char>(f.length >> 8);
    out += d;
    offset += f.length;
  }
  out += '\x0D';
  if (after_end_mark > 0) {
    std::string link = vfp ? "SALES.DBC" : "";
    // Cuts or fills the link to the exact count that header_length promised.
    link.resize(after_end_mark, '\0');
    out += link;
  }
  for (const Record& r : records) {
    out += r.deleted ? '*' : ' ';
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // A record may list fewer values than there are fields; the rest are padded as empty, so
      // each record keeps its full length.
      std::string v = i < r.values.size() ? r.values[i] : std::string();
      const Field& f = fields[i];
      bool memo = memo_type(options.signature, f.type);
      if (memo && f.length == 4) {
        out += padded(v, 4, false, '\0');
      } else {
        out += padded(v, f.length, memo);
      }
    }
  }
  if (options.end_of_file_byte) out += '\x1A';
  return out;
}

MemoFile::MemoFile() = default;

std::uint32_t MemoFile::add_memo(const std::string& text) {
  // The number is taken before the append, while it still names the block about to be filled.
  std::uint32_t first = next_block();
  blocks_ += text;
  blocks_ += "\x1A\x1A";
  // The two end marks count towards the block: a text of 510 bytes fills one exactly, while 511
  // runs into a second.
  blocks_.append((kBlock - blocks_.size() % kBlock) % kBlock, '\0');
  return first;
}

std::uint32_t MemoFile::add_garbage(unsigned count, char fill) {
  std::uint32_t first = next_block();
  blocks_.append(count * kBlock, fill);
  return first;
}

std::uint32_t MemoFile::add_raw(const std::string& bytes) {
  std::uint32_t first = next_block();
  blocks_ += bytes;
  return first;
}

std::uint32_t MemoFile::next_block() const {
  // Block 0 is the header, hence the 1. A partly filled block counts as used: 513 bytes give 3.
  return static_cast<std::uint32_t>(1 + (blocks_.size() + kBlock - 1) / kBlock);
}

std::string MemoFile::bytes() const {
  std::string header(kBlock, '\0');
  put_u32(header, 0, next_block());
  for (std::size_t i = 4; i < kBlock; ++i) {
    header[i] = static_cast<char>('A' + i % 26);
  }
  return header + blocks_;
}

SizedBlocks::SizedBlocks(unsigned block_size, std::uint32_t first_block)
    : block_size_(block_size), first_block_(first_block) {}

std::uint32_t SizedBlocks::add_garbage(unsigned count, char fill) {
  // next_block() rounds up, so it gives the same number before and after the padding below.
  std::uint32_t first = next_block();
  pad_to_block(blocks_, block_size_);
  blocks_.append(static_cast<std::size_t>(count) * block_size_, fill);
  return first;
}

std::uint32_t SizedBlocks::add_raw(const std::string& bytes) {
  std::uint32_t first = next_block();
  pad_to_block(blocks_, block_size_);
  blocks_ += bytes;
  return first;
}

// The start is aligned by add_raw() and the end here, so the memo owns all of its blocks.
std::uint32_t SizedBlocks::add_padded(const std::string& bytes) {
  std::uint32_t first = add_raw(bytes);
  pad_to_block(blocks_, block_size_);
  return first;
}

std::uint32_t SizedBlocks::next_block() const {
  return first_block_ + blocks_for(blocks_.size(), block_size_);
}

Dbase4MemoFile::Dbase4MemoFile(unsigned block_size)
    : SizedBlocks(block_size, 1) {}

std::uint32_t Dbase4MemoFile::add_memo(const std::string& data) {
  // The length is passed because the literal holds zero bytes, where a plain C string would end.
  std::string head("\xFF\xFF\x08\x00\0\0\0\0", 8);
  // Data of 5 bytes is stored as length 13.
  put_u32(head, 4, static_cast<std::uint32_t>(data.size() + 8));
  return add_padded(head + data);
}

std::string Dbase4MemoFile::bytes() const {
  std::string header(block_size_, '\0');
  put_u32(header, 0, next_block());
  header.replace(8, 4, "CUST");
  header.replace(16, 4, "\x01\x02\x03\x04");
  put_u16(header, 20, block_size_);
  // The pattern starts behind the block size so as not to overwrite the fields set above.
  for (std::size_t i = 22; i < header.size(); ++i) {
    header[i] = static_cast<char>('a' + i % 26);
  }
  return header + blocks_;
}

// The header may span several blocks: at size 64 the first memo block is 8, at 512 or 1024 it is
// 1.
FptMemoFile::FptMemoFile(unsigned block_size)
    : SizedBlocks(block_size, blocks_for(512, block_size)) {}

std::uint32_t FptMemoFile::add_memo(const std::string& data,
                                    std::uint32_t type) {
  std::string head(8, '\0');
  put_u32_big(head, 0, type);
  // Data of 5 bytes is stored as length 5, though the memo takes up 13 bytes before padding.
  put_u32_big(head, 4, static_cast<std::uint32_t>(data.size()));
  return add_padded(head + data);
}

std::string FptMemoFile::bytes() const {
  std::string header(512, '\0');
  for (std::size_t i = 4; i < header.size(); ++i) {
    header[i] = static_cast<char>('A' + i % 26);
  }
  put_u32_big(header, 0, next_block());
  // Written after the pattern, which also covers these two bytes.
  header[6] = static_cast<char>((block_size_ >> 8) & 0xFF);
  header[7] = static_cast<char>(block_size_ & 0xFF);
  // Makes block number times block size the true file offset. At size 33 the first block is 16, at
  // byte 528, so 16 zero bytes follow the header; it is never cut, as first_block_ was rounded up.
  header.resize(static_cast<std::size_t>(first_block_) * block_size_, '\0');
  return header + blocks_;
}

std::string memo_ref(std::uint32_t block) {
  // The largest 32-bit number has 10 digits, so no block number is cut.
  return padded(std::to_string(block), 10, true);
}

// Block 258 becomes 02 01 00 00.
std::string memo_ref4(std::uint32_t block) {
  std::string out(4, '\0');
  put_u32(out, 0, block);
  return out;
}

void write_file(const std::string& path, const std::string& bytes) {
  // Binary mode keeps line-end bytes as they are on systems that translate text. A failed open is
  // caught by the check after the write.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) {
  // Opening at the end lets tellg() give the size; the position must then go back to 0 before the
  // read.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::string s(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(&s[0], static_cast<std::streamsize>(s.size()));
  if (!in) throw std::runtime_error("cannot read " + path);
  return s;
}

bool file_exists(const std::string& path) {
  FileInfo info;
  // lstat does not follow links, so a dangling symbolic link counts as existing. Any error, not
  // just a missing file, gives false.
  return system_file_ops().lstat(path, &info) == 0;
}

}  // namespace fixture
}  // namespace zelvorn
