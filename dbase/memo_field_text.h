// The 10-character text of a memo field and its two conversions.
#ifndef ZELVORN_DBASE_MEMO_FIELD_TEXT_H_
#define ZELVORN_DBASE_MEMO_FIELD_TEXT_H_

#include <cstdint>

#include "dbase/dbase_format.h"

namespace zelvorn {

// The value of a memo field's text, read like C's atol: leading white
// space skipped, one optional '+' or '-', then decimal digits up to the
// first non-digit. No digits give 0. At most the 10 characters of the
// field are looked at, so the value always fits in 64 bits; the caller
// decides what a negative value or one beyond 32 bits means.
std::int64_t parse_memo_block_number(const char* text);

// Writes the 10-character text for a block number: its decimal digits,
// right-aligned behind spaces. Block 7 becomes "         7".
void format_memo_block_number(std::uint32_t number, char* text);

// Whether `text` is exactly what format_memo_block_number writes for a
// number, that number then in *number. Nearly every memo field a pack
// reads has this form, which one pass over its 10 characters tells,
// without parsing it and writing it again to compare.
bool read_formatted_memo_block_number(const char* text, std::uint32_t* number);

// Whether a memo field's 10 characters hold more than the number
// parse_memo_block_number reads from them: anything but spaces behind
// its digits ("8ab", "    8 9", "8.0", "8" and zero bytes). White space
// before the digits, a sign and leading zeros are the number's own; a
// text without digits holds no number, and so nothing more.
bool memo_field_text_has_more(const char* text);

}  // namespace zelvorn

#endif  // ZELVORN_DBASE_MEMO_FIELD_TEXT_H_
