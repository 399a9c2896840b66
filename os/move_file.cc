/*
 * Renames, or else links and unlinks; either way an existing `to` gives EEXIST.
 */
#include "os/move_file.h"

#include <cerrno>

namespace zelvorn {

int move_without_replacing(FileOps& ops, const std::string& from,
                           const std::string& to) {
  int error = ops.rename_noreplace(from, to);
  if (error != EINVAL && error != ENOSYS) return error;
  error = ops.link(from, to);
  if (error != 0) return error;
  error = ops.unlink(from);
  // `from` still stands, so the added name is taken back.
  if (error != 0) ops.unlink(to);
  return error;
}

}  // namespace zelvorn
