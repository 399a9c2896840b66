// --backup-dir: each old memo file moved to the folder under its own
// name beside a copy of its table, several tables in one run, and what
// stands in the way of the backups, said before anything changes.
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/command_line.h"
#include "tests/support/dialect_cases.h"
#include "tests/support/fixture.h"
#include "tests/support/reference_pack.h"
#include "tests/support/test_util.h"

namespace zelvorn {
namespace {

using fixture::memo_ref;
using fixture::MemoFile;
using fixture::read_file;
using fixture::write_file;
using testing_util::run_zelvorn;
using testing_util::RunResult;
using testing_util::ScopedTempDir;
using testing_util::snapshot_dir;

const char kSuccess[] = "The memo pack was successfully accomplished!!!";

struct Pair {
  std::string table;
  std::string memo;
};

// A table of two records with garbage in its memo file; `tag` makes
// each table's memos its own.
Pair pair_of(const std::string& tag) {
  MemoFile m;
  m.add_garbage(2);
  std::uint32_t a = m.add_memo(tag + std::string(700, 'a'));
  m.add_garbage(1);
  std::uint32_t b = m.add_memo(tag + " b");
  return {fixture::table_bytes(
              fixture::name_and_notes(10),
              {{{"Ada", memo_ref(a)}}, {{"Charles", memo_ref(b)}}}),
          m.bytes()};
}

// The files of the scratch folder and of its backup folder "old".
std::map<std::string, std::string> files_of(const ScopedTempDir& dir) {
  std::map<std::string, std::string> files = snapshot_dir(dir.path());
  for (const auto& f : snapshot_dir(dir.file("old"))) {
    files["old/" + f.first] = f.second;
  }
  return files;
}

TEST(BackupDir, TheOptionIsReadLikeTheOthers) {
  static const struct {
    std::vector<std::string> args;
    Action action;
    const char* backup_dir;
    std::vector<std::string> names;
  } cases[] = {
      {{"--backup-dir", "old", "A", "B.scx"},
       Action::kPack,
       "old",
       {"A", "B.scx"}},
      {{"A", "--backup-dir=old", "--check", "B"},
       Action::kCheck,
       "old",
       {"A", "B"}},
      {{"--backup-dir", "--", "A"}, Action::kPack, "--", {"A"}},
      {{"--backup-dir"}, Action::kUnknownOption, "", {}},
      {{"A", "--backup-dir="}, Action::kUnknownOption, "", {"A"}},
      {{"--backup-dir", "x", "--backup-dir", "y", "A"},
       Action::kUnknownOption,
       "y",
       {"A"}},
      {{"--backup-dir", "x", "--forget-journal", "A"},
       Action::kUnknownOption,
       "x",
       {"A"}},
      {{"--", "--backup-dir", "x"}, Action::kPack, "", {"--backup-dir", "x"}},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    CommandLine command = parse_command_line(c.args);
    EXPECT_EQ(command.action, c.action);
    EXPECT_EQ(command.backup_dir, c.backup_dir);
    EXPECT_EQ(command.names, c.names);
  }
}

// Two tables, a dBASE III one and a form under its own names, packed in
// one run: the old memo files in old/ under their names, each beside its
// table as it was; both status messages; one closing line.
TEST(BackupDir, SeveralTablesPackEachWithItsBackupsInTheFolder) {
  ScopedTempDir dir;
  ASSERT_EQ(::mkdir(dir.file("old").c_str(), 0755), 0);
  const Pair cust = pair_of("cust");
  const Pair form = pair_of("form");
  write_file(dir.file("CUST.dbf"), cust.table);
  write_file(dir.file("CUST.dbt"), cust.memo);
  write_file(dir.file("FORM.SCX"), form.table);
  write_file(dir.file("FORM.SCT"), form.memo);

  RunResult r = run_zelvorn({"-q", "--backup-dir", "old", "CUST", "form.scx"},
                            dir.path());
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kSuccess) + "\n" + kSuccess + "\n");
  EXPECT_EQ(r.err, "zelvorn: 2 tables: 2 packed\n");
  std::map<std::string, std::string> after = files_of(dir);
  const fixture::ReferenceResult cust_packed =
      fixture::reference_pack(cust.table, cust.memo);
  const fixture::ReferenceResult form_packed =
      fixture::reference_pack(form.table, form.memo);
  const std::map<std::string, std::string> expected = {
      {"CUST.dbf", cust_packed.table}, {"CUST.dbt", cust_packed.memo},
      {"FORM.SCX", form_packed.table}, {"FORM.SCT", form_packed.memo},
      {"old/CUST.dbf", cust.table},    {"old/CUST.dbt", cust.memo},
      {"old/FORM.SCX", form.table},    {"old/FORM.SCT", form.memo},
  };
  EXPECT_EQ(after, expected);
  struct stat copy;
  ASSERT_EQ(::stat(dir.file("old/CUST.dbf").c_str(), &copy), 0);
  struct stat table;
  ASSERT_EQ(::stat(dir.file("CUST.dbf").c_str(), &table), 0);
  EXPECT_EQ(copy.st_mode & 0777, table.st_mode & 0777);

