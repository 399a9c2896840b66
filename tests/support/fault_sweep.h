// What a pack run must end in when one of its file calls fails, and the
// checks of the files it leaves: shared by the sweeps that fail the calls
// through the file layer and from outside the process.
//
// A sweep first runs a clean pack and logs its calls; then it runs the
// pack once per logged call with that call failing. So the calls swept
// are the ones the packer really makes, and a new call site is swept as
// soon as it exists.
#ifndef ZELVORN_TESTS_SUPPORT_FAULT_SWEEP_H_
#define ZELVORN_TESTS_SUPPORT_FAULT_SWEEP_H_

#include <cerrno>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/faulty_file_ops.h"
#include "tests/support/test_util.h"

namespace zelvorn {
namespace testing_util {

// A table to pack: its two files as they lie on disk, and the argument
// the packer is given.
struct TableFiles {
  std::string name;
  std::string argument;    // the base name passed to the packer
  std::string table_file;  // the names on disk
  std::string memo_file;
  std::string table;  // the bytes
  std::string memo;
  // A damaged table packed with --salvage, which ends with 23 and the
  // files written out by hand (tests/support/salvage_cases.h) instead of those
  // of the reference model.
  bool salvage = false;
  std::string salvaged_table;
  std::string salvaged_memo;
};

// The status a run of `table` that goes through ends with: 0, or 23 for
// a salvage.
PackStatus packed_status_of(const TableFiles& table);

// A damaged table of salvage dialect `dialect` (tests/support/salvage_cases.h)
// with every kind of damage it can have, for --salvage.
TableFiles salvage_table_files(int dialect);

// The typical run: CUST with NAME and NOTES, three records pointing to
// blocks 7 (running into block 8), none and 12.
TableFiles cust_table_files();

// Two memo fields, a block shared by two records, a deleted record, an
// end mark split across two blocks and a short last block; found by a
// lower-case argument on upper-case files, so the directory is read.
TableFiles mixed_table_files();

// MANY: 1500 records whose memos lie out of order among garbage, some
// shared, so that the copy hands its work to helper threads.
TableFiles many_memos_table_files();

// Thirteen records whose last memo field spans byte 512 of the table (a
// sector boundary), its old and new texts differing on both sides.
TableFiles sector_table_files();

// The other dialects, each with a shared memo or a deleted record and the
// edges of its own: FoxPro (64-byte blocks, a memo that ends on its
// block's end, a picture, a file that ends inside its last block), Visual
// FoxPro (4-byte pointers, a blob) and dBASE IV with 1024-byte blocks.
TableFiles foxpro_table_files();
TableFiles visual_foxpro_table_files();
TableFiles dbase4_table_files();

// Writes the table's two files into `dir`.
void put_table_files(const TableFiles& table, const std::string& dir);

// A pack of a table in a scratch directory of its own, and how the files
// it left compare (check_files_after and check_backup_kept below).
struct TableRun {
  PackOutcome outcome;
  std::string files_check;
  std::string backup_check;
  std::string both_kept_check;  // check_both_memo_files_kept
  // Where the run left a journal or its draft: a second, plain run on
  // the same files, which must put everything right and pack exactly
  // (check_files_after for status 0); otherwise says none was left.
  std::string rerun_check;
};

// Packs `table` through `ops` in a new scratch directory, made the
// current directory for the run.
TableRun pack_table_files(const TableFiles& table, FileOps& ops);

// The status a failure of call `index` (from 0) of a clean run's log
// must give: 2 to 21 by the stage the call belongs to, 0 where the run
// does not depend on the call (tests/support/failure_status.cc), or -1 where no rule knows the call (the
// sweep then fails, so a new kind of call is looked at). `error` is the
// errno value the call fails with: a journal without room (ENOSPC)
// gives 17 where another failure of it gives 7.
std::optional<PackStatus> failure_status(const std::vector<Call>& log,
                                         std::size_t index,
                                         const TableFiles& table,
                                         int error = EIO);

// The files, by name and bytes, that a run ending with `status` must
// leave: on 0, exactly the reference pack and the old memo file as
// trovelix.bak; on a failure, exactly the two files as they were.
std::map<std::string, std::string> files_after(const TableFiles& table,
                                               PackStatus status);
// The same for a run of the binary that exited with `exit_status`.
std::string check_files_after(const TableFiles& table, const std::string& dir,
                              int exit_status);

// Compares the regular files in `dir` with `expected`, nothing more and
// nothing less. Returns an empty string when they are the same, else
// what differs.
std::string compare_files(const std::map<std::string, std::string>& expected,
                          const std::string& dir);

// compare_files(files_after(table, status), dir).
std::string check_files_after(const TableFiles& table, const std::string& dir,
                              PackStatus status);
// The same for a run of the binary that exited with `exit_status`.
std::string check_files_after(const TableFiles& table, const std::string& dir,
                              int exit_status);

// Checks the outcome of a run whose restore itself failed: the table as
// it was, the old memo file whole under trovelix.bak, and a line on
// standard error saying so with its full path. Returns an empty string
// when that holds.
std::string check_backup_kept(const TableFiles& table, const std::string& dir,
                              const std::string& err);

// After a table rewrite whose put-back failed too: the new memo file
// stands under the memo name, the old one under trovelix.bak, and
// standard error says both are kept. Empty when so, else what differs.
std::string check_both_memo_files_kept(const TableFiles& table,
                                       const std::string& dir,
                                       const std::string& err);

}  // namespace testing_util
}  // namespace zelvorn

#endif  // ZELVORN_TESTS_SUPPORT_FAULT_SWEEP_H_
