/*
 * Forms the names beside the memo file by plain suffixing and probes whether they can be used. The
 * probe only asks the file system, stops at the first obstacle and fills the three message strings
 * only when it returns false.
 */
#include "surroundings/pack_names.h"

#include <cerrno>
#include <cstdint>

#include "os/file_text.h"

namespace zelvorn {

const char kJournalSuffix[] = "-journal";
const char kJournalDraftSuffix[] = "-journal.tmp";
const char kNewMemoSuffix[] = "-new";

std::string journal_path_of(const std::string& memo_path) {
  return memo_path + kJournalSuffix;
}

std::string journal_draft_path_of(const std::string& memo_path) {
  return memo_path + kJournalDraftSuffix;
}

std::string new_memo_path_of(const std::string& memo_path) {
  return memo_path + kNewMemoSuffix;
}

bool pack_names_free(FileOps& ops, const std::string& memo_path,
                     bool ask_name_limit, bool look_for_new_memo,
                     std::string* file, std::string* what,
                     std::string* reason) {
  std::string here;
  int error = ops.current_directory(&here);
  if (error != 0) {
    *file = ".";
    *what = "cannot reach the current directory";
    *reason = describe_error(error) + " (it may have been removed)";
    return false;
  }
  // The draft's suffix is the longest of the three, so a limit that admits it admits the others:
  // CUST.dbt gives 8 + 12 = 20 bytes.
  const std::string draft = journal_draft_path_of(memo_path);
  const std::string leaf = split_path(draft).leaf;
  std::uint64_t limit = 0;
  // A limit that cannot be had is no obstacle, and a leaf exactly as long as the limit passes.
  if (ask_name_limit && ops.name_limit(directory_of(memo_path), &limit) == 0 &&
      leaf.size() > limit) {
    *file = draft;
    *what = "cannot make the journal";
    *reason = "its name has " + std::to_string(leaf.size()) +
              " bytes, the file system allows " + std::to_string(limit) +
              " (ENAMETOOLONG: " + describe_error(ENAMETOOLONG) + ")";
    return false;
  }
  const std::string new_memo = new_memo_path_of(memo_path);
  FileInfo info;
  // lstat does not follow links, so even a dangling symbolic link counts as taken.
  if (look_for_new_memo && ops.lstat(new_memo, &info) == 0) {
    *file = new_memo;
    *what = "cannot create the new memo file";
    *reason =
        "a file of this name is in the way, with no journal beside "
        "it, and it is not provably a pack's own: move it away";
    return false;
  }
  return true;
}

}  // namespace zelvorn
