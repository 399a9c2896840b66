#include "journal/recovery_names.h"

#include "dbase/dbase_format.h"
#include "surroundings/pack_names.h"
#include "surroundings/table_names.h"

namespace zelvorn {

namespace {

// The names in `names` equal to `wanted` without regard to the case of
// ASCII letters (the memo file may be away, and the run's spelling of
// its name then only formed from the argument). More than one journal
// name is status 21 however they are spelt: acting on one would leave
// the other for a later run to trip over.
std::vector<std::string> matching(const std::vector<std::string>& names,
                                  const std::string& wanted) {
  std::vector<std::string> found;
  for (const std::string& name : names) {
    if (name == wanted) {
      found.insert(found.begin(), name);
    } else if (equal_ignoring_ascii_case(name, wanted)) {
      found.push_back(name);
    }
  }
  return found;
}

// The first 512 bytes of the file's header, or fewer where it is
// shorter.
std::string first_block_of(FileOps& ops, const std::string& path) {
  std::string block;
  int fd = -1;
  if (ops.open_read_only(path, &fd) != 0) return block;
  block.assign(kMemoHeaderBytes, '\0');
  std::size_t done = 0;
  if (ops.read_at(fd, 0, &block[0], block.size(), &done) != 0) done = 0;
  block.resize(done);
  ops.close(fd);
  return block;
}

}  // namespace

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

void look_at_lone_new_memo(FileOps& ops, const std::string& memo_path,
                           RecoveryPlan* plan) {
  const std::string new_memo = new_memo_path_of(memo_path);
  FileInfo n, m;
  if (ops.lstat(new_memo, &n) != 0) return;
  plan->new_memo_path = new_memo;
  std::string what = new_memo +
                     " stands under the name a pack gives its "
                     "new memo file, without a journal, and is not "
                     "provably a pack's own: ";
  if (!n.is_regular) {
    plan->why = what + "it is not a regular file";
    return;
  }
  if (ops.lstat(memo_path, &m) != 0 || !m.is_regular) {
    plan->why = what + "there is no memo file " + memo_path + " to compare";
    return;
  }
  if (n.device == m.device && n.inode == m.inode) {
    plan->lone_new_memo_ours = true;  // the memo file under both names
    return;
  }
  if (n.owner != m.owner) {
    plan->why = what + "its owner is not the memo file's";
    return;
  }
  const std::string a = first_block_of(ops, new_memo);
  const std::string b = first_block_of(ops, memo_path);
  if (a.size() != kMemoHeaderBytes || b.size() != kMemoHeaderBytes ||
      a.compare(4, kMemoHeaderBytes - 4, b, 4, kMemoHeaderBytes - 4) != 0) {
    plan->why = what + "its header block is not the memo file's";
    return;
  }
  plan->lone_new_memo_ours = true;
}

}  // namespace zelvorn
