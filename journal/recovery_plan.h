// What the next run does about an interrupted pack, worked out from the
// journal and the files without changing anything. Recovery carries the
// plan out; --check reports it.
#ifndef ZELVORN_JOURNAL_RECOVERY_PLAN_H_
#define ZELVORN_JOURNAL_RECOVERY_PLAN_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "journal/journal.h"
#include "os/file_ops.h"

namespace zelvorn {

enum class RecoveryAction {
  kNone,            // no journal and no draft: nothing to do
  kRemoveDraft,     // only a draft, or a lone -new file provably a pack's
                    // own: the pack had changed nothing
  kUndo,            // the table holds its old fields: put the old memo back
  kFinish,          // the table rewrite may have begun: complete it
  kRemoveFinished,  // the journal says its pack was complete: it goes
  kCannot,          // the files do not fit the journal: status 21
};

// Undo: how the old memo file gets its own name back.
enum class OldMemoStep {
  kInPlace,           // it is under the memo name, the backup name is free
  kMoveBack,          // it is only under the backup name
  kRemoveBackupName,  // it is under both names
};

// What becomes of the copy of the table a pack keeps with --backup-dir,
// made under its "-new" name and renamed to its own once the table is
// rewritten.
enum class TableCopyStep {
  kNone,             // no copy, or it is under its own name already
  kRemoveDraft,      // undo: the "-new" name goes
  kCommit,           // finish: the "-new" name is renamed to its own
  kRemoveDraftName,  // finish: it is under both names
  kKeepDraft,        // finish: its own name holds another file; left
  kMissing,          // finish: it is under neither name; said
};

// Finish: how the new memo file gets the memo name.
enum class NewMemoStep {
  kInPlace,        // it is under the memo name
  kRename,         // it is only under the -new name
  kRemoveNewName,  // it is under both names
};

struct RecoveryPlan {
  RecoveryAction action = RecoveryAction::kNone;
  std::string why;  // kCannot: what does not fit, in one phrase
  // kCannot for now: another program's lease keeps this file of the
  // pack's out (its open ends at once with EAGAIN, where Linux would
  // otherwise wait in silence); the run ends with status 20, and a later
  // one decides.
  std::string leased_path;
  // kCannot: the way out of it, where it is not the usual one (the
  // table given back the layout and the records it had at the pack).
  std::string way_out;
  std::string journal_path;  // as found on disk; empty when none
  std::string draft_path;    // a draft found beside it, or empty
  JournalContents journal;
  // The names the journal speaks of, with the memo file's directory as
  // this run reaches it.
  std::string memo_path;
  std::string new_memo_path;
  // Where the old memo file is: at the journal's path for it, or at the
  // same place relative to the memo file's directory, where the folders
  // were renamed or are reached through another mount since.
  std::string backup_path;
  // Finish: the backup is at neither place. The finish does not need
  // it, and says where it was expected.
  bool backup_missing = false;
  // The memo file's directory as the journal recorded it, where that is
  // the very directory this run reaches otherwise (through another
  // mount, say): a move back that the mounts refuse (EXDEV) is made
  // there. Empty otherwise.
  std::string recorded_memo_dir;
  bool remove_new_memo = false;  // undo: a -new file stands
  // No journal, but a -new file beside the memo file. It is a pack's own
  // (kRemoveDraft removes it) where it has the memo file's owner and its
  // header block is the memo file's but for the next free block number,
  // which a pack writes there; or where it is the memo file itself under
  // both names. Otherwise it is left, and `why` says what it is.
  bool lone_new_memo_ours = false;
  // The copy of the table the pack kept beside the backup (--backup-dir),
  // found where the backup is, and the "-new" name it was made under;
  // empty where the pack kept none.
  std::string table_backup_path;
  std::string table_copy_draft_path;
  TableCopyStep table_copy_step = TableCopyStep::kNone;
  OldMemoStep old_memo_step = OldMemoStep::kInPlace;
  NewMemoStep new_memo_step = NewMemoStep::kInPlace;
  // Finish: the table's size now, and the recorded fields that the
  // table's own program has written since the new memo file took the
  // memo name (by index into the journal's fields; empty: none), which
  // the finish leaves as they are.
  std::uint64_t table_size = 0;
  std::vector<bool> kept_fields;
  std::size_t kept_count = 0;
};

// Looks for a journal (or a draft) of the pack of the table open as
// `table_fd` beside `memo_path` (the memo file's path as the run forms
// it; the file itself may be missing), reads it, compares the files with
// it and says what is to be done. Makes only reading calls, so it serves
// --check as well; the caller holds the table's lock.
RecoveryPlan plan_recovery(FileOps& ops, const std::string& memo_path,
                           int table_fd);

// `dir` and `leaf` joined, without a leading "./".
std::string path_in(const std::string& dir, const std::string& leaf);

}  // namespace zelvorn

#endif  // ZELVORN_JOURNAL_RECOVERY_PLAN_H_
