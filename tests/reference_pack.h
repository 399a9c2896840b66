// An independent model of a pack, on bytes in memory: the plain single
// pass over the records, one field and one block at a time. Tests compare
// the files the packer leaves with what this model says they must be.
#ifndef ZELVORN_TESTS_REFERENCE_PACK_H_
#define ZELVORN_TESTS_REFERENCE_PACK_H_

#include <string>

namespace zelvorn {
namespace fixture {

struct ReferenceResult {
  int status = 0;      // 0, or the status the data itself must lead to
  std::string table;   // on status 0: the table file after the pack
  std::string memo;    // on status 0: the new memo file
};

ReferenceResult reference_pack(const std::string& table,
                               const std::string& memo);

}  // namespace fixture
}  // namespace zelvorn

#endif  // ZELVORN_TESTS_REFERENCE_PACK_H_
