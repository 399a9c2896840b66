// The copy's helper threads where memory runs out while they are
// started: the copy goes on with the threads it has, or with none, and
// the process lives on to undo the run.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "copy/copy_jobs.h"

namespace {

// Allocations through operator new the calling thread may still make
// before the next one throws std::bad_alloc; -1: no limit. Only the
// thread that sets it is limited, so that other threads and the rest of
// the test binary allocate as ever.
thread_local int allocations_left = -1;

void* allocate(std::size_t size) {
  if (allocations_left == 0) throw std::bad_alloc();
  if (allocations_left > 0) --allocations_left;
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

// Every plain form of new and delete is replaced together, so that each
// block is freed the way it was allocated; this file is a test binary of
// its own (zelvorn_memory_tests), so no other test runs with them.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return operator new(size, std::nothrow);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}

namespace zelvorn {
namespace {

// In a child process: starts four helper threads with only `allocations`
// allocations left, then has them run one job. Returns how the child
// ended: "exit 9" where std::bad_alloc reached the caller (as a run
// catches it, to undo itself), "exit 1N" with the N threads it got, or
// the signal that ended it.
std::string start_helpers_with(int allocations) {
  const pid_t child = ::fork();
  if (child < 0) return "no fork";
  if (child == 0) {
    std::vector<CopyJob> jobs(2);
    allocations_left = allocations;
    try {
      CopyHelpers helpers(&jobs, 4);
      allocations_left = -1;
      prepare_copy_job(&jobs[0], 0, 0);
      helpers.hand_over(0);
      helpers.wait_for(0);
      ::_exit(10 + helpers.threads());
    } catch (const std::bad_alloc&) {
      ::_exit(9);
    }
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return "no wait";
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "exit " + std::to_string(WEXITSTATUS(status));
}

TEST(CopyHelpers, MemoryRunningOutWhileThreadsStartLeavesTheThreadsMade) {
  // From none of the allocations of starting four threads up to all of
  // them.
  for (int allocations = 0; allocations <= 12; ++allocations) {
    SCOPED_TRACE("allocations left: " + std::to_string(allocations));
    const std::string ended = start_helpers_with(allocations);
    if (ended == "exit 9") continue;
    ASSERT_EQ(ended.rfind("exit 1", 0), 0u) << ended;
    const int threads = std::stoi(ended.substr(5)) - 10;
    EXPECT_GE(threads, 0);
    EXPECT_LE(threads, 4);
    if (allocations == 12) {
      EXPECT_EQ(threads, 4);
    }
  }
}

}  // namespace
}  // namespace zelvorn
