// The whole packing run for one table.
#ifndef ZELVORN_PACK_PACK_MEMO_FILE_H_
#define ZELVORN_PACK_PACK_MEMO_FILE_H_

#include <csignal>
#include <string>

#include "base/pack_status.h"
#include "base/reporter.h"
#include "os/file_ops.h"
#include "surroundings/table_names.h"

namespace zelvorn {

// What a run works with besides the base name.
struct PackEnvironment {
  FileOps* ops = nullptr;
  // Told the banner, each cause of a failure, notes and progress. May be
  // null: then nothing is said.
  Reporter* reporter = nullptr;
  // Nonzero once the run is asked to stop (SIGINT, SIGTERM, SIGHUP).
  // Seen at the safe points before the table is rewritten; afterwards the
  // run goes on to its end. May be null.
  const volatile std::sig_atomic_t* interrupted = nullptr;
  // Threads that read the old memo file ahead of the copy's writes; -1:
  // chosen from the size of the copy and the machine's processors.
  int copy_helpers = -1;
  // --forget-journal: instead of a pack, remove a journal that can be
  // neither finished nor undone, where every memo field of the table
  // fits the memo file as it is now (journal/journal_forget.h).
  bool forget_journal = false;
  // --without-locks: pack a table that cannot be locked at all (the file
  // system offers neither kind of lock) instead of refusing it with 20.
  bool without_locks = false;
  // The block size the new memo file is to have (--block-size), taken by
  // a FoxPro or Visual FoxPro memo file only; 0: the old one's.
  std::uint32_t block_size = 0;
  // --salvage: a memo that cannot be read whole (a field that names no
  // memo, a memo that runs past the end of the file) does not stop the
  // pack: its fields are made blank or the memo cut to what the file
  // holds, each told to the reporter once the pack is done, and the run
  // ends with 23. A read error still ends it with 15.
  bool salvage = false;
  // --backup-dir: the directory the old memo file is moved to, under its
  // own name, with a copy of the table beside it; empty: the old memo
  // file alone, as kBackupName in the current directory.
  std::string backup_dir;
};

// Packs the memo file of the table `name` (its table file, and its memo
// file by the kind's ending or the dialect's) and returns the pack status. Every status that reading decides ends the
// run before anything changes. On a failure after that, the table file
// and the file under the memo name are left as they were and the backup
// is moved back, but for a table rewrite whose put-back failed too: then
// both memo files are kept and the reporter is told where. On success the
// old memo file stays under kBackupName, or with a backup directory under
// its own name there, beside the copy of the table as it was.
PackStatus pack_memo_file(const TableName& name, const PackEnvironment& env);
// The same of the table `base_name`.dbf.
PackStatus pack_memo_file(const std::string& base_name,
                          const PackEnvironment& env);

}  // namespace zelvorn

#endif  // ZELVORN_PACK_PACK_MEMO_FILE_H_
