/*
 * Carries a CRC over a run of bytes by the faster route the processor offers. crc32c asks
 * has_sse42, which looks at the processor once and remembers the answer, and falls back to
 * crc32c_portable, whose tables are built on first use. Both routes invert the CRC on entry and
 * again on return, which is what lets a result be passed back in to continue.
 */
#include "journal/crc32c.h"

#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace zelvorn {

namespace {

constexpr std::uint32_t kPolynomial = 0x82F63B78u;  // reflected

// tables[k][b]: the CRC of byte b followed by k zero bytes.
struct Tables {
  std::uint32_t t[8][256];
  Tables() {
    for (std::uint32_t b = 0; b < 256; ++b) {
      std::uint32_t crc = b;
      for (int bit = 0; bit < 8; ++bit) {
        // The subtraction gives all ones when the low bit is set and zero otherwise, so the
        // polynomial is applied without a branch.
        crc = (crc >> 1) ^ (kPolynomial & (0u - (crc & 1u)));
      }
      t[0][b] = crc;
    }
    for (std::uint32_t b = 0; b < 256; ++b) {
      for (int k = 1; k < 8; ++k) {
        t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
      }
    }
  }
};

const Tables& tables() {
  static const Tables built;
  return built;
}

std::uint64_t load_u64_le(const unsigned char* p) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

#if defined(__x86_64__)
// The attribute allows SSE 4.2 in this function alone; calling it before has_sse42 has said yes
// could stop the process on an illegal instruction.
__attribute__((target("sse4.2"))) std::uint32_t crc32c_sse42(
    std::uint32_t crc, const unsigned char* p, std::size_t size) {
  std::uint64_t c = ~crc;
  for (; size >= 8; p += 8, size -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);  // x86-64 is little-endian
    c = _mm_crc32_u64(c, word);
  }
  std::uint32_t c32 = static_cast<std::uint32_t>(c);
  for (; size > 0; ++p, --size) c32 = _mm_crc32_u8(c32, *p);
  return ~c32;
}

bool has_sse42() {
  static const bool has = __builtin_cpu_supports("sse4.2");
  return has;
}
#endif

}  // namespace

std::uint32_t crc32c_portable(std::uint32_t crc, const void* data,
                              std::size_t size) {
  const Tables& tb = tables();
  const unsigned char* p = static_cast<const unsigned char*>(data);
  std::uint32_t c = ~crc;
  for (; size >= 8; p += 8, size -= 8) {
    // The CRC so far meets the first four bytes; the first byte has seven behind it, hence table
    // 7, and the last none, hence table 0.
    std::uint64_t word = load_u64_le(p) ^ c;
    c = tb.t[7][word & 0xFF] ^ tb.t[6][(word >> 8) & 0xFF] ^
        tb.t[5][(word >> 16) & 0xFF] ^ tb.t[4][(word >> 24) & 0xFF] ^
        tb.t[3][(word >> 32) & 0xFF] ^ tb.t[2][(word >> 40) & 0xFF] ^
        tb.t[1][(word >> 48) & 0xFF] ^ tb.t[0][word >> 56];
  }
  for (; size > 0; ++p, --size) c = (c >> 8) ^ tb.t[0][(c ^ *p) & 0xFF];
  return ~c;
}

std::uint32_t crc32c(std::uint32_t crc, const void* data, std::size_t size) {
#if defined(__x86_64__)
  if (has_sse42()) {
    return crc32c_sse42(crc, static_cast<const unsigned char*>(data), size);
  }
#endif
  return crc32c_portable(crc, data, size);
}

}  // namespace zelvorn
