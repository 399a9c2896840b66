// Write leases that keep every other program out of a table and its
// memo file while a pack changes them, where locks keep out only the
// programs that take locks. A lease is had only while no other program
// has the file open at all; once had, any other program's open() of the
// file waits, and the holder learns of it.
#ifndef ZELVORN_SURROUNDINGS_FILE_LEASE_H_
#define ZELVORN_SURROUNDINGS_FILE_LEASE_H_

#include <cstdint>
#include <string>

#include "os/file_ops.h"
#include "surroundings/file_locks.h"

namespace zelvorn {

// Takes a write lease on `fd`, the open file `name`. Returns 0 when had
// (*leased set), or when the file system or the caller's rights give
// none: then it is said once in notes->lines that the run relies on its
// locks. Returns
// EAGAIN where another program has the file open, with *who naming the
// processes /proc shows holding it ("process 1234 (python3)"), or ""
// where none can be seen.
int lease_whole_file(FileOps& ops, int fd, const std::string& name,
                     LockNotes* notes, bool* leased, std::string* who);

// What --check asks of the file `fd` (open once by this process): would
// a pack's write lease be had? Takes the lease and gives it up at once.
// Returns EAGAIN, with *who as lease_whole_file gives it, where another
// program has the file open; 0 otherwise, also where no lease can be
// had at all (the pack then relies on its locks).
int probe_write_lease(FileOps& ops, int fd, const std::string& name,
                      std::string* who);

// What is said of a file whose open another program's open keeps out
// (EBUSY from the open: on Windows, a share mode that lets no reader or
// no writer in): "another program has it open", and open_held_by's
// "held by process 1234 (FOXPRO.EXE)" where the system or /proc names
// the holders, else "".
extern const char kOpenElsewhere[];
std::string open_held_by(FileOps& ops, const std::string& path);

// Whether another program has opened the file `fd` since its lease was
// taken; a file that cannot be asked is taken as not.
bool lease_was_broken(FileOps& ops, int fd);

// What another program's lease that keeps out a pack's open() is: one
// that a file server takes for the clients it caches the file for
// (Samba's kernel oplocks), and keeps.
extern const char kLeaseHeld[];

// "held by process 1234 (smbd)": who holds a lease on the file `path`
// (followed through links); "" where none is seen.
std::string lease_held_by(FileOps& ops, const std::string& path);

// The processes other than this one that the system's table of locks
// shows holding a lease on the file of `device` and `inode` (asked
// without opening it), "process 1234 (smbd)", at most a few; "" where
// none is seen, or the table cannot be read.
std::string lease_holders(FileOps& ops, std::uint64_t device,
                          std::uint64_t inode);

}  // namespace zelvorn

#endif  // ZELVORN_SURROUNDINGS_FILE_LEASE_H_
