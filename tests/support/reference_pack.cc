#include "tests/support/reference_pack.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <vector>

namespace zelvorn {
namespace fixture {

namespace {

enum class Kind { kDbase3, kDbase4, kFoxPro, kVisualFoxPro };

unsigned byte_at(const std::string& s, std::size_t i) {
  return static_cast<unsigned char>(s[i]);
}

std::uint32_t u32_at(const std::string& s, std::size_t i) {
  return byte_at(s, i) | byte_at(s, i + 1) << 8 | byte_at(s, i + 2) << 16 |
         static_cast<std::uint32_t>(byte_at(s, i + 3)) << 24;
}

std::uint32_t u32_big_at(const std::string& s, std::size_t i) {
  return static_cast<std::uint32_t>(byte_at(s, i)) << 24 |
         byte_at(s, i + 1) << 16 | byte_at(s, i + 2) << 8 | byte_at(s, i + 3);
}

void put_u32(std::string& s, std::size_t at, std::uint64_t v, bool big) {
  for (int i = 0; i < 4; ++i) {
    int shift = big ? 8 * (3 - i) : 8 * i;
    s[at + i] = static_cast<char>((v >> shift) & 0xFF);
  }
}

// The field text read as C's strtol reads it.
long long field_value(const std::string& text) {
  char buffer[11];
  std::memcpy(buffer, text.data(), 10);
  buffer[10] = '\0';
  return std::strtoll(buffer, nullptr, 10);
}

std::string right_aligned(std::uint64_t n) {
  std::string digits = std::to_string(n);
  return std::string(10 - digits.size(), ' ') + digits;
}

bool kind_of(unsigned byte0, Kind* kind) {
  if (byte0 == 0x83)
    *kind = Kind::kDbase3;
  else if (byte0 == 0x8B || byte0 == 0xCB)
    *kind = Kind::kDbase4;
  else if (byte0 == 0xF5)
    *kind = Kind::kFoxPro;
  else if (byte0 >= 0x30 && byte0 <= 0x32)
    *kind = Kind::kVisualFoxPro;
  else
    return false;
  return true;
}

bool is_memo_type(Kind kind, char type) {
  switch (kind) {
    case Kind::kDbase3:
      return type == 'M';
    case Kind::kDbase4:
      return type == 'M' || type == 'B' || type == 'G';
    case Kind::kFoxPro:
      return type == 'M' || type == 'G' || type == 'P';
    case Kind::kVisualFoxPro:
      return type == 'M' || type == 'G' || type == 'P' || type == 'W';
  }
  return false;
}

bool is_fpt(Kind kind) {
  return kind == Kind::kFoxPro || kind == Kind::kVisualFoxPro;
}

struct Descriptor {
  char type;
  unsigned length;       // byte 16
  unsigned high;         // byte 17
  std::uint32_t offset;  // bytes 12-15, as Visual FoxPro stores it
};

struct MemoField {
  std::uint64_t offset;  // within the record
  unsigned width;        // 10 (text) or 4 (binary)
};

// The memo file's block size and its first block after the header, or
// status 15 for a header the pack does not trust.
struct MemoGeometry {
  int status = 0;
  std::uint64_t block_size = 512;
  std::uint64_t first_block = 1;
};

MemoGeometry geometry_of(Kind kind, const std::string& memo) {
  MemoGeometry g;
  if (kind == Kind::kDbase3) return g;
  std::uint64_t claimed_next;
  if (kind == Kind::kDbase4) {
    g.block_size = byte_at(memo, 20) | byte_at(memo, 21) << 8;
    if (g.block_size == 0) g.block_size = 512;
    if (g.block_size % 512 != 0 || g.block_size > memo.size()) {
      g.status = 15;
      return g;
    }
    claimed_next = u32_at(memo, 0);
  } else {
    g.block_size = byte_at(memo, 6) << 8 | byte_at(memo, 7);
    // SET BLOCKSIZE TO 0: blocks of one byte.
    if (g.block_size == 0) g.block_size = 1;
    g.first_block = (512 + g.block_size - 1) / g.block_size;
    claimed_next = u32_big_at(memo, 0);
  }
  // A next free block beyond the file's last (partial) block is a header
  // that claims more than the file holds.
  std::uint64_t held = (memo.size() + g.block_size - 1) / g.block_size;
  if (claimed_next > held) g.status = 15;
  return g;
}

// The bytes of the memo at `block`, whole blocks, the part past the end
// of the file as zero bytes; status 15 where no memo begins there. For
// dBASE III: through the block of the first 0x1A, or of the second 0x1A
// where a pair follows it right away (split across two blocks too);
// where the first 0x1A stands alone, through the block of the second
// 0x1A of the first pair that lies wholly before block `limit` (0: look
// for none).
int memo_at(Kind kind, const MemoGeometry& g, const std::string& memo,
            std::uint64_t block, std::uint64_t limit, std::string* out,
            std::uint64_t* data_end) {
  const std::uint64_t bs = g.block_size;
  out->clear();
  if (kind == Kind::kDbase3) {
    std::size_t mark = memo.find('\x1A', block * 512);
    if (block * 512 >= memo.size() || mark == std::string::npos) return 15;
    std::uint64_t last = mark / 512;
    if (mark + 1 < memo.size() && memo[mark + 1] == '\x1A') {
      last = (mark + 1) / 512;
    } else if (limit != 0) {
      std::size_t pair = memo.find("\x1A\x1A", mark + 1);
      if (pair != std::string::npos && pair + 1 < limit * 512) {
        last = (pair + 1) / 512;
      }
    }
    *out = memo.substr(block * 512, (last + 1 - block) * 512);
    out->resize((last + 1 - block) * 512, '\0');
    *data_end = out->size();
    return 0;
  }
  if (block < g.first_block) return 15;
  std::uint64_t at = block * bs;
  if (at + 8 > memo.size()) return 15;
  std::uint64_t length;  // the memo's bytes from its block on
  if (kind == Kind::kDbase4) {
    if (memo.compare(at, 4, "\xFF\xFF\x08\x00", 4) != 0) return 15;
    length = u32_at(memo, at + 4);
    if (length < 8) return 15;
  } else {
    if (u32_big_at(memo, at) > 2) return 15;
    length = 8 + static_cast<std::uint64_t>(u32_big_at(memo, at + 4));
  }
  if (at + length > memo.size()) return 15;
  std::uint64_t blocks = (length + bs - 1) / bs;
  *out = memo.substr(at, blocks * bs);
  out->resize(blocks * bs, '\0');
  *data_end = length;
  return 0;
}

ReferenceResult pack(const std::string& table, const std::string& memo,
                     unsigned new_block_size) {
  if (table.empty()) return {3, "", ""};
  Kind kind;
  if (!kind_of(byte_at(table, 0), &kind)) return {4, "", ""};
  if (new_block_size != 0 && !is_fpt(kind)) return {1, "", ""};

  // The descriptors, as far as the file holds them.
  std::vector<Descriptor> fields;
  bool complete = false;
  for (std::size_t pos = 32; pos < table.size(); pos += 32) {
    if (byte_at(table, pos) == 0x0D) {
      complete = true;
      break;
    }
    if (pos + 32 > table.size()) break;
    fields.push_back({table[pos + 11], byte_at(table, pos + 16),
                      byte_at(table, pos + 17), u32_at(table, pos + 12)});
  }
  // Without the flag only the fields can tell that there is a memo file,
  // and only a whole descriptor array tells that there is none.
  if (kind == Kind::kVisualFoxPro && complete && table.size() > 28 &&
      !(byte_at(table, 28) & 0x02)) {
    bool any = false;
    for (const Descriptor& d : fields) any = any || is_memo_type(kind, d.type);
    if (!any) return {4, "", ""};
  }
  if (memo.size() < 512) return {8, "", ""};
  if (table.size() < 32) return {11, "", ""};
  if (!complete) return {fields.empty() ? 13 : 14, "", ""};

  std::int32_t record_count = static_cast<std::int32_t>(u32_at(table, 4));
  unsigned header_length = byte_at(table, 8) | byte_at(table, 9) << 8;
  unsigned record_length = byte_at(table, 10) | byte_at(table, 11) << 8;
  if (header_length < 32 * (fields.size() + 1) + 1) return {16, "", ""};

  // Field lengths: the one-byte lengths where they account for the
  // record, else the two-byte lengths of character fields where those do.
  std::uint64_t short_sum = 1, long_sum = 1;
  for (const Descriptor& d : fields) {
    short_sum += d.length;
    long_sum += d.type == 'C' ? d.length | d.high << 8 : d.length;
  }
  bool use_long = short_sum != record_length && long_sum == record_length;
  if (short_sum != record_length && !use_long) {
    bool high_seen = false;
    for (const Descriptor& d : fields) {
      if (is_memo_type(kind, d.type) && high_seen) return {16, "", ""};
      if (d.type == 'C' && d.high != 0) high_seen = true;
    }
  }
  std::vector<MemoField> memo_fields;
  std::uint64_t field_end = 1;
  unsigned widths_seen = 0;  // bit 0: 4 bytes, bit 1: 10 bytes
  for (const Descriptor& d : fields) {
    unsigned length =
        use_long && d.type == 'C' ? d.length | d.high << 8 : d.length;
    if (kind == Kind::kVisualFoxPro && d.offset != field_end) {
      return {16, "", ""};
    }
    if (is_memo_type(kind, d.type)) {
      // dBASE IV and FoxPro 2.x pointers are 10 characters; Visual FoxPro
      // ones 4 bytes or 10 characters, as the field is long.
      unsigned width = 10;
      if (kind == Kind::kVisualFoxPro) {
        if (length != 4 && length != 10) return {16, "", ""};
        width = length;
        widths_seen |= width == 4 ? 1 : 2;
      } else if (kind != Kind::kDbase3 && length != 10) {
        return {16, "", ""};
      }
      memo_fields.push_back({field_end, width});
    }
    field_end += length;
  }
  if (kind == Kind::kVisualFoxPro && widths_seen == 3) return {16, "", ""};

  std::uint64_t last_end = 0;
  for (const MemoField& f : memo_fields) {
    if (f.offset + f.width > record_length) return {16, "", ""};
    if (f.offset + f.width > last_end) last_end = f.offset + f.width;
  }
  if (header_length > table.size()) return {16, "", ""};
  // Without memo fields the last record must be there whole.
  if (memo_fields.empty()) last_end = record_length;
  if (record_count > 0 &&
      (record_length == 0 ||
       table.size() <
           header_length +
               static_cast<std::uint64_t>(record_count - 1) * record_length +
               last_end)) {
    return {16, "", ""};
  }
  // Whole records behind the counted ones, before an end-of-file mark
  // standing as a deletion flag.
  if (record_length > 0) {
    std::uint64_t at =
        header_length +
        static_cast<std::uint64_t>(record_count > 0 ? record_count : 0) *
            record_length;
    if (at + record_length <= table.size() && table[at] != '\x1A') {
      return {16, "", ""};
    }
  }

  MemoGeometry g = geometry_of(kind, memo);
  if (g.status != 0) return {g.status, "", ""};
  std::uint64_t new_bs = g.block_size;
  std::uint64_t first = g.first_block;
  bool reblock = new_block_size != 0 && new_block_size != g.block_size;
  std::string out_memo;
  if (reblock) {
    new_bs = new_block_size;
    first = (512 + new_bs - 1) / new_bs;
    out_memo = memo.substr(0, 512);
    out_memo[6] = static_cast<char>(new_bs >> 8);
    out_memo[7] = static_cast<char>(new_bs & 0xFF);
  } else {
    out_memo = memo.substr(0, first * g.block_size);
    // A size asked for is written, where the header said 0 for 1 too.
    if (new_block_size != 0) {
      out_memo[6] = static_cast<char>(new_bs >> 8);
      out_memo[7] = static_cast<char>(new_bs & 0xFF);
    }
  }
  out_memo.resize(first * new_bs, '\0');

  // The blocks the records point to: a dBASE III memo whose first 0x1A
  // stands alone runs on to a pair before the next of them. Not where
  // memo fields overlap, as their values change while the fields before
  // them are rewritten.
  bool overlap = false;
  for (const MemoField& a : memo_fields) {
    for (const MemoField& b : memo_fields) {
      if (&a != &b && a.offset <= b.offset && b.offset < a.offset + a.width) {
        overlap = true;
      }
    }
  }
  std::set<std::uint64_t> pointed;
  for (std::int64_t r = 1;
       kind == Kind::kDbase3 && !overlap && r <= record_count; ++r) {
    for (const MemoField& f : memo_fields) {
      long long value = field_value(table.substr(
          header_length + static_cast<std::uint64_t>(r - 1) * record_length +
              f.offset,
          10));
      if (value > 0) pointed.insert(static_cast<std::uint64_t>(value));
    }
  }
  const std::uint64_t memo_blocks = (memo.size() + 511) / 512;

  std::string out_table = table;
  std::uint64_t next_block = first;
  std::map<std::uint64_t, std::uint64_t> copied;  // old block -> new block
  // Without memo fields no record needs a visit, however many there are.
  for (std::int64_t r = 1; !memo_fields.empty() && r <= record_count; ++r) {
    for (const MemoField& f : memo_fields) {
      std::uint64_t at = header_length +
                         static_cast<std::uint64_t>(r - 1) * record_length +
                         f.offset;
      // Read from the table as rewritten so far: in dBASE III a memo
      // field shorter than 10 reaches into the next field's bytes.
      long long old_block = f.width == 4
                                ? static_cast<long long>(u32_at(out_table, at))
                                : field_value(out_table.substr(at, 10));
      if (old_block == 0) continue;
      if (old_block < 0 || old_block > 0xFFFFFFFFLL ||
          static_cast<std::uint64_t>(old_block) * g.block_size >= memo.size()) {
        return {15, "", ""};
      }
      std::uint64_t old = static_cast<std::uint64_t>(old_block);
      std::uint64_t new_block = next_block;
      // dBASE III gives each pointer its own copy; the other dialects
      // keep one copy of a memo that several fields point to.
      auto seen = copied.find(old);
      if (kind != Kind::kDbase3 && seen != copied.end()) {
        new_block = seen->second;
      } else {
        std::string bytes;
        std::uint64_t data_end = 0;
        std::uint64_t limit = 0;
        if (kind == Kind::kDbase3 && !overlap) {
          auto next = pointed.upper_bound(old);
          limit = next == pointed.end() ? memo_blocks
                                        : std::min(*next, memo_blocks);
        }
        int status = memo_at(kind, g, memo, old, limit, &bytes, &data_end);
        if (status != 0) return {status, "", ""};
        if (reblock) {
          bytes.resize(data_end);
          bytes.resize((data_end + new_bs - 1) / new_bs * new_bs, '\0');
        }
        out_memo += bytes;
        next_block += bytes.size() / new_bs;
        copied[old] = new_block;
      }
      if (f.width == 4) {
        put_u32(out_table, at, new_block, false);
      } else {
        out_table.replace(at, 10, right_aligned(new_block));
      }
    }
  }
  put_u32(out_memo, 0, next_block, is_fpt(kind));
  return {0, out_table, out_memo};
}

}  // namespace

ReferenceResult reference_pack(const std::string& table,
                               const std::string& memo) {
  return pack(table, memo, 0);
}

ReferenceResult reference_pack_block_size(const std::string& table,
                                          const std::string& memo,
                                          unsigned block_size) {
  if (block_size < 1 || block_size > 16384) return {1, "", ""};
  return pack(table, memo, block_size);
}

}  // namespace fixture
}  // namespace zelvorn
