// Where the names of a table's files really lead: symbolic links are
// followed to the files they name, so that a pack moves and makes the
// memo file where it lies and every link still leads to it afterwards.
#ifndef ZELVORN_SURROUNDINGS_FILE_LINKS_H_
#define ZELVORN_SURROUNDINGS_FILE_LINKS_H_

#include <string>

#include "base/pack_status.h"
#include "os/file_ops.h"

namespace zelvorn {

// Links followed at most from one name, as the system itself allows.
constexpr int kMostLinkHops = 40;

// Follows `name` through its symbolic links and stores the path of the
// file they lead to in *target (`name` itself when it is no link), and
// that file's lstat in *info. A relative link text counts from the
// link's own directory. Returns 0, ELOOP after kMostLinkHops links, or
// the errno value of the lstat or read_link that failed (ENOENT: the
// link leads nowhere).
int follow_links(FileOps& ops, const std::string& name, std::string* target,
                 FileInfo* info);

// Puts in *target the file the table's name `name` leads to. Where the
// links cannot be followed, or lead to a directory, says so in *fault
// (status 2) and returns false: the table cannot be opened.
bool resolve_table_links(FileOps& ops, const std::string& name,
                         std::string* target, FileFault* fault);

// Puts in *target the file the memo file's name `name` leads to, its
// lstat in *info. Says why in *fault (status 5) and returns false where
// nothing is there, a link leads nowhere or too far, the file is not a
// regular one, or it has more than one name: a pack moves one name to
// the backup and would leave the others holding the old memos.
bool resolve_memo_links(FileOps& ops, const std::string& name,
                        std::string* target, FileInfo* info, FileFault* fault);

}  // namespace zelvorn

#endif  // ZELVORN_SURROUNDINGS_FILE_LINKS_H_
