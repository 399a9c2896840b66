// Write leases with real second processes: a program that holds the
// table or the memo file open without any lock (as python3-dbf does
// between saves) keeps the pack from starting, and a program that opens
// either during the pack makes it stop and put everything back.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/pack_status.h"
#include "tests/support/fault_sweep.h"
#include "tests/support/fixture.h"
#include "tests/support/recovery_states.h"
#include "tests/support/strace_util.h"
#include "tests/support/test_util.h"

namespace zelvorn {
namespace {

using testing_util::Phase;
using testing_util::RunResult;
using testing_util::Scene;
using testing_util::ScopedTempDir;
using testing_util::TableFiles;

// Opens a file for reading and writing, takes no lock, says its process
// id and waits: a program that has the table open between its saves.
const char kHolder[] = R"(import os, sys, time
f = open(sys.argv[1], 'r+b')
print(os.getpid(), flush=True)
time.sleep(300)
)";

class Holder {
 public:
  // `kind` goes before the path, where the helper takes one.
  Holder(const std::string& helper, const std::string& path,
         const std::string& kind = "") {
    std::string command =
        "exec /usr/bin/python3 " + helper + " " + kind + " '" + path + "'";
    pipe_ = ::popen(command.c_str(), "r");
    char line[32] = "";
    if (pipe_ != nullptr && std::fgets(line, sizeof line, pipe_) != nullptr) {
      pid_ = static_cast<pid_t>(std::atol(line));
    }
  }
  ~Holder() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    if (pipe_ != nullptr) ::pclose(pipe_);
  }
  pid_t pid() const { return pid_; }

 private:
  std::FILE* pipe_ = nullptr;
  pid_t pid_ = 0;
};

bool have_python() {
  if (fixture::file_exists("/usr/bin/python3")) return true;
  if (std::getenv("ZELVORN_REQUIRE_XBASE") != nullptr) {
    ADD_FAILURE() << "no /usr/bin/python3 to hold the files";
  }
  return false;
}

TEST(Lease, AFileAnotherProgramHasOpenGives20WithItsProcess) {
  if (!have_python()) GTEST_SKIP() << "no python3 to hold the files";
  const TableFiles cust = testing_util::cust_table_files();
  ScopedTempDir tools;
  const std::string helper = tools.file("hold.py");
  fixture::write_file(helper, kHolder);
  for (const std::string& held : {cust.table_file, cust.memo_file}) {
    SCOPED_TRACE(held);
    ScopedTempDir dir;
    testing_util::put_table_files(cust, dir.path());
    Holder holder(helper, dir.file(held));
    ASSERT_GT(holder.pid(), 0);
    // --check foretells it, naming the file and the process as the pack.
    RunResult check =
        testing_util::run_zelvorn({"--check", "CUST"}, dir.path());
    EXPECT_EQ(check.exit_status, exit_status_of(PackStatus::kTableInUse))
        << check.out;
    EXPECT_NE(check.out.find(held +
                             ": another program has it open: held by "
                             "process " +
                             std::to_string(holder.pid())),
              std::string::npos)
        << check.out;
    RunResult r = testing_util::run_zelvorn({"-q", "CUST"}, dir.path());
    EXPECT_EQ(r.exit_status, exit_status_of(PackStatus::kTableInUse)) << r.err;
    EXPECT_EQ(r.err, "zelvorn: " + held +
                         ": another program has it open: "
                         "held by process " +
                         std::to_string(holder.pid()) + " (python3)\n");
    EXPECT_EQ(testing_util::check_files_after(cust, dir.path(),
                                              PackStatus::kTableInUse),
              "");
  }
}

