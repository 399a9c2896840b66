// A pack through the in-memory file system writes the same files as one
// through the real file system: the instrument the crash sweeps use sees
// the packer as it is.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include "base/pack_status.h"
#include "check/check_memo_file.h"
#include "tests/support/fault_sweep.h"
#include "tests/support/sim_file_system.h"
#include "tests/support/test_util.h"

namespace zelvorn {
namespace {

using testing_util::SimFileSystem;
using testing_util::TableFiles;

TEST(SimPack, PacksTheSameBytesAsTheRealFileSystem) {
  const TableFiles table = testing_util::cust_table_files();

  testing_util::ScopedTempDir dir;
  testing_util::put_table_files(table, dir.path());
  testing_util::PackOutcome real;
  {
    testing_util::ScopedCurrentDir cwd(dir.path());
    real = testing_util::pack_in_process(posix_file_ops(), table.argument);
  }
  ASSERT_EQ(real.status, PackStatus::kOk) << real.err;

  SimFileSystem fs;
  fs.make_directory("/data");
  fs.put_file("/data/" + table.table_file, table.table, 0640);
  fs.put_file("/data/" + table.memo_file, table.memo, 0640);
  fs.set_current_directory("/data");
  testing_util::PackOutcome sim =
      testing_util::pack_in_process(fs, table.argument);
  EXPECT_EQ(sim.status, real.status) << sim.err;
  EXPECT_EQ(sim.out, real.out);
  EXPECT_EQ(sim.err, real.err);

  std::map<std::string, std::string> sim_files;
  for (const auto& entry : fs.snapshot()) {
    if (entry.first.rfind("/data/", 0) == 0 && !entry.second.is_directory) {
      sim_files[entry.first.substr(6)] = entry.second.bytes;
    }
  }
  EXPECT_EQ(sim_files, testing_util::snapshot_dir(dir.path()));
  // The new memo file has the old one's permission bits.
  EXPECT_EQ(fs.snapshot().at("/data/" + table.memo_file).mode, 0640u);
  EXPECT_GT(fs.calls().size(), 10u);
}

// The simulated file system's file-size limit is the process's own to
// the packer: --check foresees the pack's status 17 and says why, and
// the pack then ends with it, its files as they were.
TEST(SimPack, TheFileSizeLimitReachesTheCheckAndThePack) {
  const TableFiles table = testing_util::cust_table_files();
  for (std::uint64_t limit : {std::uint64_t{1024}, std::uint64_t{0}}) {
    SCOPED_TRACE("file-size limit " + std::to_string(limit));
    SimFileSystem fs;
    fs.make_directory("/data");
    fs.put_file("/data/" + table.table_file, table.table, 0640);
    fs.put_file("/data/" + table.memo_file, table.memo, 0640);
    fs.set_current_directory("/data");
    fs.set_file_size_limit(limit);
    const PackStatus expected =
        limit == 0 ? PackStatus::kOk : PackStatus::kNewMemoWriteFailed;
    MemoFileCheck check;
    EXPECT_EQ(check_memo_file(table.argument, fs, &check), expected);
    bool limit_said = false;
    for (const CheckFinding& finding : check.findings) {
      if (finding.text.find("ulimit -f") != std::string::npos) {
        limit_said = true;
      }
    }
    EXPECT_EQ(limit_said, limit != 0);
    testing_util::PackOutcome packed =
        testing_util::pack_in_process(fs, table.argument);
    EXPECT_EQ(packed.status, expected) << packed.err;
    if (limit != 0) {
      EXPECT_EQ(fs.snapshot().at("/data/" + table.memo_file).bytes, table.memo);
    }
  }
}

}  // namespace
}  // namespace zelvorn
