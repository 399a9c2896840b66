// One run per table: a second run started while the first holds the
// table's write lease ends with status 20 at once, names the lease and
// leaves the first alone; a table that another program holds with its
// own locks ends with status 20, names the held file and changes
// nothing.
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/pack_status.h"
#include "tests/support/fault_sweep.h"
#include "tests/support/fixture.h"
#include "tests/support/recovery_states.h"
#include "tests/support/scene_state.h"
#include "tests/support/strace_util.h"
#include "tests/support/test_util.h"

namespace zelvorn {
namespace {

using testing_util::kStrace;
using testing_util::RunResult;
using testing_util::Scene;
using testing_util::SceneState;
using testing_util::ScopedTempDir;
using testing_util::state_difference;

const char kInUse[] = " The .dbf file is in use by another program.";

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() &&
         text.compare(text.size() - end.size(), end.size(), end) == 0;
}

int count_of(const std::string& text, const std::string& word) {
  int n = 0;
  for (std::string::size_type at = text.find(word); at != std::string::npos;
       at = text.find(word, at + 1)) {
    ++n;
  }
  return n;
}

// What strace has logged so far; "" before it has begun.
std::string log_so_far(const std::string& path) {
  return fixture::file_exists(path) ? fixture::read_file(path) : "";
}

// The fsync calls of one uninterrupted pack from the table's directory.
int fsync_count() {
  Scene scene(testing_util::cust_table_files());
  ScopedTempDir logs;
  RunResult r = testing_util::run_program(
      kStrace,
      {"-qq", "-E", testing_util::sanitizer_options(), "-o", logs.file("log"),
       "-e", "trace=fsync", testing_util::zelvorn_binary(), "-q",
       scene.table.argument},
      scene.data);
  return r.exit_status == 0
             ? count_of(fixture::read_file(logs.file("log")), "fsync(")
             : 0;
}

// The second run finds the first's write lease on the table and ends
// with status 20 at once, naming it, without opening the table: the
// first is not told of it and finishes its pack, held before its table
// rewrite or in its last step alike. The table and memo file are those
// of one pack.
TEST(ConcurrentRun, ASecondRunWhileTheFirstIsHeldEndsWith20AndLeavesItAlone) {
  SKIP_UNLESS_STRACE_WORKS("the runs at once");
  const int fsyncs = fsync_count();
  ASSERT_GT(fsyncs, 0);
  // The first run is held as it enters its first sync (its first
  // change made), then its last (the table rewritten).
  for (int held_at : {1, fsyncs}) {
    SCOPED_TRACE("first run held at fsync " + std::to_string(held_at) + " of " +
                 std::to_string(fsyncs));
    Scene scene(testing_util::cust_table_files());
    Scene reference(testing_util::cust_table_files());
    ASSERT_EQ(
        testing_util::run_zelvorn({"-q", "CUST"}, reference.data).exit_status,
        0);
    ScopedTempDir logs;
    const std::string log = logs.file("log");
    RunResult first;
    std::atomic<bool> first_done(false);
    std::thread first_run([&] {
      first = testing_util::run_program(
          kStrace,
          {"-qq", "-y", "-E", testing_util::sanitizer_options(), "-o", log,
           "-e", "trace=fsync", "-e",
           "inject=fsync:delay_enter=4000000:when=" + std::to_string(held_at),
           testing_util::zelvorn_binary(), "-q", "CUST"},
          scene.data);
      first_done = true;
    });
    // strace writes a call's first half as it enters it.
    for (int i = 0; i < 300 && count_of(log_so_far(log), "fsync(") < held_at;
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string held_line = log_so_far(log);
    RunResult second =
        testing_util::run_zelvorn({"-q", "../data/CUST"}, scene.run);
    // The first is held for 4 s: the second did not wait for it.
    const bool second_waited = first_done;
    first_run.join();

    EXPECT_EQ(count_of(held_line, "fsync("), held_at) << held_line;
    EXPECT_EQ(first.exit_status, 0) << first.err;
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(second.exit_status, exit_status_of(PackStatus::kTableInUse))
        << second.err;
    EXPECT_FALSE(second_waited);
    EXPECT_NE(second.err.find("zelvorn: ../data/CUST.dbf: another program "
                              "holds a lease on it, as a file server does "
                              "for its clients: held by process "),
              std::string::npos)
        << second.err;
    EXPECT_NE(second.err.find(" (zelvorn)"), std::string::npos) << second.err;
    for (const char* name : {"CUST.dbf", "CUST.dbt"}) {
      EXPECT_EQ(fixture::read_file(scene.data + "/" + name),
                fixture::read_file(reference.data + "/" + name))
          << name;
    }
  }
}

// Holds a lock on a file as another program would, until killed.
const char kLockHelper[] = R"(import fcntl, os, sys, time
kind, path = sys.argv[1], sys.argv[2]
f = open(path, 'r+b')
if kind == 'lockf':
    fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
elif kind == 'flock':
    fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
else:
    fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 1000000000)
print(os.getpid(), flush=True)
time.sleep(300)
)";

