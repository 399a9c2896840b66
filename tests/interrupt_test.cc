// SIGINT, SIGTERM and SIGHUP sent to the real binary, by strace, on
// entering each system call of a pack from the moment the handlers are
// installed: each run must end with status 19 and both files as they
// were while the new memo file is still being made, and with status 0
// and exactly the packed files once the table is being rewritten; never
// killed, never hanging.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/pack_status.h"
#include "pack/pack_memo_file.h"
#include "tests/support/fault_sweep.h"
#include "tests/support/fixture.h"
#include "tests/support/strace_util.h"
#include "tests/support/test_util.h"

namespace zelvorn {
namespace {

using fixture::memo_ref;
using testing_util::LoggedCall;
using testing_util::read_calls;
using testing_util::RunResult;
using testing_util::ScopedTempDir;
using testing_util::TableFiles;

// The index of the first call after the handlers of all three stop
// signals are in place, or -1. Before that a stop signal ends the
// process, as it does any program that has just started.
int first_call_handled(const std::vector<LoggedCall>& calls) {
  int installed = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].name != "rt_sigaction") continue;
    for (const char* signal : {"SIGINT", "SIGTERM", "SIGHUP"}) {
      if (calls[i].line.find(std::string("(") + signal + ", {sa_handler=0x") !=
          std::string::npos) {
        ++installed;
      }
    }
    if (installed == 3) return static_cast<int>(i) + 1;
  }
  return -1;
}

// The index of the last close of `memo_path`, or -1: the close of the
// new memo file. A stop is taken up to there; after it the table is
// rewritten and the run goes on to its end.
// The last call a stop is taken after: the sync of the directory that
// follows the last sync of the new memo file (under its -new name, kept
// open), up to the close of the directory.
bool is_memory_call(const std::string& name) {
  for (const char* memory :
       {"mmap", "munmap", "mremap", "mprotect", "madvise", "brk"}) {
    if (name == memory) return true;
  }
  return false;
}

int new_memo_closed(const std::vector<LoggedCall>& calls,
                    const std::string& memo_path) {
  int last = -1;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // Synced, the new memo file stays open: its last sync.
    if (calls[i].name == "fsync" &&
        calls[i].line.find("<" + memo_path + "-new>") != std::string::npos) {
      last = static_cast<int>(i);
    }
  }
  bool synced = false;
  for (std::size_t i = last + 1; last >= 0 && i < calls.size(); ++i) {
    if (calls[i].name == "fsync") synced = true;
    if (!synced || calls[i].name != "close") continue;
    // The leases are asked about at that safe point too, before the stop.
    while (i + 1 < calls.size() && calls[i + 1].name == "fcntl" &&
           calls[i + 1].line.find("F_GETLEASE") != std::string::npos) {
      ++i;
    }
    return static_cast<int>(i);
  }
  return -1;
}

struct SignalRun {
  RunResult result;
  std::string files_check;
  int calls_before_signal = -1;  // calls of the traced name before it came
};

// Runs the binary on the table with `signal` (SIGINT, ...) delivered on
// entering `call`; the files it leaves are checked against what a run
// ending with `expected_status` leaves.
SignalRun run_with_signal(const TableFiles& table, const LoggedCall& call,
                          const std::string& signal,
                          PackStatus expected_status) {
  ScopedTempDir dir;
  testing_util::put_table_files(table, dir.path());
  std::string log_path = dir.path() + ".log";
  std::string inject = "inject=" + call.name + ":signal=" + signal +
                       ":when=" + std::to_string(call.number);
  SignalRun run;
  run.result = testing_util::run_program(
      testing_util::kStrace,
      {"-f", "-qq", "-E", testing_util::sanitizer_options(), "-o", log_path,
       "-e", "trace=" + call.name, "-e", inject, testing_util::zelvorn_binary(),
       table.argument},
      dir.path());
  run.files_check =
      testing_util::check_files_after(table, dir.path(), expected_status);
  std::istringstream log(fixture::read_file(log_path));
  std::remove(log_path.c_str());
  std::string line;
  int traced = 0;
  const std::string arrived = "--- " + signal + " ";
  while (std::getline(log, line)) {
    if (line.find(arrived) != std::string::npos) {
      run.calls_before_signal = traced;
      break;
    }
    std::string name, args;
    if (testing_util::split_line(line, &name, &args)) ++traced;
  }
  return run;
}

