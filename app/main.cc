// zelvorn: packs the memo file of a dBASE III or IV, FoxPro 2.x or
// Visual FoxPro table. The command line and its usage are
// app/command_line.h; the work is pack_memo_file and check_memo_file.
//
// The exit status is the pack status, so a batch file can tell every
// outcome apart; --check ends with the status a pack would end with.
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "app/check_report.h"
#include "app/command_line.h"
#include "app/progress.h"
#include "app/report_status.h"
#include "app/stream_reporter.h"
#include "check/check_memo_file.h"
#include "dbase/dialect.h"
#include "os/file_ops.h"
#include "os/process.h"
#include "pack/pack_memo_file.h"
#include "plan/table_names.h"

namespace zelvorn {
namespace {

volatile std::sig_atomic_t stop_signal_seen = 0;

// The status message has no line break of its own. On a terminal one is
// added, so that the shell's prompt begins a line of its own; on a pipe
// or in a file the output stays as a script has always read it.
void end_message_line() {
  if (is_terminal(stdout)) std::fputc('\n', stdout);
}

void say_ignored(const std::vector<std::string>& ignored) {
  for (const std::string& arg : ignored) {
    std::fprintf(stderr, "zelvorn: ignoring %s: one table at a time\n",
                 arg.c_str());
  }
}

int pack(const TableName& table, bool quiet, std::uint32_t block_size,
         bool without_locks, bool salvage) {
  // The run stops at its next safe point and puts the old memo file
  // back, or, once it has begun to rewrite the table, finishes first.
  catch_stop_requests(&stop_signal_seen);
  StreamReporter reporter(quiet ? nullptr : stdout, stderr);
  PackEnvironment env;
  env.ops = &system_file_ops();
  env.reporter = &reporter;
  env.interrupted = &stop_signal_seen;
  env.block_size = block_size;
  env.without_locks = without_locks;
  env.salvage = salvage;
  // Progress is for a person watching: on a pipe or in a file it would
  // only be noise.
  ProgressLine line;
  line.out = stderr;
  PackProgress last;
  if (is_terminal(stderr)) {
    reporter.on_progress = [&](const PackProgress& progress) {
      if (progress.walk_over) {
        erase_progress(&line);
        last = progress;
        return;
      }
      show_progress(&line, progress.records_done, progress.record_count,
                    monotonic_ms);
    };
  }
  PackStatus status = pack_memo_file(table, env);
  erase_progress(&line);
  if ((status == PackStatus::kOk || status == PackStatus::kSalvaged) &&
      last.walk_over) {
    show_pack_summary(stderr, last.old_memo_bytes, last.new_memo_bytes,
                      last.old_block_size, last.new_block_size);
  }
  report_status(status, stdout);
  end_message_line();
  std::fflush(stdout);
  return exit_status_of(status);
}

// --forget-journal: what it did is said on standard error; there is no
// pack, so no status message.
int forget_journal(const TableName& table, bool without_locks) {
  StreamReporter reporter(nullptr, stderr);
  PackEnvironment env;
  env.ops = &system_file_ops();
  env.reporter = &reporter;
  env.forget_journal = true;
  env.without_locks = without_locks;
  return exit_status_of(pack_memo_file(table, env));
}

// Whether standard output took everything written to it; where not
// (a full disk, /dev/full, a closed pipe), says so on standard error, as
// the coreutils do, so that the caller does not take a report or a help
// text it never got for a success.
bool output_written() {
  const bool failed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
  if (!failed) return true;
  std::fprintf(stderr, "zelvorn: write error: %s\n", std::strerror(errno));
  return false;
}

int check(const TableName& table, std::uint32_t block_size, bool salvage) {
  MemoFileCheck check;
  PackStatus status = PackStatus::kOk;
  try {
    status = check_memo_file(table, system_file_ops(), &check, block_size,
                             salvage);
  } catch (const std::bad_alloc&) {
    // What the check could not hold, a pack cannot either: the report
    // still ends with its prediction, written from fixed text, since
    // nothing more may be allocated. What the check held goes first.
    check = MemoFileCheck();
    const char kWhy[] = "Not enough memory to read the table and its memo file";
    std::fprintf(stderr, "zelvorn: %s\n", kWhy);
    std::fprintf(stdout,
                 "Problems:       1\n  %s\nA pack would now end with status "
                 "%d.\n",
                 kWhy, exit_status_of(PackStatus::kOutOfMemory));
    output_written();
    return exit_status_of(PackStatus::kOutOfMemory);
  }
  print_check_report(check, stdout);
  // A report that could not be written is no "a pack would succeed".
  if (!output_written() && status == PackStatus::kOk) return kMissingArgument;
  return exit_status_of(status);
}

// --block-size is for memo files whose readers honour the header's block
// size (FoxPro, Visual FoxPro); for any other dialect it is a usage
// error, said before anything is touched. A table that cannot be read,
// or of no dialect zelvorn packs, is left to the run to report.
bool block_size_fits_table(const CommandLine& command) {
  if (command.block_size == 0) return true;
  FileOps& ops = system_file_ops();
  const std::string table = resolve_file_name(ops, table_file_of(command.table));
  const int signature = table_signature(ops, table);
  const Dialect* dialect =
      signature < 0 ? nullptr
                    : dialect_of_signature(static_cast<unsigned char>(signature));
  if (dialect == nullptr || dialect->block_size_choosable) return true;
  std::fprintf(stderr,
               "zelvorn: --block-size: %s is a %s table, whose memo file's "
               "readers take blocks of 512 bytes; only FoxPro and Visual "
               "FoxPro memo files take another\n",
               table.c_str(), dialect->name);
  print_usage(stderr);
  return false;
}

int run(const std::vector<std::string>& args) {
  CommandLine command = parse_command_line(args);
  switch (command.action) {
    case Action::kUnknownOption:
      if (!command.unknown_option.empty()) {
        std::fprintf(stderr, "zelvorn: unknown option %s\n",
                     command.unknown_option.c_str());
      } else {
        std::fprintf(stderr, "zelvorn: %s\n", command.usage_error.c_str());
      }
      print_usage(stderr);
      return kMissingArgument;
    case Action::kHelp:
      print_help(stdout);
      return output_written() ? 0 : kMissingArgument;
    case Action::kVersion:
      std::printf("zelvorn %s\n", ZELVORN_VERSION);
      return output_written() ? 0 : kMissingArgument;
    case Action::kMissingName:
      std::fputs(kMissingArgumentMessage, stdout);
      end_message_line();
      std::fflush(stdout);
      return kMissingArgument;
    case Action::kForgetJournal:
      say_ignored(command.ignored);
      return forget_journal(command.table, command.without_locks);
    case Action::kCheck:
    case Action::kPack:
      break;
  }
  if (!block_size_fits_table(command)) return kMissingArgument;
  say_ignored(command.ignored);
  if (command.action == Action::kCheck) {
    return check(command.table, command.block_size, command.salvage);
  }
  return pack(command.table, command.quiet, command.block_size,
              command.without_locks, command.salvage);
}

}  // namespace
}  // namespace zelvorn

int main(int argc, char** argv) {
  return zelvorn::run(zelvorn::program_arguments(argc, argv));
}
