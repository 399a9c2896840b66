// A mapped page that cannot be read ends the guarded work with EIO, and
// the process lives on.
#include "os/guarded_access.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "os/file_ops.h"
#include "tests/test_util.h"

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

}  // namespace
}  // namespace zelvorn
