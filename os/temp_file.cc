/*
 * Takes a file from kNone through kMade to kCommitted, `state` telling which name it stands under.
 * The order is make, seal or sync, then commit. Removal may follow any step, as it reads fd and
 * state for what is left to undo.
 */
#include "os/temp_file.h"

#include <cerrno>

#include "os/file_text.h"
#include "os/move_file.h"

namespace zelvorn {

int make_temp_file(FileOps& ops, TempFile* file) {
  int error = ops.create_new(file->path, 0600, &file->fd);
  if (error != 0) {
    // The state is not moved to kMade, so remove_temp_file will not unlink a file that already
    // stood under this path.
    file->fd = -1;
    return error;
  }
  file->state = TempFileState::kMade;
  return 0;
}

int seal_temp_file(FileOps& ops, TempFile* file, FileInfo* info) {
  int error = ops.sync(file->fd);
  if (error == 0 && info != nullptr) error = ops.fstat(file->fd, info);
  int close_error = ops.close(file->fd);
  // Reset even where close failed, so that remove_temp_file does not close the number again.
  file->fd = -1;
  return error != 0 ? error : close_error;
}

int sync_temp_file(FileOps& ops, TempFile* file, FileInfo* info) {
  int error = ops.sync(file->fd);
  if (error == 0) error = ops.fstat(file->fd, info);
  return error;
}

int commit_temp_file(FileOps& ops, TempFile* file) {
  int error = move_without_replacing(ops, file->path, file->final_path);
  if (error != 0) return error;
  // Set before the directory sync: if that fails, remove_temp_file must unlink final_path.
  file->state = TempFileState::kCommitted;
  return ops.sync_directory(directory_of(file->final_path));
}

int remove_temp_file(FileOps& ops, TempFile* file) {
  if (file->fd >= 0) {
    ops.close(file->fd);
    file->fd = -1;
  }
  if (file->state == TempFileState::kNone) return 0;
  int error = ops.unlink(current_path(*file));
  if (error != 0 && error != ENOENT) return error;
  file->state = TempFileState::kNone;
  return 0;
}

const std::string& current_path(const TempFile& file) {
  static const std::string kNoName;
  switch (file.state) {
    case TempFileState::kMade:
      return file.path;
    case TempFileState::kCommitted:
      return file.final_path;
    case TempFileState::kNone:
      break;
  }
  return kNoName;
}

}  // namespace zelvorn
