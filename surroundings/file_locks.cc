/*
 * Takes a record lock and then a flock lock on one descriptor, and asks whether a pack could have
 * both. The LockNotes passed between the calls remember which kinds the file system lacks, so the
 * probe needs the notes that lock_whole_file filled in before it.
 */
#include "surroundings/file_locks.h"

#include <cerrno>

#include "os/file_text.h"

namespace zelvorn {

namespace {

bool kind_unsupported(int error) {
  return error == ENOLCK || error == EINVAL || error == EOPNOTSUPP;
}

// Takes one kind; 0 when had or gone without.
int take(int error, const std::string& name, const char* kind,
         bool* unsupported, LockNotes* notes) {
  if (error == 0 || !kind_unsupported(error)) return error;
  // The flag silences only a repeated line: the next file's lock is still tried.
  if (!*unsupported) {
    *unsupported = true;
    notes->lines.push_back(
        name + ": cannot lock it (" + kind +
        "), going on without that lock: " + describe_error(error));
  }
  return 0;
}

}  // namespace

int lock_whole_file(FileOps& ops, int fd, const std::string& name,
                    LockMode record_mode, LockMode flock_mode, LockNotes* notes,
                    std::string* what) {
  int error =
      take(ops.lock_record_range(fd, record_mode), name, "fcntl record lock",
           &notes->record_range_unsupported, notes);
  if (error != 0) {
    *what = "cannot lock it (fcntl record lock)";
    return error;
  }
  // A failure here leaves the record lock taken above in place.
  error = take(ops.lock_flock(fd, flock_mode), name, "flock",
               &notes->flock_unsupported, notes);
  if (error != 0) *what = "cannot lock it (flock)";
  return error;
}

int probe_pack_locks(FileOps& ops, int fd, LockMode record_mode,
                     const LockNotes& notes, std::string* what) {
  if (!notes.record_range_unsupported && record_mode == LockMode::kExclusive) {
    bool held = false;
    if (ops.probe_record_lock(fd, &held) == 0 && held) {
      *what = "cannot lock it (fcntl record lock)";
      return EAGAIN;
    }
  }
  if (notes.flock_unsupported) return 0;
  int error = ops.lock_flock(fd, LockMode::kExclusive);
  // Asked for even when the exclusive lock was refused, since flock may drop the held shared lock
  // while converting it. The first call's result is what decides the answer.
  ops.lock_flock(fd, LockMode::kShared);
  if (error == EAGAIN) {
    *what = "cannot lock it (flock)";
    return EAGAIN;
  }
  return 0;
}

std::string describe_lock_failure(int error) {
  if (error == EAGAIN || error == EACCES) {
    return "another program holds a lock on it";
  }
  return describe_error(error);
}

}  // namespace zelvorn
