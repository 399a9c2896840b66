// SIGINT, SIGTERM and SIGHUP sent to the real binary at seeded random
// moments of a pack that takes about a second: each run must end with
// status 19 and both files as they were, or with status 0 and exactly the
// packed files; never killed, never hanging.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "pack/pack_memo_file.h"
#include "plan/pack_status.h"
#include "tests/fault_sweep.h"
#include "tests/fixture.h"
#include "tests/reference_pack.h"
#include "tests/test_util.h"

namespace zelvorn {
namespace {

using fixture::MemoFile;
using fixture::memo_ref;
using testing_util::RunResult;
using testing_util::ScopedTempDir;
using testing_util::TableFiles;

constexpr unsigned kSeed = 20261222;
constexpr int kRuns = 12;
// Records, each pointing to a memo of its own, visited in the reverse
// order of the memos so that every memo costs its own read.
constexpr int kRecords = 300000;

TableFiles slow_table() {
  MemoFile memo;
  std::vector<std::uint32_t> blocks;
  blocks.reserve(kRecords);
  for (int i = 0; i < kRecords; ++i) {
    blocks.push_back(memo.add_memo("memo " + std::to_string(i)));
  }
  std::vector<fixture::Record> records;
  records.reserve(kRecords);
  for (int i = kRecords; i-- > 0;) records.push_back({{memo_ref(blocks[i])}});
  return {"SLOW", "SLOW", "SLOW.dbf", "SLOW.dbt",
          fixture::table_bytes({{"NOTES", 'M', 10}}, records), memo.bytes()};
}

// Memory-backed where the system has it, so the run's time goes to the
// packer rather than the disk.
std::string scratch_base() {
  struct stat st;
  return ::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "";
}

struct Shot {
  int signal;
  std::chrono::microseconds delay;  // after the banner arrived
};

RunResult run_and_signal(const TableFiles& files, const std::string& dir,
                         const Shot* shot) {
  auto on_banner = [shot](pid_t pid) {
    if (shot == nullptr) return;
    std::this_thread::sleep_for(shot->delay);
    ::kill(pid, shot->signal);
  };
  return testing_util::run_program(testing_util::zelvorn_binary(),
                                   {files.argument}, dir, on_banner);
}

TEST(Interrupt, AStopSignalRestoresOrLetsTheRunFinish) {
  const TableFiles files = slow_table();
  ScopedTempDir dir(scratch_base());

  // Unsignalled, the run packs; its length sets the range of moments.
  testing_util::put_table_files(files, dir.path());
  auto start = std::chrono::steady_clock::now();
  RunResult calm = run_and_signal(files, dir.path(), nullptr);
  auto length = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);
  ASSERT_EQ(calm.exit_status, kPackOk) << calm.err;
  ASSERT_EQ(testing_util::check_files_after(files, dir.path(), kPackOk), "");
  std::remove(dir.file(kBackupName).c_str());

  const auto packed = testing_util::files_after(files, kPackOk);
  const auto unchanged = testing_util::files_after(files, kInterrupted);
  std::mt19937 random(kSeed);
  const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  std::uniform_int_distribution<long> moment(0, length.count() * 6 / 5);
  int interrupted = 0;
  int finished = 0;
  for (int run = 0; run < kRuns; ++run) {
    const Shot shot = {signals[run % 3], std::chrono::microseconds(moment(random))};
    SCOPED_TRACE(std::string(strsignal(shot.signal)) + " after " +
                 std::to_string(shot.delay.count()) + " us");
    testing_util::put_table_files(files, dir.path());
    RunResult r = run_and_signal(files, dir.path(), &shot);
    EXPECT_EQ(r.signal, 0) << "killed by a signal";
    EXPECT_TRUE(r.exit_status == kInterrupted || r.exit_status == kPackOk)
        << "status " << r.exit_status << "\n" << r.err;
    EXPECT_EQ(testing_util::compare_files(
                  r.exit_status == kPackOk ? packed : unchanged, dir.path()),
              "");
    if (r.exit_status == kInterrupted) ++interrupted;
    if (r.exit_status == kPackOk) {
      ++finished;
      std::remove(dir.file(kBackupName).c_str());
    }
  }
  std::printf("interrupts: a pack of %d ms; %d signalled runs (seed %u): %d "
              "stopped with status 19, %d finished with status 0\n",
              static_cast<int>(length.count() / 1000), kRuns, kSeed,
              interrupted, finished);
  EXPECT_EQ(interrupted + finished, kRuns);
  EXPECT_GT(interrupted, 0) << "no signal came before the table rewrite";
}

// Runs zelvorn with descriptor `closed_fd` (1 or 2) on a pipe whose
// reader has gone, as when the program reading its output has ended.
int run_into_closed_pipe(const std::string& argument, const std::string& cwd,
                         int closed_fd) {
  int ends[2];
  if (::pipe(ends) != 0) return -1000;
  ::close(ends[0]);
  int status = testing_util::run_zelvorn_as_child(
      argument, cwd, [&] { ::dup2(ends[1], closed_fd); });
  ::close(ends[1]);
  return status;
}

TEST(Interrupt, AClosedOutputPipeStopsNeitherThePackNorTheRestore) {
  TableFiles sound = testing_util::cust_table_files();
  TableFiles bad_pointer = sound;
  bad_pointer.table.replace(97 + 2 * 31 + 21, 10, memo_ref(99));
  static const struct {
    const char* name;
    int closed_fd;
    bool sound;
    int status;
  } cases[] = {
      {"standard error, a failure with its cause", 2, false, kMemoReadFailed},
      {"standard output, a failure", 1, false, kMemoReadFailed},
      {"standard output, a pack", 1, true, kPackOk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TableFiles& files = c.sound ? sound : bad_pointer;
    ScopedTempDir dir;
    testing_util::put_table_files(files, dir.path());
    EXPECT_EQ(run_into_closed_pipe(files.argument, dir.path(), c.closed_fd),
              c.status);
    EXPECT_EQ(testing_util::check_files_after(files, dir.path(), c.status), "");
  }
}

}  // namespace
}  // namespace zelvorn
