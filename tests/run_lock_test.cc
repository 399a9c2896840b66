// The run's lock and its recovery, from outside: a table held by another
// program is left alone with status 20; a pack that a failure left
// half-done is put right by the next plain run, and --check tells first
// what that run will do, changing nothing.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "base/pack_status.h"
#include "check/check_memo_file.h"
#include "pack/pack_memo_file.h"
#include "surroundings/table_names.h"
#include "tests/support/fault_sweep.h"
#include "tests/support/faulty_file_ops.h"
#include "tests/support/fixture.h"
#include "tests/support/sim_file_system.h"
#include "tests/support/strace_util.h"
#include "tests/support/test_util.h"

namespace zelvorn {
namespace {

using testing_util::fault_on;
using testing_util::FaultyFileOps;
using testing_util::Op;
using testing_util::RunResult;
using testing_util::ScopedCurrentDir;
using testing_util::ScopedTempDir;
using testing_util::TableFiles;

// Another program's lock, held through a descriptor of this process (a
// lock of its own open file description conflicts with the binary's).
struct HeldLock {
  const char* file;  // "CUST.dbf" or "CUST.dbt"
  bool record_lock;  // else flock
};

TEST(RunLock, AFileHeldByAnotherProgramIsLeftAloneWithStatus20) {
  const HeldLock cases[] = {{"CUST.dbf", true},
                            {"CUST.dbf", false},
                            {"CUST.dbt", true},
                            {"CUST.dbt", false}};
  const TableFiles cust = testing_util::cust_table_files();
  for (const HeldLock& c : cases) {
    const std::string kind = c.record_lock ? "fcntl record lock" : "flock";
    SCOPED_TRACE(std::string(c.file) + " under " + kind);
    ScopedTempDir dir;
    testing_util::put_table_files(cust, dir.path());
    int fd = -1;
    ASSERT_EQ(posix_file_ops().open_read_write(dir.file(c.file), &fd), 0);
    // A shared lock is enough to keep a pack out.
    ASSERT_EQ(c.record_lock
                  ? posix_file_ops().lock_record_range(fd, LockMode::kShared)
                  : posix_file_ops().lock_flock(fd, LockMode::kShared),
              0);
    RunResult pack = testing_util::run_zelvorn({"-q", "CUST"}, dir.path());
    EXPECT_EQ(pack.exit_status, exit_status_of(PackStatus::kTableInUse))
        << pack.err;
    EXPECT_EQ(pack.out, testing_util::message_of(PackStatus::kTableInUse));
    EXPECT_EQ(pack.err, "zelvorn: " + std::string(c.file) +
                            ": cannot lock it (" + kind +
                            "): another program holds a lock on it\n");
    EXPECT_EQ(testing_util::check_files_after(cust, dir.path(),
                                              PackStatus::kTableInUse),
              "");
    // --check takes shared locks: a shared lock does not stop it, so it
    // is tried under an exclusive one.
    posix_file_ops().close(fd);
    ASSERT_EQ(posix_file_ops().open_read_write(dir.file(c.file), &fd), 0);
    ASSERT_EQ(c.record_lock
                  ? posix_file_ops().lock_record_range(fd, LockMode::kExclusive)
                  : posix_file_ops().lock_flock(fd, LockMode::kExclusive),
              0);
    RunResult check =
        testing_util::run_zelvorn({"--check", "CUST"}, dir.path());
    EXPECT_EQ(check.exit_status, exit_status_of(PackStatus::kTableInUse))
        << check.out;
    EXPECT_NE(check.out.find(std::string(c.file) + ": cannot lock it"),
              std::string::npos)
        << check.out;
    posix_file_ops().close(fd);
    EXPECT_EQ(testing_util::check_files_after(cust, dir.path(),
                                              PackStatus::kTableInUse),
              "");
  }
}

// Two runs at once on one table, from two directories: the first is held
// (strace delays its first fsync, the journal's, by three seconds) while
// the second starts. The second finds the first's write lease on the
// table before it opens it and ends with status 20 at once, naming the
// lease; the first, not told, finishes its pack, its backup in its own
// directory.
TEST(RunLock, ASecondRunBesideAFirstEndsWith20AndLeavesItsPackAlone) {
  SKIP_UNLESS_STRACE_WORKS("the run beside a first");
  const TableFiles cust = testing_util::cust_table_files();
  ScopedTempDir first_dir;
  ScopedTempDir second_dir;
  testing_util::put_table_files(cust, first_dir.path());
  RunResult second;
  RunResult first = testing_util::run_program(
      testing_util::kStrace,
      {"-f", "-qq", "-o", "/dev/null", "-E", testing_util::sanitizer_options(),
       "-e", "trace=fsync", "-e", "inject=fsync:delay_enter=3000000:when=1",
       testing_util::zelvorn_binary(), "CUST"},
      first_dir.path(), [&](pid_t) {
        // The banner is out; the locks and the leases follow at once.
        usleep(500000);
        second = testing_util::run_zelvorn({"-q", first_dir.file("CUST")},
                                           second_dir.path());
      });
  EXPECT_EQ(first.exit_status, exit_status_of(PackStatus::kOk)) << first.err;
  EXPECT_EQ(first.err.find("another program"), std::string::npos) << first.err;
  EXPECT_EQ(second.exit_status, exit_status_of(PackStatus::kTableInUse))
      << second.err;
  EXPECT_NE(second.err.find("CUST.dbf: another program holds a lease on it, "
                            "as a file server does for its clients: held by "
                            "process "),
            std::string::npos)
      << second.err;
  EXPECT_EQ(
      testing_util::compare_files(
          testing_util::files_after(cust, PackStatus::kOk), first_dir.path()),
      "");
  EXPECT_FALSE(fixture::file_exists(second_dir.file(kBackupName)));
}

// Where the file system offers a kind of lock not at all, the run goes
// on without it and says so once, though it locks two files.
TEST(RunLock, AKindOfLockTheFileSystemLacksIsGoneWithoutAndSaidOnce) {
  const TableFiles cust = testing_util::cust_table_files();
  const struct {
    int record_error;
    int flock_error;
    const char* line;
  } cases[] = {
      {ENOLCK, 0,
       "zelvorn: CUST.dbf: cannot lock it (fcntl record lock), going on "
       "without that lock: No locks available\n"},
      {0, EOPNOTSUPP,
       "zelvorn: CUST.dbf: cannot lock it (flock), going on without that "
       "lock: Operation not supported\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    testing_util::SimFileSystem fs;
    fs.make_directory("/data");
    fs.put_file("/data/CUST.dbf", cust.table, 0644);
    fs.put_file("/data/CUST.dbt", cust.memo, 0644);
    fs.set_current_directory("/data");
    fs.set_lock_errors(c.record_error, c.flock_error);
    testing_util::PackOutcome run = testing_util::pack_in_process(fs, "CUST");
    EXPECT_EQ(run.status, PackStatus::kOk) << run.err;
    EXPECT_EQ(run.err, c.line);
    std::string backup;
    ASSERT_TRUE(fs.read_file("/data/" + std::string(kBackupName), &backup));
    EXPECT_EQ(backup, cust.memo);
  }
}

// While the table's memo fields are rewritten, the memo name holds the
// new memo file: it is locked before it takes the name, so that another
// program cannot lock the memo file under that name then.
class MemoLockProbe : public FaultyFileOps {
 public:
  explicit MemoLockProbe(FileOps& real) : FaultyFileOps(real) {}
  int write(int fd, const void* buffer, std::size_t count,
            std::size_t* done) override {
    int error = FaultyFileOps::write(fd, buffer, count, done);
    if (!probed && calls().back().path == "CUST.dbf") {
      probed = true;
      int other = -1;
      if (posix_file_ops().open_read_write("CUST.dbt", &other) == 0) {
        record_lock_refused = posix_file_ops().lock_record_range(
                                  other, LockMode::kExclusive) == EAGAIN;
        flock_refused =
            posix_file_ops().lock_flock(other, LockMode::kExclusive) == EAGAIN;
        posix_file_ops().close(other);
      }
    }
    return error;
  }
  bool probed = false;
  bool record_lock_refused = false;
  bool flock_refused = false;
};

TEST(RunLock, TheMemoLockMovesWithTheMemoName) {
  const TableFiles cust = testing_util::cust_table_files();
  ScopedTempDir dir;
  testing_util::put_table_files(cust, dir.path());
  ScopedCurrentDir here(dir.path());
  MemoLockProbe ops(posix_file_ops());
  testing_util::PackOutcome run = testing_util::pack_in_process(ops, "CUST");
  EXPECT_EQ(run.status, PackStatus::kOk) << run.err;
  ASSERT_TRUE(ops.probed);
  EXPECT_TRUE(ops.record_lock_refused);
  EXPECT_TRUE(ops.flock_refused);
}

// Neither kind of lock at all: nothing would keep a second run out, so
// the pack refuses with 20 and changes nothing, unless asked for.
TEST(RunLock, NoLockAtAllGives20UnlessAskedFor) {
  const TableFiles cust = testing_util::cust_table_files();
  for (bool asked : {false, true}) {
    SCOPED_TRACE(asked ? "--without-locks" : "without the option");
    testing_util::SimFileSystem fs;
    fs.make_directory("/data");
    fs.put_file("/data/CUST.dbf", cust.table, 0644);
    fs.put_file("/data/CUST.dbt", cust.memo, 0644);
    fs.set_current_directory("/data");
    fs.set_lock_errors(ENOLCK, ENOLCK);
    const testing_util::SimSnapshot before = fs.snapshot();
    PackEnvironment env;
    env.ops = &fs;
    env.without_locks = asked;
    PackStatus status = pack_memo_file("CUST", env);
    if (asked) {
      EXPECT_EQ(status, PackStatus::kOk);
    } else {
      EXPECT_EQ(status, PackStatus::kTableInUse);
      EXPECT_EQ(testing_util::snapshot_difference(before, fs.snapshot()), "");
    }
  }
  // What is said, through the binary's own words.
  testing_util::SimFileSystem fs;
  fs.make_directory("/data");
  fs.put_file("/data/CUST.dbf", cust.table, 0644);
  fs.put_file("/data/CUST.dbt", cust.memo, 0644);
  fs.set_current_directory("/data");
  fs.set_lock_errors(ENOLCK, ENOLCK);
  testing_util::PackOutcome run = testing_util::pack_in_process(fs, "CUST");
  EXPECT_NE(run.err.find("CUST.dbf: cannot lock it at all: the file system "
                         "offers neither kind of lock"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("--without-locks"), std::string::npos) << run.err;
}

// A pack left half-done by failures that its own undo could not get past,
// as a crash leaves it: the journal stays.
struct HalfDone {
  const char* name;
  std::vector<testing_util::Fault> faults;
  const char* foreseen;  // in --check's line on the interrupted pack
};

TEST(RunLock, AHalfDonePackIsForeseenByCheckAndPutRightByTheNextRun) {
  const HalfDone cases[] = {
      // The table's sync fails and so do the writes that put it back.
      {"table partly rewritten",
       {fault_on(Op::kSync, "CUST.dbf", 1),
        fault_on(Op::kWrite, "CUST.dbf", 2)},
       "the next run finishes it"},
      // The new memo file's sync fails and it cannot be removed.
      {"new memo file left",
       {fault_on(Op::kSync, "CUST.dbt-new", 1),
        fault_on(Op::kUnlink, "CUST.dbt-new", 1, EACCES)},
       "puts the old memo file back"},
  };
  const TableFiles cust = testing_util::cust_table_files();
  for (const HalfDone& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    testing_util::put_table_files(cust, dir.path());
    {
      ScopedCurrentDir here(dir.path());
      FaultyFileOps ops(posix_file_ops());
      for (const testing_util::Fault& f : c.faults) ops.add_fault(f);
      EXPECT_NE(testing_util::pack_in_process(ops, "CUST").status,
                PackStatus::kOk);
      ASSERT_TRUE(fixture::file_exists("CUST.dbt-journal"));
    }
    auto before = testing_util::snapshot_dir(dir.path());
    RunResult check =
        testing_util::run_zelvorn({"--check", "CUST"}, dir.path());
    EXPECT_EQ(check.exit_status, exit_status_of(PackStatus::kOk)) << check.out;
    EXPECT_NE(check.out.find("Interrupted:"), std::string::npos) << check.out;
    EXPECT_NE(check.out.find(c.foreseen), std::string::npos) << check.out;
    EXPECT_EQ(check.out.find("trovelix.bak: cannot move"), std::string::npos)
        << check.out;
    EXPECT_EQ(testing_util::snapshot_dir(dir.path()), before);

    RunResult next = testing_util::run_zelvorn({"-q", "CUST"}, dir.path());
    EXPECT_EQ(next.exit_status, exit_status_of(PackStatus::kOk)) << next.err;
    EXPECT_NE(next.err.find("CUST.dbf"), std::string::npos) << next.err;
    EXPECT_EQ(
        testing_util::check_files_after(cust, dir.path(), PackStatus::kOk), "")
        << next.err;
  }
}

TEST(RunLock, AJournalThatDoesNotFitStopsBothRunsWithStatus21) {
  const TableFiles cust = testing_util::cust_table_files();
  ScopedTempDir dir;
  testing_util::put_table_files(cust, dir.path());
  {
    ScopedCurrentDir here(dir.path());
    FaultyFileOps ops(posix_file_ops());
    ops.add_fault(fault_on(Op::kSync, "CUST.dbf", 1));
    ops.add_fault(fault_on(Op::kWrite, "CUST.dbf", 2));
    testing_util::pack_in_process(ops, "CUST");
  }
  std::string journal = fixture::read_file(dir.file("CUST.dbt-journal"));
  ASSERT_GT(journal.size(), 40u);
  journal[30] ^= 0x20;
  fixture::write_file(dir.file("CUST.dbt-journal"), journal);
  auto before = testing_util::snapshot_dir(dir.path());
  RunResult check = testing_util::run_zelvorn({"--check", "CUST"}, dir.path());
  EXPECT_EQ(check.exit_status, exit_status_of(PackStatus::kCannotRecover))
      << check.out;
  RunResult next = testing_util::run_zelvorn({"-q", "CUST"}, dir.path());
  EXPECT_EQ(next.exit_status, exit_status_of(PackStatus::kCannotRecover))
      << next.err;
  EXPECT_EQ(next.out, testing_util::message_of(PackStatus::kCannotRecover));
  EXPECT_NE(next.err.find("CUST.dbt-journal"), std::string::npos) << next.err;
  EXPECT_EQ(testing_util::snapshot_dir(dir.path()), before);
}

// A killed run of a release without a journal left the old memo file as
// trovelix.bak and a new memo file of its header alone under the memo
// name: --check says that the backup fits the table, never to delete it.
TEST(RunLock, CheckSaysWhenTheBackupFitsTheTableBetter) {
  const TableFiles cust = testing_util::cust_table_files();
  ScopedTempDir dir;
  fixture::write_file(dir.file("CUST.dbf"), cust.table);
  fixture::write_file(dir.file(kBackupName), cust.memo);
  fixture::write_file(dir.file("CUST.dbt"), cust.memo.substr(0, 512));
  RunResult check = testing_util::run_zelvorn({"--check", "CUST"}, dir.path());
  EXPECT_EQ(check.exit_status, exit_status_of(PackStatus::kMemoCannotMoveAside))
      << check.out;
  EXPECT_NE(check.out.find("note: trovelix.bak fits the table's memo fields "
                           "better than CUST.dbt (0 damaged pointers against "
                           "2): it may be the memo file from before an "
                           "interrupted pack; to put it back, move CUST.dbt "
                           "aside and rename trovelix.bak to CUST.dbt\n"),
            std::string::npos)
      << check.out;
  EXPECT_EQ(check.out.find("delete"), std::string::npos) << check.out;
}

}  // namespace
}  // namespace zelvorn
