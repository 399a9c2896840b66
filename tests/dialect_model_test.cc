// The reference model against tables of every dialect whose packed files
// were written out by hand: if the model is wrong, every test that trusts
// it is.
#include <gtest/gtest.h>

#include "tests/support/dialect_cases.h"
#include "tests/support/reference_pack.h"

namespace zelvorn {
namespace {

fixture::ReferenceResult model_of(const fixture::DialectCase& c) {
  if (c.block_size < 0) return fixture::reference_pack(c.table, c.memo);
  return fixture::reference_pack_block_size(
      c.table, c.memo, static_cast<unsigned>(c.block_size));
}

TEST(DialectModel, PacksEveryHandMadeTableAsWrittenOut) {
  for (const fixture::DialectCase& c : fixture::dialect_cases()) {
    SCOPED_TRACE(c.name);
    fixture::ReferenceResult r = model_of(c);
    ASSERT_EQ(r.status, c.status);
    if (c.status != 0) continue;
    EXPECT_EQ(r.table, c.packed_table);
    EXPECT_EQ(r.memo, c.packed_memo);
    if (c.block_size < 0) {
      EXPECT_LT(r.memo.size(), c.memo.size());
    }
  }
}

}  // namespace
}  // namespace zelvorn