// The pack is held by strace in its first sync (the journal's, after the
// leases were taken); another program then opens the table or the memo
// file. Its open() waits; the pack stops at its next safe point, puts
// everything back, names the file and ends with 20; then the open goes
// through.
TEST(Lease, AFileOpenedDuringThePackStopsItAndPutsEverythingBack) {
  SKIP_UNLESS_STRACE_WORKS("a pack held while a file is opened");
  if (!have_python()) GTEST_SKIP() << "no python3 to open the files";
  const TableFiles cust = testing_util::cust_table_files();
  for (const std::string& opened : {cust.table_file, cust.memo_file}) {
    SCOPED_TRACE(opened);
    ScopedTempDir dir;
    testing_util::put_table_files(cust, dir.path());
    RunResult opener;
    RunResult pack = testing_util::run_program(
        testing_util::kStrace,
        {"-f", "-qq", "-o", "/dev/null", "-E",
         testing_util::sanitizer_options(), "-e", "trace=fsync", "-e",
         "inject=fsync:delay_enter=2000000:when=1",
         testing_util::zelvorn_binary(), "CUST"},
        dir.path(), [&](pid_t) {
          usleep(500000);
          opener = testing_util::run_program(
              "/usr/bin/python3",
              {"-c", "import sys; open(sys.argv[1], 'rb').read(1)",
               dir.file(opened)},
              dir.path());
        });
    EXPECT_EQ(pack.exit_status, exit_status_of(PackStatus::kTableInUse))
        << pack.err;
    EXPECT_NE(pack.err.find(opened + ": another program opened it during the "
                                     "pack: stopped, and everything is put "
                                     "back"),
              std::string::npos)
        << pack.err;
    EXPECT_EQ(opener.exit_status, 0) << opener.err;
    EXPECT_EQ(testing_util::check_files_after(cust, dir.path(),
                                              PackStatus::kTableInUse),
              "");
  }
}

// Holds a lease on a file as a file server does for the clients it
// caches the file for: Samba's kernel oplocks take a write lease
// (F_WRLCK) for a client's exclusive or batch oplock, and a read lease
// (F_RDLCK) is what a server holding a file open for reading can have.
// Says its process id once it has it. The SIGIO that tells it of an
// open that breaks the lease would end it: as a server whose client
// does not answer (asleep, its link gone), it catches that and keeps the
// lease, which the table of locks then shows as being broken.
const char kLeaseHolder[] = R"(import fcntl, os, signal, sys, time
signal.signal(signal.SIGIO, signal.SIG_IGN)
kind = fcntl.F_WRLCK if sys.argv[1] == 'write' else fcntl.F_RDLCK
fd = os.open(sys.argv[2], os.O_RDWR if sys.argv[1] == 'write' else os.O_RDONLY)
fcntl.fcntl(fd, 1024, kind)
print(os.getpid(), flush=True)
time.sleep(300)
)";

const char kLeaseHeld[] =
    ": another program holds a lease on it, as a file server does for its "
    "clients: held by process ";

// Whether the table of locks shows the lease of process `pid` as being
// broken: some open of its file has told it to let go.
bool told_to_let_go(pid_t pid) {
  // Its size reads as 0: it is read to its end.
  std::ifstream in("/proc/locks");
  const std::string locks((std::istreambuf_iterator<char>(in)),
                          std::istreambuf_iterator<char>());
  std::string::size_type at = 0;
  while (at < locks.size()) {
    std::string::size_type end = locks.find('\n', at);
    if (end == std::string::npos) end = locks.size();
    const std::string line = locks.substr(at, end - at);
    at = end + 1;
    if (line.find(" LEASE ") != std::string::npos &&
        line.find(" " + std::to_string(pid) + " ") != std::string::npos &&
        line.find("ACTIVE") == std::string::npos) {
      return true;
    }
  }
  return false;
}

// A run, and how long it took.
struct TimedRun {
  RunResult result;
  double seconds = 0;
};

TimedRun timed_zelvorn(const std::vector<std::string>& args,
                       const std::string& dir) {
  const auto start = std::chrono::steady_clock::now();
  TimedRun run;
  run.result = testing_util::run_zelvorn(args, dir);
  run.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  return run;
}

// The most a run that waits for no lease takes here, far below the
// kernel's lease-break time (45 s) that an open waiting on one takes.
constexpr double kNoWaitSeconds = 10;

