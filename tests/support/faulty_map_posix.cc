#include "tests/support/faulty_file_ops.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace zelvorn {
namespace testing_util {

// Lays over the mapping at `data`, from its middle page (rounded down)
// to its end, a shared mapping of an empty memory file: every page of
// it lies past that file's end, so touching one raises SIGBUS.
int make_second_half_unreadable(const unsigned char* data, std::uint64_t size) {
  const std::uint64_t page =
      static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const std::uint64_t pages = (size + page - 1) / page;
  const std::uint64_t readable = pages / 2 * page;
  int empty = ::memfd_create("faulty-map", MFD_CLOEXEC);
  if (empty < 0) return errno;
  void* start = const_cast<unsigned char*>(data) + readable;
  void* over = ::mmap(start, static_cast<std::size_t>(size - readable),
                      PROT_READ, MAP_SHARED | MAP_FIXED, empty, 0);
  int error = over == MAP_FAILED ? errno : 0;
  // The mapping keeps the memory file alive on its own.
  ::close(empty);
  return error;
}

}  // namespace testing_util
}  // namespace zelvorn
