#include "journal/recovery_plan.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "journal/journal_fields.h"
#include "journal/journal_steps.h"
#include "os/file_text.h"
#include "plan/table_names.h"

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
  s.id = {info.device, info.inode, info.size};
  return s;
}

// Whether the name holds the very file `id` names (device, inode, size).
bool holds(const NameState& s, const JournalFileId& id) {
  return s.present && s.regular && same_file_id(s.id, id);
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
  if (!s.regular) return path + " is not a regular file; it should be " + recorded;
  return path + " is another file (" + describe_id(s.id) + ") than " + recorded;
}

bool lower_equal(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? a[i] - 'A' + 'a' : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? b[i] - 'A' + 'a' : b[i];
    if (x != y) return false;
  }
  return true;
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

// The names the journal gives must be the pack's own: a plain leaf for
// the memo file, and the backup under its fixed name.
bool names_are_ours(const JournalBegin& b, const std::string& journal_leaf) {
  const std::string& leaf = b.memo_leaf;
  if (leaf.empty() || leaf == "." || leaf == ".." ||
      leaf.find('/') != std::string::npos ||
      leaf.find('\0') != std::string::npos) {
    return false;
  }
  if (!lower_equal(journal_leaf, leaf + kJournalSuffix)) return false;
  return !b.backup_path.empty() && b.backup_path[0] == '/' &&
         b.backup_path.find('\0') == std::string::npos &&
         split_path(b.backup_path).leaf == kBackupName;
}

// Undo: the table holds its old fields. The new memo file, if any, goes;
// the old memo file must be under its own name or the backup name.
void plan_undo(const NameState& memo, const NameState& backup,
               const NameState& new_memo, RecoveryPlan* plan) {
  const JournalFileId& old_id = plan->journal.begin.old_memo;
  if (new_memo.present && !new_memo.regular) {
    cannot(plan, plan->new_memo_path + " is not a regular file");
    return;
  }
  plan->remove_new_memo = new_memo.present;
  if (holds(memo, old_id)) {
    // A backup name that holds another file was never ours: left alone.
    plan->old_memo_step = holds(backup, old_id) ? OldMemoStep::kRemoveBackupName
                                                : OldMemoStep::kInPlace;
  } else if (memo.present) {
    cannot(plan, misfit(plan->memo_path, memo, old_id, "the old memo file"));
    return;
  } else if (holds(backup, old_id)) {
    plan->old_memo_step = OldMemoStep::kMoveBack;
  } else {
    cannot(plan, "the old memo file is under neither name: " +
                     misfit(plan->backup_path, backup, old_id,
                            "the old memo file"));
    return;
  }
  plan->action = RecoveryAction::kUndo;
}

// Finish: the new memo file must be under the memo name or the -new name,
// the backup must hold the old memo file, and every field its old or new
// text.
void plan_finish(FileOps& ops, int table_fd, const NameState& memo,
                 const NameState& backup, const NameState& new_memo,
                 RecoveryPlan* plan) {
  const JournalBegin& b = plan->journal.begin;
  const JournalRewrites& r = plan->journal.rewrites;
  FieldsCheck check;
  int error = check_recorded_fields(ops, table_fd, b.table.size, r.fields,
                                    &check);
  if (error != 0) {
    cannot(plan, "cannot read the table's memo fields: " +
                     std::string(std::strerror(error)));
    return;
  }
  if (!check.fit) {
    std::string found = check.found_text.size() == kMemoFieldWidth
                            ? "\"" + check.found_text + "\""
                            : "nothing (past the end of the table)";
    cannot(plan, "the memo field at byte " +
                     std::to_string(check.bad_position) +
                     " of the table holds " + found +
                     ", neither its old nor its new text");
    return;
  }
  bool new_under_memo = holds(memo, r.new_memo);
  bool new_under_new = holds(new_memo, r.new_memo);
  if (!new_under_memo && !new_memo.present && check.all_old &&
      (!memo.present || holds(memo, b.old_memo))) {
    // The run undid its own pack: the fields were put back and synced
    // before the new memo file was removed. Its undo is completed.
    plan_undo(memo, backup, new_memo, plan);
    return;
  }
  if (!holds(backup, b.old_memo)) {
    cannot(plan, misfit(plan->backup_path, backup, b.old_memo,
                        "the old memo file"));
    return;
  }
  if (new_under_memo && new_under_new) {
    plan->new_memo_step = NewMemoStep::kRemoveNewName;
  } else if (new_under_memo && !new_memo.present) {
    plan->new_memo_step = NewMemoStep::kInPlace;
  } else if (new_under_new && !memo.present) {
    plan->new_memo_step = NewMemoStep::kRename;
  } else if (new_under_new) {
    cannot(plan, misfit(plan->memo_path, memo, r.new_memo,
                        "the new memo file"));
    return;
  } else if (new_under_memo) {
    cannot(plan, plan->new_memo_path + " holds another file (" +
                     describe_id(new_memo.id) + ") than the new memo file");
    return;
  } else {
    const std::string& where = memo.present ? plan->memo_path
                                            : plan->new_memo_path;
    cannot(plan, misfit(where, memo.present ? memo : new_memo, r.new_memo,
                        "the new memo file"));
    return;
  }
  plan->action = RecoveryAction::kFinish;
}