// Another program's lease, read or write, keeps out the pack's open of
// the file; a write lease keeps out --check's open for reading too.
// Linux would make the open wait the lease-break time in silence, and
// tell the holder to let go even of an open that fails at once. Both the
// check and the pack end with status 20 at once and name the lease, and
// the holder is never told: on the table, on the memo file, and on
// trovelix.bak of a pack killed after its move, which the next run
// undoes before it opens the memo file for the pack.
TEST(Lease, ALeaseAnotherProgramHoldsGives20AtOnceAndIsNamed) {
  if (!have_python()) GTEST_SKIP() << "no python3 to hold the lease";
  const TableFiles cust = testing_util::cust_table_files();
  const testing_util::Packed packed = testing_util::uninterrupted_pack(cust);
  ScopedTempDir tools;
  const std::string helper = tools.file("lease.py");
  fixture::write_file(helper, kLeaseHolder);
  static const struct {
    const char* name;
    bool interrupted;  // a pack killed once the memo file was moved
  } cases[] = {
      {"the table", false}, {"the memo file", false}, {"trovelix.bak", true}};
  for (const char* kind : {"read", "write"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(kind) + " lease on " + c.name);
      Scene scene(cust);
      if (c.interrupted) {
        testing_util::make_phase(scene, Phase::kMoved, packed);
      }
      const std::string held = c.interrupted ? scene.backup_path()
                               : std::string(c.name) == "the table"
                                   ? scene.table_path()
                                   : scene.memo_path();
      {
        Holder holder(helper, held, kind);
        if (holder.pid() <= 0) {
          GTEST_SKIP() << "no " << kind << " lease can be had on " << held
                       << " here";
        }
        const std::string by = std::to_string(holder.pid()) + " (python3)";
        const std::string argument = "../data/" + cust.argument;
        // As the messages name them: the table's files by the path given,
        // the backup by the path the journal records.
        const std::string named_table = "../data/" + cust.table_file;
        const std::string named_memo = "../data/" + cust.memo_file;
        const std::string named = c.interrupted                ? held
                                  : held == scene.table_path() ? named_table
                                                               : named_memo;
        TimedRun check = timed_zelvorn({"--check", argument}, scene.run);
        EXPECT_EQ(check.result.exit_status,
                  exit_status_of(PackStatus::kTableInUse))
            << check.result.out;
        EXPECT_NE(check.result.out.find(named + kLeaseHeld + by),
                  std::string::npos)
            << check.result.out;
        EXPECT_LT(check.seconds, kNoWaitSeconds);
        EXPECT_FALSE(told_to_let_go(holder.pid())) << "by --check";
        TimedRun pack = timed_zelvorn({"-q", argument}, scene.run);
        EXPECT_EQ(pack.result.exit_status,
                  exit_status_of(PackStatus::kTableInUse))
            << pack.result.err;
        // The undo of the interrupted pack has put the file back under the
        // memo name by the time the pack opens it.
        EXPECT_NE(pack.result.err.find(
                      "zelvorn: " + (c.interrupted ? named_memo : named) +
                      kLeaseHeld + by),
                  std::string::npos)
            << pack.result.err;
        EXPECT_LT(pack.seconds, kNoWaitSeconds);
        EXPECT_FALSE(told_to_let_go(holder.pid())) << "by the pack";
      }
      // The holder gone: the test's own reads would tell it.
      EXPECT_EQ(fixture::read_file(scene.table_path()), cust.table);
      EXPECT_EQ(fixture::read_file(scene.memo_path()), cust.memo);
    }
  }
}

// Tries to take a read lease on a file, as a file server would once a
// client opens it: says "had" and keeps it 3 s (told to let go, it does
// not), or says "refused".
const char kLeaseTaker[] = R"(import fcntl, os, signal, sys, time
signal.signal(signal.SIGIO, signal.SIG_IGN)
fd = os.open(sys.argv[1], os.O_RDONLY)
try:
    fcntl.fcntl(fd, 1024, fcntl.F_RDLCK)
except OSError:
    print('refused', flush=True)
    sys.exit(0)
print('had', flush=True)
time.sleep(3)
)";

