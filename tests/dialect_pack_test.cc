// The binary on the hand-made tables of every dialect: each packs into
// the files written out by hand, with the old memo file as the backup;
// each refusal ends with its status, names its cause and changes
// nothing; --check predicts every outcome.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/dialect_cases.h"
#include "tests/support/fixture.h"
#include "tests/support/test_util.h"

namespace zelvorn {
namespace {

using fixture::read_file;
using fixture::write_file;
using testing_util::RunResult;
using testing_util::ScopedTempDir;

std::vector<std::string> arguments(const fixture::DialectCase& c, bool check) {
  std::vector<std::string> args;
  if (check) args.push_back("--check");
  if (c.block_size >= 0) {
    args.push_back("--block-size");
    args.push_back(std::to_string(c.block_size));
  }
  args.push_back("T");
  return args;
}

void expect_packed_or_refused(const fixture::DialectCase& c) {
  SCOPED_TRACE(c.name);
  ScopedTempDir dir;
  const std::string table = dir.path() + "/T.dbf";
  const std::string memo = dir.path() + "/T" + c.memo_extension;
  write_file(table, c.table);
  write_file(memo, c.memo);

  RunResult check = testing_util::run_zelvorn(arguments(c, true), dir.path());
  EXPECT_EQ(check.exit_status, c.status) << check.out << check.err;
  RunResult run = testing_util::run_zelvorn(arguments(c, false), dir.path());
  EXPECT_EQ(run.exit_status, c.status) << run.out << run.err;
  if (run.exit_status != c.status) return;
  if (c.status == 0) {
    EXPECT_EQ(read_file(table), c.packed_table) << "table";
    EXPECT_EQ(read_file(memo), c.packed_memo) << "new memo file";
    EXPECT_EQ(read_file(dir.path() + "/trovelix.bak"), c.memo) << "backup";
    // A pack that makes the memo file larger (larger blocks) says so.
    const bool larger = c.packed_memo.size() > c.memo.size();
    const std::string said = "zelvorn: T" + c.memo_extension +
                             ": the new memo file is larger than the old one: ";
    EXPECT_EQ(run.err.find(said) != std::string::npos, larger) << run.err;
  } else {
    EXPECT_EQ(read_file(table), c.table) << "table changed";
    EXPECT_EQ(read_file(memo), c.memo) << "memo file changed";
    EXPECT_FALSE(fixture::file_exists(dir.path() + "/trovelix.bak"));
    EXPECT_NE(run.err, "") << "no cause named";
  }
}

TEST(DialectPack, EveryHandMadeTablePacksAsWrittenOutOrIsRefused) {
  for (const fixture::DialectCase& c : fixture::dialect_cases()) {
    expect_packed_or_refused(c);
  }
}

}  // namespace
}  // namespace zelvorn
