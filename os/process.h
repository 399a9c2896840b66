// The program's own side of the system: its arguments, the requests to
// stop it, and whether it writes to a person. One file of os/ per system
// (posix_process.cc, windows_process.cc) gives them.
#ifndef ZELVORN_OS_PROCESS_H_
#define ZELVORN_OS_PROCESS_H_

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

namespace zelvorn {

// The arguments the program was started with, without its own name, in
// UTF-8. POSIX hands them over as they are; Windows reads them as wide
// characters from its own command line (argc and argv are then not
// used), and its console is set to show UTF-8 as the program writes it.
std::vector<std::string> program_arguments(int argc, char** argv);

// From now on a request to stop the program only sets *flag to 1:
// SIGINT, SIGTERM and SIGHUP on POSIX; Ctrl-C, Ctrl-Break and closing
// the console window (or logging off, shutting down) on Windows. The run
// notices the flag at its next safe point. Besides, a write must never
// end the program (POSIX's SIGPIPE and SIGXFSZ), nor a lease being
// broken (SIGIO): the failed call or the next safe point tells of it.
void catch_stop_requests(volatile std::sig_atomic_t* flag);

// Whether `stream` (stdout or stderr) goes to a terminal or a console
// window, where a person reads it.
bool is_terminal(std::FILE* stream);

}  // namespace zelvorn

#endif  // ZELVORN_OS_PROCESS_H_
