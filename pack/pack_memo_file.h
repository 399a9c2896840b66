// The whole packing run for one table.
#ifndef ZELVORN_PACK_PACK_MEMO_FILE_H_
#define ZELVORN_PACK_PACK_MEMO_FILE_H_

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "os/file_ops.h"
#include "plan/pack_status.h"
#include "plan/table_names.h"

namespace zelvorn {

// How far a run has come, for a display of its progress.
struct PackProgress {
  std::uint64_t records_done = 0;
  std::uint64_t record_count = 0;
  // Set on the last call, made once the record walk is over whatever its
  // outcome, before anything is said on `err`. The sizes are those of
  // the old memo file and of the new one as the walk left it; they are
  // the final sizes when the run then ends with status 0.
  bool walk_over = false;
  std::uint64_t old_memo_bytes = 0;
  std::uint64_t new_memo_bytes = 0;
};

// What a run works with besides the base name.
struct PackEnvironment {
  FileOps* ops = nullptr;
  std::FILE* out = nullptr;  // the banner
  std::FILE* err = nullptr;  // diagnostics: one line per cause
  // Nonzero once the run is asked to stop (SIGINT, SIGTERM, SIGHUP).
  // Seen at the safe points before the table is rewritten; afterwards the
  // run goes on to its end. May be null.
  const volatile std::sig_atomic_t* interrupted = nullptr;
  // Told after each record of the walk, and once more when it is over.
  // May be empty.
  std::function<void(const PackProgress&)> progress;
  // Threads that read the old memo file ahead of the copy's writes; -1:
  // chosen from the size of the copy and the machine's processors.
  int copy_helpers = -1;
};

// Packs the memo file of table `base_name` (".dbf" and ".dbt" are added)
// and returns the pack status. Every status that reading decides ends the
// run before anything changes. On a failure after that, the table file
// and the file under the memo name are left as they were and the backup
// is moved back, but for a table rewrite whose put-back failed too: then
// both memo files are kept and standard error says where. On success the
// old memo file stays under kBackupName.
PackStatus pack_memo_file(const std::string& base_name,
                          const PackEnvironment& env);

}  // namespace zelvorn

#endif  // ZELVORN_PACK_PACK_MEMO_FILE_H_
