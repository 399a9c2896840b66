#include "os/guarded_access.h"

#include <setjmp.h>
#include <signal.h>

#include <cerrno>

namespace zelvorn {

namespace {

sigjmp_buf* active_guard = nullptr;

void on_bus_error(int) {
  // Only reached while a guard is active: the handler is installed for
  // the guarded work alone.
  siglongjmp(*active_guard, 1);
}

}  // namespace

int run_guarded(void (*work)(void* context), void* context) {
  struct sigaction catch_bus = {};
  catch_bus.sa_handler = on_bus_error;
  sigemptyset(&catch_bus.sa_mask);
  struct sigaction previous = {};
  if (::sigaction(SIGBUS, &catch_bus, &previous) != 0) return errno;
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
  ::sigaction(SIGBUS, &previous, nullptr);
  return result;
}

}  // namespace zelvorn
