/*
 * Runs one pack of a table in a scratch directory and reports in strings how the files it left
 * compare with those expected. pack_table_files writes the two files, packs them through the given
 * FileOps and gathers the checks. files_after works out the expected names and bytes from the
 * status, and compare_files sets them against a snapshot of the directory. Two further checks
 * serve runs that could not put the files back, and so also look for a line on standard error. In
 * these checks an empty string means that all is as expected.
 */
#include "tests/support/fault_sweep.h"

#include <map>

#include "base/pack_status.h"
#include "pack/pack_memo_file.h"
#include "tests/support/fixture.h"
#include "tests/support/reference_pack.h"
#include "tests/support/salvage_cases.h"
#include "tests/support/test_util.h"

namespace zelvorn {
namespace testing_util {

void put_table_files(const TableFiles& table, const std::string& dir) {
  fixture::write_file(dir + "/" + table.table_file, table.table);
  fixture::write_file(dir + "/" + table.memo_file, table.memo);
}

TableRun pack_table_files(const TableFiles& table, FileOps& ops) {
  ScopedTempDir dir;
  put_table_files(table, dir.path());
  // Declared after `dir`, so it is destroyed before it; until then the bare names used below
  // resolve inside the scratch directory.
  ScopedCurrentDir cwd(dir.path());
  TableRun run;
  run.outcome =
      pack_in_process(ops, table.argument, nullptr, -1, table.salvage);
  // The three checks must come before the second run, which changes the same files. All are filled
  // in whatever the status, so a backup check that reports differences after a good pack is no
  // failure.
  run.files_check = check_files_after(table, dir.path(), run.outcome.status);
  run.backup_check = check_backup_kept(table, dir.path(), run.outcome.err);
  run.both_kept_check =
      check_both_memo_files_kept(table, dir.path(), run.outcome.err);
  run.rerun_check = "no journal or draft left";
  if (fixture::file_exists(table.memo_file + "-journal") ||
      fixture::file_exists(table.memo_file + "-journal.tmp")) {
    // Goes through the plain file layer rather than `ops`, so that a failure set up in `ops`
    // cannot strike the second run too.
    PackOutcome next = pack_in_process(posix_file_ops(), table.argument,
                                       nullptr, -1, table.salvage);
    // A salvage ends with 23 whether finished or undone and salvaged
    // again.
    const bool packed = next.status == packed_status_of(table);
    // Whatever status the first run had, the files must now be the fully packed set.
    run.rerun_check =
        !packed ? "the next run ended with status " +
                      std::to_string(exit_status_of(next.status))
                : check_files_after(table, dir.path(), packed_status_of(table));
  }
  return run;
}

std::map<std::string, std::string> files_after(const TableFiles& table,
                                               PackStatus status) {
  std::map<std::string, std::string> expected;
  // Either status selects the hand-written salvage files; the reference model is not asked about a
  // damaged table.
  if (table.salvage &&
      (status == PackStatus::kOk || status == PackStatus::kSalvaged)) {
    expected[table.table_file] = table.salvaged_table;
    expected[table.memo_file] = table.salvaged_memo;
    expected[kBackupName] = table.memo;
  } else if (status == PackStatus::kOk) {
    fixture::ReferenceResult packed =
        fixture::reference_pack(table.table, table.memo);
    if (packed.status != 0) return {};  // compares unequal to any run
    expected[table.table_file] = packed.table;
    expected[table.memo_file] = packed.memo;
    expected[kBackupName] = table.memo;
  } else {
    // No backup is expected here, so a failed run that leaves one is told " trovelix.bak left
    // behind;", as are a journal or a -new file.
    expected[table.table_file] = table.table;
    expected[table.memo_file] = table.memo;
  }
  return expected;
}

std::string compare_files(const std::map<std::string, std::string>& expected,
                          const std::string& dir) {
  if (expected.empty()) return "the reference model does not pack it";
  std::map<std::string, std::string> found = snapshot_dir(dir);
  std::string differences;
  for (const auto& entry : expected) {
    auto it = found.find(entry.first);
    if (it == found.end()) {
      differences += " " + entry.first + " missing;";
    } else if (it->second != entry.second) {
      differences += " " + entry.first + " differs;";
    }
  }
  // The second pass finds names the first cannot see, those on disk but not in `expected`.
  for (const auto& entry : found) {
    if (expected.count(entry.first) == 0) {
      differences += " " + entry.first + " left behind;";
    }
  }
  return differences;
}

std::string check_files_after(const TableFiles& table, const std::string& dir,
                              PackStatus status) {
  return compare_files(files_after(table, status), dir);
}

std::string check_files_after(const TableFiles& table, const std::string& dir,
                              int exit_status) {
  return check_files_after(table, dir, static_cast<PackStatus>(exit_status));
}

std::string check_backup_kept(const TableFiles& table, const std::string& dir,
                              const std::string& err) {
  std::string differences;
  std::map<std::string, std::string> found = snapshot_dir(dir);
  // Indexing the map gives an empty string for a missing file, so an absent table shows as
  // differing from its non-empty bytes.
  if (found[table.table_file] != table.table) differences += " table differs;";
  if (found[kBackupName] != table.memo) {
    differences += " trovelix.bak does not hold the old memo file;";
  }
  // Matched to the end of the line, so `dir` must be spelt just as the run prints it.
  std::string line = "the old memo file remains under the name " + dir + "/" +
                     kBackupName + "\n";
  if (err.find(line) == std::string::npos) {
    differences += " no line naming trovelix.bak;";
  }
  return differences;
}

// Leaves the table's own bytes uncompared, since a rewrite that could not be put back may leave
// them part old and part new. Other files in the directory go unreported too, unlike in
// compare_files.
std::string check_both_memo_files_kept(const TableFiles& table,
                                       const std::string& dir,
                                       const std::string& err) {
  std::string differences;
  std::map<std::string, std::string> found = snapshot_dir(dir);
  const std::string packed_memo =
      table.salvage ? table.salvaged_memo
                    : fixture::reference_pack(table.table, table.memo).memo;
  if (found[table.memo_file] != packed_memo) {
    differences += " the new memo file is not under the memo name;";
  }
  if (found[kBackupName] != table.memo) {
    differences += " trovelix.bak does not hold the old memo file;";
  }
  std::string line = "both memo files are kept, the old one under the name " +
                     dir + "/" + kBackupName + "\n";
  if (err.find(line) == std::string::npos) {
    differences += " no line saying both memo files are kept;";
  }
  return differences;
}

}  // namespace testing_util
}  // namespace zelvorn
