// How every section of a journal is framed and read back: its tag and
// length before the body, the length again and its CRC-32C behind. For
// the files of journal/ that encode and decode the sections.
#ifndef ZELVORN_JOURNAL_JOURNAL_SECTION_H_
#define ZELVORN_JOURNAL_JOURNAL_SECTION_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "dbase/dbase_format.h"
#include "journal/journal.h"

namespace zelvorn {

constexpr std::size_t kSectionHeadBytes = 12;   // tag and length
constexpr std::size_t kSectionTrailBytes = 16;  // length and checksum

inline void encode_u64(std::uint64_t value, unsigned char* out) {
  encode_u32(static_cast<std::uint32_t>(value), out);
  encode_u32(static_cast<std::uint32_t>(value >> 32), out + 4);
}

// Closes a section of `tag` whose body lies in `bytes` from
// kSectionHeadBytes to `body_end`: its tag and length before, its length
// and CRC-32C behind (room for both left there). Returns its size.
std::size_t close_section(const char* tag, unsigned char* bytes,
                          std::size_t body_end);

enum class SectionCheck { kWhole, kTorn, kAltered };

// Looks at the section that starts at `at`: whole (its length fits the
// bytes and its checksum holds), torn (fewer bytes than it says) or
// altered. On kWhole, *length is its length.
SectionCheck check_section(const std::string& bytes, std::size_t at,
                           const char* tag, std::uint64_t* length);

// Reads little-endian values and varints from a byte range, never past
// its end; a read that would go past it sets `short_` and yields zeros.
struct JournalReader {
  const std::string& bytes;
  std::size_t at;
  std::size_t end;
  bool short_ = false;

  bool has(std::size_t n) {
    if (short_ || end - at < n) short_ = true;
    return !short_;
  }
  std::uint32_t u32() {
    if (!has(4)) return 0;
    std::uint32_t v =
        decode_u32(reinterpret_cast<const unsigned char*>(bytes.data()) + at);
    at += 4;
    return v;
  }
  std::uint64_t u64() {
    std::uint64_t low = u32();
    return low | (static_cast<std::uint64_t>(u32()) << 32);
  }
  std::string text() {
    std::uint32_t n = u32();
    if (!has(n)) return std::string();
    std::string t = bytes.substr(at, n);
    at += n;
    return t;
  }
  std::uint64_t varint() {
    std::uint64_t value = 0;
    for (unsigned shift = 0; shift < 64; shift += 7) {
      if (!has(1)) return 0;
      const unsigned char b = static_cast<unsigned char>(bytes[at++]);
      // The tenth byte holds the top bit only.
      if (shift == 63 && b > 1) short_ = true;
      value |= std::uint64_t{b & 0x7Fu} << shift;
      if (b < 0x80) {
        // As put_varint writes it, in the fewest bytes: one number has
        // one encoding, so that what is read encodes back the same.
        if (b == 0 && shift > 0) short_ = true;
        return value;
      }
    }
    short_ = true;  // longer than 10 bytes: no number of 64 bits
    return 0;
  }
  void raw(char* out, std::size_t n) {
    if (!has(n)) return;
    std::memcpy(out, bytes.data() + at, n);
    at += n;
  }
  JournalFileId file_id() {
    JournalFileId id;
    id.device = u64();
    id.inode = u64();
    id.size = u64();
    return id;
  }
};

// The parts of a rewrite from byte *at on, up to the part that completes
// the count of fields they all carry; *at is then the byte behind it.
// Fields of pointers `width` bytes wide.
RewriteState decode_rewrite_parts(const std::string& bytes, std::size_t* at,
                                  std::uint32_t width,
                                  JournalRewrites* rewrites);

}  // namespace zelvorn

#endif  // ZELVORN_JOURNAL_JOURNAL_SECTION_H_
