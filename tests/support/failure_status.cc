// The status each failed call of a clean pack must end the run with, told
// by how far the run had come: the rules the fault sweeps (through the
// file layer and from outside with strace) check every call against.
#include "base/pack_status.h"
#include "surroundings/table_names.h"
#include "tests/support/fault_sweep.h"

namespace zelvorn {
namespace testing_util {

namespace {

// How far a run had come before a call, told by the calls before it.
struct Stage {
  bool table_open = false;       // the table has been opened
  bool recovery_looked = false;  // the journal was looked for
  bool memo_open = false;        // the old memo file has been opened
  bool table_sized = false;      // the table's size was asked: scan next
  int table_seeks = 0;           // seeks on the table so far
  bool journal_begun = false;    // the journal's draft was made
  bool moved = false;            // the move to the backup was tried
  bool backup_open = false;     // the run reads the old memo file as the backup
  bool created = false;         // the new memo file was created
  bool header_written = false;  // a write to the new memo file was made
  bool new_synced = false;      // the new memo file's data is synced
  bool memo_closed = false;     // the new memo file is complete, synced
  bool in_place = false;        // the new memo file took the memo name
  bool table_synced = false;    // the table rewrite is durable
  bool journal_removed = false;  // the pack is complete
  std::string looked_up;         // the name last looked for
};

Stage stage_before(const std::vector<Call>& log, std::size_t index,
                   const TableFiles& table) {
  Stage s;
  const std::string new_memo = table.memo_file + "-new";
  const std::string draft = table.memo_file + "-journal.tmp";
  const std::string journal = table.memo_file + "-journal";
  for (std::size_t i = 0; i < index; ++i) {
    const Call& c = log[i];
    const bool on_memo = c.path == table.memo_file;
    const bool on_new = c.path == new_memo;
    if (!s.table_open && c.op == Op::kStat) s.looked_up = c.path;
    if (c.op == Op::kOpenReadWrite && c.path == table.table_file) {
      s.table_open = true;
    }
    if (s.table_open && c.op == Op::kListDirectory) s.recovery_looked = true;
    if ((c.op == Op::kOpenReadOnly || c.op == Op::kOpenReadWrite) && on_memo) {
      s.memo_open = true;
    }
    if (c.op == Op::kFstat && c.path == table.table_file) s.table_sized = true;
    // The scan's seeks: a Visual FoxPro table's look for a memo field
    // before the memo file is opened seeks too.
    if (c.op == Op::kSeek && c.path == table.table_file && s.memo_open) {
      ++s.table_seeks;
    }
    if (c.op == Op::kCreateNew && c.path == draft) s.journal_begun = true;
    if ((c.op == Op::kRenameNoreplace || c.op == Op::kLink) && on_memo) {
      s.moved = true;
    }
    // The old memo file is read as the backup through the descriptor it
    // was read by: the move done, the run goes on to the new memo file.
    if (s.moved && c.op == Op::kCreateNew && on_new) s.backup_open = true;
    if (c.op == Op::kCreateNew && on_new) s.created = true;
    if (s.created && c.op == Op::kWrite && on_new) s.header_written = true;
    // Synced and told its identity, it stays open to the run's end.
    if (s.created && c.op == Op::kSync && on_new) s.new_synced = true;
    if (s.new_synced && c.op == Op::kFstat && on_new) s.memo_closed = true;
    if ((c.op == Op::kRenameNoreplace || c.op == Op::kLink) && on_new) {
      s.in_place = true;
    }
    if (s.in_place && c.op == Op::kSync && c.path == table.table_file) {
      s.table_synced = true;
    }
    if (c.op == Op::kUnlink && c.path == journal) s.journal_removed = true;
  }
  return s;
}

// A failed name lookup leaves the name formed from the argument: that
// only matters when no file of exactly that name exists.
PackStatus lookup_failure_status(const std::string& formed,
                                 const TableFiles& table) {
  // The memo file of a table that is not dBASE's is named again once the
  // table's byte 0 is read.
  const std::string fpt = ".fpt";
  const bool is_fpt =
      table.memo_file.size() > 4 &&
      table.memo_file.compare(table.memo_file.size() - 4, 4, fpt) == 0;
  if (is_fpt && formed == table.argument + ".dbt") return PackStatus::kOk;
  bool is_table = formed == table.argument + ".dbf";
  const std::string& on_disk = is_table ? table.table_file : table.memo_file;
  if (formed == on_disk) return PackStatus::kOk;
  return is_table ? PackStatus::kTableOpenFailed
                  : PackStatus::kMemoCannotMoveAside;
}

// Statuses 10 to 13 for the header and descriptor reads of the scan,
// 16 for the reads of the records behind them.
PackStatus scan_failure_status(const Stage& s, Op op) {
  if (op == Op::kSeek) {
    if (s.table_seeks == 0) return PackStatus::kTableSeekFailed;
    return s.table_seeks == 1 ? PackStatus::kDescriptorSeekFailed
                              : PackStatus::kTableDoesNotFit;
  }
  if (s.table_seeks == 1) return PackStatus::kTableHeaderReadFailed;
  return s.table_seeks == 2 ? PackStatus::kFirstDescriptorReadFailed
                            : PackStatus::kTableDoesNotFit;
}

bool is_data_op(Op op) {
  return op == Op::kRead || op == Op::kWrite || op == Op::kSeek ||
         op == Op::kSync || op == Op::kStartWriteback || op == Op::kClose;
}

}  // namespace

std::optional<PackStatus> failure_status(const std::vector<Call>& log,
                                         std::size_t index,
                                         const TableFiles& table, int error) {
  const bool want_of_room =
      error == ENOSPC || error == EDQUOT || error == EFBIG;
  const Call& c = log[index];
  const Stage s = stage_before(log, index, table);
  const std::string& T = table.table_file;
  const std::string& M = table.memo_file;
  const bool on_table = c.path == T;
  const bool on_memo = c.path == M;
  const bool on_backup = c.path == kBackupName;
  const bool on_new = c.path == M + "-new";
  const bool on_draft = c.path == M + "-journal.tmp";
  const bool on_journal = c.path == M + "-journal";
  const bool is_lock = c.op == Op::kLockRecordRange || c.op == Op::kLockFlock;
  const bool is_move =
      c.op == Op::kRenameNoreplace || c.op == Op::kLink || c.op == Op::kUnlink;

  // A write lease that cannot be had leaves the run to its locks, and a
  // lease that cannot be asked about is taken as kept: the pack goes on.
  if (c.op == Op::kTakeWriteLease || c.op == Op::kLeaseBroken) {
    return PackStatus::kOk;
  }
  // The look for another program's lease on a file just before it is
  // opened (seen from outside the layer): a file that cannot be looked
  // at is left to its open.
  if (c.op == Op::kStat && index + 1 < log.size() &&
      (log[index + 1].op == Op::kOpenReadOnly ||
       log[index + 1].op == Op::kOpenReadWrite) &&
      log[index + 1].path == c.path) {
    return PackStatus::kOk;
  }
  if (!s.table_open) {
    if (c.op == Op::kStat) return lookup_failure_status(c.path, table);
    if (c.op == Op::kListDirectory) {
      return lookup_failure_status(s.looked_up, table);
    }
    // Closing the directory once its names are read changes nothing.
    if (c.op == Op::kClose && c.path == ".") return PackStatus::kOk;
    if (c.op == Op::kOpenReadWrite && on_table)
      return PackStatus::kTableOpenFailed;
    // The table's name is followed through its links before it is opened.
    if (c.op == Op::kLstat && on_table) return PackStatus::kTableOpenFailed;
    return std::nullopt;
  }
  // A directory opened only to sync it is closed unchecked.
  if (c.op == Op::kClose && c.path == ".") return PackStatus::kOk;
  // The table's lock, and the look for a journal under it: a lock that
  // fails otherwise than as unsupported is not had (status 20); a
  // directory that cannot be read may hide a journal (status 21).
  if (!s.recovery_looked) {
    if (is_lock && on_table) return PackStatus::kTableInUse;
    // The table's byte 0, which tells its memo file's name, and that
    // name looked up.
    if (c.op == Op::kRead && on_table) return PackStatus::kSignatureReadFailed;
    if (c.op == Op::kStat && on_memo)
      return lookup_failure_status(c.path, table);
    // Without the current directory the table's path is said as given.
    if (c.op == Op::kCurrentDirectory) return PackStatus::kOk;
    // The memo name is followed through its links to find the journal;
    // where that fails the journal is looked for beside the name itself.
    if (c.op == Op::kLstat && on_memo) return PackStatus::kOk;
    if (c.op == Op::kListDirectory) return PackStatus::kCannotRecover;
    return std::nullopt;
  }
  // Reading the plan, before anything changes.
  if (!s.memo_open) {
    // The rest of the look for a journal (seen from outside the layer).
    if (c.op == Op::kListDirectory) return PackStatus::kCannotRecover;
    // With no journal, a -new file is looked for: one that cannot be
    // seen is taken as none, and the pack makes its own.
    if (c.op == Op::kLstat && on_new) return PackStatus::kOk;
    // A Visual FoxPro table's fields are looked at for a memo field
    // before the memo file: where that fails, the memo file decides.
    const unsigned char signature =
        table.table.empty() ? 0 : static_cast<unsigned char>(table.table[0]);
    if ((c.op == Op::kRead || c.op == Op::kSeek) && on_table &&
        signature >= 0x30 && signature <= 0x32) {
      return PackStatus::kOk;
    }
    if (c.op == Op::kRead && on_table) return PackStatus::kSignatureReadFailed;
    // The table's name is followed through its links before it is read.
    if (c.op == Op::kLstat && on_table) return PackStatus::kTableOpenFailed;
    if (c.op == Op::kLstat && (on_backup || on_memo)) {
      return PackStatus::kMemoCannotMoveAside;
    }
    // Without the current directory's device the move is left to tell.
    if (c.op == Op::kStat && c.path == ".") return PackStatus::kOk;
    if (c.op == Op::kAccess) return PackStatus::kMemoCannotMoveAside;
    if ((c.op == Op::kOpenReadOnly || c.op == Op::kOpenReadWrite) && on_memo) {
      return PackStatus::kBackupOpenFailed;
    }
    return std::nullopt;
  }
  if (!s.table_sized) {
    if (is_lock && on_memo) return PackStatus::kTableInUse;
    // Its owner, group and permission bits, which the new one gets.
    if (c.op == Op::kFstat && on_memo) return PackStatus::kNewMemoCreateFailed;
    if (c.op == Op::kRead && on_memo) return PackStatus::kMemoHeaderReadFailed;
    if (c.op == Op::kFstat && on_table) return PackStatus::kTableDoesNotFit;
    return std::nullopt;
  }
  // The journal's beginning: nothing is changed yet, and a journal that
  // cannot be made ends the run with status 7, as a new memo file that
  // cannot be created does; for want of room with 17, as a new memo file
  // that does not fit does.
  if (!s.moved) {
    if (!s.journal_begun && (c.op == Op::kSeek || c.op == Op::kRead) &&
        on_table) {
      return scan_failure_status(s, c.op);
    }
    // A salvage reads the memos the fields name before anything
    // changes: a read error still ends it with 15.
    if (!s.journal_begun && c.op == Op::kRead && on_memo) {
      return PackStatus::kMemoReadFailed;
    }
    if (!s.journal_begun &&
        (c.op == Op::kFstat || c.op == Op::kCurrentDirectory)) {
      return PackStatus::kNewMemoCreateFailed;
    }
    // A new memo file's name that cannot be looked at is taken as free:
    // its creation says more.
    if (c.op == Op::kLstat && on_new) return PackStatus::kOk;
    if (on_draft || on_journal || c.op == Op::kSyncDirectory) {
      return want_of_room ? PackStatus::kNewMemoWriteFailed
                          : PackStatus::kNewMemoCreateFailed;
    }
    if (is_move && on_memo) return PackStatus::kMemoCannotMoveAside;
    return std::nullopt;
  }
  // Doing it.
  if (!s.backup_open) {
    if ((c.op == Op::kLink || c.op == Op::kUnlink) && on_memo) {
      return PackStatus::kMemoCannotMoveAside;
    }
    // The move not yet durable: undone.
    if (c.op == Op::kSyncDirectory) return PackStatus::kMemoCannotMoveAside;
    if (c.op == Op::kCreateNew && on_new)
      return PackStatus::kNewMemoCreateFailed;
    return std::nullopt;
  }
  // A map of the old memo file that cannot be made leaves the run
  // reading the file instead: it packs as without the map.
  if (c.op == Op::kMapReadOnly && on_backup) return PackStatus::kOk;
  if (!s.created) {
    if (c.op == Op::kCreateNew && on_new)
      return PackStatus::kNewMemoCreateFailed;
    return std::nullopt;
  }
  if (!s.header_written) {
    if (c.op == Op::kWrite && on_new) return PackStatus::kMemoHeaderWriteFailed;
    return std::nullopt;
  }
  if (!s.memo_closed) {
    if (c.op == Op::kRead && on_backup) return PackStatus::kMemoReadFailed;
    // Once written, it gets the old one's owner and permission bits.
    if ((c.op == Op::kChown || c.op == Op::kChmod) && on_new) {
      return PackStatus::kNewMemoCreateFailed;
    }
    if ((is_data_op(c.op) || c.op == Op::kFstat) && on_new) {
      return PackStatus::kNewMemoWriteFailed;
    }
    return std::nullopt;
  }
  // The new memo file's name made durable, the rewrite section of the
  // journal, the rename to the memo name: all before the table changes.
  if (!s.in_place) {
    if (c.op == Op::kSyncDirectory) return PackStatus::kNewMemoWriteFailed;
    if (on_journal) return PackStatus::kNewMemoWriteFailed;
    if (is_move && on_new) return PackStatus::kNewMemoWriteFailed;
    // The new memo file locked, through the descriptor it was made
    // with, before it takes the memo name.
    if (is_lock && on_new) {
      return PackStatus::kNewMemoWriteFailed;
    }
    return std::nullopt;
  }
  if (!s.journal_removed) {
    if ((c.op == Op::kLink || c.op == Op::kUnlink) && on_new) {
      return PackStatus::kNewMemoWriteFailed;
    }
    if (is_data_op(c.op) && on_table) return PackStatus::kTableRewriteFailed;
    // The sync of the memo name before the table's rewrite; once the
    // table is synced, the journal's removal: the pack is complete.
    if (c.op == Op::kSyncDirectory) return PackStatus::kNewMemoWriteFailed;
    if (c.op == Op::kUnlink && on_journal) return PackStatus::kOk;
    // The finished mark: the pack is complete already, and the journal
    // goes with or without it.
    if (s.table_synced && on_journal) return PackStatus::kOk;
    return std::nullopt;
  }
  // The journal is gone and the table synced: the closes that follow
  // cannot lose anything.
  if (c.op == Op::kSyncDirectory) return PackStatus::kOk;
  if (c.op == Op::kClose && (on_backup || on_memo || on_table || on_new))
    return PackStatus::kOk;
  return std::nullopt;
}

}  // namespace testing_util
}  // namespace zelvorn
