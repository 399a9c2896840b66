// Moving a file to a name that must not be taken.
#ifndef ZELVORN_OS_MOVE_FILE_H_
#define ZELVORN_OS_MOVE_FILE_H_

#include <string>

#include "os/file_ops.h"

namespace zelvorn {

// Moves `from` to `to` unless `to` exists; never replaces a file. Where
// the file system cannot rename without replacing, a hard link and the
// removal of the old name do the same (both names stand for a moment).
int move_without_replacing(FileOps& ops, const std::string& from,
                           const std::string& to);

}  // namespace zelvorn

#endif  // ZELVORN_OS_MOVE_FILE_H_
