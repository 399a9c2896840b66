// Scratch directories and runs of the real zelvorn binary.
#ifndef ZELVORN_TESTS_SUPPORT_TEST_UTIL_H_
#define ZELVORN_TESTS_SUPPORT_TEST_UTIL_H_

#include <sys/types.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "base/pack_status.h"
#include "os/file_ops.h"

// Set where the tests and the binary are built with AddressSanitizer
// (scripts/test-sanitizers, with UndefinedBehaviorSanitizer beside it):
// their runtimes need more address space and descriptors than a run
// under a tight ulimit has.
#if defined(__SANITIZE_ADDRESS__)
#define ZELVORN_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZELVORN_UNDER_ASAN 1
#endif
#endif

namespace zelvorn {

// Shows a status as its number in a test's failure message.
void PrintTo(PackStatus status, std::ostream* out);

namespace testing_util {

// A fresh directory under the system's temporary directory (or under
// `base`), removed with everything in it when the object goes.
class ScopedTempDir {
 public:
  ScopedTempDir() : ScopedTempDir(std::string()) {}
  explicit ScopedTempDir(const std::string& base);
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Makes `dir` the current directory for the object's lifetime.
class ScopedCurrentDir {
 public:
  explicit ScopedCurrentDir(const std::string& dir);
  ~ScopedCurrentDir();

 private:
  std::string previous_;
};

struct RunResult {
  int exit_status = -1;  // -1: killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// The path of the zelvorn binary under test.
std::string zelvorn_binary();

// Runs `program` with `args` in directory `cwd` and waits for it. When
// the program's first bytes on standard output arrive, `on_first_output`
// (if given) is called once with its process id.
RunResult run_program(
    const std::string& program, const std::vector<std::string>& args,
    const std::string& cwd,
    const std::function<void(pid_t)>& on_first_output = nullptr);

// Runs the zelvorn binary with `args` in directory `cwd`.
RunResult run_zelvorn(const std::vector<std::string>& args,
                      const std::string& cwd);

// Runs the zelvorn binary with `args` in directory `cwd`, its standard
// error on a new pseudo-terminal: `err` is what the terminal shows, with
// each line feed written as a carriage return and a line feed.
RunResult run_zelvorn_on_terminal(const std::vector<std::string>& args,
                                  const std::string& cwd);

// The same with its standard output on a new pseudo-terminal and its
// standard error on a pipe: `out` is what the terminal shows.
RunResult run_zelvorn_output_on_terminal(const std::vector<std::string>& args,
                                         const std::string& cwd);

// Runs the zelvorn binary with `argument` in directory `cwd`, standard
// output and standard error on /dev/null and every signal at its default
// action, as a shell starts it; `in_child` (if given) runs in the child
// just before the program, to change what it starts with. Returns the
// exit status, or minus the signal that ended it.
int run_zelvorn_as_child(const std::string& argument, const std::string& cwd,
                         const std::function<void()>& in_child = nullptr);

// Every regular file in `dir` with its bytes.
std::map<std::string, std::string> snapshot_dir(const std::string& dir);

// A pack run inside the test process: its status and what it printed.
struct PackOutcome {
  PackStatus status = PackStatus::kOk;
  std::string out;  // the banner
  std::string err;  // the diagnostics
};

// Packs table `base` through `ops`, relative to the current directory,
// with `copy_helpers` threads reading ahead of the copy (-1: as zelvorn
// chooses); with `salvage`, as --salvage does.
PackOutcome pack_in_process(
    FileOps& ops, const std::string& base,
    const volatile std::sig_atomic_t* interrupted = nullptr,
    int copy_helpers = -1, bool salvage = false);

// The banner for `memo_path`, as zelvorn prints it before its message.
std::string banner(const std::string& memo_path);

// What `write` prints on the stream it is given.
std::string printed(const std::function<void(std::FILE*)>& write);

// The message zelvorn prints on standard output for `status`.
std::string message_of(PackStatus status);
// The same for a status given by its number, as a run exits with it.
std::string message_of(int exit_status);

// A writable directory on another file system than `dir` (/dev/shm, a
// memory file system), to make scratch directories under; "" when the
// system has none.
std::string other_file_system_than(const std::string& dir);

}  // namespace testing_util
}  // namespace zelvorn

#endif  // ZELVORN_TESTS_SUPPORT_TEST_UTIL_H_
