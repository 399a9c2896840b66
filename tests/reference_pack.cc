/*
 * Rebuilds a dBASE III table and its memo file in memory, so that the new memo file holds just the
 * memos that records still point to. The checks on header, field descriptors and sizes come first,
 * and the first that fails returns its status with both strings empty. The walk then goes through
 * records and memo fields in order, copies each memo to the end of the new file and rewrites its
 * pointer.
 */
#include "tests/reference_pack.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace zelvorn {
namespace fixture {

namespace {

unsigned byte_at(const std::string& s, std::size_t i) {
  return static_cast<unsigned char>(s[i]);
}

std::uint32_t u32_at(const std::string& s, std::size_t i) {
  return byte_at(s, i) | byte_at(s, i + 1) << 8 | byte_at(s, i + 2) << 16 |
         static_cast<std::uint32_t>(byte_at(s, i + 3)) << 24;
}

// The field text read as C's strtol reads it.
long long field_value(const std::string& text) {
  // The field has no terminator of its own, so its ten bytes are copied and ended here; text must
  // hold at least ten.
  char buffer[11];
  std::memcpy(buffer, text.data(), 10);
  buffer[10] = '\0';
  return std::strtoll(buffer, nullptr, 10);
}

std::string right_aligned(std::uint64_t n) {
  std::string digits = std::to_string(n);
  // Holds for numbers of up to ten digits: 12 becomes eight spaces and "12".
  return std::string(10 - digits.size(), ' ') + digits;
}

}  // namespace

ReferenceResult reference_pack(const std::string& table,
                               const std::string& memo) {
  ReferenceResult result;
  if (table.empty()) return {3, "", ""};
  if (byte_at(table, 0) != 0x83) return {4, "", ""};
  if (memo.size() < 512) return {8, "", ""};
  if (table.size() < 32) return {11, "", ""};
  std::int32_t record_count = static_cast<std::int32_t>(u32_at(table, 4));
  unsigned header_length = byte_at(table, 8) | byte_at(table, 9) << 8;
  unsigned record_length = byte_at(table, 10) | byte_at(table, 11) << 8;

  std::vector<std::uint64_t> memo_offsets;
  std::uint64_t field_count = 0;
  // Starts at 1 because a record's first byte is its deletion flag: a memo field behind one
  // 12-byte field gets offset 13.
  std::uint64_t field_end = 1;
  for (std::size_t pos = 32;; pos += 32) {
    if (pos < table.size() && byte_at(table, pos) == 0x0D) break;
    if (pos + 32 > table.size()) return {field_count == 0 ? 13 : 14, "", ""};
    ++field_count;
    if (table[pos + 11] == 'M') memo_offsets.push_back(field_end);
    field_end += byte_at(table, pos + 16);
  }
  if (header_length < 32 * (field_count + 1) + 1) return {16, "", ""};
  std::uint64_t last_end = 0;
  for (std::uint64_t offset : memo_offsets) {
    if (offset + 10 > record_length) return {16, "", ""};
    if (offset + 10 > last_end) last_end = offset + 10;
  }
  if (header_length > table.size()) return {16, "", ""};
  // Without memo fields the last record must be there whole.
  if (memo_offsets.empty()) last_end = record_length;
  // The last record need only reach the end of its furthest memo pointer. With a header of 129,
  // three records of 27 and last_end 27, the table needs 129 + 54 + 27 = 210 bytes.
  if (record_count > 0 &&
      (record_length == 0 ||
       table.size() < header_length +
                          static_cast<std::uint64_t>(record_count - 1) *
                              record_length +
                          last_end)) {
    return {16, "", ""};
  }

  std::string out_table = table;
  std::string out_memo = memo.substr(0, 512);
  std::uint64_t next_block = 1;
  // Without memo fields no record needs a visit, however many there are.
  for (std::int64_t r = 1; !memo_offsets.empty() && r <= record_count; ++r) {
    for (std::uint64_t offset : memo_offsets) {
      std::uint64_t at = header_length +
                         static_cast<std::uint64_t>(r - 1) * record_length +
                         offset;
      // Read from out_table, not table: where memo fields overlap, a field must see what the one
      // before it wrote.
      long long old_block = field_value(out_table.substr(at, 10));
      // Blank text also reads as 0; such a field keeps its bytes.
      if (old_block == 0) continue;
      if (old_block < 0 || old_block > 0xFFFFFFFFLL ||
          static_cast<std::uint64_t>(old_block) * 512 >= memo.size()) {
        return {15, "", ""};
      }
      // out_memo is always next_block * 512 bytes long here, so this is the block where the copy
      // below starts.
      out_table.replace(at, 10, right_aligned(next_block));
      for (std::uint64_t b = static_cast<std::uint64_t>(old_block);; ++b) {
        if (b * 512 >= memo.size()) return {15, "", ""};
        std::string block = memo.substr(b * 512, 512);
        std::size_t mark = block.find('\x1A');
        block.resize(512, '\0');
        out_memo += block;
        ++next_block;
        if (mark == std::string::npos) continue;
        // The end mark is two 0x1A bytes; with the first at byte 511, the second opens the next
        // block, which must be copied too.
        if (mark == 511 && (b + 1) * 512 < memo.size() &&
            memo[(b + 1) * 512] == '\x1A') {
          std::string second = memo.substr((b + 1) * 512, 512);
          second.resize(512, '\0');
          out_memo += second;
          ++next_block;
        }
        break;
      }
    }
  }
  // The header's first four bytes take the next free block, low byte first: 300 is stored as 2C 01
  // 00 00.
  for (int i = 0; i < 4; ++i) {
    out_memo[i] = static_cast<char>((next_block >> (8 * i)) & 0xFF);
  }
  result.status = 0;
  result.table = out_table;
  result.memo = out_memo;
  return result;
}

}  // namespace fixture
}  // namespace zelvorn
