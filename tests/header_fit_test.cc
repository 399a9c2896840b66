// Tables whose header cannot be true, and tables without a memo field,
// run through the real binary in a scratch directory.
#include <string>

#include <gtest/gtest.h>

#include "tests/support/fixture.h"
#include "tests/support/reference_pack.h"
#include "tests/support/test_util.h"

namespace zelvorn {
namespace {

using fixture::MemoFile;
using fixture::read_file;
using fixture::write_file;
using testing_util::run_zelvorn;
using testing_util::RunResult;
using testing_util::ScopedTempDir;
using testing_util::snapshot_dir;

// Noise that begins with 0x83 and claims 1,595,888,374 records in 5 KB,
// with no memo field: neither a pack nor a check takes it for a table.
TEST(HeaderFit, NoiseClaimingMoreRecordsThanItHoldsIs16AndChangesNothing) {
  ScopedTempDir dir;
  MemoFile m;
  m.add_memo("the memos of some other table");
  m.add_garbage(3);
  write_file(dir.file("CUST.dbf"), fixture::noise_claiming_many_records());
  write_file(dir.file("CUST.dbt"), m.bytes());
  auto before = snapshot_dir(dir.path());
  const std::string why =
      "CUST.dbf: the records do not fit: the file holds 5120 bytes, but its "
      "1595888374 records of 35702 bytes need 56976406728645";

  RunResult checked = run_zelvorn({"--check", "CUST"}, dir.path());
  EXPECT_EQ(checked.exit_status, 16);
  EXPECT_NE(checked.out.find("\n  " + why + "\n"), std::string::npos)
      << checked.out;
  EXPECT_EQ(checked.out.find("emptied"), std::string::npos) << checked.out;
  EXPECT_EQ(snapshot_dir(dir.path()), before);

  RunResult packed = run_zelvorn({"CUST"}, dir.path());
  EXPECT_EQ(packed.exit_status, 16);
  EXPECT_EQ(packed.err, "zelvorn: " + why + "\n");
  EXPECT_EQ(snapshot_dir(dir.path()), before);
}

// A sound table without memo fields still packs: every block of its memo
// file is garbage, and both the check and the pack say so first.
TEST(HeaderFit, ATableWithoutMemoFieldsEmptiesItsMemoFileAndSaysSo) {
  ScopedTempDir dir;
  MemoFile m;
  m.add_memo(std::string(700, 'x'));  // two blocks
  m.add_garbage(1);
  m.add_raw("short last block");
  const std::string table = fixture::table_bytes(
      {{"NAME", 'C', 20}, {"QTY", 'N', 5}}, {{{"Ada", "1"}}, {{"Grace", "2"}}});
  const std::string memo = m.bytes();
  write_file(dir.file("CUST.dbf"), table);
  write_file(dir.file("CUST.dbt"), memo);
  const std::string sentence =
      "CUST.dbf has no memo field: the whole memo file CUST.dbt will be "
      "emptied (4 blocks, " +
      std::to_string(memo.size() - 512) + " bytes behind its header)";

  RunResult checked = run_zelvorn({"--check", "CUST"}, dir.path());
  EXPECT_EQ(checked.exit_status, 0);
  EXPECT_NE(checked.out.find("\n  note: " + sentence + "\n"), std::string::npos)
      << checked.out;

  RunResult packed = run_zelvorn({"CUST"}, dir.path());
  EXPECT_EQ(packed.exit_status, 0);
  EXPECT_EQ(packed.err, "zelvorn: " + sentence + "\n");
  fixture::ReferenceResult expected = fixture::reference_pack(table, memo);
  ASSERT_EQ(expected.status, 0);
  EXPECT_EQ(expected.memo.size(), 512u);
  EXPECT_EQ(read_file(dir.file("CUST.dbf")), table);
  EXPECT_EQ(read_file(dir.file("CUST.dbt")), expected.memo);
  EXPECT_EQ(read_file(dir.file("trovelix.bak")), memo);
}

}  // namespace
}  // namespace zelvorn
