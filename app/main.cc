// zelvorn: packs the memo file of a dBASE III or IV, FoxPro 2.x or
// Visual FoxPro table. The command line and its usage are
// app/command_line.h; the work is pack_memo_file and check_memo_file.
//
// The exit status is the pack status, so a batch file can tell every
// outcome apart; --check ends with the status a pack would end with.
#include <cerrno>
#include <csignal>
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
#include "surroundings/table_names.h"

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

// --block-size is for memo files whose readers honour the header's block
// size (FoxPro, Visual FoxPro); for any other dialect it is a usage
// error, said before anything is touched. A table that cannot be read,
// or of no dialect zelvorn packs, is left to the run to report.
bool block_size_fits_table(const TableName& name, std::uint32_t block_size) {
  if (block_size == 0) return true;
  FileOps& ops = system_file_ops();
  const std::string table = resolve_file_name(ops, table_file_of(name));
  const int signature = table_signature(ops, table);
  const Dialect* dialect =
      signature < 0
          ? nullptr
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

// A pack or check of `table` without --salvage that ends with 15 (a
// memo that cannot be read whole): where a salvage of the files as they
// are now would go through, one line on standard error that says so. Not
// where it would still be refused: a read error, a layout that does not
// fit its header, a block size that cannot be used.
void suggest_salvage(const TableName& table, const CommandLine& command,
                     PackStatus status) {
  if (command.salvage || status != PackStatus::kMemoReadFailed) return;
  std::string memo;
  try {
    if (!salvage_would_pack(table, system_file_ops(), command.block_size,
                            command.backup_dir, &memo)) {
      return;
    }
  } catch (const std::bad_alloc&) {
    return;
  }
  std::fprintf(stderr,
               "zelvorn: %s: --salvage packs it with every memo that can "
               "still be read\n",
               memo.c_str());
}

// Packs one table and prints its status message: the whole run of a
// command line of one table, or one table of several (`several`: then
// each message ends its line, so that the next table's banner begins
// one of its own).
PackStatus pack_table(const TableName& table, const CommandLine& command,
                      bool several) {
  StreamReporter reporter(command.quiet ? nullptr : stdout, stderr);
  PackEnvironment env;
  env.ops = &system_file_ops();
  env.reporter = &reporter;
  env.interrupted = &stop_signal_seen;
  env.block_size = command.block_size;
  env.without_locks = command.without_locks;
  env.salvage = command.salvage;
  env.backup_dir = command.backup_dir;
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
  suggest_salvage(table, command, status);
  report_status(status, stdout);
  if (several) {
    std::fputc('\n', stdout);
  } else {
    end_message_line();
  }
  std::fflush(stdout);
  return status;
}

// One table of a run of several, and how it ended.
struct TableOutcome {
  std::string table_file;  // as found, for the closing line
  int exit_status = 0;
};

// The tables the names name, in the order given, each once: a name given
// twice, or two names of one table (CUST and cust.dbf found as one file
// where names are matched without case, or a link to it), is said and
// taken once. Tables are told apart by the file their name leads to.
std::vector<TableName> distinct_tables(const std::vector<std::string>& names,
                                       std::vector<std::string>* files) {
  FileOps& ops = system_file_ops();
  std::vector<TableName> tables;
  std::vector<std::string> keys;
  for (const std::string& name : names) {
    const TableName table = table_name_of(name);
    const std::string file = resolve_file_name(ops, table_file_of(table));
    FileInfo info;
    const std::string key =
        ops.stat(file, &info) == 0
            ? std::to_string(info.device) + ":" + std::to_string(info.inode)
            : "name:" + file;
    std::size_t seen = 0;
    while (seen < keys.size() && keys[seen] != key) ++seen;
    if (seen < keys.size()) {
      std::fprintf(stderr,
                   "zelvorn: %s: the same table as %s, named before: taken "
                   "once\n",
                   name.c_str(), (*files)[seen].c_str());
      continue;
    }
    keys.push_back(key);
    tables.push_back(table);
    files->push_back(file);
  }
  return tables;
}

// A 0 or a 23 (packed with memos lost) counts as packed.
bool packed(int exit_status) {
  return exit_status == 0 ||
         exit_status == exit_status_of(PackStatus::kSalvaged);
}

// The exit status of a run of several tables: that of the first table
// not packed; else 23 where one was salvaged; else 0.
int predicted_run_status(const std::vector<TableOutcome>& outcomes) {
  int salvaged = 0;
  for (const TableOutcome& o : outcomes) {
    if (!packed(o.exit_status)) return o.exit_status;
    if (o.exit_status != 0) salvaged = o.exit_status;
  }
  return salvaged;
}

// The closing line of a run of several tables, on standard error: how
// many, how many packed, and each one not packed with its status (and
// each salvaged one, which lost memos). Returns the run's exit status.
int close_run_of_several(const std::vector<TableOutcome>& outcomes,
                         std::size_t not_reached,
                         const std::vector<std::string>& files) {
  std::string failed;
  std::string salvaged;
  std::size_t packed_count = 0;
  for (const TableOutcome& o : outcomes) {
    const std::string named =
        o.table_file + " (" + std::to_string(o.exit_status) + ")";
    if (packed(o.exit_status)) {
      ++packed_count;
      if (o.exit_status != 0) {
        salvaged += (salvaged.empty() ? "" : ", ") + named;
      }
      continue;
    }
    failed += (failed.empty() ? "" : ", ") + named;
  }
  const std::size_t count = outcomes.size() + not_reached;
  std::string line = std::to_string(count) +
                     (count == 1 ? " table: " : " tables: ") +
                     std::to_string(packed_count) + " packed";
  if (!salvaged.empty()) line += " (with memos lost: " + salvaged + ")";
  if (!failed.empty()) {
    line += ", " + std::to_string(outcomes.size() - packed_count) +
            " not: " + failed;
  }
  if (not_reached > 0) {
    line +=
        "; stopped before " + files[outcomes.size()] +
        (not_reached > 1 ? " and " + std::to_string(not_reached - 1) + " more"
                         : std::string());
  }
  std::fprintf(stderr, "zelvorn: %s\n", line.c_str());
  // Tables a stop request left unpacked make the run's status 19.
  const int status = predicted_run_status(outcomes);
  return not_reached > 0 && packed(status)
             ? exit_status_of(PackStatus::kInterrupted)
             : status;
}

// --backup-dir: every table named, in turn, each a run of its own (its
// locks, journal and recovery); a failure of one puts back that one
// only. A stop request (SIGINT, ...) ends the run after the table it
// came during.
int pack_several(const CommandLine& command) {
  // Each run stops at its next safe point and puts its old memo file
  // back, or, once it has begun to rewrite its table, finishes first.
  catch_stop_requests(&stop_signal_seen);
  std::vector<std::string> files;
  const std::vector<TableName> tables = distinct_tables(command.names, &files);
  std::vector<TableOutcome> outcomes;
  for (std::size_t i = 0; i < tables.size(); ++i) {
    if (stop_signal_seen != 0) break;
    TableOutcome outcome;
    outcome.table_file = files[i];
    outcome.exit_status =
        block_size_fits_table(tables[i], command.block_size)
            ? exit_status_of(pack_table(tables[i], command, true))
            : kMissingArgument;
    outcomes.push_back(outcome);
  }
  return close_run_of_several(outcomes, tables.size() - outcomes.size(), files);
}

int pack(const CommandLine& command) {
  // The run stops at its next safe point and puts the old memo file
  // back, or, once it has begun to rewrite the table, finishes first.
  catch_stop_requests(&stop_signal_seen);
  return exit_status_of(pack_table(command.table, command, false));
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

// Checks one table and prints its report into *check; returns the exit
// status the check ends with.
int check_table(const TableName& table, const CommandLine& command,
                MemoFileCheck* check) {
  PackStatus status = PackStatus::kOk;
  try {
    status =
        check_memo_file(table, system_file_ops(), check, command.block_size,
                        command.salvage, command.backup_dir);
  } catch (const std::bad_alloc&) {
    // What the check could not hold, a pack cannot either: the report
    // still ends with its prediction, written from fixed text, since
    // nothing more may be allocated. What the check held goes first.
    *check = MemoFileCheck();
    const char kWhy[] = "Not enough memory to read the table and its memo file";
    std::fprintf(stderr, "zelvorn: %s\n", kWhy);
    std::fprintf(stdout,
                 "Problems:       1\n  %s\nA pack would now end with status "
                 "%d.\n",
                 kWhy, exit_status_of(PackStatus::kOutOfMemory));
    output_written();
    check->status = PackStatus::kOutOfMemory;
    return exit_status_of(PackStatus::kOutOfMemory);
  }
  print_check_report(*check, stdout);
  suggest_salvage(table, command, status);
  // A report that could not be written is no "a pack would succeed".
  if (!output_written() && status == PackStatus::kOk) return kMissingArgument;
  return exit_status_of(status);
}

int check(const CommandLine& command) {
  MemoFileCheck check;
  return check_table(command.table, command, &check);
}

// --check with --backup-dir: each table's report in turn, then one line
// a table with its memo file's size now and after a pack, and the sum.
// Ends with the status a run of the pack of them would end with: that of
// the first table whose pack would fail, else 23 where one would be
// salvaged, else 0.
int check_several(const CommandLine& command) {
  std::vector<std::string> files;
  const std::vector<TableName> tables = distinct_tables(command.names, &files);
  std::vector<CheckSumRow> rows;
  std::vector<TableOutcome> outcomes;
  for (std::size_t i = 0; i < tables.size(); ++i) {
    if (i > 0) std::fputc('\n', stdout);
    MemoFileCheck check;
    TableOutcome outcome;
    outcome.table_file = files[i];
    outcome.exit_status = block_size_fits_table(tables[i], command.block_size)
                              ? check_table(tables[i], command, &check)
                              : kMissingArgument;
    outcomes.push_back(outcome);
    CheckSumRow row;
    row.table_path = check.table_path.empty() ? files[i] : check.table_path;
    row.memo_path = check.memo_path;
    row.exit_status = outcome.exit_status;
    row.sizes_known = check.memo_size_known && check.pointers_walked &&
                      check.damaged_pointers == 0;
    row.old_bytes = check.memo_bytes;
    row.new_bytes = check.new_memo_blocks * check.shape.new_block_size;
    row.nothing_to_reclaim = check.nothing_to_reclaim;
    rows.push_back(row);
  }
  const int status = predicted_run_status(outcomes);
  std::fputc('\n', stdout);
  print_check_sum(rows, status, stdout);
  if (!output_written() && status == 0) return kMissingArgument;
  return status;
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
  if (!command.backup_dir.empty()) {
    return command.action == Action::kCheck ? check_several(command)
                                            : pack_several(command);
  }
  if (!block_size_fits_table(command.table, command.block_size)) {
    return kMissingArgument;
  }
  say_ignored(command.ignored);
  if (command.action == Action::kCheck) {
    return check(command);
  }
  return pack(command);
}

}  // namespace
}  // namespace zelvorn

int main(int argc, char** argv) {
  return zelvorn::run(zelvorn::program_arguments(argc, argv));
}
