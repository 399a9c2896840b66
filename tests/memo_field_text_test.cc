/*
 * Checks the conversion between the ten-character memo field of a record and a block number, in
 * both directions. Rows of fixed texts pin the edge cases. Random rounds then compare the parser
 * with plain_parse, the formatted-text reader with a format-and-compare round trip, and the
 * formatter with snprintf. The generators have fixed seeds, so a failing round comes up again on
 * the next run.
 */
#include "dbase/memo_field_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

namespace zelvorn {
namespace {

TEST(MemoFieldText, ParsesLikeAtolWithinTenCharacters) {
  static const struct {
    const char* text;  // exactly 10 characters
    // Ten digits can exceed 32 bits and a sign is allowed, hence the 64-bit value.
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
  // Nine blanks and the 1 fill the field; reading on into the 2 would give 12.
  EXPECT_EQ(parse_memo_block_number(text), 1);
}

TEST(MemoFieldText, FormatsRightAlignedInTenCharacters) {
  static const struct {
    std::uint32_t number;
    const char* text;
  } cases[] = {
      {1, "         1"},      {7, "         7"},           {40, "        40"},
      {123456, "    123456"}, {4294967295u, "4294967295"},
  };
  for (const auto& c : cases) {
    char text[11] = "XXXXXXXXXX";
    format_memo_block_number(c.number, text);
    EXPECT_EQ(std::string(text, 10), c.text);
    // The formatter adds no terminator, so the one from the initializer must survive at index 10.
    EXPECT_EQ(text[10], '\0') << "wrote past the field";
    EXPECT_EQ(parse_memo_block_number(text), c.number);
  }
}

// The plain reading, character by character within the field, against
// which the faster one is compared.
std::int64_t plain_parse(const char* text) {
  std::size_t i = 0;
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
           c == '\r';
  };
  while (i < 10 && space(text[i])) ++i;
  bool negative = false;
  if (i < 10 && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // At most ten digits are read, so the value stays within 9999999999 and cannot overflow.
  std::int64_t value = 0;
  while (i < 10 && text[i] >= '0' && text[i] <= '9')
    value = value * 10 + (text[i++] - '0');
  return negative ? -value : value;
}

TEST(MemoFieldText, ParsesAnyTextAsThePlainReadingDoes) {
  // Characters next to the ones that count (white space, signs, digits)
  // and the bytes just outside their ranges.
  const char alphabet[] = " \t\n\v\f\r\b\x0E+-,./0123456789:;\0\x1A\xB0\xFF";
  // The alphabet holds a zero byte of its own, so its length comes from sizeof less the
  // terminator; strlen would stop early.
  std::mt19937 random(19);
  for (int round = 0; round < 200000; ++round) {
    char text[11];
    // A lead of 0 to 10 blanks lets the other characters start at any column; 10 leaves the field
    // blank.
    std::size_t lead = random() % 11;
    for (std::size_t i = 0; i < 10; ++i) {
      text[i] = i < lead ? ' ' : alphabet[random() % (sizeof alphabet - 1)];
    }
    text[10] = '7';  // past the field: never read
    ASSERT_EQ(parse_memo_block_number(text), plain_parse(text))
        << '"' << std::string(text, 10) << '"';
  }
}

// A text is read as formatted exactly where formatting the number it
// parses to gives it back.
TEST(MemoFieldText, TellsAFormattedTextAsFormattingItAgainDoes) {
  const char alphabet[] = " 0123456789-+\t";
  std::mt19937 random(29);
  auto agree = [](const char* text) {
    std::uint32_t number = 0;
    const bool formatted = read_formatted_memo_block_number(text, &number);
    const std::int64_t parsed = parse_memo_block_number(text);
    char again[10];
    // The range is checked before the cast, which would turn -7 into 4294967289. Ten blanks parse
    // to 0 but format as nine blanks and a 0, so they do not count as formatted.
    const bool formats_back =
        parsed >= 0 && parsed <= 0xFFFFFFFFll &&
        (format_memo_block_number(static_cast<std::uint32_t>(parsed), again),
         std::memcmp(again, text, 10) == 0);
    EXPECT_EQ(formatted, formats_back) << '"' << std::string(text, 10) << '"';
    if (formatted) {
      EXPECT_EQ(number, parsed) << '"' << std::string(text, 10) << '"';
    }
  };
  for (const char* text :
       {"         7", "         0", "0000000007", " 000000007", "4294967295",
        "4294967296", "9999999999", "          ", "        -7", "        +7",
        "  12345678", "7         "}) {
    agree(text);
  }
  for (int round = 0; round < 200000; ++round) {
    // No terminator here: whatever reads this text must stop by count.
    char text[10];
    std::size_t lead = random() % 11;
    for (std::size_t i = 0; i < 10; ++i) {
      text[i] = i < lead ? ' ' : alphabet[random() % (sizeof alphabet - 1)];
    }
    agree(text);
  }
}

TEST(MemoFieldText, FormatsEveryLengthAsPrintfDoes) {
  std::mt19937 random(23);
  for (int round = 0; round < 200000; ++round) {
    // The random shift spreads the numbers over all lengths; unshifted, most would have nine or
    // ten digits.
    std::uint32_t number =
        static_cast<std::uint32_t>(random()) >> (random() % 32);
    char text[12] = "XXXXXXXXXXX";  // one byte past the field to see
    char expected[16];
    std::snprintf(expected, sizeof expected, "%10u", number);
    format_memo_block_number(number, text);
    // Eleven characters are compared: the field and the X behind it, which must be untouched.
    ASSERT_EQ(std::string(text, 11), std::string(expected, 10) + "X") << number;
  }
}

}  // namespace
}  // namespace zelvorn
