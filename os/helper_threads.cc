#include "os/helper_threads.h"

#include <algorithm>
#include <utility>

namespace zelvorn {

namespace {

// Fewer jobs than this run on the calling thread alone.
constexpr std::size_t kFewestJobsForHelpers = 4;

}  // namespace

HelperThreads::HelperThreads(std::size_t slots, int threads,
                             std::function<void(std::size_t slot)> run)
    : slots_(slots), run_job_(std::move(run)), done_(slots, false) {
  threads = std::min(threads, kMostHelperThreads);
  if (threads <= 0) return;
  // Room for every thread before the first starts: an exception leaving
  // here once one has started would end the process.
  threads_.reserve(static_cast<std::size_t>(threads));
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return;
  // Where the stack size is refused the threads are not started: the
  // system's default stack is many times the room counted for them.
  if (pthread_attr_setstacksize(&attributes, kHelperThreadStackBytes) == 0) {
    for (int i = 0; i < threads; ++i) {
      // Where the system gives no more threads or memory runs out for a
      // stack, the work goes on with the threads it has.
      pthread_t thread;
      if (pthread_create(&thread, &attributes, &HelperThreads::start, this) !=
          0) {
        break;
      }
      threads_.push_back(thread);
    }
  }
  pthread_attr_destroy(&attributes);
}

HelperThreads::~HelperThreads() {
  if (threads_.empty()) return;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    ran_.wait(lock, [this] { return run_ == handed_; });
    ending_ = true;
  }
  handed_over_.notify_all();
  for (pthread_t thread : threads_) pthread_join(thread, nullptr);
}

void HelperThreads::hand_over(std::size_t number) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_[number % slots_] = false;
    handed_ = number + 1;
  }
  if (!threads_.empty()) handed_over_.notify_one();
}

void HelperThreads::wait_for(std::size_t number) {
  const std::size_t slot = number % slots_;
  if (threads_.empty()) {
    run_job_(slot);
    return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  ran_.wait(lock, [&] { return bool{done_[slot]}; });
}

void* HelperThreads::start(void* self) {
  static_cast<HelperThreads*>(self)->work();
  return nullptr;
}

void HelperThreads::work() {
  for (;;) {
    std::size_t number = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      handed_over_.wait(lock, [this] { return ending_ || taken_ < handed_; });
      if (ending_) return;
      number = taken_++;
    }
    const std::size_t slot = number % slots_;
    run_job_(slot);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_[slot] = true;
      ++run_;
    }
    ran_.notify_all();
  }
}

int helpers_for(std::size_t jobs, int processors, int most) {
  if (jobs < kFewestJobsForHelpers) return 0;
  return std::max(0, std::min(most, processors - 1));
}

}  // namespace zelvorn