// A python3 process holding one lock, for the object's lifetime.
class ForeignLock {
 public:
  ForeignLock(const std::string& helper, const std::string& kind,
              const std::string& path) {
    std::string command =
        "exec /usr/bin/python3 " + helper + " " + kind + " '" + path + "'";
    pipe_ = ::popen(command.c_str(), "r");
    char line[32] = "";
    if (pipe_ != nullptr && std::fgets(line, sizeof line, pipe_) != nullptr) {
      pid_ = static_cast<pid_t>(std::atol(line));
    }
  }
  ~ForeignLock() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    if (pipe_ != nullptr) ::pclose(pipe_);
  }
  bool holds() const { return pid_ > 0; }

 private:
  std::FILE* pipe_ = nullptr;
  pid_t pid_ = 0;
};

TEST(ConcurrentRun, ATableHeldByAnotherProgramsLocksEndsWith20) {
  if (!fixture::file_exists("/usr/bin/python3")) {
    // CI installs python3 with the xBase libraries it requires.
    if (std::getenv("ZELVORN_REQUIRE_XBASE") != nullptr) {
      FAIL() << "no /usr/bin/python3 to take the foreign locks";
    }
    GTEST_SKIP() << "no python3: the foreign locks were not taken";
  }
  ScopedTempDir tools;
  const std::string helper = tools.file("hold_lock.py");
  fixture::write_file(helper, kLockHelper);
  struct Case {
    const char* kind;
    bool on_memo;
  } cases[] = {{"lockf", false},
               {"flock", true},
               {"far", false},
               {"flock", false},
               {"lockf", true}};
  for (const Case& c : cases) {
    for (const char* mode : {"", "--check"}) {
      Scene scene(testing_util::cust_table_files());
      const std::string held =
          c.on_memo ? scene.table.memo_file : scene.table.table_file;
      SCOPED_TRACE(std::string(c.kind) + " on " + held + " " + mode);
      ForeignLock lock(helper, c.kind, scene.data + "/" + held);
      ASSERT_TRUE(lock.holds());
      SceneState before = scene_state(scene);
      std::vector<std::string> args = {"-q", "../data/CUST"};
      if (*mode != '\0') args.insert(args.begin(), mode);
      RunResult r = testing_util::run_zelvorn(args, scene.run);
      EXPECT_EQ(r.exit_status, exit_status_of(PackStatus::kTableInUse))
          << r.out << r.err;
      // A pack names the held file on standard error, --check in its
      // report.
      const std::string& names = *mode == '\0' ? r.err : r.out;
      EXPECT_NE(names.find(held), std::string::npos) << r.out << r.err;
      if (*mode == '\0') {
        EXPECT_TRUE(ends_with(r.out, kInUse)) << r.out;
      }
      EXPECT_EQ(state_difference(before, scene_state(scene)), "");
    }
  }
}

}  // namespace
}  // namespace zelvorn
