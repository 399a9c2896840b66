/*
 * Builds table and memo files as byte strings for the tests, and writes and reads them on disk.
 * table_bytes derives the header's lengths from the field list, so header, descriptors and records
 * agree. MemoFile collects blocks and hands out their numbers, which memo_ref turns into the text
 * a memo field holds; bytes then puts the header block in front.
 */
#include "tests/fixture.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace zelvorn {
namespace fixture {

namespace {

constexpr std::size_t kBlock = 512;

// Low byte first, as the table header stores its numbers: 97 becomes 61 00 in hex. The string must
// already reach past at + 1.
void put_u16(std::string& s, std::size_t at, unsigned value) {
  s[at] = static_cast<char>(value & 0xFF);
  s[at + 1] = static_cast<char>((value >> 8) & 0xFF);
}

void put_u32(std::string& s, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    s[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  }
}

std::string padded(const std::string& value, unsigned length, bool right) {
  // Cuts longer values to the field, and keeps the subtraction below from wrapping around.
  if (value.size() >= length) return value.substr(0, length);
  std::string pad(length - value.size(), ' ');
  return right ? pad + value : value + pad;
}

}  // namespace

std::string noise_claiming_many_records() {
  std::string out(5120, '\0');
  // The fixed start makes the bytes the same on every run.
  std::uint32_t state = 20261222;
  for (char& c : out) {
    state = state * 1103515245u + 12345u;  // a plain linear congruence
    c = static_cast<char>(state >> 24);
  }
  out[0] = '\x83';
  put_u32(out, 4, 1595888374u);
  put_u16(out, 8, 32 * 3 + 1);
  // A record length of 0 would make the huge count need no space at all.
  if (out[10] == 0 && out[11] == 0) out[10] = 1;
  // Keeps the two descriptor slots from ending the list early or naming a memo field, so the mark
  // at 96 agrees with the header length of 97.
  for (std::size_t slot = 32; slot < 96; slot += 32) {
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
  // Starts at 1 for the deletion flag.
  unsigned record_length = 1;
  for (const Field& f : fields) record_length += f.length;
  unsigned header_length = 32 * (fields.size() + 1) + 1;

  std::string out(32, '\0');
  out[0] = static_cast<char>(options.signature);
  out[1] = 126;  // 2026
  out[2] = 12;
  out[3] = 22;
  put_u32(out, 4, static_cast<std::uint32_t>(records.size()));
  put_u16(out, 8, header_length);
  put_u16(out, 10, record_length);
  for (const Field& f : fields) {
    std::string d(32, '\0');
    // Replaces as many bytes as it copies, so the descriptor stays 32 bytes long and a shorter
    // name keeps its trailing zeros.
    d.replace(0, std::min<std::size_t>(f.name.size(), 11), f.name, 0, 11);
    d[11] = f.type;
    d[16] = static_cast<char>(f.length);
    out += d;
  }
  out += '\x0D';
  for (const Record& r : records) {
    out += r.deleted ? '*' : ' ';
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // A record may give fewer values than there are fields; the rest become blanks.
      std::string v = i < r.values.size() ? r.values[i] : std::string();
      out += padded(v, fields[i].length, fields[i].type == 'M');
    }
  }
  if (options.end_of_file_byte) out += '\x1A';
  return out;
}

MemoFile::MemoFile() = default;

std::uint32_t MemoFile::add_memo(const std::string& text) {
  std::uint32_t first = next_block();
  blocks_ += text;
  blocks_ += "\x1A\x1A";
  // The outer remainder adds nothing when the text already ends on a block boundary: 12 bytes get
  // 500 zeros, 512 get none.
  blocks_.append((kBlock - blocks_.size() % kBlock) % kBlock, '\0');
  return first;
}

std::uint32_t MemoFile::add_garbage(unsigned count, char fill) {
  std::uint32_t first = next_block();
  blocks_.append(count * kBlock, fill);
  return first;
}

// Adds no padding, so the bytes must fill whole blocks if more is to be added behind them.
std::uint32_t MemoFile::add_raw(const std::string& bytes) {
  std::uint32_t first = next_block();
  blocks_ += bytes;
  return first;
}

std::uint32_t MemoFile::next_block() const {
  // The 1 counts the header block, so the first memo is block 1; a part-filled block counts as
  // whole.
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

std::string memo_ref(std::uint32_t block) {
  // The largest 32-bit number has ten digits, so the reference is never cut.
  return padded(std::to_string(block), 10, true);
}

void write_file(const std::string& path, const std::string& bytes) {
  // Truncates an existing file in place, so it keeps its inode.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) {
  // Opening at the end lets tellg give the size.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::string s(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(&s[0], static_cast<std::streamsize>(s.size()));
  if (!in) throw std::runtime_error("cannot read " + path);
  return s;
}

bool file_exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace fixture
}  // namespace zelvorn
