#include "os/guarded_access.h"

#include <setjmp.h>
#include <signal.h>

#include <cerrno>
#include <mutex>

namespace zelvorn {

namespace {

// The guard of the calling thread's guarded work; null outside it. A
// SIGBUS is delivered to the thread that touched the page, so each
// thread jumps back into its own work.
thread_local sigjmp_buf* active_guard = nullptr;

void on_bus_error(int, siginfo_t* info, void*) {
  // Only a page that could not be read (a code the kernel sets, above
  // zero) ends guarded work; a SIGBUS sent with kill or raise does not.
  if (active_guard != nullptr && info != nullptr && info->si_code > 0) {
    siglongjmp(*active_guard, 1);
  }
  // Else it ends the process as it would have without the handler: the
  // default action is put back and the signal raised again, which ends
  // the process as the handler returns. That holds for one sent by
  // another process (kill) too, which no access made again would raise.
  struct sigaction fall = {};
  fall.sa_handler = SIG_DFL;
  sigemptyset(&fall.sa_mask);
  ::sigaction(SIGBUS, &fall, nullptr);
  ::raise(SIGBUS);
}

// The handler is put in place once and stays: several threads may run
// guarded work at the same time, and one ending its work must not take
// the handler away from another.
int install_handler() {
  struct sigaction catch_bus = {};
  catch_bus.sa_sigaction = on_bus_error;
  catch_bus.sa_flags = SA_SIGINFO;
  sigemptyset(&catch_bus.sa_mask);
  return ::sigaction(SIGBUS, &catch_bus, nullptr) == 0 ? 0 : errno;
}

}  // namespace

int run_guarded(void (*work)(void* context), void* context) {
  static std::mutex installing;
  static bool installed = false;
  {
    std::lock_guard<std::mutex> lock(installing);
    if (!installed) {
      int error = install_handler();
      if (error != 0) return error;
      installed = true;
    }
  }
  sigjmp_buf guard;
  int result = 0;
  // sigsetjmp saves the signal mask, so the jump back from the handler
  // unblocks SIGBUS again.
  if (sigsetjmp(guard, 1) == 0) {
    active_guard = &guard;
    work(context);
  } else {
    result = EIO;
  }
  active_guard = nullptr;
  return result;
}

}  // namespace zelvorn
