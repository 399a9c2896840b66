// The next run's recovery of an interrupted pack, and the read-only
// account of it that --check gives. Recovery carries out the plan of
// journal/recovery_plan.h one step at a time, each made durable before the
// next, so that a run that dies during recovery is recovered in turn.
#ifndef ZELVORN_JOURNAL_RECOVERY_H_
#define ZELVORN_JOURNAL_RECOVERY_H_

#include <string>

#include "base/pack_status.h"
#include "base/reporter.h"
#include "journal/recovery_plan.h"
#include "os/file_ops.h"

namespace zelvorn {

enum class RecoveryOutcome {
  kNoJournal,      // nothing was found: pack as usual
  kDraftRemoved,   // only a draft, now removed: pack as usual
  kUndone,         // the old memo file is back, the journal gone: pack as usual
  kFinished,       // the interrupted pack is complete: end with status 0
                   // (23 where it was a salvage that changed fields)
  kFoundFinished,  // its journal said it was complete, now removed: status 0
                   // (or 23, as kFinished)
  kCannot,         // status 21; nothing changed unless a step failed
};

struct RecoveryResult {
  RecoveryOutcome outcome = RecoveryOutcome::kNoJournal;
  std::string backup_path;   // where the old memo file is kept, if known
  std::string journal_path;  // the journal found, if any
};

// The one rule of where the journal of an interrupted pack lies: beside
// the file that the memo name leads to, its symbolic links followed,
// since during a pack the name may be a link to where the memo file was.
// Where the links cannot be followed, beside the name itself (reading
// the plan then refuses the link). Returns the memo file's path there.
std::string interrupted_pack_memo_path(FileOps& ops,
                                       const std::string& memo_name);

// Puts right an interrupted pack of the table open as `table_fd` (open
// for reading and writing and locked by the caller) whose memo file is
// named `memo_name` as the run formed it (its journal found by
// interrupted_pack_memo_path), beside the table's real path
// `table_path`. Tells `report` one recovery note when it finds
// anything: what it did, or what does not fit the journal and where the
// backup and the journal are. Returns kOk; kSalvaged (23) where it
// finished a salvage that changed fields, whose lines died with the run
// that made them; or kCannotRecover (21) with result->outcome kCannot.
PackStatus recover_interrupted_pack(FileOps& ops, const std::string& memo_name,
                                    int table_fd, const std::string& table_path,
                                    Reporter& report, RecoveryResult* result);

// What --check says about an interrupted pack.
struct RecoveryAssessment {
  RecoveryAction action = RecoveryAction::kNone;
  // Set when the next run ends with predicted_status without packing:
  // kOk when it finishes the pack (kSalvaged when that is a salvage that
  // changed fields), kCannotRecover when it cannot recover.
  // Unset when it puts the old memo file back (or finds nothing to do)
  // and then packs as usual: the status is then that of a pack of the
  // table with its old memo file.
  bool ends_run = false;
  PackStatus predicted_status = PackStatus::kOk;
  std::string old_memo_path;  // where the old memo file is now
  std::string text;           // one line for the report; empty with kNone
  // With kNone or kRemoveDraft: a -new file beside the memo file that the
  // next run leaves where it is, not being provably a pack's own.
  bool new_memo_left = false;
};

// The decision of recover_interrupted_pack, the journal found by the same
// rule, changing nothing: `table_fd` may be open read only.
RecoveryAssessment assess_interrupted_pack(FileOps& ops,
                                           const std::string& memo_name,
                                           int table_fd,
                                           const std::string& table_path);

}  // namespace zelvorn

#endif  // ZELVORN_JOURNAL_RECOVERY_H_
