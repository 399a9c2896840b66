// A file made under a temporary name beside the name it is meant for,
// as a pack makes its journal and its new memo file: created exclusively
// (never over anything), written, synced and closed, then committed
// under its name (never replacing a file) with its directory synced; or
// removed, under whichever name it stands.
#ifndef ZELVORN_OS_TEMP_FILE_H_
#define ZELVORN_OS_TEMP_FILE_H_

#include <string>

#include "os/file_ops.h"

namespace zelvorn {

enum class TempFileState {
  kNone,       // not made, or removed
  kMade,       // under its temporary name
  kCommitted,  // under its own name
};

struct TempFile {
  std::string path;        // the temporary name
  std::string final_path;  // the name it is committed under
  int fd = -1;             // open from its making until it is sealed
                           // (or, made durable open, until it is closed)
  TempFileState state = TempFileState::kNone;
};

// Creates `file->path` exclusively, with permission bits 0600 and open
// for writing in file->fd. Returns 0 or the errno value.
int make_temp_file(FileOps& ops, TempFile* file);

// Syncs the file, tells its size and identity in *info where given, and
// closes it. Returns 0 or the errno value of the first failed call; the
// descriptor is closed whatever happens.
int seal_temp_file(FileOps& ops, TempFile* file, FileInfo* info = nullptr);

// Syncs the file and tells its size and identity in *info, leaving it
// open: for a file whose permission bits, once set, may no longer let it
// be opened for writing again (a read-only memo file), so that what is
// still done to it (its lock) goes through the descriptor it was made
// with. Returns 0 or the errno value of the first failed call.
int sync_temp_file(FileOps& ops, TempFile* file, FileInfo* info);

// Moves the sealed (or synced) file to its own name, never over a file, and syncs
// that name's directory. Returns 0 or the errno value; after a failed
// sync the file stands under its own name (kCommitted), not yet durably.
int commit_temp_file(FileOps& ops, TempFile* file);

// Closes the file if it is open and removes it under the name it stands
// under, and nothing when it stands under none. A name found missing counts as removed. Returns 0
// or the errno value. The directory is not synced: that is the caller's,
// who knows which names must be durable first.
int remove_temp_file(FileOps& ops, TempFile* file);

// The name the file stands under now; empty with kNone.
const std::string& current_path(const TempFile& file);

}  // namespace zelvorn

#endif  // ZELVORN_OS_TEMP_FILE_H_
