/*
 * Gives tests scratch directories, runs of programs in child processes and packs inside the test
 * process. The runs that capture output meet in run_with, which forks, reads both streams until
 * they end and only then waits for the child; run_zelvorn_as_child forks by itself and discards
 * the output. pack_in_process lets a reporter write to temporary files and reads them back once
 * the pack has returned. Failures to set up a run in the parent are thrown as exceptions.
 */
#include "tests/support/test_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "app/report_status.h"
#include "app/stream_reporter.h"
#include "pack/pack_memo_file.h"
#include "tests/support/fixture.h"

namespace zelvorn {

namespace testing_util {

namespace {

// Removes what it can and ignores failures. lstat keeps a symbolic link from being followed: the
// link is unlinked and its target, perhaps outside the tree, stays.
void remove_tree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  // A test may have taken permissions away from a directory; its owner needs them back to list and
  // empty it.
  if (S_ISDIR(st.st_mode)) {
    ::chmod(path.c_str(), 0700);
    if (DIR* d = ::opendir(path.c_str())) {
      while (struct dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") remove_tree(path + "/" + name);
      }
      ::closedir(d);
    }
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

// Takes over the stream and closes it, so the caller must not use it afterwards. The rewind also
// flushes pending output before the reading starts.
std::string read_stream(std::FILE* f) {
  std::string s;
  std::rewind(f);
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) s.append(buffer, n);
  std::fclose(f);
  return s;
}

}  // namespace

ScopedTempDir::ScopedTempDir(const std::string& base) {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string parent =
      !base.empty() ? base : (tmpdir && *tmpdir ? tmpdir : "/tmp");
  std::string pattern = parent + "/zelvorn-test-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable copy with its own
  // terminating null.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = buffer.data();
}

ScopedTempDir::~ScopedTempDir() { remove_tree(path_); }

ScopedCurrentDir::ScopedCurrentDir(const std::string& dir) {
  char buffer[4096];
  if (::getcwd(buffer, sizeof buffer) == nullptr) {
    throw std::runtime_error("getcwd failed");
  }
  // Saved before the change of directory. If that change fails, the constructor throws and the
  // destructor never runs, so there is nothing to restore.
  previous_ = buffer;
  if (::chdir(dir.c_str()) != 0) throw std::runtime_error("chdir failed");
}

ScopedCurrentDir::~ScopedCurrentDir() {
  // A destructor must not throw, and going on would leave later tests in the wrong directory.
  if (::chdir(previous_.c_str()) != 0) std::abort();
}

std::string zelvorn_binary() { return ZELVORN_BINARY; }

namespace {

// A pipe, or with `terminal` a new pseudo-terminal, as ends[0] (read)
// and ends[1] (write).
void open_output(bool terminal, int ends[2]) {
  // For a terminal, ends[0] is the master and ends[1] the slave. Unlike the pipe ends, these do
  // not close themselves on exec.
  if (terminal) {
    if (::openpty(&ends[0], &ends[1], nullptr, nullptr, nullptr) != 0) {
      throw std::runtime_error("openpty failed");
    }
  } else if (::pipe2(ends, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
}

// Runs `program` with its standard output and its standard error each on
// a pipe, or on a new pseudo-terminal, and collects both.
RunResult run_with(const std::string& program,
                   const std::vector<std::string>& args, const std::string& cwd,
                   bool stdout_on_terminal, bool stderr_on_terminal,
                   const std::function<void(pid_t)>& on_first_output) {
  int out_pipe[2];
  int err_pipe[2];
  open_output(stdout_on_terminal, out_pipe);
  open_output(stderr_on_terminal, err_pipe);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    if (stdout_on_terminal) {
      ::close(out_pipe[0]);
      ::close(out_pipe[1]);
    }
    if (stderr_on_terminal) {
      ::close(err_pipe[0]);
      ::close(err_pipe[1]);
    }
    // The program gets the three standard streams alone, as from a
    // shell, not the descriptors the test runner holds.
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  RunResult result;
  struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  // The parent has closed its write ends by now; holding them would keep the reads from ever
  // seeing the end. Both streams are polled together, so a child that fills one pipe is not stuck
  // while the parent waits on the other.
  int open_count = 2;
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up can arrive without POLLIN, so any event leads to a read, whose result tells data
      // from the end. A finished stream has fd -1, which poll skips.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        // Tested before the append, which makes the string non-empty; so the callback runs once at
        // most. The child has not been waited for yet, so its process id still belongs to it.
        bool first = i == 0 && result.out.empty();
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
        if (first && on_first_output) on_first_output(pid);
      } else {  // the end of a pipe; EIO once a terminal has no writer
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // An exit status of 127 can also mean that the child could not change directory or start the
  // program.
  if (WIFEXITED(wstatus)) {
    result.exit_status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    result.signal = WTERMSIG(wstatus);
  }
  return result;
}

}  // namespace

RunResult run_program(const std::string& program,
                      const std::vector<std::string>& args,
                      const std::string& cwd,
                      const std::function<void(pid_t)>& on_first_output) {
  return run_with(program, args, cwd, false, false, on_first_output);
}

RunResult run_zelvorn_on_terminal(const std::vector<std::string>& args,
                                  const std::string& cwd) {
  return run_with(zelvorn_binary(), args, cwd, false, true, nullptr);
}

RunResult run_zelvorn_output_on_terminal(const std::vector<std::string>& args,
                                         const std::string& cwd) {
  return run_with(zelvorn_binary(), args, cwd, true, false, nullptr);
}

RunResult run_zelvorn(const std::vector<std::string>& args,
                      const std::string& cwd) {
  return run_program(zelvorn_binary(), args, cwd);
}

int run_zelvorn_as_child(const std::string& argument, const std::string& cwd,
                         const std::function<void()>& in_child) {
  const std::string binary = zelvorn_binary();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Ignored signals stay ignored across exec, so they are reset here. This comes before
    // in_child, whose own signal settings then reach the program.
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (in_child) in_child();
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execl(binary.c_str(), binary.c_str(), argument.c_str(), nullptr);
    ::_exit(127);
  }
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // An exit with 3 gives 3 and a death by SIGKILL gives -9, so the sign tells the two apart.
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -WTERMSIG(wstatus);
}

// Subdirectories are not entered, and symbolic links are left out even when they lead to regular
// files. A directory that cannot be opened gives an empty map, just like an empty one.
std::map<std::string, std::string> snapshot_dir(const std::string& dir) {
  std::map<std::string, std::string> files;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return files;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    std::string path = dir + "/" + name;
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      files[name] = fixture::read_file(path);
    }
  }
  ::closedir(d);
  return files;
}

PackOutcome pack_in_process(FileOps& ops, const std::string& base,
                            const volatile std::sig_atomic_t* interrupted,
                            int copy_helpers, bool salvage) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  if (out == nullptr || err == nullptr) {
    throw std::runtime_error("tmpfile failed");
  }
  StreamReporter reporter(out, err);
  PackEnvironment env;
  env.ops = &ops;
  env.reporter = &reporter;
  env.interrupted = interrupted;
  env.copy_helpers = copy_helpers;
  env.salvage = salvage;
  PackOutcome outcome;
  outcome.status = pack_memo_file(base, env);
  outcome.out = read_stream(out);
  outcome.err = read_stream(err);
  return outcome;
}

