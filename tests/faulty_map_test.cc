// Maps through the fault layer: a failed map is an error the caller can
// fall back from; a short map gives a mapping whose later pages raise
// SIGBUS, which a guarded read turns into EIO while the process lives.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os/file_ops.h"
#include "os/guarded_access.h"
#include "tests/support/faulty_file_ops.h"
#include "tests/support/fixture.h"
#include "tests/support/test_util.h"

namespace zelvorn {
namespace {

using testing_util::fault_on;
using testing_util::FaultyFileOps;
using testing_util::Op;

// Copies the mapping byte by byte into a buffer made beforehand, so the
// guarded work touches no heap of its own.
struct Copy {
  const unsigned char* data;
  std::size_t size;
  unsigned char* out;
  std::size_t bytes_seen = 0;
};

void copy_out(void* context) {
  Copy* c = static_cast<Copy*>(context);
  for (std::size_t i = 0; i < c->size; ++i) {
    c->out[i] = c->data[i];
    ++c->bytes_seen;
  }
}

// Bytes that differ from page to page and within each page.
std::string file_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  }
  return bytes;
}

std::size_t page_size() {
  return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Whether any page of [data, data + size) is still mapped: msync fails
// with ENOMEM on a range that holds no mapping at all.
bool wholly_unmapped(const unsigned char* data, std::size_t size) {
  for (std::size_t at = 0; at < size; at += page_size()) {
    void* page = const_cast<unsigned char*>(data) + at;
    if (::msync(page, page_size(), MS_ASYNC) == 0) return false;
  }
  return true;
}

TEST(FaultyMap, ShortMapFaultsFromTheMiddlePageOnAndTheProcessLives) {
  const std::size_t page = page_size();
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t readable;  // bytes before the first page that faults
  } cases[] = {
      {"four pages", 4 * page, 2 * page},
      {"three pages", 3 * page, page},
      {"two and a bit pages", 2 * page + 100, page},
      {"two pages", 2 * page, page},
      {"one page", page, 0},
      {"under one page", 100, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_util::ScopedTempDir dir;
    const std::string path = dir.file("memo.dbt");
    const std::string bytes = file_bytes(c.size);
    fixture::write_file(path, bytes);
    FaultyFileOps ops(posix_file_ops());
    ops.add_fault(fault_on(Op::kMapReadOnly, path, 1, EIO, true));
    int fd = -1;
    ASSERT_EQ(0, ops.open_read_only(path, &fd));
    const unsigned char* data = nullptr;
    ASSERT_EQ(0, ops.map_read_only(fd, c.size, &data));
    ASSERT_NE(nullptr, data);
    EXPECT_EQ(1, ops.faults_hit());

    std::vector<unsigned char> out(c.size);
    Copy copy{data, c.size, out.data()};
    EXPECT_EQ(EIO, run_guarded(copy_out, &copy));
    EXPECT_EQ(c.readable, copy.bytes_seen);
    EXPECT_EQ(0, std::memcmp(out.data(), bytes.data(), copy.bytes_seen));
    // The fault is in the mapping, not in the file: it stays on every
    // later touch, and the readable part still reads.
    Copy again{data + c.readable, c.size - c.readable, out.data()};
    EXPECT_EQ(EIO, run_guarded(copy_out, &again));
    EXPECT_EQ(0u, again.bytes_seen);
    Copy first_half{data, c.readable, out.data()};
    EXPECT_EQ(0, run_guarded(copy_out, &first_half));

    // One unmap takes away the real part and the faulting part.
    EXPECT_EQ(0, ops.unmap(data, c.size));
    EXPECT_TRUE(wholly_unmapped(data, c.size));
    EXPECT_EQ(0, ops.close(fd));
  }
}

TEST(FaultyMap, FailedMapReturnsTheErrorAndTheNextMapWorks) {
  testing_util::ScopedTempDir dir;
  const std::string path = dir.file("memo.dbt");
  const std::string bytes = file_bytes(3 * page_size() + 10);
  fixture::write_file(path, bytes);
  FaultyFileOps ops(posix_file_ops());
  ops.add_fault(fault_on(Op::kMapReadOnly, path, 1, ENODEV));
  int fd = -1;
  ASSERT_EQ(0, ops.open_read_only(path, &fd));
  const unsigned char* data = nullptr;
  EXPECT_EQ(ENODEV, ops.map_read_only(fd, bytes.size(), &data));
  EXPECT_EQ(nullptr, data);

  ASSERT_EQ(0, ops.map_read_only(fd, bytes.size(), &data));
  std::vector<unsigned char> out(bytes.size());
  Copy copy{data, bytes.size(), out.data()};
  EXPECT_EQ(0, run_guarded(copy_out, &copy));
  EXPECT_EQ(0, std::memcmp(out.data(), bytes.data(), bytes.size()));
  EXPECT_EQ(0, ops.unmap(data, bytes.size()));
  EXPECT_EQ(0, ops.close(fd));

  // Both maps are logged under the file's name, the unmap is not.
  std::vector<std::string> logged;
  for (const testing_util::Call& call : ops.calls()) {
    logged.push_back(std::string(testing_util::op_name(call.op)) + " " +
                     call.path);
  }
  const std::vector<std::string> expected = {
      "open_read_only " + path, "map_read_only " + path,
      "map_read_only " + path, "close " + path};
  EXPECT_EQ(expected, logged);
}

}  // namespace
}  // namespace zelvorn
