// Runs of the real binary under strace: whether strace can trace here,
// and how to read the lines of its log.
#ifndef ZELVORN_TESTS_SUPPORT_STRACE_UTIL_H_
#define ZELVORN_TESTS_SUPPORT_STRACE_UTIL_H_

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelvorn {
namespace testing_util {

extern const char kStrace[];

// Whether strace is installed and may trace a child here (ptrace can be
// refused, as in some containers).
bool strace_works();

// Whether a test that needs strace fails where strace cannot trace,
// rather than being skipped: CI sets ZELVORN_REQUIRE_STRACE.
bool strace_required();

// The environment setting strace must pass on to the binary: LeakSanitizer,
// in a sanitizer build, cannot run under ptrace.
std::string sanitizer_options();

// `path` with every link resolved, as strace shows the path of a
// descriptor; `path` itself when it cannot be resolved.
std::string real_path(const std::string& path);

// Splits a line of strace's log ("PID name(args) = result") into the
// call's name and arguments. Returns false for lines that are no call
// (a signal, an exit).
bool split_line(const std::string& line, std::string* name, std::string* args);

// One system call of a run, as strace logged it.
struct LoggedCall {
  std::string name;  // as strace names it: read, close, ...
  int number = 0;    // its count among calls of that name, from 1, as
                     // strace's `when` counts
  std::string line;  // the whole line of the log
  std::string args;
};

// Every call of the log at `log_path`, in order.
std::vector<LoggedCall> read_calls(const std::string& log_path);

}  // namespace testing_util
}  // namespace zelvorn

// Ends the running test where strace cannot trace here: as a failure
// where strace is required, else as skipped, saying that `what` did not
// run. A macro, since only the test's own body can end it.
#define SKIP_UNLESS_STRACE_WORKS(what)                            \
  do {                                                            \
    if (!::zelvorn::testing_util::strace_works()) {               \
      if (::zelvorn::testing_util::strace_required()) {           \
        FAIL() << ::zelvorn::testing_util::kStrace                \
               << " is missing or cannot trace here";             \
      }                                                           \
      GTEST_SKIP() << ::zelvorn::testing_util::kStrace            \
                   << " is missing or cannot trace here (ptrace " \
                   << "refused?): " << (what) << " did not run";  \
    }                                                             \
  } while (0)

#endif  // ZELVORN_TESTS_SUPPORT_STRACE_UTIL_H_
