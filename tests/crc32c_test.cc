#include "journal/crc32c.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace zelvorn {
namespace {

TEST(Crc32c, KnownValues) {
  // The check value of CRC-32C, and the iSCSI test patterns.
  EXPECT_EQ(crc32c(0, "123456789", 9), 0xE3069283u);
  EXPECT_EQ(crc32c_portable(0, "123456789", 9), 0xE3069283u);
  std::string zeros(32, '\0'), ones(32, '\xFF'), rising(32, '\0');
  for (int i = 0; i < 32; ++i) rising[i] = static_cast<char>(i);
  EXPECT_EQ(crc32c(0, zeros.data(), 32), 0x8A9136AAu);
  EXPECT_EQ(crc32c(0, ones.data(), 32), 0x62A8AB43u);
  EXPECT_EQ(crc32c(0, rising.data(), 32), 0x46DD794Eu);
  EXPECT_EQ(crc32c(0, "", 0), 0u);
}

// Every length and alignment, whole or in two parts, on the processor's
// instruction and from the tables alike.
TEST(Crc32c, PartsAndWaysAgree) {
  std::mt19937 random(32);
  std::string bytes(300, '\0');
  for (char& b : bytes) b = static_cast<char>(random());
  for (std::size_t from = 0; from < 9; ++from) {
    for (std::size_t size = 0; from + size <= bytes.size();
         size += 1 + size / 8) {
      const char* data = bytes.data() + from;
      const std::uint32_t whole = crc32c_portable(0, data, size);
      ASSERT_EQ(crc32c(0, data, size), whole) << from << " " << size;
      const std::size_t cut = size / 3;
      ASSERT_EQ(crc32c(crc32c(0, data, cut), data + cut, size - cut), whole);
      ASSERT_EQ(crc32c_portable(crc32c_portable(0, data, cut), data + cut,
                                size - cut),
                whole);
    }
  }
}

}  // namespace
}  // namespace zelvorn
