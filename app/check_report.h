// The report of `zelvorn --check`.
#ifndef ZELVORN_APP_CHECK_REPORT_H_
#define ZELVORN_APP_CHECK_REPORT_H_

#include <cstdio>

#include "check/check_memo_file.h"

namespace zelvorn {

// Prints the report of `check` on `out`, one item a line, ending with
// the status a pack would end with.
void print_check_report(const MemoFileCheck& check, std::FILE* out);

}  // namespace zelvorn

#endif  // ZELVORN_APP_CHECK_REPORT_H_
