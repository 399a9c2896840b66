// A real full disk: a small tmpfs holds a table whose new memo file cannot
// fit beside the old one. The binary, run there, must end with status 17
// and leave both files as they were. Mounting needs root; where it is
// refused the test says so and is skipped.
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "app/command_line.h"
#include "app/report_status.h"
#include "base/pack_status.h"
#include "tests/support/fault_sweep.h"
#include "tests/support/fixture.h"
#include "tests/support/test_util.h"

namespace zelvorn {
namespace {

using fixture::memo_ref;
using fixture::MemoFile;
using testing_util::RunResult;
using testing_util::ScopedTempDir;
using testing_util::TableFiles;

constexpr std::size_t kDiskBytes = 256 * 1024;

// A tmpfs of kDiskBytes mounted on a scratch directory for the object's
// lifetime.
class SmallDisk {
 public:
  SmallDisk() {
    std::string options = "size=" + std::to_string(kDiskBytes) + ",mode=0700";
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) !=
        0) {
      error_ = errno;
    }
  }
  ~SmallDisk() {
    if (error_ == 0) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }

  int error() const { return error_; }
  const std::string& path() const { return dir_.path(); }

 private:
  ScopedTempDir dir_;
  int error_ = 0;
};

// A table whose old memo file takes `old_blocks` blocks of which
// `live_blocks` are memos that its records point to, 8 blocks each.
TableFiles table_with(unsigned old_blocks, unsigned live_blocks) {
  MemoFile memo;
  std::vector<fixture::Record> records;
  for (unsigned i = 0; i < live_blocks / 8; ++i) {
    std::uint32_t first = memo.add_memo(std::string(8 * 512 - 2, 'm'));
    records.push_back({{memo_ref(first)}});
  }
  memo.add_garbage(old_blocks - live_blocks);
  return {"FULL",
          "FULL",
          "FULL.dbf",
          "FULL.dbt",
          fixture::table_bytes({{"NOTES", 'M', 10}}, records),
          memo.bytes()};
}

TEST(FullDisk, ANewMemoFileThatDoesNotFitGivesStatus17AndChangesNothing) {
  // 400 old blocks (200 KiB) leave about 56 KiB free: a new memo file of
  // 96 KiB does not fit, one of 32 KiB does.
  static const struct {
    unsigned live_blocks;
    PackStatus status;
  } cases[] = {{192, PackStatus::kNewMemoWriteFailed}, {64, PackStatus::kOk}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.live_blocks) + " live blocks");
    SmallDisk disk;
    if (disk.error() != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here ("
                   << std::strerror(disk.error())
                   << "): the full disk test did not run";
    }
    TableFiles files = table_with(400, c.live_blocks);
    testing_util::put_table_files(files, disk.path());
    // The check foresees it, with the bytes needed.
    const std::string needed = "FULL.dbt: the new memo file needs " +
                               std::to_string((c.live_blocks + 1) * 512) +
                               " bytes";
    const std::string needed_with_journal = needed + " and the journal ";
    RunResult checked =
        testing_util::run_zelvorn({"--check", "FULL"}, disk.path());
    EXPECT_EQ(checked.exit_status, exit_status_of(c.status)) << checked.out;
    EXPECT_EQ(checked.out.find("  " + needed_with_journal) != std::string::npos,
              c.status != PackStatus::kOk)
        << checked.out;
    RunResult r = testing_util::run_zelvorn({"FULL"}, disk.path());
    EXPECT_EQ(r.exit_status, exit_status_of(c.status)) << r.err;
    if (c.status == PackStatus::kNewMemoWriteFailed) {
      EXPECT_NE(r.err.find("zelvorn: " + needed +
                           " (ENOSPC: No space left on device)\n"),
                std::string::npos)
          << r.err;
    }
    EXPECT_EQ(r.out, testing_util::banner("FULL.dbt") +
                         testing_util::message_of(c.status));
    EXPECT_EQ(testing_util::check_files_after(files, disk.path(), c.status),
              "");
  }
}

