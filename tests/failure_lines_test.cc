// What a failed pack says on standard error: one line per cause, in the
// form "zelvorn: FILE: what failed: reason", for every status, including
// those whose cause is the system's (a full disk, a file size limit).
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "base/pack_status.h"
#include "os/file_ops.h"
#include "tests/support/fault_sweep.h"
#include "tests/support/faulty_file_ops.h"
#include "tests/support/fixture.h"
#include "tests/support/test_util.h"

namespace zelvorn {
namespace {

using testing_util::RunResult;
using testing_util::ScopedTempDir;
using testing_util::TableFiles;

TEST(FailureLines, EachDamageOfTheFilesSaysItsFileAndCause) {
  const TableFiles cust = testing_util::cust_table_files();
  std::string not_memo_table = cust.table;
  not_memo_table[0] = '\x03';
  const struct {
    const char* name;
    std::string table;
    std::string memo;
    PackStatus status;
    const char* err;
  } cases[] = {
      {"empty table", "", cust.memo, PackStatus::kSignatureReadFailed,
       "zelvorn: CUST.dbf: cannot read the signature: the file is empty\n"},
      {"no memo file signature", not_memo_table, cust.memo,
       PackStatus::kNotMemoTable,
       "zelvorn: CUST.dbf: not a table with a memo file: it begins with 0x03: "
       "a table without a memo file, which zelvorn does not pack\n"},
      {"memo header short", cust.table, cust.memo.substr(0, 100),
       PackStatus::kMemoHeaderReadFailed,
       "zelvorn: CUST.dbt: cannot read the header: the file holds 100 bytes, "
       "fewer than its 512-byte header\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    TableFiles files = cust;
    files.table = c.table;
    files.memo = c.memo;
    testing_util::put_table_files(files, dir.path());
    RunResult r = testing_util::run_zelvorn({"CUST"}, dir.path());
    EXPECT_EQ(r.exit_status, exit_status_of(c.status));
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(testing_util::check_files_after(files, dir.path(), c.status), "");
  }
}

// A limit on the size of a file (ulimit -f of /bin/sh: one block of 512 bytes)
// fails the write of the new memo file, which is 2048 bytes.
TEST(FailureLines, AFileSizeLimitIsNamed) {
  const TableFiles cust = testing_util::cust_table_files();
  ScopedTempDir dir;
  testing_util::put_table_files(cust, dir.path());
  RunResult r = testing_util::run_program(
      "/bin/sh",
      {"-c", "ulimit -f 1 && exec \"$0\" CUST", testing_util::zelvorn_binary()},
      dir.path());
  EXPECT_EQ(r.exit_status, exit_status_of(PackStatus::kNewMemoWriteFailed));
  EXPECT_EQ(r.err,
            "zelvorn: CUST.dbt-new: cannot write the new memo file: File too "
            "large\n"
            "zelvorn: CUST.dbt: the new memo file needs 2048 bytes (EFBIG: "
            "File too large); the file-size limit (ulimit -f) allows 512\n");
  EXPECT_EQ(testing_util::check_files_after(cust, dir.path(),
                                            PackStatus::kNewMemoWriteFailed),
            "");
}

TEST(FailureLines, AFailedHeaderWriteIsNamed) {
  const TableFiles cust = testing_util::cust_table_files();
  testing_util::FaultyFileOps ops(posix_file_ops());
  testing_util::Fault fault;
  fault.op = testing_util::Op::kWrite;
  fault.path = "CUST.dbt-new";
  fault.nth = 1;
  fault.error = ENOSPC;
  ops.add_fault(fault);
  testing_util::TableRun run = testing_util::pack_table_files(cust, ops);
  EXPECT_EQ(run.outcome.status, PackStatus::kMemoHeaderWriteFailed);
  EXPECT_EQ(
      run.outcome.err,
      "zelvorn: CUST.dbt-new: cannot write the header of the new memo file: "
      "No space left on device\n");
  EXPECT_EQ(run.files_check, "");
}

}  // namespace
}  // namespace zelvorn