// The pack keeps its journal open from its making to its removal, so
// another program can take no lease on it meanwhile that would keep
// out the pack's appends to it: the pack is held by strace in its second
// sync (the directory's, the journal just under its name) while another
// program tries; the pack then finishes.
TEST(Lease, NoLeaseCanBeTakenOnThePacksJournalDuringThePack) {
  SKIP_UNLESS_STRACE_WORKS("a pack held while its journal is leased");
  if (!have_python()) GTEST_SKIP() << "no python3 to take the lease";
  const TableFiles cust = testing_util::cust_table_files();
  ScopedTempDir tools;
  const std::string helper = tools.file("take_lease.py");
  fixture::write_file(helper, kLeaseTaker);
  ScopedTempDir dir;
  testing_util::put_table_files(cust, dir.path());
  RunResult taker;
  RunResult pack = testing_util::run_program(
      testing_util::kStrace,
      {"-f", "-qq", "-o", "/dev/null", "-E", testing_util::sanitizer_options(),
       "-e", "trace=fsync", "-e", "inject=fsync:delay_enter=2000000:when=2",
       testing_util::zelvorn_binary(), "CUST"},
      dir.path(), [&](pid_t) {
        usleep(500000);
        taker = testing_util::run_program(
            "/usr/bin/python3", {helper, dir.file(cust.memo_file + "-journal")},
            dir.path());
      });
  EXPECT_EQ(taker.out, "refused\n") << taker.err;
  EXPECT_EQ(pack.exit_status, 0) << pack.err;
  EXPECT_FALSE(fixture::file_exists(dir.file(cust.memo_file + "-journal")));
}

// The journal of an interrupted pack held under another program's lease
// cannot be read for now: the check, the pack and --forget-journal end
// with 20 at once and name the lease, not with the 21 of a pack that can
// be neither finished nor undone; every file stays as it was.
TEST(Lease, ALeaseOnTheJournalGives20NotTheDeadEndsStatus) {
  if (!have_python()) GTEST_SKIP() << "no python3 to hold the lease";
  const TableFiles cust = testing_util::cust_table_files();
  const testing_util::Packed packed = testing_util::uninterrupted_pack(cust);
  ScopedTempDir tools;
  const std::string helper = tools.file("lease.py");
  fixture::write_file(helper, kLeaseHolder);
  Scene scene(cust);
  testing_util::make_phase(scene, Phase::kMoved, packed);
  const std::string journal = fixture::read_file(scene.journal_path());
  const std::string backup = fixture::read_file(scene.backup_path());
  {
    Holder holder(helper, scene.journal_path(), "write");
    if (holder.pid() <= 0) {
      GTEST_SKIP() << "no write lease can be had on the journal here";
    }
    const std::string said =
        kLeaseHeld + std::to_string(holder.pid()) + " (python3)";
    const std::string argument = "../data/" + cust.argument;
    TimedRun check = timed_zelvorn({"--check", argument}, scene.run);
    EXPECT_EQ(check.result.exit_status, exit_status_of(PackStatus::kTableInUse))
        << check.result.out;
    EXPECT_NE(check.result.out.find(said), std::string::npos)
        << check.result.out;
    EXPECT_LT(check.seconds, kNoWaitSeconds);
    EXPECT_FALSE(told_to_let_go(holder.pid())) << "by --check";
    for (const char* option : {"-q", "--forget-journal"}) {
      SCOPED_TRACE(option);
      TimedRun run = timed_zelvorn({option, argument}, scene.run);
      EXPECT_EQ(run.result.exit_status, exit_status_of(PackStatus::kTableInUse))
          << run.result.err;
      EXPECT_NE(run.result.err.find(said), std::string::npos) << run.result.err;
      EXPECT_LT(run.seconds, kNoWaitSeconds);
      EXPECT_FALSE(told_to_let_go(holder.pid()));
    }
  }
  // The holder gone (an open of the journal would tell it).
  EXPECT_EQ(fixture::read_file(scene.journal_path()), journal);
  EXPECT_EQ(fixture::read_file(scene.backup_path()), backup);
  EXPECT_FALSE(fixture::file_exists(scene.memo_path()));
}

}  // namespace
}  // namespace zelvorn