// The names in `names` equal to `wanted`: the exact name where it is
// there, else those equal to it without regard to the case of ASCII
// letters (the memo file may be away, and the run's spelling of its name
// then only formed from the argument).
std::vector<std::string> matching(const std::vector<std::string>& names,
                                  const std::string& wanted) {
  std::vector<std::string> found;
  for (const std::string& name : names) {
    if (name == wanted) return {name};
    if (lower_equal(name, wanted)) found.push_back(name);
  }
  return found;
}

// The journal and draft names beside the memo file.
int find_journal(FileOps& ops, const std::string& dir, const std::string& leaf,
                 std::vector<std::string>* journals, std::string* draft) {
  std::vector<std::string> names;
  int error = ops.list_directory(dir, &names);
  if (error != 0) return error;
  for (const std::string& name : matching(names, leaf + kJournalSuffix)) {
    journals->push_back(path_in(dir, name));
  }
  std::vector<std::string> drafts = matching(names, leaf + kJournalDraftSuffix);
  if (!drafts.empty()) *draft = path_in(dir, drafts[0]);
  return 0;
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
    cannot(&plan, "cannot read the directory " + dir + ": " +
                      std::strerror(error));
    return plan;
  }
  if (journals.empty()) {
    plan.action = plan.draft_path.empty() ? RecoveryAction::kNone
                                          : RecoveryAction::kRemoveDraft;
    return plan;
  }
  plan.journal_path = journals[0];
  if (journals.size() > 1) {
    cannot(&plan, "there are several journals beside the memo file, " +
                      journals[0] + " and " + journals[1]);
    return plan;
  }
  FileInfo table;
  error = ops.fstat(table_fd, &table);
  if (error != 0) {
    cannot(&plan, "cannot read the table's size: " +
                      std::string(std::strerror(error)));
    return plan;
  }
  // A pack records at most one field per 10 bytes of the table, and its
  // beginning holds three paths and a name.
  std::uint64_t limit = 64 * 1024 + kJournalRewriteFixedBytes +
                        kJournalRewriteBytes * (table.size / kMemoFieldWidth + 1);
  std::string bytes;
  error = read_whole(ops, plan.journal_path, limit, &bytes);
  if (error == EFBIG) {
    cannot(&plan, "the journal is larger than a pack of this table writes");
    return plan;
  }
  if (error != 0) {
    cannot(&plan, "cannot read the journal: " + std::string(std::strerror(error)));
    return plan;
  }
  plan.journal = decode_journal(bytes);
  const JournalBegin& b = plan.journal.begin;
  if (plan.journal.begin_state != BeginState::kWhole) {
    cannot(&plan, "the journal is torn or altered");
    return plan;
  }
  if (!names_are_ours(b, split_path(plan.journal_path).leaf)) {
    cannot(&plan, "the journal names files that are not a pack's own");
    return plan;
  }
  if (table.device != b.table.device || table.inode != b.table.inode) {
    cannot(&plan, "the journal is of another table, " + b.table_path);
    return plan;
  }
  if (table.size != b.table.size) {
    cannot(&plan, "the table has " + std::to_string(table.size) +
                      " bytes, the journal recorded " +
                      std::to_string(b.table.size));
    return plan;
  }
  plan.memo_path = path_in(dir, b.memo_leaf);
  plan.new_memo_path = new_memo_path_of(plan.memo_path);
  plan.backup_path = b.backup_path;
  NameState memo = look_at(ops, plan.memo_path);
  NameState new_memo = look_at(ops, plan.new_memo_path);
  NameState backup = look_at(ops, plan.backup_path);
  for (const NameState* s : {&memo, &new_memo, &backup}) {
    if (s->error != 0) {
      cannot(&plan, "cannot look at the pack's files: " +
                        std::string(std::strerror(s->error)));
      return plan;
    }
  }
  switch (plan.journal.rewrite_state) {
    case RewriteState::kWhole:
      plan_finish(ops, table_fd, memo, backup, new_memo, &plan);
      break;
    case RewriteState::kAbsent:
    case RewriteState::kTorn:
      plan_undo(memo, backup, new_memo, &plan);
      break;
    case RewriteState::kAltered:
      // The table is written only after the new memo file has taken the
      // memo name, which it does only once this section was synced
      // whole. With the memo name free or holding the old memo file the
      // section is one that a power cut tore while it was appended.
      plan_undo(memo, backup, new_memo, &plan);
      if (plan.action == RecoveryAction::kCannot) {
        plan.why = "the journal's list of memo fields is altered, and " +
                   plan.why;
      }
      break;
  }
  return plan;
}

}  // namespace zelvorn
