// How GoogleTest prints a pack status (tests/support/test_util.h): "status 20".
#include <ostream>

#include "base/pack_status.h"
#include "tests/support/test_util.h"

namespace zelvorn {

void PrintTo(PackStatus status, std::ostream* out) {
  *out << "status " << exit_status_of(status);
}

}  // namespace zelvorn
