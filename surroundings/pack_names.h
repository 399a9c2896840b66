// The names of the files a pack makes beside the memo file, and whether
// they are free before a pack changes anything.
#ifndef ZELVORN_SURROUNDINGS_PACK_NAMES_H_
#define ZELVORN_SURROUNDINGS_PACK_NAMES_H_

#include <string>

#include "os/file_ops.h"

namespace zelvorn {

// The names beside the memo file, from its path.
std::string journal_path_of(const std::string& memo_path);
std::string journal_draft_path_of(const std::string& memo_path);
std::string new_memo_path_of(const std::string& memo_path);
extern const char kJournalSuffix[];       // "-journal"
extern const char kJournalDraftSuffix[];  // "-journal.tmp"
extern const char kNewMemoSuffix[];       // "-new"

// What stands in the way of the names a pack makes beside the memo file
// `memo_path` and in the current directory, before anything changes: the
// current directory cannot be reached (the journal records absolute
// paths), the longest of the names (the journal's draft) is longer than
// the memo file's directory allows, or a file stands under the new memo
// file's name already. Returns true where nothing does; else false with
// *file, *what and *reason for "FILE: what: reason" (a pack then ends
// with status 7, having changed nothing).
// `ask_name_limit`: whether to ask the file system for its name limit
// (--check does; a pack meets the limit as it makes the journal, with
// the same status).
// `look_for_new_memo`: whether a file under the new memo file's name
// counts (not where the run's recovery removes it first).
bool pack_names_free(FileOps& ops, const std::string& memo_path,
                     bool ask_name_limit, bool look_for_new_memo,
                     std::string* file, std::string* what, std::string* reason);

}  // namespace zelvorn

#endif  // ZELVORN_SURROUNDINGS_PACK_NAMES_H_
