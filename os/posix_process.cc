#include "os/process.h"

#include <signal.h>
#include <unistd.h>

namespace zelvorn {

namespace {

volatile std::sig_atomic_t* stop_flag = nullptr;

void note_stop_signal(int) {
  if (stop_flag != nullptr) *stop_flag = 1;
}

}  // namespace

std::vector<std::string> program_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + 1, argv + argc);
}

void catch_stop_requests(volatile std::sig_atomic_t* flag) {
  stop_flag = flag;
  struct sigaction action = {};
  action.sa_handler = note_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  // Nor may a write end the run between moving the memo file and putting
  // it back: to a reader of the output that has gone away (SIGPIPE), or
  // past the limit on the size of a file (SIGXFSZ). The write just fails,
  // and the run goes on to its end.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  // A write lease on the table or the memo file that another program's
  // open() breaks sends SIGIO; the run learns of it at its next safe
  // point (surroundings/file_lease.h), and must not end at once.
  sigaction(SIGIO, &ignore, nullptr);
  sigaction(SIGXFSZ, &ignore, nullptr);
}

bool is_terminal(std::FILE* stream) { return ::isatty(::fileno(stream)) != 0; }

}  // namespace zelvorn
