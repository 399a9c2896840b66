#include "os/guarded_access.h"

#include <windows.h>

#include <cerrno>
#include <mutex>

namespace zelvorn {

namespace {

// The registers at the start of the calling thread's guarded work; null
// outside it. An in-page error is raised in the thread that touched the
// page, so each thread goes back into its own work.
thread_local CONTEXT* active_guard = nullptr;
thread_local volatile LONG guard_tripped = 0;

// A page of a mapped file that cannot be read in (an I/O error, a
// network drive gone) raises EXCEPTION_IN_PAGE_ERROR, Windows' SIGBUS.
// Inside guarded work the thread is resumed where run_guarded() took its
// registers, with the work given up; any other exception goes on to the
// handlers after this one, and ends the process as it would have.
LONG CALLBACK on_exception(EXCEPTION_POINTERS* exception) {
  if (active_guard == nullptr ||
      exception->ExceptionRecord->ExceptionCode != EXCEPTION_IN_PAGE_ERROR) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  guard_tripped = 1;
  *exception->ContextRecord = *active_guard;
  return EXCEPTION_CONTINUE_EXECUTION;
}

}  // namespace

int run_guarded(void (*work)(void* context), void* context) {
  // The handler is put in place once and stays, as on POSIX: threads may
  // run guarded work at the same time.
  static std::once_flag installing;
  static bool installed = false;
  std::call_once(installing, [] {
    installed = ::AddVectoredExceptionHandler(1, on_exception) != nullptr;
  });
  if (!installed) return ENOTSUP;
  alignas(16) CONTEXT guard;
  guard_tripped = 0;
  // Returns twice where a page could not be read: once now, and again
  // when the handler resumes the thread with these registers.
  ::RtlCaptureContext(&guard);
  int result = EIO;
  if (guard_tripped == 0) {
    active_guard = &guard;
    work(context);
    result = 0;
  }
  active_guard = nullptr;
  guard_tripped = 0;
  return result;
}

}  // namespace zelvorn