TEST(Interrupt, AStopSignalRestoresOrLetsTheRunFinish) {
  SKIP_UNLESS_STRACE_WORKS("the stop signals");
  int runs = 0;
  int interrupted = 0;
  int finished = 0;
  for (const TableFiles& table :
       {testing_util::cust_table_files(), testing_util::mixed_table_files()}) {
    SCOPED_TRACE(table.name);
    // The clean run, every call logged.
    ScopedTempDir dir;
    testing_util::put_table_files(table, dir.path());
    std::string log_path = dir.file("strace.log");
    RunResult clean = testing_util::run_program(
        testing_util::kStrace,
        {"-f", "-qq", "-y", "-E", testing_util::sanitizer_options(), "-o",
         log_path, testing_util::zelvorn_binary(), table.argument},
        dir.path());
    ASSERT_EQ(clean.exit_status, exit_status_of(PackStatus::kOk)) << clean.err;
    std::vector<LoggedCall> calls = read_calls(log_path);
    int first = first_call_handled(calls);
    int last_stop = new_memo_closed(
        calls, testing_util::real_path(dir.path()) + "/" + table.memo_file);
    ASSERT_GE(first, 0) << "no handlers for the stop signals were installed";
    ASSERT_GT(last_stop, first) << "the new memo file was never synced";

    for (std::size_t i = first; i < calls.size(); ++i) {
      // The process ends inside it: no signal arrives.
      if (calls[i].name == "exit_group") continue;
      // Memory calls are no file calls, and their count moves from run
      // to run under a sanitizer's allocator, so that the nth of them is
      // not the same moment twice: no signal is aimed at them.
      if (is_memory_call(calls[i].name)) continue;
      // The table of locks is read a page at a time (readv, the only
      // call of its kind): how many reads moves with how many locks the
      // whole system holds.
      if (calls[i].name == "readv") continue;
      PackStatus expected = static_cast<int>(i) <= last_stop
                                ? PackStatus::kInterrupted
                                : PackStatus::kOk;
      for (const char* signal : {"SIGINT", "SIGTERM", "SIGHUP"}) {
        SCOPED_TRACE(std::string(signal) + " on entering " + calls[i].line);
        SignalRun run = run_with_signal(table, calls[i], signal, expected);
        ++runs;
        EXPECT_EQ(run.calls_before_signal, calls[i].number)
            << "the signal came elsewhere";
        EXPECT_EQ(run.result.signal, 0) << "killed by a signal";
        EXPECT_EQ(run.result.exit_status, exit_status_of(expected))
            << run.result.err;
        EXPECT_EQ(run.files_check, "");
        if (run.result.exit_status == exit_status_of(PackStatus::kInterrupted))
          ++interrupted;
        if (run.result.exit_status == exit_status_of(PackStatus::kOk))
          ++finished;
      }
    }
  }
  std::printf(
      "interrupts: %d runs with a stop signal on entering a system "
      "call: %d stopped with status 19, %d finished with status 0\n",
      runs, interrupted, finished);
  EXPECT_EQ(interrupted + finished, runs);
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
    PackStatus status;
  } cases[] = {
      {"standard error, a failure with its cause", 2, false,
       PackStatus::kMemoReadFailed},
      {"standard output, a failure", 1, false, PackStatus::kMemoReadFailed},
      {"standard output, a pack", 1, true, PackStatus::kOk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TableFiles& files = c.sound ? sound : bad_pointer;
    ScopedTempDir dir;
    testing_util::put_table_files(files, dir.path());
    EXPECT_EQ(run_into_closed_pipe(files.argument, dir.path(), c.closed_fd),
              exit_status_of(c.status));
    EXPECT_EQ(testing_util::check_files_after(files, dir.path(), c.status), "");
  }
}

}  // namespace
}  // namespace zelvorn
