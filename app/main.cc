// zelvorn: packs the memo file of a dBASE III table.
//
//   zelvorn NAME[.ext]
//
// The exit status is the pack status, so a batch file can tell every
// outcome apart.
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "app/report_status.h"
#include "os/file_ops.h"
#include "pack/pack_memo_file.h"
#include "pack/table_names.h"

namespace {

volatile std::sig_atomic_t stop_signal_seen = 0;

void note_stop_signal(int) { stop_signal_seen = 1; }

// SIGINT, SIGTERM and SIGHUP only raise a flag: the run stops at its
// next safe point and puts the old memo file back, or, once it has begun
// to rewrite the table, finishes first.
void catch_stop_signals() {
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
  sigaction(SIGXFSZ, &ignore, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(zelvorn::kMissingArgumentMessage, stdout);
    std::fflush(stdout);
    return zelvorn::kMissingArgument;
  }
  catch_stop_signals();
  zelvorn::PackEnvironment env;
  env.ops = &zelvorn::posix_file_ops();
  env.out = stdout;
  env.err = stderr;
  env.interrupted = &stop_signal_seen;
  int status =
      zelvorn::pack_memo_file(zelvorn::base_name_of(argv[1]), env);
  zelvorn::report_status(status, stdout);
  std::fflush(stdout);
  return status;
}
