// Threads that run numbered jobs ahead of the thread that hands them
// over, which takes them back in the same order: the per-field work of a
// pack (parsing a chunk of records, packing a part of the journal, laying
// out a share of the copy) runs on the other processors while the one
// thread that makes every file call goes on. The jobs share nothing but
// what the caller gives each slot; a job is handed over only once the one
// in its slot before it has been waited for.
#ifndef ZELVORN_OS_HELPER_THREADS_H_
#define ZELVORN_OS_HELPER_THREADS_H_

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace zelvorn {

// The threads one HelperThreads starts at most; more asked for are not
// started.
constexpr int kMostHelperThreads = 4;

// The stack each helper thread gets. A job keeps its data in its slot,
// not on the stack, and calls nothing deep, so a small stack holds it
// many times over (the system's default of 8 MiB would take the room of
// a pack under a tight ulimit -v, which is what the threads speed up).
constexpr std::size_t kHelperThreadStackBytes = std::size_t{256} << 10;

// The address space the threads of one HelperThreads take at most: each
// one's stack, with a guard page and the thread's own data beside it
// (counted as 64 KiB). A pack runs one HelperThreads at a time, so this
// is what its helper threads add to the memory it needs.
constexpr std::uint64_t kHelperThreadsMemory =
    std::uint64_t{kMostHelperThreads} *
    (kHelperThreadStackBytes + (std::uint64_t{64} << 10));

class HelperThreads {
 public:
  // `slots` jobs are in hand at once; job `number` runs as
  // run(number % slots). Starts up to `threads` threads (at most
  // kMostHelperThreads), each with a stack of kHelperThreadStackBytes;
  // fewer, or none, where the system gives no more or memory runs out
  // for them.
  HelperThreads(std::size_t slots, int threads,
                std::function<void(std::size_t slot)> run);
  // Waits for every job handed over, then ends the threads.
  ~HelperThreads();
  HelperThreads(const HelperThreads&) = delete;
  HelperThreads& operator=(const HelperThreads&) = delete;

  int threads() const { return static_cast<int>(threads_.size()); }

  // Hands over job number `number` (counted from 0, one after another).
  void hand_over(std::size_t number);

  // Waits until job `number` has run (runs it where there are no
  // threads).
  void wait_for(std::size_t number);

 private:
  static void* start(void* self);
  void work();

  std::size_t slots_;
  std::function<void(std::size_t)> run_job_;
  std::vector<pthread_t> threads_;
  std::mutex mutex_;
  std::condition_variable handed_over_;  // a job, or the end
  std::condition_variable ran_;
  std::size_t handed_ = 0;  // jobs handed over
  std::size_t taken_ = 0;   // of those, taken by a thread
  std::size_t run_ = 0;     // of those, run to their end
  std::vector<bool> done_;  // of each slot's job
  bool ending_ = false;
};

// The helper threads worth starting beside the calling thread for `jobs`
// jobs on `processors` usable processors: one fewer than the processors,
// at most `most`, and none for a few jobs, which take less than starting
// a thread.
int helpers_for(std::size_t jobs, int processors, int most);

}  // namespace zelvorn

#endif  // ZELVORN_OS_HELPER_THREADS_H_
