// Write leases with real second processes: a program that holds the
// table or the memo file open without any lock (as python3-dbf does
// between saves) keeps the pack from starting, and a program that opens
// either during the pack makes it stop and put everything back.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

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
  Holder(const std::string& helper, const std::string& path) {
    std::string command = "exec /usr/bin/python3 " + helper + " '" + path + "'";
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
    RunResult check = testing_util::run_zelvorn({"--check", "CUST"}, dir.path());
    EXPECT_EQ(check.exit_status, exit_status_of(PackStatus::kTableInUse))
        << check.out;
    EXPECT_NE(check.out.find(held + ": another program has it open: held by "
                                    "process " + std::to_string(holder.pid())),
              std::string::npos)
        << check.out;
    RunResult r = testing_util::run_zelvorn({"-q", "CUST"}, dir.path());
    EXPECT_EQ(r.exit_status, exit_status_of(PackStatus::kTableInUse)) << r.err;
    EXPECT_EQ(r.err, "zelvorn: " + held + ": another program has it open: "
                         "held by process " + std::to_string(holder.pid()) +
                         " (python3)\n");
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

// Holds a read lease on a file, as a file server does for the clients it
// caches the file for (Samba's kernel oplocks): open for reading only,
// fcntl F_SETLEASE with F_RDLCK. Says its process id once it has it. The
// SIGIO that tells it of an open that breaks the lease would end it: as
// a server does, it catches that and keeps the lease.
const char kReadLeaseHolder[] = R"(import fcntl, os, signal, sys, time
signal.signal(signal.SIGIO, signal.SIG_IGN)
fd = os.open(sys.argv[1], os.O_RDONLY)
fcntl.fcntl(fd, 1024, fcntl.F_RDLCK)
print(os.getpid(), flush=True)
time.sleep(300)
)";

const char kLeaseHeld[] =
    ": another program holds a lease on it, as a file server does for its "
    "clients: held by process ";

// Another program's read lease keeps out every open for writing: Linux
// would make the pack's open() wait the lease-break time (45 s) in
// silence. Both the check and the pack end with status 20 at once and
// name the lease: on the table, on the memo file, and on trovelix.bak
// of a pack killed after its move, which the next run undoes before it
// opens the memo file for the pack.
TEST(Lease, AReadLeaseAnotherProgramHoldsGives20AtOnceAndIsNamed) {
  if (!have_python()) GTEST_SKIP() << "no python3 to hold the lease";
  const TableFiles cust = testing_util::cust_table_files();
  const testing_util::Packed packed = testing_util::uninterrupted_pack(cust);
  ScopedTempDir tools;
  const std::string helper = tools.file("lease.py");
  fixture::write_file(helper, kReadLeaseHolder);
  static const struct {
    const char* name;
    bool interrupted;  // a pack killed once the memo file was moved
  } cases[] = {{"the table", false}, {"the memo file", false},
               {"trovelix.bak", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene(cust);
    if (c.interrupted) testing_util::make_phase(scene, Phase::kMoved, packed);
    const std::string held = c.interrupted ? scene.backup_path()
                             : std::string(c.name) == "the table"
                                 ? scene.table_path()
                                 : scene.memo_path();
    Holder holder(helper, held);
    if (holder.pid() <= 0) {
      GTEST_SKIP() << "no read lease can be had on " << held << " here";
    }
    const std::string by = std::to_string(holder.pid()) + " (python3)";
    const std::string argument = "../data/" + cust.argument;
    // As the messages name them: the table's files by the path given, the
    // backup by the path the journal records.
    const std::string named_table = "../data/" + cust.table_file;
    const std::string named_memo = "../data/" + cust.memo_file;
    const std::string named = c.interrupted ? held
                              : held == scene.table_path() ? named_table
                                                           : named_memo;
    RunResult check =
        testing_util::run_zelvorn({"--check", argument}, scene.run);
    EXPECT_EQ(check.exit_status, exit_status_of(PackStatus::kTableInUse))
        << check.out;
    EXPECT_NE(check.out.find(named + kLeaseHeld + by), std::string::npos)
        << check.out;
    RunResult pack = testing_util::run_zelvorn({"-q", argument}, scene.run);
    EXPECT_EQ(pack.exit_status, exit_status_of(PackStatus::kTableInUse))
        << pack.err;
    // The undo of the interrupted pack has put the file back under the
    // memo name by the time the pack opens it.
    EXPECT_NE(pack.err.find("zelvorn: " +
                            (c.interrupted ? named_memo : named) + kLeaseHeld +
                            by),
              std::string::npos)
        << pack.err;
    EXPECT_EQ(fixture::read_file(scene.table_path()), cust.table);
    EXPECT_EQ(fixture::read_file(scene.memo_path()), cust.memo);
  }
}

// Holds a write lease on a file, as a file server does for a client
// with an exclusive or batch oplock (Samba's kernel oplocks take
// F_WRLCK), and keeps it when told of another open.
const char kWriteLeaseHolder[] = R"(import fcntl, os, signal, sys, time
signal.signal(signal.SIGIO, signal.SIG_IGN)
fd = os.open(sys.argv[1], os.O_RDWR)
fcntl.fcntl(fd, 1024, fcntl.F_WRLCK)
print(os.getpid(), flush=True)
time.sleep(300)
)";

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
  fixture::write_file(helper, kWriteLeaseHolder);
  Scene scene(cust);
  testing_util::make_phase(scene, Phase::kMoved, packed);
  const std::string journal = fixture::read_file(scene.journal_path());
  const std::string backup = fixture::read_file(scene.backup_path());
  {
    Holder holder(helper, scene.journal_path());
    if (holder.pid() <= 0) {
      GTEST_SKIP() << "no write lease can be had on the journal here";
    }
    const std::string said = kLeaseHeld + std::to_string(holder.pid()) +
                             " (python3)";
    const std::string argument = "../data/" + cust.argument;
    RunResult check =
        testing_util::run_zelvorn({"--check", argument}, scene.run);
    EXPECT_EQ(check.exit_status, exit_status_of(PackStatus::kTableInUse))
        << check.out;
    EXPECT_NE(check.out.find(said), std::string::npos) << check.out;
    for (const char* option : {"-q", "--forget-journal"}) {
      SCOPED_TRACE(option);
      RunResult run = testing_util::run_zelvorn({option, argument}, scene.run);
      EXPECT_EQ(run.exit_status, exit_status_of(PackStatus::kTableInUse))
          << run.err;
      EXPECT_NE(run.err.find(said), std::string::npos) << run.err;
    }
  }
  // The holder gone (an open of the journal would wait for it).
  EXPECT_EQ(fixture::read_file(scene.journal_path()), journal);
  EXPECT_EQ(fixture::read_file(scene.backup_path()), backup);
  EXPECT_FALSE(fixture::file_exists(scene.memo_path()));
}

}  // namespace
}  // namespace zelvorn
