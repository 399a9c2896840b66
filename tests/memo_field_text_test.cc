#include "dbase/memo_field_text.h"

#include <gtest/gtest.h>

#include <string>

namespace zelvorn {
namespace {

TEST(MemoFieldText, ParsesLikeAtolWithinTenCharacters) {
  static const struct {
    const char* text;  // exactly 10 characters
    std::int64_t value;
  } cases[] = {
      {"          ", 0},
      {"        12", 12},
      {"         7", 7},
      {"7         ", 7},
      {"0000000040", 40},
      {"  abc   12", 0},
      {"   +15    ", 15},
      {"       -15", -15},
      {"  - 5     ", 0},
      {"\t\n\v\f\r  33", 33},
      {"        0 ", 0},
      {"  12x45   ", 12},
      {"4294967295", 4294967295LL},
      {"9999999999", 9999999999LL},
      {"-999999999", -999999999LL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_memo_block_number(c.text), c.value) << '"' << c.text << '"';
  }
}

TEST(MemoFieldText, StopsAtTheTenthCharacter) {
  // The digit behind the field belongs to the next field.
  const char text[] = "         12";
  EXPECT_EQ(parse_memo_block_number(text), 1);
}

TEST(MemoFieldText, FormatsRightAlignedInTenCharacters) {
  static const struct {
    std::uint32_t number;
    const char* text;
  } cases[] = {
      {1, "         1"},
      {7, "         7"},
      {40, "        40"},
      {123456, "    123456"},
      {4294967295u, "4294967295"},
  };
  for (const auto& c : cases) {
    char text[11] = "XXXXXXXXXX";
    format_memo_block_number(c.number, text);
    EXPECT_EQ(std::string(text, 10), c.text);
    EXPECT_EQ(text[10], '\0') << "wrote past the field";
    EXPECT_EQ(parse_memo_block_number(text), c.number);
  }
}

}  // namespace
}  // namespace zelvorn
