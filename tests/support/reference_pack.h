// An independent model of a pack, on bytes in memory: the plain single
// pass over the records, one field and one block at a time. Tests compare
// the files the packer leaves with what this model says they must be.
//
// It reads each dialect from the table's byte 0 on its own terms
// (dBASE III, dBASE IV, FoxPro 2.x, Visual FoxPro) and shares nothing
// with the product's code.
#ifndef ZELVORN_TESTS_SUPPORT_REFERENCE_PACK_H_
#define ZELVORN_TESTS_SUPPORT_REFERENCE_PACK_H_

#include <string>

namespace zelvorn {
namespace fixture {

struct ReferenceResult {
  int status = 0;     // 0, or the status the data itself must lead to
  std::string table;  // on status 0: the table file after the pack
  std::string memo;   // on status 0: the new memo file
};

ReferenceResult reference_pack(const std::string& table,
                               const std::string& memo);

// A pack into memo blocks of `block_size` bytes (--block-size N): only
// FoxPro and Visual FoxPro memo files take it, and only sizes from 1 to
// 16384; any other table or size is the usage error, status 1. Each memo
// is carried as its 8 header bytes and its data, followed by zero bytes
// to the end of its last new block. A size equal to the file's own gives
// what reference_pack gives.
ReferenceResult reference_pack_block_size(const std::string& table,
                                          const std::string& memo,
                                          unsigned block_size);

}  // namespace fixture
}  // namespace zelvorn

#endif  // ZELVORN_TESTS_SUPPORT_REFERENCE_PACK_H_
