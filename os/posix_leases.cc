#include "os/posix_leases.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace zelvorn {

namespace {

// The whole of /proc/locks. The kernel gives it a page at a time, as
// many reads as it has pages, and a line can be missed where locks
// before it go between two reads. Read with readv, which the pack makes
// on none of its files, so that what is counted of the calls on those
// (read and pread, by number, as strace's fault injection counts them)
// does not shift with how many locks the system holds.
int whole_lock_table(std::string* text) {
  text->clear();
  int fd = -1;
  for (;;) {
    fd = ::open("/proc/locks", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) break;
    if (errno != EINTR) return errno;
  }
  std::vector<char> buffer(1 << 16);
  struct iovec piece = {buffer.data(), buffer.size()};
  int error = 0;
  for (;;) {
    ssize_t n = ::readv(fd, &piece, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    text->append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return error;
}

// The number a text of digits in `base` (10 or 16) gives; false for any
// other text.
bool number_of(const std::string& text, unsigned base, std::uint64_t* value) {
  if (text.empty() || text.size() > 20) return false;
  *value = 0;
  for (char c : text) {
    unsigned digit = c >= '0' && c <= '9'                 ? c - '0'
                     : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                          : base;
    if (digit >= base) return false;
    *value = *value * base + digit;
  }
  return true;
}

// Whether "MAJOR:MINOR:INODE" of /proc/locks (major and minor in
// hexadecimal) names the file of `device` (as stat gives it) and `inode`.
bool names_file(const std::string& text, std::uint64_t device,
                std::uint64_t inode) {
  const std::string::size_type first = text.find(':');
  const std::string::size_type second =
      first == std::string::npos ? first : text.find(':', first + 1);
  if (second == std::string::npos) return false;
  std::uint64_t major_number = 0;
  std::uint64_t minor_number = 0;
  std::uint64_t inode_number = 0;
  if (!number_of(text.substr(0, first), 16, &major_number) ||
      !number_of(text.substr(first + 1, second - first - 1), 16,
                 &minor_number) ||
      !number_of(text.substr(second + 1), 10, &inode_number)) {
    return false;
  }
  const dev_t dev = static_cast<dev_t>(device);
  return major_number == major(dev) && minor_number == minor(dev) &&
         inode_number == inode;
}

std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> words;
  std::string::size_type at = 0;
  while (at < line.size()) {
    while (at < line.size() && line[at] == ' ') ++at;
    std::string::size_type end = at;
    while (end < line.size() && line[end] != ' ') ++end;
    if (end > at) words.push_back(line.substr(at, end - at));
    at = end;
  }
  return words;
}

}  // namespace

// A lease's line reads "7: LEASE  ACTIVE    WRITE 1234 fe:00:10953 0
// EOF": the lease's kind (an NFS server's delegation, DELEG, keeps opens
// out as a lease does), its state (BREAKING while its holder is being
// told to give it up, the kind then the one it is broken to), the
// holder's process (0 for one this process's namespace cannot see).
// A waiter's line has "->" after the number.
int posix_lease_holders(std::uint64_t device, std::uint64_t inode,
                        LeaseHolders* holders) {
  *holders = LeaseHolders();
  std::string text;
  const int error = whole_lock_table(&text);
  if (error != 0) return error == ENOENT ? 0 : error;
  const std::uint64_t self = static_cast<std::uint64_t>(::getpid());
  std::string::size_type at = 0;
  while (at < text.size()) {
    std::string::size_type end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::vector<std::string> words = words_of(text.substr(at, end - at));
    at = end + 1;
    if (words.size() < 6 || (words[1] != "LEASE" && words[1] != "DELEG")) {
      continue;
    }
    const bool breaking = words[2] == "BREAKING";
    if (words[2] != "ACTIVE" && !breaking) continue;
    std::uint64_t pid = 0;
    if (!number_of(words[4], 10, &pid) || pid == self ||
        !names_file(words[5], device, inode)) {
      continue;
    }
    if (breaking || words[3] == "WRITE") holders->keeps_readers_out = true;
    std::vector<std::uint64_t>& seen = holders->processes;
    if (std::find(seen.begin(), seen.end(), pid) == seen.end()) {
      seen.push_back(pid);
    }
  }
  return 0;
}

bool leased_elsewhere(const std::string& path, bool for_writing) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  LeaseHolders holders;
  if (posix_lease_holders(static_cast<std::uint64_t>(st.st_dev),
                          static_cast<std::uint64_t>(st.st_ino),
                          &holders) != 0) {
    return false;
  }
  return !holders.processes.empty() &&
         (for_writing || holders.keeps_readers_out);
}

}  // namespace zelvorn
