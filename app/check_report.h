// The report of `zelvorn --check`.
#ifndef ZELVORN_APP_CHECK_REPORT_H_
#define ZELVORN_APP_CHECK_REPORT_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "check/check_memo_file.h"

namespace zelvorn {

// Prints the report of `check` on `out`, one item a line, ending with
// the status a pack would end with.
void print_check_report(const MemoFileCheck& check, std::FILE* out);

// One table of a check of several (--backup-dir): its memo file's size
// now and after a pack.
struct CheckSumRow {
  std::string table_path;
  std::string memo_path;
  int exit_status = 0;       // the status a pack of it would end with
  bool sizes_known = false;  // the memo file read and every pointer sound
  std::uint64_t old_bytes = 0;
  std::uint64_t new_bytes = 0;
  bool nothing_to_reclaim = false;
};

// The closing lines of a check of several tables: one a table, then the
// sum over those whose sizes are known, and the status the run of their
// packs would end with.
void print_check_sum(const std::vector<CheckSumRow>& rows, int run_status,
                     std::FILE* out);

}  // namespace zelvorn

#endif  // ZELVORN_APP_CHECK_REPORT_H_
