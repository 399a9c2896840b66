// Hand-made damaged tables of every dialect for --salvage, with what a
// salvage must make of them: the packed files written out by hand with
// the fixture writers, and the lines it says on standard error.
#ifndef ZELVORN_TESTS_SUPPORT_SALVAGE_CASES_H_
#define ZELVORN_TESTS_SUPPORT_SALVAGE_CASES_H_

#include <string>
#include <vector>

namespace zelvorn {
namespace fixture {

// The kinds of damage a case holds; each may be left out.
enum SalvageDamage : unsigned {
  kOutside = 1,     // a field names a block behind the end of the file
  kInHeader = 2,    // ... or within an .fpt's header (64-byte blocks)
  kNotAMemo = 4,    // ... or a block that begins no memo (not dBASE III)
  kCut = 8,         // the last memo runs past the end of the file
  kHugeValue = 16,  // a text of a number beyond 32 bits (10 characters)
  kAllDamage = 31,
};

struct SalvageCase {
  std::string name;
  std::string extension;    // ".dbt" or ".fpt"
  std::string table, memo;  // the files of table T
  std::string packed_table, packed_memo;
  std::vector<std::string> lines;  // standard error, in order
};

// The dialects the cases come in: dBASE III, dBASE IV (512-byte blocks),
// FoxPro and Visual FoxPro (64-byte blocks, 4-byte pointers).
constexpr int kSalvageDialects = 4;
const char* salvage_dialect_name(int dialect);

// Six records over two memo fields NOTES and PIC, with healthy memos A
// (named twice) and B, and the damage asked for where the dialect can
// have it (no lines where it can have none): with kOutside record 2's
// NOTES names block 9000; with kNotAMemo record 3 (deleted) names a
// garbage block in NOTES and record 4 in PIC; with kCut the file ends
// inside memo C, which records 4 and 5 name; with kInHeader (an .fpt)
// record 6's NOTES names block 3, with kHugeValue (10 characters)
// 9999999999. Every other field is blank.
SalvageCase salvage_case(int dialect, unsigned damage);

}  // namespace fixture
}  // namespace zelvorn

#endif  // ZELVORN_TESTS_SUPPORT_SALVAGE_CASES_H_
