#include "dbase/memo_field_text.h"

#include <cstddef>
#include <cstring>

namespace zelvorn {

namespace {

bool is_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');  // \t \n \v \f \r
}

}  // namespace

std::int64_t parse_memo_block_number(const char* text) {
  // A copy of the field closed by a '\0', which is neither white space
  // nor a sign nor a digit, ends every loop below at the field's end
  // without a count: a pack parses every memo field of the table.
  char field[kMemoFieldWidth + 1];
  std::memcpy(field, text, kMemoFieldWidth);
  field[kMemoFieldWidth] = '\0';
  const char* c = field;
  while (is_space(*c)) ++c;
  bool negative = false;
  if (*c == '+' || *c == '-') {
    negative = *c == '-';
    ++c;
  }
  std::int64_t value = 0;
  for (unsigned digit; (digit = static_cast<unsigned char>(*c) - '0') < 10;
       ++c) {
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

void format_memo_block_number(std::uint32_t number, char* text) {
  // Two digits at a time: a table makes a tenth of the plain loop's
  // divisions, and a pack formats a number or more for every memo field.
  static const char kPairs[] =
      "0001020304050607080910111213141516171819"
      "2021222324252627282930313233343536373839"
      "4041424344454647484950515253545556575859"
      "6061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  // The digits go behind spaces in a local field that is copied out
  // whole: two fixed-size copies instead of a loop over the spaces.
  char field[kMemoFieldWidth];
  std::memcpy(field, "          ", kMemoFieldWidth);
  std::size_t i = kMemoFieldWidth;
  while (number >= 100) {
    const std::uint32_t pair = number % 100;
    number /= 100;
    field[--i] = kPairs[2 * pair + 1];
    field[--i] = kPairs[2 * pair];
  }
  if (number >= 10) {
    field[--i] = kPairs[2 * number + 1];
    field[--i] = kPairs[2 * number];
  } else {
    field[--i] = static_cast<char>('0' + number);
  }
  std::memcpy(text, field, kMemoFieldWidth);
}

bool read_formatted_memo_block_number(const char* text, std::uint32_t* number) {
  std::size_t first = 0;
  while (first < kMemoFieldWidth && text[first] == ' ') ++first;
  // At least one digit, and no 0 before others.
  if (first == kMemoFieldWidth ||
      (text[first] == '0' && first + 1 < kMemoFieldWidth)) {
    return false;
  }
  std::uint64_t value = 0;
  for (std::size_t i = first; i < kMemoFieldWidth; ++i) {
    const unsigned digit = static_cast<unsigned char>(text[i]) - '0';
    if (digit > 9) return false;
    value = value * 10 + digit;
  }
  if (value > 0xFFFFFFFFu) return false;
  *number = static_cast<std::uint32_t>(value);
  return true;
}

bool memo_field_text_has_more(const char* text) {
  std::size_t i = 0;
  while (i < kMemoFieldWidth && is_space(text[i])) ++i;
  if (i < kMemoFieldWidth && (text[i] == '+' || text[i] == '-')) ++i;
  const std::size_t digits = i;
  while (i < kMemoFieldWidth && text[i] >= '0' && text[i] <= '9') ++i;
  if (i == digits) return false;
  for (; i < kMemoFieldWidth; ++i) {
    if (text[i] != ' ') return true;
  }
  return false;
}

}  // namespace zelvorn
