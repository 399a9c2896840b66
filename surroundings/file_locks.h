// Whole-file locks that keep other programs out of a table and its memo
// file for a run: an fcntl record lock and an flock lock, since Linux
// keeps the two kinds apart and programs take either. They are advisory:
// a program that takes no locks is not stopped.
#ifndef ZELVORN_SURROUNDINGS_FILE_LOCKS_H_
#define ZELVORN_SURROUNDINGS_FILE_LOCKS_H_

#include <string>
#include <vector>

#include "os/file_ops.h"

namespace zelvorn {

// The kinds of lock a file system was found not to offer in this run,
// each said once, and the lines that said so.
struct LockNotes {
  bool record_range_unsupported = false;
  bool flock_unsupported = false;
  bool lease_unsupported = false;  // surroundings/file_lease.h
  std::vector<std::string> lines;  // "FILE: cannot lock it (...): reason"
};

// Locks the whole of `fd`, the open file `name`, now or never: the
// record lock as `record_mode`, the flock lock as `flock_mode`. A kind
// the file system does not offer (ENOLCK, EINVAL, EOPNOTSUPP) is gone
// without, and said once in notes->lines. Returns 0, or the errno value
// of a lock that could not be had, with *what naming the kind.
int lock_whole_file(FileOps& ops, int fd, const std::string& name,
                    LockMode record_mode, LockMode flock_mode, LockNotes* notes,
                    std::string* what);

// Whether a pack could lock the whole of `fd`, the open file `name`, that
// this run holds with shared locks (as --check does): the record lock
// as `record_mode` (asked without taking it) and the flock lock
// exclusive (taken and given back as shared at once). Returns 0, or
// EAGAIN where another program holds a lock that would keep a pack out,
// with *what naming the kind. Kinds the file system does not offer are
// not asked.
int probe_pack_locks(FileOps& ops, int fd, LockMode record_mode,
                     const LockNotes& notes, std::string* what);

// Why a lock could not be had, for "FILE: what: reason": another
// program holds one for EAGAIN (and EACCES, which some systems give for
// the same), else the error's own text.
std::string describe_lock_failure(int error);

}  // namespace zelvorn

#endif  // ZELVORN_SURROUNDINGS_FILE_LOCKS_H_