  // Again: nothing to reclaim, nothing changed, 0.
  RunResult again = run_zelvorn(
      {"-q", "--backup-dir", "old", "CUST", "FORM.sct"}, dir.path());
  EXPECT_EQ(again.exit_status, 0) << again.err;
  EXPECT_EQ(files_of(dir), expected);
  EXPECT_NE(again.err.find("zelvorn: CUST.dbf: nothing to reclaim: "),
            std::string::npos)
      << again.err;
  EXPECT_NE(again.err.find("zelvorn: FORM.SCX: nothing to reclaim: "),
            std::string::npos)
      << again.err;
}

// What keeps a table's backups out: said before anything changes, the
// status as --check foresees it, and the other table of the run packed.
TEST(BackupDir, WhatStandsInTheWayOfTheBackupsIsSaidAndChangesNothing) {
  static const struct {
    const char* name;
    const char* backup_dir;
    const char* stray;  // a file put in the way, under old/
    int status;
    const char* said;
  } cases[] = {
      {"no such folder", "gone", "", 5, "gone: cannot keep the backups there"},
      {"a file, not a folder", "old/file", "file", 5,
       "old/file: cannot keep the backups there"},
      {"the memo backup's name taken", "old", "CUST.dbt", 5,
       "old/CUST.dbt: cannot keep the backup of CUST.dbt here: the file "
       "exists"},
      {"the table copy's name taken", "old", "CUST.dbf", 5,
       "old/CUST.dbf: cannot keep the backup of CUST.dbf here: the file "
       "exists"},
      {"the copy's working name taken", "old", "CUST.dbf-new", 7,
       "old/CUST.dbf-new: cannot make the copy of CUST.dbf under it"},
      {"the table's own folder", ".", "", 5,
       "./CUST.dbt: cannot keep the backup of CUST.dbt here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    ASSERT_EQ(::mkdir(dir.file("old").c_str(), 0755), 0);
    const Pair cust = pair_of("cust");
    const Pair other = pair_of("other");
    write_file(dir.file("CUST.dbf"), cust.table);
    write_file(dir.file("CUST.dbt"), cust.memo);
    write_file(dir.file("OTHER.dbf"), other.table);
    write_file(dir.file("OTHER.dbt"), other.memo);
    if (*c.stray != '\0') write_file(dir.file("old/") + c.stray, "mine");
    const std::vector<std::string> args = {"--backup-dir", c.backup_dir, "CUST",
                                           "OTHER"};
    std::vector<std::string> check_args = args;
    check_args.insert(check_args.begin(), "--check");
    std::map<std::string, std::string> before = files_of(dir);

    RunResult check = run_zelvorn(check_args, dir.path());
    EXPECT_EQ(files_of(dir), before);
    RunResult r = run_zelvorn(args, dir.path());
    EXPECT_EQ(r.exit_status, c.status) << r.err;
    EXPECT_EQ(check.exit_status, c.status) << check.out;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    std::map<std::string, std::string> after = files_of(dir);
    EXPECT_EQ(after["CUST.dbf"], cust.table);
    EXPECT_EQ(after["CUST.dbt"], cust.memo);
    if (*c.stray != '\0') {
      EXPECT_EQ(after[std::string("old/") + c.stray], "mine");
    }
    const bool other_packs = std::string(c.backup_dir) == "old";
    EXPECT_EQ(after["OTHER.dbt"] != other.memo, other_packs);
    EXPECT_EQ(
        r.err.substr(r.err.rfind("zelvorn: 2 tables")),
        std::string("zelvorn: 2 tables: ") +
            (other_packs
                 ? "1 packed, 1 not: CUST.dbf (" + std::to_string(c.status) +
                       ")\n"
                 : "0 packed, 2 not: CUST.dbf (" + std::to_string(c.status) +
                       "), OTHER.dbf (" + std::to_string(c.status) + ")\n"));
  }
}

// A table a pack would write again byte for byte is left as it is: every
// hand-made table of every dialect as its pack leaves it. Where anything
// would change (garbage, a pointer text of another form, a next free block
// or a file length a pack would not write, a memo two dBASE III fields
// share), the pack goes on as without --backup-dir.
TEST(BackupDir, OnlyATableWithNothingToReclaimIsLeftAsItIs) {
  int in_place = 0;
  for (const fixture::DialectCase& c : fixture::dialect_cases()) {
    if (c.status != 0 || c.block_size != -1) continue;
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    ASSERT_EQ(::mkdir(dir.file("old").c_str(), 0755), 0);
    write_file(dir.file("CUST.dbf"), c.packed_table);
    write_file(dir.file("CUST" + c.memo_extension), c.packed_memo);
    const std::map<std::string, std::string> before = files_of(dir);
    RunResult r =
        run_zelvorn({"-q", "--backup-dir", "old", "CUST"}, dir.path());
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.err.find("nothing to reclaim"), std::string::npos) << r.err;
    EXPECT_EQ(files_of(dir), before);
    ++in_place;
  }
  EXPECT_GT(in_place, 10);

  const Pair cust = pair_of("cust");
  const fixture::ReferenceResult packed =
      fixture::reference_pack(cust.table, cust.memo);
  ASSERT_EQ(packed.status, 0);
  std::string zero_filled = packed.table;
  const std::size_t field = zero_filled.find("         1");
  ASSERT_NE(field, std::string::npos);
  zero_filled.replace(field, 10, "0000000001");
  std::string next_free_off = packed.memo;
  next_free_off[0] = static_cast<char>(next_free_off[0] + 1);
  MemoFile shared_memo;
  const std::uint32_t only = shared_memo.add_memo("one memo, two fields");
  const std::string shared_table = fixture::table_bytes(
      fixture::name_and_notes(10),
      {{{"Ada", memo_ref(only)}}, {{"Grace", memo_ref(only)}}});
  static const struct {
    const char* name;
    int table;  // 0: packed, 1: zero-filled pointer, 2: shared memo
    int memo;   // 0: packed, 1: next free off, 2: a block more, 3: shared
  } cases[] = {
      {"garbage in the memo file", -1, -1},
      {"a pointer in ten digits", 1, 0},
      {"a next free block a pack would not write", 0, 1},
      {"a block behind the last memo", 0, 2},
      {"a dBASE III memo two fields share", 2, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    ASSERT_EQ(::mkdir(dir.file("old").c_str(), 0755), 0);
    const std::string table = c.table < 0    ? cust.table
                              : c.table == 0 ? packed.table
                              : c.table == 1 ? zero_filled
                                             : shared_table;
    const std::string memo = c.memo < 0    ? cust.memo
                             : c.memo == 0 ? packed.memo
                             : c.memo == 1 ? next_free_off
                             : c.memo == 2 ? packed.memo + std::string(512, 'g')
                                           : shared_memo.bytes();
    write_file(dir.file("CUST.dbf"), table);
    write_file(dir.file("CUST.dbt"), memo);
    RunResult r =
        run_zelvorn({"-q", "--backup-dir", "old", "CUST"}, dir.path());
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err.find("nothing to reclaim"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dir.file("old/CUST.dbt")), memo);
    EXPECT_EQ(read_file(dir.file("old/CUST.dbf")), table);
  }
}

}  // namespace
}  // namespace zelvorn
