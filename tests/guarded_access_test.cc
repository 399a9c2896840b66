// A mapped page that cannot be read ends the guarded work with EIO, and
// the process lives on.
#include "os/guarded_access.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "os/file_ops.h"
#include "tests/support/test_util.h"

namespace zelvorn {
namespace {

struct Scan {
  const unsigned char* data;
  std::size_t size;
  std::size_t bytes_seen = 0;
  unsigned sum = 0;
};

void scan(void* context) {
  Scan* s = static_cast<Scan*>(context);
  for (std::size_t i = 0; i < s->size; ++i) {
    s->sum += s->data[i];
    ++s->bytes_seen;
  }
}

TEST(GuardedAccess, APageCutOffUnderTheMappingIsAnErrorNotACrash) {
  testing_util::ScopedTempDir dir;
  const std::string path = dir.file("memo.dbt");
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, ::ftruncate(fd, static_cast<off_t>(4 * page)));
  FileOps& ops = posix_file_ops();
  const unsigned char* data = nullptr;
  ASSERT_EQ(0, ops.map_read_only(fd, 4 * page, &data));

  Scan whole{data, 4 * page};
  EXPECT_EQ(0, run_guarded(scan, &whole));
  EXPECT_EQ(4 * page, whole.bytes_seen);

  // The file loses its last two pages while mapped: touching them now
  // raises SIGBUS.
  ASSERT_EQ(0, ::ftruncate(fd, static_cast<off_t>(2 * page)));
  Scan cut{data, 4 * page};
  EXPECT_EQ(EIO, run_guarded(scan, &cut));
  EXPECT_EQ(2 * page, cut.bytes_seen);
  // The guard is gone afterwards and can be set up again.
  Scan again{data, 2 * page};
  EXPECT_EQ(0, run_guarded(scan, &again));
  EXPECT_EQ(EIO, run_guarded(scan, &cut));

  EXPECT_EQ(0, ops.unmap(data, 4 * page));
  ::close(fd);
}

// Threads that read a mapping at the same time each have their own
// guard: a thread that meets a bad page stops with EIO, while the others
// read on unharmed, and their guards outlive the first one's end.
TEST(GuardedAccess, EachThreadStopsAtItsOwnBadPage) {
  testing_util::ScopedTempDir dir;
  const std::string path = dir.file("memo.dbt");
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t pages = 256;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, ::ftruncate(fd, static_cast<off_t>(pages * page)));
  FileOps& ops = posix_file_ops();
  const unsigned char* data = nullptr;
  ASSERT_EQ(0, ops.map_read_only(fd, pages * page, &data));
  ASSERT_EQ(0, ::ftruncate(fd, static_cast<off_t>(pages / 2 * page)));

  // Half the threads read the readable half over and over; the others
  // run into the cut-off half.
  constexpr int kThreads = 8;
  int results[kThreads] = {};
  std::size_t seen[kThreads] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const bool into_the_cut = t % 2 == 1;
      for (int round = 0; round < 20; ++round) {
        Scan s{data, (into_the_cut ? pages : pages / 2) * page};
        results[t] |= run_guarded(scan, &s);
        seen[t] = s.bytes_seen;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    EXPECT_EQ(results[t], t % 2 == 1 ? EIO : 0);
    EXPECT_EQ(seen[t], pages / 2 * page);
  }
  EXPECT_EQ(0, ops.unmap(data, pages * page));
  ::close(fd);
}

// Outside guarded work a bad page still ends the process with SIGBUS,
// also once a guard has been set up and ended.
TEST(GuardedAccess, ABadPageOutsideAGuardStillKills) {
  testing_util::ScopedTempDir dir;
  const std::string path = dir.file("memo.dbt");
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, ::ftruncate(fd, static_cast<off_t>(2 * page)));
  const unsigned char* data = nullptr;
  ASSERT_EQ(0, posix_file_ops().map_read_only(fd, 2 * page, &data));
  ASSERT_EQ(0, ::ftruncate(fd, static_cast<off_t>(page)));
  Scan cut{data, 2 * page};
  ASSERT_EQ(EIO, run_guarded(scan, &cut));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A read the compiler must make: the byte is not otherwise used.
    const unsigned char byte =
        *static_cast<const volatile unsigned char*>(data + page);
    ::_exit(byte);
  }
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS) << status;
  ::close(fd);
}

void do_nothing(void*) {}

// A SIGBUS sent to the process (kill -BUS) outside guarded work ends it,
// as it did before any guard was set up: the handler that stays in
// place for the guards must not swallow it.
void send_bus(void*) { ::kill(::getpid(), SIGBUS); }

// A SIGBUS sent with kill is no unreadable page: it ends the process,
// inside guarded work as outside it, also once a guard has run.
TEST(GuardedAccess, ASigbusSentWithKillStillKills) {
  ASSERT_EQ(0, run_guarded(do_nothing, nullptr));
  for (bool guarded : {false, true}) {
    SCOPED_TRACE(guarded ? "inside a guard" : "outside a guard");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (guarded) {
        run_guarded(send_bus, nullptr);
      } else {
        send_bus(nullptr);
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS) << status;
  }
}

}  // namespace
}  // namespace zelvorn
