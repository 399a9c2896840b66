#include "journal/recovery_plan.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "dbase/dialect.h"
#include "journal/journal_fields.h"
#include "journal/journal_steps.h"
#include "journal/recovery_names.h"
#include "journal/recovery_table.h"
#include "os/file_text.h"
#include "surroundings/pack_names.h"
#include "surroundings/table_names.h"

namespace zelvorn {

namespace {

// What stands under a name: nothing, a regular file, or something else.
struct NameState {
  int error = 0;  // of lstat, other than ENOENT
  bool present = false;
  bool regular = false;
  JournalFileId id;
};

NameState look_at(FileOps& ops, const std::string& path) {
  NameState s;
  FileInfo info;
  int error = ops.lstat(path, &info);
  if (error == ENOENT) return s;
  if (error != 0) {
    s.error = error;
    return s;
  }
  s.present = true;
  s.regular = info.is_regular;
  s.id = {info.device, info.inode, info.size};  // device: for moves only
  return s;
}

// Whether the name holds the very file `id` names (inode and size).
bool holds(const NameState& s, const JournalFileId& id) {
  return s.present && s.regular && same_file_id(s.id, id);
}

// Whether the name holds the file of `id`'s inode, whatever its size now:
// a memo file the pack never changed may have been written since.
bool holds_inode(const NameState& s, const JournalFileId& id) {
  return s.present && s.regular && s.id.inode == id.inode;
}

std::string describe_id(const JournalFileId& id) {
  return "inode " + std::to_string(id.inode) + ", " + std::to_string(id.size) +
         " bytes";
}

// Why a name does not hold the recorded file.
std::string misfit(const std::string& path, const NameState& s,
                   const JournalFileId& id, const char* what) {
  std::string recorded = std::string(what) + " (" + describe_id(id) + ")";
  if (!s.present) return path + " is missing; it should be " + recorded;
  if (!s.regular)
    return path + " is not a regular file; it should be " + recorded;
  return path + " is another file (" + describe_id(s.id) + ") than " + recorded;
}

// Reads the file whole, when it has at most `limit` bytes (else EFBIG).
int read_whole(FileOps& ops, const std::string& path, std::uint64_t limit,
               std::string* bytes) {
  int fd = -1;
  int error = ops.open_read_only(path, &fd);
  if (error != 0) return error;
  FileInfo info;
  error = ops.fstat(fd, &info);
  if (error == 0 && info.size > limit) error = EFBIG;
  if (error == 0) {
    bytes->assign(static_cast<std::size_t>(info.size), '\0');
    std::size_t got = 0;
    while (error == 0 && got < bytes->size()) {
      std::size_t done = 0;
      error = ops.read_at(fd, got, &(*bytes)[got], bytes->size() - got, &done);
      if (done == 0) break;
      got += done;
    }
    bytes->resize(got);
  }
  ops.close(fd);
  return error;
}

void cannot(RecoveryPlan* plan, const std::string& why) {
  plan->action = RecoveryAction::kCannot;
  plan->why = why;
}

bool plain_leaf(const std::string& leaf) {
  return !leaf.empty() && leaf != "." && leaf != ".." &&
         leaf.find('/') == std::string::npos &&
         leaf.find('\0') == std::string::npos;
}

bool absolute_name(const std::string& path) {
  return is_absolute_path(path) && path.find('\0') == std::string::npos;
}

// The names the journal gives must be the pack's own: a plain leaf for
// the memo file, and the backup under its fixed name; or, where the pack
// kept a copy of the table (--backup-dir), the backup under the memo
// file's leaf and the copy under the table's, in one directory.
bool names_are_ours(const JournalBegin& b, const std::string& journal_leaf) {
  const std::string& leaf = b.memo_leaf;
  if (!plain_leaf(leaf)) return false;
  if (!equal_ignoring_ascii_case(journal_leaf, leaf + kJournalSuffix))
    return false;
  if (!absolute_name(b.backup_path)) return false;
  const PathParts backup = split_path(b.backup_path);
  if (b.table_backup_path.empty()) return backup.leaf == kBackupName;
  const PathParts copy = split_path(b.table_backup_path);
  return absolute_name(b.table_backup_path) && backup.leaf == leaf &&
         plain_leaf(copy.leaf) && copy.leaf == split_path(b.table_path).leaf &&
         copy.directory == backup.directory;
}

// Undo: the table's copy, made under its "-new" name, goes; a file under
// the copy's own name was never the pack's (it takes that name only once
// the table is rewritten).
bool plan_undo_of_copy(const NameState& draft, RecoveryPlan* plan) {
  if (draft.present && !draft.regular) {
    cannot(plan, plan->table_copy_draft_path + " is not a regular file");
    return false;
  }
  plan->table_copy_step =
      draft.present ? TableCopyStep::kRemoveDraft : TableCopyStep::kNone;
  return true;
}

// Finish: the copy, synced under its "-new" name before the rewrite
// section was written (so whole, and of the table's recorded size),
// takes its own name unless it has it already.
void plan_finish_of_copy(const NameState& copy, const NameState& draft,
                         RecoveryPlan* plan) {
  if (plan->table_backup_path.empty()) return;
  const bool whole_draft = draft.present && draft.regular &&
                           draft.id.size == plan->journal.begin.table.size;
  if (copy.present && draft.present && copy.id.inode == draft.id.inode) {
    plan->table_copy_step = TableCopyStep::kRemoveDraftName;
  } else if (copy.present) {
    plan->table_copy_step =
        draft.present ? TableCopyStep::kKeepDraft : TableCopyStep::kNone;
  } else if (whole_draft) {
    plan->table_copy_step = TableCopyStep::kCommit;
  } else {
    plan->table_copy_step =
        draft.present ? TableCopyStep::kKeepDraft : TableCopyStep::kMissing;
  }
}

// Undo: the table holds its old fields. The new memo file, if any, goes;
// the old memo file must be under its own name or the backup name.
void plan_undo(const NameState& memo, const NameState& backup,
               const NameState& new_memo, const NameState& copy_draft,
               RecoveryPlan* plan) {
  const JournalFileId& old_id = plan->journal.begin.old_memo;
  if (!plan_undo_of_copy(copy_draft, plan)) return;
  if (new_memo.present && !new_memo.regular) {
    cannot(plan, plan->new_memo_path + " is not a regular file");
    return;
  }
  plan->remove_new_memo = new_memo.present;
  // The pack never writes the old memo file; under its own name another
  // program may have written it since the pack died.
  if (holds_inode(memo, old_id)) {
    // A backup name that holds another file was never ours: left alone.
    plan->old_memo_step = holds(backup, old_id) ? OldMemoStep::kRemoveBackupName
                                                : OldMemoStep::kInPlace;
  } else if (memo.present) {
    cannot(plan, misfit(plan->memo_path, memo, old_id, "the old memo file"));
    return;
  } else if (holds(backup, old_id)) {
    plan->old_memo_step = OldMemoStep::kMoveBack;
  } else {
    cannot(plan,
           "the old memo file is under neither name: " +
               misfit(plan->backup_path, backup, old_id, "the old memo file"));
    return;
  }
  plan->action = RecoveryAction::kUndo;
}

// Finish: the new memo file must be under the memo name or the -new name,
// the backup must hold the old memo file, and every field its old or new
// text; or, with the new memo file under the memo name, where the
// table's own program may have written the table since, every field
// must lie where it did (journal/recovery_table.h).
void plan_finish(FileOps& ops, int table_fd, std::uint64_t table_size,
                 const NameState& memo, const NameState& backup,
                 const NameState& new_memo, const NameState& copy,
                 const NameState& copy_draft, RecoveryPlan* plan) {
  const JournalBegin& b = plan->journal.begin;
  const JournalRewrites& r = plan->journal.rewrites;
  plan->table_size = table_size;
  // The program may have appended memos to the new memo file under the
  // memo name: it is known by its inode, and it has not shrunk.
  const bool new_under_memo =
      holds_inode(memo, r.new_memo) && memo.id.size >= r.new_memo.size;
  FieldsCheck check;
  if (table_size == b.table.size) {
    int error =
        check_recorded_fields(ops, table_fd, b.table.size, r.fields, &check);
    if (error != 0) {
      cannot(plan, "cannot read the table's memo fields: " +
                       std::string(std::strerror(error)));
      return;
    }
  }
  // Memos appended to the new memo file since say that the table's
  // program has written: a field's old text may then be its write.
  const bool written_since = table_size != b.table.size || !check.fit ||
                             (new_under_memo && memo.id.size > r.new_memo.size);
  if (written_since) {
    if (!new_under_memo) {
      cannot(plan, table_size != b.table.size
                       ? "the table has " + std::to_string(table_size) +
                             " bytes, the journal recorded " +
                             std::to_string(b.table.size)
                       : describe_misfit_field(check));
      return;
    }
    TableSincePack since;
    int error =
        compare_table_since_pack(ops, table_fd, table_size, plan->journal,
                                 plan->memo_path, memo.id.size, &since);
    if (error != 0 || !since.fits) {
      cannot(plan, error != 0 ? "cannot read the table's memo fields: " +
                                    std::string(std::strerror(error))
                              : since.why);
      plan->way_out = since.way_out;
      return;
    }
    check.all_old = since.all_old && since.kept_count == 0;
    plan->kept_fields = std::move(since.kept);
    plan->kept_count = since.kept_count;
  }
  // Under both names the file may have grown through the memo name.
  bool new_under_new = holds(new_memo, r.new_memo) ||
                       (new_under_memo && new_memo.id.inode == memo.id.inode);
  if (!new_under_memo && !new_memo.present && check.all_old &&
      (!memo.present || holds(memo, b.old_memo))) {
    // The run undid its own pack: the fields were put back and synced
    // before the new memo file was removed. Its undo is completed.
    plan_undo(memo, backup, new_memo, copy_draft, plan);
    return;
  }
  plan_finish_of_copy(copy, copy_draft, plan);
  // The finish reads nothing of the old memo file.
  plan->backup_missing = !holds(backup, b.old_memo);
  if (new_under_memo && new_under_new) {
    plan->new_memo_step = NewMemoStep::kRemoveNewName;
  } else if (new_under_memo && !new_memo.present) {
    plan->new_memo_step = NewMemoStep::kInPlace;
  } else if (new_under_new && !memo.present) {
    plan->new_memo_step = NewMemoStep::kRename;
  } else if (new_under_new) {
    cannot(plan,
           misfit(plan->memo_path, memo, r.new_memo, "the new memo file"));
    return;
  } else if (new_under_memo) {
    cannot(plan, plan->new_memo_path + " holds another file (" +
                     describe_id(new_memo.id) + ") than the new memo file");
    return;
  } else {
    const std::string& where =
        memo.present ? plan->memo_path : plan->new_memo_path;
    cannot(plan, misfit(where, memo.present ? memo : new_memo, r.new_memo,
                        "the new memo file"));
    return;
  }
  plan->action = RecoveryAction::kFinish;
}

// The absolute path's components with "." and ".." worked out as written.
std::vector<std::string> components_of(const std::string& path) {
  std::vector<std::string> parts;
  const std::string normal = lexically_normal(path);
  for (std::size_t at = 1; at < normal.size();) {
    std::size_t slash = normal.find('/', at);
    if (slash == std::string::npos) slash = normal.size();
    parts.push_back(normal.substr(at, slash - at));
    at = slash + 1;
  }
  return parts;
}

// The absolute path `to` as reached from the absolute directory `from`.
std::string relative_path(const std::string& from, const std::string& to) {
  std::vector<std::string> a = components_of(from), b = components_of(to);
  std::size_t common = 0;
  while (common < a.size() && common + 1 < b.size() && a[common] == b[common]) {
    ++common;
  }
  std::string rel;
  for (std::size_t i = common; i < a.size(); ++i) rel += "../";
  for (std::size_t i = common; i < b.size(); ++i) {
    rel += b[i];
    if (i + 1 < b.size()) rel += "/";
  }
  return rel;
}

// The backup at its recorded path where that holds the old memo file on
// the file system the memo file's directory `dir` is reached through;
// else at the same place relative to `dir` as the journal recorded it
// relative to the memo file's, where that holds it (the folders renamed,
// or reached through another mount, since); else the recorded path.
void find_backup(FileOps& ops, const JournalBegin& b, const std::string& dir,
                 std::string* path, NameState* state) {
  *path = b.backup_path;
  *state = look_at(ops, b.backup_path);
  FileInfo here;
  if (holds(*state, b.old_memo) && ops.stat(dir, &here) == 0 &&
      here.device == state->id.device) {
    return;
  }
  std::string near =
      path_in(dir, relative_path(directory_of(b.memo_path), b.backup_path));
  NameState there = look_at(ops, near);
  if (holds(there, b.old_memo)) {
    *path = near;
    *state = there;
  }
}

}  // namespace

std::string path_in(const std::string& dir, const std::string& leaf) {
  if (dir == ".") return leaf;
  if (!dir.empty() && dir.back() == '/') return dir + leaf;
  return dir + "/" + leaf;
}

RecoveryPlan plan_recovery(FileOps& ops, const std::string& memo_path,
                           int table_fd) {
  RecoveryPlan plan;
  const std::string dir = directory_of(memo_path);
  std::vector<std::string> journals;
  int error = find_journal(ops, dir, split_path(memo_path).leaf, &journals,
                           &plan.draft_path);
  if (error != 0) {
    cannot(&plan,
           "cannot read the directory " + dir + ": " + std::strerror(error));
    return plan;
  }
  if (journals.empty()) {
    look_at_lone_new_memo(ops, memo_path, &plan);
    plan.action = plan.draft_path.empty() && !plan.lone_new_memo_ours
                      ? RecoveryAction::kNone
                      : RecoveryAction::kRemoveDraft;
    return plan;
  }
  plan.journal_path = journals[0];
  if (journals.size() > 1) {
    cannot(&plan, "there are several journals beside the memo file, " +
                      journals[0] + " and " + journals[1] +
                      "; their names differ only in case, and each may be "
                      "of another table's pack: run zelvorn on each table "
                      "they may be of after moving the other journal "
                      "aside, and never remove one by hand");
    return plan;
  }
  FileInfo table;
  error = ops.fstat(table_fd, &table);
  if (error != 0) {
    cannot(&plan, "cannot read the table's size: " +
                      std::string(std::strerror(error)));
    return plan;
  }
  std::string bytes;
  error = read_whole(ops, plan.journal_path, most_journal_bytes(table.size),
                     &bytes);
  if (error == EFBIG) {
    cannot(&plan, "the journal is larger than a pack of this table writes");
    return plan;
  }
  if (error == EAGAIN) {
    plan.leased_path = plan.journal_path;
    cannot(&plan, "cannot read the journal now");
    return plan;
  }
  if (error != 0) {
    cannot(&plan,
           "cannot read the journal: " + std::string(std::strerror(error)));
    return plan;
  }
  plan.journal = decode_journal(bytes);
  const JournalBegin& b = plan.journal.begin;
  if (plan.journal.begin_state == BeginState::kOtherVersion) {
    cannot(&plan, "the journal is of another format (version " +
                      std::to_string(plan.journal.version) +
                      "; this zelvorn reads version " +
                      std::to_string(kJournalVersion) +
                      "): the zelvorn that wrote it can finish or undo its "
                      "pack");
    return plan;
  }
  if (plan.journal.begin_state != BeginState::kWhole) {
    cannot(&plan, "the journal is torn or altered");
    return plan;
  }
  if (!names_are_ours(b, split_path(plan.journal_path).leaf)) {
    cannot(&plan, "the journal names files that are not a pack's own");
    return plan;
  }
  // The device number is not compared: a file system attached again (as
  // another loop device, a network mount after a reboot) gives the same
  // files another one.
  if (table.inode != b.table.inode) {
    cannot(&plan, "the journal is of another table, " + b.table_path);
    return plan;
  }
  if (plan.journal.finished == FinishedMark::kWhole) {
    plan.action = RecoveryAction::kRemoveFinished;
    return plan;
  }
  plan.memo_path = path_in(dir, b.memo_leaf);
  plan.new_memo_path = new_memo_path_of(plan.memo_path);
  std::string recorded_dir = directory_of(b.memo_path);
  FileInfo reached, recorded;
  if (recorded_dir != dir && ops.stat(dir, &reached) == 0 &&
      ops.stat(recorded_dir, &recorded) == 0 &&
      reached.device == recorded.device && reached.inode == recorded.inode) {
    plan.recorded_memo_dir = recorded_dir;
  }
  NameState memo = look_at(ops, plan.memo_path);
  NameState new_memo = look_at(ops, plan.new_memo_path);
  NameState backup;
  find_backup(ops, b, dir, &plan.backup_path, &backup);
  // The table's copy lies beside the backup, wherever that is found.
  NameState copy, copy_draft;
  if (!b.table_backup_path.empty()) {
    plan.table_backup_path = path_in(directory_of(plan.backup_path),
                                     split_path(b.table_backup_path).leaf);
    plan.table_copy_draft_path =
        table_copy_draft_path_of(plan.table_backup_path);
    copy = look_at(ops, plan.table_backup_path);
    copy_draft = look_at(ops, plan.table_copy_draft_path);
  }
  for (const NameState* s : {&memo, &new_memo, &backup, &copy, &copy_draft}) {
    if (s->error != 0) {
      cannot(&plan, "cannot look at the pack's files: " +
                        std::string(std::strerror(s->error)));
      return plan;
    }
  }
  switch (plan.journal.rewrite_state) {
    case RewriteState::kWhole:
      plan_finish(ops, table_fd, table.size, memo, backup, new_memo, copy,
                  copy_draft, &plan);
      break;
    case RewriteState::kAbsent:
    case RewriteState::kTorn:
      plan_undo(memo, backup, new_memo, copy_draft, &plan);
      break;
    case RewriteState::kAltered:
      // The table is written only after the new memo file has taken the
      // memo name, which it does only once this section was synced
      // whole. With the memo name free or holding the old memo file the
      // section is one that a power cut tore while it was appended.
      plan_undo(memo, backup, new_memo, copy_draft, &plan);
      if (plan.action == RecoveryAction::kCannot) {
        plan.why =
            "the journal's list of memo fields is altered, and " + plan.why;
      }
      break;
  }
  return plan;
}

}  // namespace zelvorn
