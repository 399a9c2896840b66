// The leases of Linux's table of locks (/proc/locks), asked without
// opening the leased file: an open() that conflicts with another
// process's lease sends it a notice to give the lease up even where the
// open itself is told to fail at once (O_NONBLOCK), so a file under
// another's lease is not opened at all. Used by posix_file_ops.cc only.
#ifndef ZELVORN_OS_POSIX_LEASES_H_
#define ZELVORN_OS_POSIX_LEASES_H_

#include <cstdint>
#include <string>

#include "os/file_ops.h"

namespace zelvorn {

// The leases other processes than this one hold on the file of `device`
// and `inode` (as stat gives them), as /proc/locks lists them. A system
// without /proc/locks lists none.
int posix_lease_holders(std::uint64_t device, std::uint64_t inode,
                        LeaseHolders* holders);

// Whether another process's lease on the file `path` (followed through
// links) keeps out an open of it for writing, or, with `for_writing`
// false, for reading. Only a regular file takes leases.
bool leased_elsewhere(const std::string& path, bool for_writing);

}  // namespace zelvorn

#endif  // ZELVORN_OS_POSIX_LEASES_H_
