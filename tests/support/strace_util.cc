/*
 * Probes strace with a trial run and turns its log into LoggedCall records. read_calls hands each
 * line to split_line, skips the refused ones and counts the others by name, so a call's number
 * depends on the log lines before it.
 */
#include "tests/support/strace_util.h"

#include <climits>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fixture.h"
#include "tests/support/test_util.h"

namespace zelvorn {
namespace testing_util {

const char kStrace[] = "/usr/bin/strace";

bool strace_works() {
  // A missing strace is ruled out first; the trial run then fails with a nonzero status where
  // tracing is refused.
  if (!fixture::file_exists(kStrace)) return false;
  ScopedTempDir dir;
  RunResult r =
      run_program(kStrace, {"-qq", "-o", "/dev/null", "/bin/true"}, dir.path());
  return r.exit_status == 0;
}

bool strace_required() {
  return std::getenv("ZELVORN_REQUIRE_STRACE") != nullptr;
}

std::string sanitizer_options() {
  const char* options = std::getenv("ASAN_OPTIONS");
  // The sanitizer lets the last setting of a flag win, so this one goes behind the caller's own
  // options.
  return std::string("ASAN_OPTIONS=") + (options ? options : "") +
         ":detect_leaks=0";
}

std::string real_path(const std::string& path) {
  char buffer[PATH_MAX];
  return ::realpath(path.c_str(), buffer) ? buffer : path;
}

bool split_line(const std::string& line, std::string* name, std::string* args) {
  // The pid, then spaces: as many as line up the pids of the log.
  std::string::size_type start = line.find_first_not_of(' ', line.find(' '));
  std::string rest = start == std::string::npos ? line : line.substr(start);
  std::string::size_type paren = rest.find('(');
  if (paren == std::string::npos || rest.compare(0, 3, "+++") == 0) {
    return false;
  }
  *name = rest.substr(0, paren);
  // The last ") = " counts, since a string argument may hold those characters too. In "close(3) =
  // 0" paren is 5 and end is 7, leaving "3".
  std::string::size_type end = rest.rfind(") = ");
  *args =
      rest.substr(paren + 1, end == std::string::npos ? end : end - paren - 1);
  return true;
}

std::vector<LoggedCall> read_calls(const std::string& log_path) {
  std::vector<LoggedCall> calls;
  std::map<std::string, int> counts;
  std::istringstream log(fixture::read_file(log_path));
  std::string line;
  while (std::getline(log, line)) {
    LoggedCall call;
    if (!split_line(line, &call.name, &call.args)) continue;
    call.number = ++counts[call.name];
    call.line = line;
    calls.push_back(call);
  }
  return calls;
}

}  // namespace testing_util
}  // namespace zelvorn
