// Turning a pack status into the words the user sees.
#ifndef ZELVORN_APP_REPORT_STATUS_H_
#define ZELVORN_APP_REPORT_STATUS_H_

#include <cstdio>

#include "base/pack_status.h"

namespace zelvorn {

// The message printed when no argument is given (exit status 1).
extern const char kMissingArgumentMessage[];

// Prints the message of `status` on `out`: its pieces one after the
// other, with no line break between them and none after the last. A
// status without a message prints nothing.
void report_status(PackStatus status, std::FILE* out);

}  // namespace zelvorn

#endif  // ZELVORN_APP_REPORT_STATUS_H_
