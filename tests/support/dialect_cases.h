// Hand-made tables of every dialect with what a pack must make of them:
// the packed files written out by hand with the fixture writers (not
// computed), or the status a refusal ends with. The reference model is
// checked against them, and the product against both.
#ifndef ZELVORN_TESTS_SUPPORT_DIALECT_CASES_H_
#define ZELVORN_TESTS_SUPPORT_DIALECT_CASES_H_

#include <string>
#include <vector>

namespace zelvorn {
namespace fixture {

struct DialectCase {
  std::string name;
  std::string table;
  std::string memo;
  std::string memo_extension;  // ".dbt" or ".fpt"
  int block_size = -1;         // --block-size N; -1: none given
  int status = 0;
  std::string packed_table;  // on status 0
  std::string packed_memo;   // on status 0
};

std::vector<DialectCase> dialect_cases();

}  // namespace fixture
}  // namespace zelvorn

#endif  // ZELVORN_TESTS_SUPPORT_DIALECT_CASES_H_
