// How an argument names a table: the rule for the base name, and real
// runs of the binary on names whose directories or base names hold dots,
// beside decoy tables that the dots would once have led to.
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "surroundings/table_names.h"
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

TEST(BaseName, OnlyTheLastComponentLosesItsEnding) {
  static const struct {
    const char* argument;
    const char* base_name;
  } cases[] = {
      // As they always were.
      {"CUST", "CUST"},
      {"CUST.DBT", "CUST"},
      {"CUST.dbf", "CUST"},
      {"CUST.X", "CUST"},
      {"CUST.X.Y", "CUST"},
      {"CUST.dbf.old", "CUST"},
      {".CUST", ""},
      {".dbf", ""},
      {"data/CUST.DBF", "data/CUST"},
      {"", ""},
      // A dot in a directory belongs to the directory.
      {"./CUST", "./CUST"},
      {"../data/CUST.DBF", "../data/CUST"},
      {"data.v2/CUST", "data.v2/CUST"},
      {"data.v2/CUST.x", "data.v2/CUST"},
      {"/srv/a.b/CUST.dbt", "/srv/a.b/CUST"},
      // .dbf and .dbt, in any case, are the only endings dropped whole.
      {"my.table.dbf", "my.table"},
      {"my.table.DbT", "my.table"},
      {"my.table", "my"},
      {"my.table.dbx", "my"},
      {"CUST.dbfx", "CUST"},
      {"dbf", "dbf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base_name_of(c.argument), c.base_name)
        << "argument [" << c.argument << "]";
  }
}

TEST(BaseName, FoxProsOtherTableFilesKeepTheirKind) {
  static const struct {
    const char* argument;
    const char* base_name;
    const char* table_suffix;
    const char* memo_suffix;  // "": the dialect's
  } cases[] = {
      {"FORM.scx", "FORM", ".scx", ".sct"},
      {"FORM.SCT", "FORM", ".scx", ".sct"},
      {"lib.Vcx", "lib", ".vcx", ".vct"},
      {"rep.frt", "rep", ".frx", ".frt"},
      {"data/LABELS.LBX", "data/LABELS", ".lbx", ".lbt"},
      {"menu.mnt", "menu", ".mnx", ".mnt"},
      {"my.proj.pjx", "my.proj", ".pjx", ".pjt"},
      {"app.dbc", "app", ".dbc", ".dct"},
      {"app.DCT", "app", ".dbc", ".dct"},
      {"CUST.dbf", "CUST", ".dbf", ""},
      {"CUST.fpt", "CUST", ".dbf", ""},
      // Not the endings themselves, nor endings behind another.
      {"FORM.scxx", "FORM", ".dbf", ""},
      {"FORM.scx.old", "FORM", ".dbf", ""},
      {"scx", "scx", ".dbf", ""},
  };
  for (const auto& c : cases) {
    TableName name = table_name_of(c.argument);
    EXPECT_EQ(name.base, c.base_name) << "argument [" << c.argument << "]";
    EXPECT_EQ(name.table_suffix, c.table_suffix)
        << "argument [" << c.argument << "]";
    EXPECT_EQ(name.memo_suffix, c.memo_suffix)
        << "argument [" << c.argument << "]";
  }
}

// A table of three records with garbage in its memo file; `tag` makes
// the memos of each table its own.
struct TablePair {
  std::string table;
  std::string memo;
};

TablePair table_pair(const std::string& tag) {
  MemoFile m;
  m.add_garbage(2);
  std::uint32_t a = m.add_memo(tag + std::string(600, 'a'));
  m.add_garbage(1);
  std::uint32_t b = m.add_memo(tag + " b");
  return {fixture::table_bytes(fixture::name_and_notes(10),
                               {{{"Ada", memo_ref(a)}},
                                {{"Grace", ""}},
                                {{"Charles", memo_ref(b)}}}),
          m.bytes()};
}

// Every regular file under the scratch directory and its subdirectories,
// by path relative to it.
std::map<std::string, std::string> snapshot_tree(
    const std::string& root, const std::vector<std::string>& dirs) {
  std::map<std::string, std::string> files;
  for (const std::string& dir : dirs) {
    std::string prefix = dir.empty() ? "" : dir + "/";
    for (const auto& f : snapshot_dir(root + "/" + dir)) {
      files[prefix + f.first] = f.second;
    }
  }
  return files;
}

TEST(BaseName, ARunPacksTheTableNamedAndNoOther) {
  // The tables, and the decoys the names once led to: "data.v2/CUST"
  // packed data.dbf, "my.table.dbf" looked for my.dbf, "./CUST" and
  // "../data/CUST.DBF" for .dbf.
  const std::vector<std::string> dirs = {"", "data.v2", "data", "work"};
  const std::map<std::string, std::string> tables = {
      {"data.v2/CUST", "v2"}, {"data", "decoy data"},
      {"my.table", "mine"},   {"my", "decoy my"},
      {"CUST", "here"},       {"", "decoy dot"},
      {"data/CUST", "there"}, {"work/", "decoy work dot"},
  };
  static const struct {
    const char* argument;
    const char* cwd;    // under the scratch directory
    const char* table;  // the base name packed, from the scratch directory
    const char* table_file;
    const char* memo_file;
  } cases[] = {
      {"data.v2/CUST", "", "data.v2/CUST", "data.v2/CUST.dbf",
       "data.v2/CUST.dbt"},
      {"my.table.dbf", "", "my.table", "my.table.dbf", "my.table.dbt"},
      {"./CUST", "", "CUST", "CUST.dbf", "CUST.dbt"},
      {"../data/CUST.DBF", "work", "data/CUST", "data/CUST.dbf",
       "data/CUST.dbt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    ScopedTempDir root;
    for (const std::string& dir : dirs) {
      if (dir.empty()) continue;
      ASSERT_EQ(::mkdir(root.file(dir).c_str(), 0755), 0);
    }
    for (const auto& t : tables) {
      TablePair pair = table_pair(t.second);
      write_file(root.file(t.first + ".dbf"), pair.table);
      write_file(root.file(t.first + ".dbt"), pair.memo);
    }
    auto before = snapshot_tree(root.path(), dirs);
    std::string cwd =
        std::string(c.cwd).empty() ? "" : std::string(c.cwd) + "/";

    RunResult r = run_zelvorn({c.argument}, root.file(c.cwd));
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    TablePair old = table_pair(tables.at(c.table));
    fixture::ReferenceResult expected =
        fixture::reference_pack(old.table, old.memo);
    ASSERT_EQ(expected.status, 0);
    auto after = snapshot_tree(root.path(), dirs);
    EXPECT_EQ(after[c.table_file], expected.table);
    EXPECT_EQ(after[c.memo_file], expected.memo);
    EXPECT_EQ(after[cwd + "trovelix.bak"], old.memo);
    // Everything else, the decoys above all, is as it was.
    after.erase(c.table_file);
    after.erase(c.memo_file);
    after.erase(cwd + "trovelix.bak");
    before.erase(c.table_file);
    before.erase(c.memo_file);
    EXPECT_EQ(after, before);
  }
}

// A form, a class library, a report, ... is packed under its own names,
// the memo file's in the case the folder holds it, whichever of the two
// names is given; a .dbf of the same base name beside it is left alone.
TEST(BaseName, ARunPacksFoxProsOtherTableFilesUnderTheirNames) {
  static const struct {
    const char* argument;
    const char* table_file;
    const char* memo_file;
  } cases[] = {
      {"FORM.scx", "FORM.scx", "FORM.sct"},
      {"FORM.sct", "FORM.SCX", "FORM.SCT"},
      {"lib.VCX", "lib.vcx", "lib.VCT"},
      {"rep.frx", "rep.frx", "rep.frt"},
      {"labels.lbt", "labels.lbx", "labels.lbt"},
      {"MENU", "MENU.dbf", "MENU.dbt"},
      {"menu.mnx", "menu.mnx", "menu.mnt"},
      {"proj.pjx", "proj.PJX", "proj.pjt"},
      {"app.dbc", "app.dbc", "app.dct"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    ScopedTempDir root;
    TablePair pair = table_pair(c.table_file);
    write_file(root.file(c.table_file), pair.table);
    write_file(root.file(c.memo_file), pair.memo);
    // The decoys: a table and a memo file of the same base name.
    const std::string base = base_name_of(c.table_file);
    if (root.file(base + ".dbf") != root.file(c.table_file)) {
      TablePair decoy = table_pair("decoy");
      write_file(root.file(base + ".dbf"), decoy.table);
      write_file(root.file(base + ".dbt"), decoy.memo);
    }
    auto before = snapshot_dir(root.path());

    RunResult r = run_zelvorn({"-q", c.argument}, root.path());
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    fixture::ReferenceResult expected =
        fixture::reference_pack(pair.table, pair.memo);
    ASSERT_EQ(expected.status, 0);
    auto after = snapshot_dir(root.path());
    EXPECT_EQ(after[c.table_file], expected.table);
    EXPECT_EQ(after[c.memo_file], expected.memo);
    EXPECT_EQ(after["trovelix.bak"], pair.memo);
    after.erase(c.table_file);
    after.erase(c.memo_file);
    after.erase("trovelix.bak");
    before.erase(c.table_file);
    before.erase(c.memo_file);
    EXPECT_EQ(after, before);
  }
}

}  // namespace
}  // namespace zelvorn
