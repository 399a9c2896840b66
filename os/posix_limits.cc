/*
 * Asks the system afresh at each call and keeps nothing between calls. The questions about a file
 * system go through statvfs_of and return 0 or an errno value, with *bytes written only on
 * success. The process's own limits come from getrlimit, where a result of 0 or false stands for
 * no limit known.
 */
#include "os/posix_limits.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace zelvorn {

namespace {

int statvfs_of(const std::string& path, struct statvfs* fs) {
  for (;;) {
    if (::statvfs(path.c_str(), fs) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

// f_bavail leaves out the blocks kept back for root, so the result is what an ordinary process can
// fill.
int posix_free_space(const std::string& path, std::uint64_t* bytes) {
  struct statvfs fs;
  int error = statvfs_of(path, &fs);
  if (error != 0) return error;
  *bytes = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
  return 0;
}

std::uint64_t posix_file_size_limit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) return 0;
  if (limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

int posix_usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // A process pinned to 2 of 8 processors gets 2; the fallback may give 0 where the library cannot
  // tell.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return static_cast<int>(std::thread::hardware_concurrency());
}

bool posix_descriptors_free(std::uint64_t* free, std::uint64_t* limit) {
  struct rlimit nofile;
  if (::getrlimit(RLIMIT_NOFILE, &nofile) != 0) return false;
  if (nofile.rlim_cur == RLIM_INFINITY) return false;
  *limit = static_cast<std::uint64_t>(nofile.rlim_cur);
  // Only a small limit is worth counting the open ones against: each
  // is asked with one fcntl.
  if (*limit >= 64) {
    *free = *limit;
    return true;
  }
  std::uint64_t open = 0;
  // F_GETFD fails on a number that is not open: a limit of 20 with 0, 1 and 2 open leaves 17 free.
  for (std::uint64_t fd = 0; fd < *limit; ++fd) {
    if (::fcntl(static_cast<int>(fd), F_GETFD) >= 0) ++open;
  }
  *free = *limit - open;
  return true;
}

std::uint64_t posix_memory_limit() {
  std::uint64_t lowest = 0;
  for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    struct rlimit limit;
    if (::getrlimit(resource, &limit) != 0) continue;
    if (limit.rlim_cur == RLIM_INFINITY) continue;
    const std::uint64_t bytes = static_cast<std::uint64_t>(limit.rlim_cur);
    // 0 means none found yet, so the first finite limit is taken, then only a lower one.
    if (lowest == 0 || bytes < lowest) lowest = bytes;
  }
  return lowest;
}

int posix_name_limit(const std::string& dir, std::uint64_t* bytes) {
  struct statvfs fs;
  int error = statvfs_of(dir, &fs);
  if (error != 0) return error;
  *bytes = fs.f_namemax;
  return 0;
}

int posix_allocation_unit(const std::string& path, std::uint64_t* bytes) {
  struct statvfs fs;
  int error = statvfs_of(path, &fs);
  if (error != 0) return error;
  *bytes = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
  return 0;
}

}  // namespace zelvorn
