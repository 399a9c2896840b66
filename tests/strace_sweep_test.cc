// The same sweep from outside the process: strace logs the system calls
// that the real binary makes on the table's files, then fails each of
// them in turn (--inject), so calls that go around the file layer are
// failed too. Each run must end with the status of the call's stage and
// the invariant, never with a crash or a hang.
#include <cstdio>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "base/pack_status.h"
#include "tests/support/fault_sweep.h"
#include "tests/support/fixture.h"
#include "tests/support/strace_util.h"
#include "tests/support/test_util.h"

namespace zelvorn {
namespace {

using testing_util::Call;
using testing_util::kStrace;
using testing_util::Op;
using testing_util::RunResult;
using testing_util::sanitizer_options;
using testing_util::ScopedTempDir;
using testing_util::split_line;
using testing_util::TableFiles;

// The system calls traced: all that name a file or take a descriptor.
const char kTraced[] = "trace=%file,%desc";

// One logged system call on the table's files.
struct SystemCall {
  std::string name;  // as strace names it: read, openat, ...
  int number;        // its count among calls of that name, from 1
  Call call;         // what it is in the file layer's terms
  std::string line;
};

// The name relative to `dir` of a path strace printed, or "" when the
// path lies outside it. A relative name (given to a call, not shown for
// a descriptor) lies in `dir`, the current directory.
std::string inside(const std::string& path, const std::string& dir,
                   bool relative = false) {
  if (path == dir) return ".";
  if (path.compare(0, dir.size() + 1, dir + "/") == 0) {
    return path.substr(dir.size() + 1);
  }
  if (relative && !path.empty() && path[0] != '/') return path;
  return "";
}

// The first quoted string of `args`, or "" with *found false.
std::string quoted(const std::string& args, bool* found) {
  std::string::size_type open = args.find('"');
  std::string::size_type close =
      open == std::string::npos ? open : args.find('"', open + 1);
  *found = close != std::string::npos;
  return *found ? args.substr(open + 1, close - open - 1) : "";
}

// The path of the descriptor that opens `args` ("3</dir/CUST.dbf>, ..."),
// or "" when it has none.
std::string descriptor_path(const std::string& args) {
  if (args.empty() || args[0] < '0' || args[0] > '9') return "";
  std::string::size_type open = args.find('<');
  std::string::size_type close = args.find('>');
  if (open == std::string::npos || close == std::string::npos || close < open ||
      args.find(',') < open) {
    return "";
  }
  return args.substr(open + 1, close - open - 1);
}

// Turns one call on the table's files into the file layer's terms.
// Returns false for a call no layer operation stands for.
bool layer_call(const std::string& name, const std::string& args,
                const std::string& dir, Call* call) {
  std::string fd_path = inside(descriptor_path(args), dir);
  bool has_name = false;
  std::string named = inside(quoted(args, &has_name), dir, true);
  bool on_dir = fd_path == ".";
  call->path = fd_path.empty() ? named : fd_path;
  if (name == "openat") {
    call->path = named;
    // A directory is opened to read its names (opendir: O_NONBLOCK) or
    // to sync it.
    if (args.find("O_DIRECTORY") != std::string::npos) {
      call->op = args.find("O_NONBLOCK") != std::string::npos
                     ? Op::kListDirectory
                     : Op::kSyncDirectory;
    } else if (args.find("O_EXCL") != std::string::npos) {
      call->op = Op::kCreateNew;
    } else if (args.find("O_CREAT") != std::string::npos) {
      call->op = Op::kCreate;
    } else if (args.find("O_RDWR") != std::string::npos) {
      call->op = Op::kOpenReadWrite;
    } else {
      call->op = Op::kOpenReadOnly;
    }
    return true;
  }
  static const std::map<std::string, Op> by_name = {
      {"read", Op::kRead},
      {"pread64", Op::kRead},
      {"write", Op::kWrite},
      {"sync_file_range", Op::kStartWriteback},
      {"lseek", Op::kSeek},
      {"fsync", Op::kSync},
      {"close", Op::kClose},
      {"fchmod", Op::kChmod},
      {"fchown", Op::kChown},
      {"renameat2", Op::kRenameNoreplace},
      {"link", Op::kLink},
      {"linkat", Op::kLink},
      {"unlink", Op::kUnlink},
      {"unlinkat", Op::kUnlink},
      {"getdents64", Op::kListDirectory},
      {"flock", Op::kLockFlock},
      {"fchown", Op::kChown},
      {"getcwd", Op::kCurrentDirectory},
  };
  if (name == "fcntl" && args.find("F_OFD_SETLK") != std::string::npos) {
    call->op = Op::kLockRecordRange;
    return true;
  }
  if (name == "fcntl" && args.find("F_SETLEASE") != std::string::npos) {
    call->op = Op::kTakeWriteLease;
    return true;
  }
  if (name == "fcntl" && args.find("F_GETLEASE") != std::string::npos) {
    call->op = Op::kLeaseBroken;
    return true;
  }
  if (name == "fsync" && on_dir) {
    call->op = Op::kSyncDirectory;
    return true;
  }
  if (name == "newfstatat") {
    if (!fd_path.empty()) {
      call->op = on_dir ? Op::kListDirectory : Op::kFstat;
    } else if (args.find("AT_SYMLINK_NOFOLLOW") != std::string::npos) {
      call->op = Op::kLstat;
    } else {
      call->op = Op::kStat;
    }
    return true;
  }
  if (name == "faccessat2" || name == "faccessat" || name == "access") {
    call->path = named;
    call->op = Op::kAccess;
    return true;
  }
  auto it = by_name.find(name);
  if (it == by_name.end()) return false;
  call->op = it->second;
  if (name == "renameat2" || name == "linkat" || name == "unlinkat") {
    call->path = named;
  }
  // The layer names no file for the current directory.
  if (name == "getcwd") call->path = "";
  return true;
}

// Reads strace's log: every call counted by name, those on the files in
// `dir` kept. Calls on the files that no layer operation stands for go
// to *unknown.
std::vector<SystemCall> read_log(const std::string& log_path,
                                 const std::string& dir,
                                 std::vector<std::string>* unknown) {
  std::vector<SystemCall> calls;
  std::map<std::string, int> counts;
  std::istringstream log(fixture::read_file(log_path));
  std::string line;
  while (std::getline(log, line)) {
    std::string name, args;
    if (!split_line(line, &name, &args)) continue;
    int number = ++counts[name];
    // A call on a descriptor is ours when the descriptor is; any other
    // call when the file it names is.
    bool has_name = false;
    std::string named = quoted(args, &has_name);
    std::string fd = descriptor_path(args);
    bool ours = fd.empty() ? has_name && !inside(named, dir, true).empty()
                           : !inside(fd, dir).empty();
    if (!ours) continue;
    SystemCall call;
    call.name = name;
    call.number = number;
    call.line = line.substr(line.find(name + "("));
    if (!layer_call(name, args, dir, &call.call)) {
      unknown->push_back(call.line);
      continue;
    }
    calls.push_back(call);
  }
  return calls;
}

struct StraceRun {
  RunResult result;
  std::string files_check;
  // Where a journal was left: a plain second run, which must pack
  // exactly (check_files_after for status 0); else says none was left.
  std::string rerun_check = "no journal left";
  std::string injected;                  // the line of the call that was failed
  Call injected_call = {Op::kStat, ""};  // ... in the file layer's terms
};

// Runs the binary on the table with `call` failing with `error`.
StraceRun run_with_failing(const TableFiles& table, const SystemCall& call,
                           const std::string& error) {
  ScopedTempDir dir;
  testing_util::put_table_files(table, dir.path());
  std::string log_path = dir.path() + ".log";
  std::string inject = "inject=" + call.name + ":error=" + error +
                       ":when=" + std::to_string(call.number);
  StraceRun run;
  run.result = testing_util::run_program(
      kStrace,
      {"-f", "-qq", "-y", "-E", sanitizer_options(), "-o", log_path, "-e",
       "trace=" + call.name, "-e", inject, testing_util::zelvorn_binary(),
       table.argument},
      dir.path());
  run.files_check = testing_util::check_files_after(table, dir.path(),
                                                    run.result.exit_status);
  if (fixture::file_exists(dir.file(table.memo_file + "-journal"))) {
    RunResult next = testing_util::run_program(testing_util::zelvorn_binary(),
                                               {table.argument}, dir.path());
    run.rerun_check = next.exit_status != exit_status_of(PackStatus::kOk)
                          ? "the next run ended with status " +
                                std::to_string(next.exit_status)
                          : testing_util::check_files_after(table, dir.path(),
                                                            PackStatus::kOk);
  }
  std::istringstream log(fixture::read_file(log_path));
  std::remove(log_path.c_str());
  std::string line;
  while (std::getline(log, line)) {
    std::string name, args;
    if (line.find("(INJECTED)") != std::string::npos &&
        split_line(line, &name, &args)) {
      run.injected = line;
      layer_call(name, args, testing_util::real_path(dir.path()),
                 &run.injected_call);
    }
  }
  return run;
}

TEST(StraceSweep, EveryFailingSystemCallGivesItsStatusAndLosesNothing) {
  SKIP_UNLESS_STRACE_WORKS("the sweep from outside");
  int counted = 0;
  int runs = 0;
  int held = 0;
  for (const TableFiles& table :
       {testing_util::cust_table_files(), testing_util::mixed_table_files()}) {
    SCOPED_TRACE(table.name);
    // The clean run, logged.
    ScopedTempDir dir;
    testing_util::put_table_files(table, dir.path());
    std::string log_path = dir.file("strace.log");
    // The log lies beside the files; only the files it names are swept.
    RunResult clean = testing_util::run_program(
        kStrace,
        {"-f", "-qq", "-y", "-E", sanitizer_options(), "-e", kTraced, "-o",
         log_path, testing_util::zelvorn_binary(), table.argument},
        dir.path());
    ASSERT_EQ(clean.exit_status, 0) << clean.err;
    std::vector<std::string> unknown;
    std::vector<SystemCall> calls =
        read_log(log_path, testing_util::real_path(dir.path()), &unknown);
    EXPECT_TRUE(unknown.empty()) << "calls the layer does not make: "
                                 << ::testing::PrintToString(unknown);
    counted += static_cast<int>(calls.size());
    std::vector<Call> log;
    for (const SystemCall& c : calls) log.push_back(c.call);

    const std::string banner = testing_util::banner(table.memo_file);
    for (std::size_t i = 0; i < calls.size(); ++i) {
      std::optional<PackStatus> rule =
          testing_util::failure_status(log, i, table);
      EXPECT_TRUE(rule.has_value()) << "no rule for " << calls[i].line;
      if (!rule) continue;
      std::vector<const char*> errors = {"EIO"};
      if (calls[i].name == "write") errors.push_back("ENOSPC");
      for (const char* error : errors) {
        SCOPED_TRACE(calls[i].line + " failing with " + error);
        const PackStatus expected = *testing_util::failure_status(
            log, i, table, std::string(error) == "ENOSPC" ? ENOSPC : EIO);
        StraceRun run = run_with_failing(table, calls[i], error);
        ++runs;
        // The call failed is the one logged: the same kind, on the same file.
        EXPECT_TRUE(!run.injected.empty() &&
                    run.injected_call.op == calls[i].call.op &&
                    run.injected_call.path == calls[i].call.path)
            << "failed instead: " << run.injected;
        const RunResult& r = run.result;
        EXPECT_EQ(r.signal, 0) << "killed by a signal";
        EXPECT_EQ(r.exit_status, exit_status_of(expected)) << r.err;
        // A journal that cannot be removed once the pack is complete is
        // left for the next run, which finds the pack complete.
        bool journal_left =
            r.exit_status == exit_status_of(PackStatus::kOk) &&
            run.rerun_check.empty() &&
            run.files_check == " " + table.memo_file + "-journal left behind;";
        if (!journal_left) {
          EXPECT_EQ(run.files_check, "") << r.err;
        }
        bool banner_ok = r.out.compare(0, banner.size(), banner) == 0 ||
                         expected == PackStatus::kTableOpenFailed ||
                         expected == PackStatus::kMemoCannotMoveAside;
        EXPECT_TRUE(banner_ok) << r.out;
        if (r.exit_status == exit_status_of(expected) &&
            (run.files_check.empty() || journal_left) && banner_ok) {
          ++held;
        }
      }
    }
  }
  std::printf(
      "strace sweep: %d system calls on the table's files counted in clean "
      "runs; %d runs with one failing, %d held the invariant with the "
      "expected status\n",
      counted, runs, held);
  EXPECT_EQ(held, runs);
}

}  // namespace
}  // namespace zelvorn