// The text is spelled out here, so a change to the banner the program prints has to be made here
// as well.
std::string banner(const std::string& memo_path) {
  return "Zelvorn " + std::string(24, '\n') + "            Packing " +
         memo_path + ". Please wait a moment." + std::string(11, '\n');
}

std::string printed(const std::function<void(std::FILE*)>& write) {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* f = ::open_memstream(&text, &size);
  if (f == nullptr) throw std::runtime_error("open_memstream failed");
  write(f);
  // text and size are only sure to be current after a flush or close, so the stream is closed
  // before they are read. The buffer then belongs to this function, which frees it.
  std::fclose(f);
  std::string s(text, size);
  std::free(text);
  return s;
}

std::string message_of(PackStatus status) {
  return printed([status](std::FILE* f) { report_status(status, f); });
}

// Relies on a run's exit status being the number of its PackStatus.
std::string message_of(int exit_status) {
  return message_of(static_cast<PackStatus>(exit_status));
}

std::string other_file_system_than(const std::string& dir) {
  const char kShm[] = "/dev/shm";
  struct stat here;
  struct stat other;
  // Differing device numbers mean different file systems. A `dir` that cannot be examined, or that
  // is itself on /dev/shm, gives "".
  if (::stat(dir.c_str(), &here) != 0 || ::stat(kShm, &other) != 0 ||
      !S_ISDIR(other.st_mode) || here.st_dev == other.st_dev ||
      ::access(kShm, W_OK) != 0) {
    return "";
  }
  return kShm;
}

}  // namespace testing_util
}  // namespace zelvorn
