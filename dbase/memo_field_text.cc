#include "dbase/memo_field_text.h"

#include <cstddef>

namespace zelvorn {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

}  // namespace

std::int64_t parse_memo_block_number(const char* text) {
  std::size_t i = 0;
  while (i < kMemoFieldWidth && is_space(text[i])) ++i;
  bool negative = false;
  if (i < kMemoFieldWidth && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  std::int64_t value = 0;
  while (i < kMemoFieldWidth && text[i] >= '0' && text[i] <= '9') {
    value = value * 10 + (text[i] - '0');
    ++i;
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
  std::size_t i = kMemoFieldWidth;
  while (number >= 100) {
    const std::uint32_t pair = number % 100;
    number /= 100;
    text[--i] = kPairs[2 * pair + 1];
    text[--i] = kPairs[2 * pair];
  }
  if (number >= 10) {
    text[--i] = kPairs[2 * number + 1];
    text[--i] = kPairs[2 * number];
  } else {
    text[--i] = static_cast<char>('0' + number);
  }
  while (i > 0) text[--i] = ' ';
}

}  // namespace zelvorn
