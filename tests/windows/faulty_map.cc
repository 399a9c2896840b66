#include "tests/support/faulty_file_ops.h"

#include <cerrno>

namespace zelvorn {
namespace testing_util {

// Windows has no way to lay an unreadable file over a part of a view so
// that touching it raises an in-page error (a page made inaccessible
// raises an access violation, which is no failed read): the map fails
// instead, and the run reads the file.
int make_second_half_unreadable(const unsigned char* data, std::uint64_t size) {
  (void)data;
  (void)size;
  return ENOTSUP;
}

}  // namespace testing_util
}  // namespace zelvorn
