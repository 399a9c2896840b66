#include "surroundings/file_lease.h"

#include <cerrno>
#include <vector>

#include "os/file_text.h"

namespace zelvorn {

namespace {

bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The first line of a small file, such as /proc/PID/comm.
std::string first_line(FileOps& ops, const std::string& path) {
  int fd = -1;
  if (ops.open_read_only(path, &fd) != 0) return "";
  char buffer[64];
  std::size_t done = 0;
  int error = ops.read_at(fd, 0, buffer, sizeof buffer, &done);
  ops.close(fd);
  if (error != 0) return "";
  std::string line(buffer, done);
  std::string::size_type end = line.find('\n');
  return end == std::string::npos ? line : line.substr(0, end);
}

// Whether process `pid` has a descriptor open on the file.
bool holds_open(FileOps& ops, const std::string& pid, std::uint64_t device,
                std::uint64_t inode) {
  const std::string fd_dir = "/proc/" + pid + "/fd";
  std::vector<std::string> fds;
  if (ops.list_directory(fd_dir, &fds) != 0) return false;
  for (const std::string& fd : fds) {
    FileInfo info;
    if (ops.stat(fd_dir + "/" + fd, &info) == 0 && info.device == device &&
        info.inode == inode) {
      return true;
    }
  }
  return false;
}

constexpr int kMostProcessesNamed = 3;

// "process 1234 (python3)", or "process 1234" where its name is unknown.
std::string process_words(FileOps& ops, const std::string& pid) {
  std::string command = first_line(ops, "/proc/" + pid + "/comm");
  return "process " + pid + (command.empty() ? "" : " (" + command + ")");
}

// The processes other than this one that /proc shows holding the file
// of `device` and `inode` open, "process 1234 (python3)", at most a few;
// "" where none can be seen.
std::string processes_holding(FileOps& ops, std::uint64_t device,
                              std::uint64_t inode) {
  std::string self;
  if (ops.read_link("/proc/self", &self) != 0) self.clear();
  std::vector<std::string> names;
  if (ops.list_directory("/proc", &names) != 0) return "";
  std::string who;
  int named = 0;
  for (const std::string& pid : names) {
    if (!all_digits(pid) || pid == self) continue;
    if (!holds_open(ops, pid, device, inode)) continue;
    if (named == kMostProcessesNamed) {
      who += " and more";
      break;
    }
    if (!who.empty()) who += ", ";
    who += process_words(ops, pid);
    ++named;
  }
  return who;
}

}  // namespace

const char kLeaseHeld[] =
    "another program holds a lease on it, as a file server does for its "
    "clients";

std::string lease_holders(FileOps& ops, std::uint64_t device,
                          std::uint64_t inode) {
  LeaseHolders holders;
  // The table of locks is made as it is read: a lease can be missed once
  // where locks listed before it go meanwhile.
  for (int asked = 0; asked < 2 && holders.processes.empty(); ++asked) {
    if (ops.lease_holders(device, inode, &holders) != 0) return "";
  }
  std::string who;
  int named = 0;
  for (std::uint64_t pid : holders.processes) {
    if (named == kMostProcessesNamed) {
      who += " and more";
      break;
    }
    if (!who.empty()) who += ", ";
    // A process of another namespace than this one's is listed as 0.
    who += pid == 0 ? std::string("a process not seen from here")
                    : process_words(ops, std::to_string(pid));
    ++named;
  }
  return who;
}

const char kOpenElsewhere[] = "another program has it open";

std::string open_held_by(FileOps& ops, const std::string& path) {
  std::string who;
  if (ops.name_holders(path, &who) != 0) {
    FileInfo info;
    if (ops.stat(path, &info) == 0) {
      who = processes_holding(ops, info.device, info.inode);
    }
  }
  return who.empty() ? who : "held by " + who;
}

std::string lease_held_by(FileOps& ops, const std::string& path) {
  FileInfo info;
  if (ops.stat(path, &info) != 0) return "";
  std::string who = lease_holders(ops, info.device, info.inode);
  return who.empty() ? who : "held by " + who;
}

namespace {

// The other processes that hold the open file `fd`, named `name`: as
// the system tells where it does, else as processes_holding finds them.
std::string holders_of(FileOps& ops, int fd, const std::string& name) {
  std::string who;
  if (ops.name_holders(name, &who) == 0) return who;
  FileInfo info;
  if (ops.fstat(fd, &info) != 0) return std::string();
  return processes_holding(ops, info.device, info.inode);
}

}  // namespace

int lease_whole_file(FileOps& ops, int fd, const std::string& name,
                     LockNotes* notes, bool* leased, std::string* who) {
  who->clear();
  int error = ops.take_write_lease(fd);
  *leased = error == 0;
  if (error == 0) return 0;
  if (error == EAGAIN) {
    *who = holders_of(ops, fd, name);
    return EAGAIN;
  }
  if (!notes->lease_unsupported) {
    notes->lease_unsupported = true;
    notes->lines.push_back(name + ": cannot take a write lease on it (" +
                           describe_error(error) +
                           "), relying on the locks, which keep out only "
                           "programs that take locks");
  }
  return 0;
}

int probe_write_lease(FileOps& ops, int fd, const std::string& name,
                      std::string* who) {
  who->clear();
  int error = ops.take_write_lease(fd);
  if (error == 0) {
    ops.release_lease(fd);
    return 0;
  }
  if (error != EAGAIN) return 0;
  *who = holders_of(ops, fd, name);
  return EAGAIN;
}

bool lease_was_broken(FileOps& ops, int fd) {
  bool broken = false;
  return ops.lease_broken(fd, &broken) == 0 && broken;
}

}  // namespace zelvorn
