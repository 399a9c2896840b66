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
  std::size_t i = kMemoFieldWidth;
  do {
    text[--i] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number != 0);
  while (i > 0) text[--i] = ' ';
}

}  // namespace zelvorn
