// Runs one command for the benchmark and measures it: the wall time from
// start to exit, the peak resident memory, and the peak of the process's
// anonymous memory (its own heap and stack, without the pages of mapped
// files, which belong to the page cache).
//
//   measure_run REPORT_FILE COMMAND [ARGUMENT]...
//
// Writes one line to REPORT_FILE:
//   seconds S peak_rss_kib R peak_anon_kib A samples N device_read_kib D
// and ends with the command's status (128 + the signal when a signal
// ended it, 127 when it could not be started).
//
// peak_rss_kib is the kernel's own peak of the resident set (ru_maxrss),
// which counts mapped file pages too. peak_anon_kib is the largest
// RssAnon seen in /proc/PID/status, read about every millisecond while
// the command runs: a peak that lasts less than a millisecond can be
// missed. On tmpfs a mapped file shows as RssShmem, not RssAnon, so it
// is not counted either. device_read_kib is what the command read from
// the storage device (ru_inblock): next to nothing when the page cache
// held its files, their size when it did not.
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

double now_seconds() {
  timespec clock_time{};
  clock_gettime(CLOCK_MONOTONIC, &clock_time);
  return static_cast<double>(clock_time.tv_sec) +
         static_cast<double>(clock_time.tv_nsec) / 1e9;
}

// The RssAnon line of /proc/PID/status in KiB, or -1 when it cannot be
// read (the process has just ended).
long anonymous_kib(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  std::FILE* status_file = std::fopen(path, "r");
  if (status_file == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, status_file) != nullptr) {
    if (std::strncmp(line, "RssAnon:", 8) == 0) {
      kib = std::strtol(line + 8, nullptr, 10);
      break;
    }
  }
  std::fclose(status_file);
  return kib;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: measure_run REPORT_FILE COMMAND [ARGUMENT]...\n",
               stderr);
    return 2;
  }
  std::FILE* report = std::fopen(argv[1], "w");
  if (report == nullptr) {
    std::fprintf(stderr, "measure_run: %s: %s\n", argv[1],
                 std::strerror(errno));
    return 2;
  }

  double start = now_seconds();
  pid_t child = fork();
  if (child < 0) {
    std::fprintf(stderr, "measure_run: fork: %s\n", std::strerror(errno));
    return 2;
  }
  if (child == 0) {
    execvp(argv[2], argv + 2);
    std::fprintf(stderr, "measure_run: %s: %s\n", argv[2],
                 std::strerror(errno));
    _exit(127);
  }

  // A pidfd becomes readable the moment the child ends, so the wait
  // between two samples does not add to the measured time.
  int exit_fd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
  long peak_anon = 0;
  int samples = 0;
  for (;;) {
    long anon = anonymous_kib(child);
    if (anon >= 0) {
      ++samples;
      if (anon > peak_anon) peak_anon = anon;
    }
    if (exit_fd < 0) {
      // No pidfd (an old kernel): sample, then look for the exit.
      siginfo_t info{};
      if (waitid(P_PID, static_cast<id_t>(child), &info,
                 WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == child) {
        break;
      }
      usleep(1000);
      continue;
    }
    pollfd exit_poll{exit_fd, POLLIN, 0};
    int ready = poll(&exit_poll, 1, 1);
    if (ready > 0) break;
    if (ready < 0 && errno != EINTR) break;
  }
  double end = now_seconds();

  int status = 0;
  rusage usage{};
  while (wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  std::fprintf(report,
               "seconds %.6f peak_rss_kib %ld peak_anon_kib %ld samples %d "
               "device_read_kib %ld\n",
               end - start, usage.ru_maxrss, peak_anon, samples,
               usage.ru_inblock / 2);
  std::fclose(report);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