// Leaves `free_bytes` free on the tmpfs at `dir` (a multiple of its page
// size) with a file that takes the rest; false where it cannot.
bool leave_free(const std::string& dir, std::uint64_t free_bytes) {
  struct statvfs fs;
  if (::statvfs(dir.c_str(), &fs) != 0) return false;
  const std::uint64_t now = std::uint64_t{fs.f_bavail} * fs.f_frsize;
  if (now < free_bytes) return false;
  fixture::write_file(dir + "/filler", std::string(now - free_bytes, 'f'));
  return ::statvfs(dir.c_str(), &fs) == 0 &&
         std::uint64_t{fs.f_bavail} * fs.f_frsize == free_bytes;
}

// Near the edge of a full disk the check never foresees a pack that
// then runs out of room: it counts the journal beside the new memo file
// and the pages the file system gives them, and close to the edge it
// says the margin is too small to be sure. A disk with no room for the
// journal gives 17 as one without room for the new memo file does.
TEST(FullDisk, TheCheckNeverPredictsAPackThatRunsOutOfRoom) {
  TableFiles files = table_with(40, 16);  // the new memo file: 17 blocks
  const std::uint64_t page =
      static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const std::uint64_t new_memo = 17 * 512;
  const std::uint64_t new_memo_pages = (new_memo + page - 1) / page;
  int refused_for_margin = 0;
  for (std::uint64_t pages = 0; pages <= new_memo_pages + 6; ++pages) {
    SCOPED_TRACE(std::to_string(pages) + " pages free");
    SmallDisk disk;
    if (disk.error() != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here ("
                   << std::strerror(disk.error())
                   << "): the full disk test did not run";
    }
    testing_util::put_table_files(files, disk.path());
    ASSERT_TRUE(leave_free(disk.path(), pages * page));
    RunResult checked =
        testing_util::run_zelvorn({"--check", "FULL"}, disk.path());
    RunResult packed = testing_util::run_zelvorn({"FULL"}, disk.path());
    const int full = exit_status_of(PackStatus::kNewMemoWriteFailed);
    // Exactly what the pack meets, or 17 with the margin said where the
    // pack just fitted.
    if (checked.exit_status != packed.exit_status) {
      EXPECT_EQ(checked.exit_status, full) << checked.out;
      EXPECT_EQ(packed.exit_status, 0) << packed.err;
      EXPECT_NE(checked.out.find("the margin is too small to be sure"),
                std::string::npos)
          << checked.out;
      ++refused_for_margin;
    }
    if (pages == 0) {
      EXPECT_EQ(packed.exit_status, full) << packed.err;
      EXPECT_NE(packed.err.find("cannot write the journal: No space left"),
                std::string::npos)
          << packed.err;
    }
    ::unlink((disk.path() + "/filler").c_str());
    EXPECT_EQ(
        testing_util::check_files_after(
            files, disk.path(), static_cast<PackStatus>(packed.exit_status)),
        "");
  }
  // The margin is a page or two.
  EXPECT_LE(refused_for_margin, 2);
}

// A limit on the size of the files a process may write (ulimit -f) is a
// full disk of its own.
TEST(FullDisk, AFileSizeLimitGivesStatus17AndChangesNothing) {
  TableFiles files = testing_util::cust_table_files();  // new memo: 2048
  ScopedTempDir dir;
  testing_util::put_table_files(files, dir.path());
  int status = testing_util::run_zelvorn_as_child("CUST", dir.path(), [] {
    struct rlimit limit = {1024, 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  });
  EXPECT_EQ(status, exit_status_of(PackStatus::kNewMemoWriteFailed));
  EXPECT_EQ(testing_util::check_files_after(files, dir.path(),
                                            PackStatus::kNewMemoWriteFailed),
            "");
}

// The check foresees the file-size limit as the pack meets it: a new
// memo file of 2048 bytes fits a limit of 4 blocks of 512 bytes (the
// unit of ulimit -f in /bin/sh), not one of 3; both say which limit and
// how many bytes.
TEST(FullDisk, TheCheckForeseesTheFileSizeLimitThatThePackMeets) {
  const TableFiles files = testing_util::cust_table_files();
  static const struct {
    int blocks;
    PackStatus status;
  } cases[] = {{3, PackStatus::kNewMemoWriteFailed},
               {4, PackStatus::kOk},
               {1, PackStatus::kNewMemoWriteFailed}};
  for (const auto& c : cases) {
    SCOPED_TRACE("ulimit -f " + std::to_string(c.blocks));
    ScopedTempDir dir;
    testing_util::put_table_files(files, dir.path());
    auto run_limited = [&](const std::string& options) {
      return testing_util::run_program(
          "/bin/sh",
          {"-c",
           "ulimit -f " + std::to_string(c.blocks) + " && exec \"$0\" " +
               options + "CUST",
           testing_util::zelvorn_binary()},
          dir.path());
    };
    const std::string limit = "the file-size limit (ulimit -f) allows " +
                              std::to_string(c.blocks * 512);
    RunResult checked = run_limited("--check ");
    EXPECT_EQ(checked.exit_status, exit_status_of(c.status)) << checked.out;
    EXPECT_EQ(checked.out.find("  CUST.dbt: the new memo file needs 2048 "
                               "bytes: " +
                               limit + " (EFBIG: File too large)\n") !=
                  std::string::npos,
              c.status != PackStatus::kOk)
        << checked.out;
    RunResult packed = run_limited("");
    EXPECT_EQ(packed.exit_status, exit_status_of(c.status)) << packed.err;
    EXPECT_EQ(packed.err.find("zelvorn: CUST.dbt: the new memo file needs 2048 "
                              "bytes (EFBIG: File too large); " +
                              limit + "\n") != std::string::npos,
              c.status != PackStatus::kOk)
        << packed.err;
    EXPECT_EQ(testing_util::check_files_after(files, dir.path(), c.status), "");
  }
}

// Memory that runs out part way: with the address space limited step by
// step, every run either never gets going, packs exactly, or ends with a
// failure status and the files as they were; never an abort that leaves
// the old memo file under trovelix.bak.
TEST(FullDisk, RunningOutOfMemoryLeavesTheFilesAsTheyWere) {
#ifdef ZELVORN_UNDER_ASAN
  GTEST_SKIP() << "AddressSanitizer needs more address space than the limits";
#else
  TableFiles files = testing_util::cust_table_files();
  int out_of_memory_runs = 0;
  for (rlim_t kib = 4096; kib <= 24576; kib += 256) {
    SCOPED_TRACE("address space " + std::to_string(kib) + " KiB");
    ScopedTempDir dir;
    testing_util::put_table_files(files, dir.path());
    int status = testing_util::run_zelvorn_as_child("CUST", dir.path(), [kib] {
      struct rlimit limit = {kib * 1024, kib * 1024};
      ::setrlimit(RLIMIT_AS, &limit);
    });
    if (status < 0 || status == 127) status = kMissingArgument;  // no start
    // Out of memory has its own status, never a write error's.
    EXPECT_NE(status, exit_status_of(PackStatus::kNewMemoWriteFailed));
    EXPECT_NE(status, exit_status_of(PackStatus::kTableRewriteFailed));
    if (status == exit_status_of(PackStatus::kOutOfMemory)) {
      ++out_of_memory_runs;
    }
    EXPECT_EQ(testing_util::check_files_after(
                  files, dir.path(),
                  status == kMissingArgument ? PackStatus::kTableOpenFailed
                                             : static_cast<PackStatus>(status)),
              "")
        << "status " << status;
  }
  EXPECT_GT(out_of_memory_runs, 0) << "no limit ran out inside the pack";
#endif
}

}  // namespace
}  // namespace zelvorn
