// A pack's journal met by the world around it: another program's edits
// after the pack, a backup the user removed or moved, the folders
// renamed or reached through another mount. Recovery finishes, undoes or
// removes the journal where it can prove what the files are, and never
// writes over another program's edit.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "base/pack_status.h"
#include "journal/journal.h"
#include "journal/recovery.h"
#include "tests/support/fixture.h"
#include "tests/support/recovery_states.h"
#include "tests/support/strace_util.h"

namespace zelvorn {
namespace {

using fixture::read_file;
using fixture::write_file;
using testing_util::Packed;
using testing_util::Phase;
using testing_util::Scene;
using testing_util::ScopedCurrentDir;
using testing_util::TableFiles;

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A run of the program on the scene's table from `cwd`, as `argument`.
testing_util::PackOutcome run_in(const std::string& cwd,
                                 const std::string& argument) {
  ScopedCurrentDir here(cwd);
  return testing_util::pack_in_process(posix_file_ops(), argument);
}

// The first recorded field's position and the table with that field
// given a text of another program: byte by byte each the old or the new
// one, within one sector, which no torn write leaves.
std::size_t edit_a_field(const Scene& s) {
  std::string t = read_file(s.table_path());
  auto fields = decode_journal(read_file(s.journal_path())).rewrites.fields;
  for (const JournalRewrite& f : fields) {
    for (std::size_t b = 0; b + 1 < kMemoFieldWidth; ++b) {
      if (t[f.position + b] != f.old_text[b] &&
          t[f.position + b + 1] != f.old_text[b + 1]) {
        t[f.position + b] = f.old_text[b];
        write_file(s.table_path(), t);
        return f.position;
      }
    }
  }
  ADD_FAILURE() << "no field with two differing bytes in a row";
  return 0;
}

// A pack killed after it marked its journal finished (before the unlink):
// another program then edits a memo field and appends a record. The next
// run removes the journal, says so, ends with status 0 and writes
// nothing of the table.
TEST(FinishedPack, AJournalMarkedFinishedIsRemovedWhateverTheTableHolds) {
  const TableFiles table = testing_util::cust_table_files();
  const Packed packed = testing_util::uninterrupted_pack(table);
  Scene s(table);
  testing_util::make_phase(s, Phase::kMarkedFinished, packed);
  edit_a_field(s);
  write_file(s.table_path(), read_file(s.table_path()) + std::string(31, ' '));
  const std::string edited = read_file(s.table_path());
  const std::string memo = read_file(s.memo_path());

  testing_util::PackOutcome r = run_in(s.run, "../data/" + table.argument);
  EXPECT_EQ(r.status, PackStatus::kOk) << r.err;
  EXPECT_NE(r.err.find("that was complete"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(s.table_path()), edited);
  EXPECT_EQ(read_file(s.memo_path()), memo);
  EXPECT_FALSE(exists(s.journal_path()));
  EXPECT_TRUE(exists(s.backup_path()));
}

// Without the mark (a kill between the table's sync and the mark) the
// same edit is not written over: 21, nothing changed.
TEST(FinishedPack, AnEditThatNoTornWriteLeavesIsNeverWrittenOver) {
  const TableFiles table = testing_util::cust_table_files();
  const Packed packed = testing_util::uninterrupted_pack(table);
  Scene s(table);
  testing_util::make_phase(s, Phase::kTableDone, packed);
  edit_a_field(s);
  auto before = testing_util::scene_files(s);
  testing_util::PackOutcome r = run_in(s.run, "../data/" + table.argument);
  EXPECT_EQ(r.status, PackStatus::kCannotRecover) << r.err;
  EXPECT_NE(r.err.find("neither its old nor its new text"), std::string::npos)
      << r.err;
  EXPECT_EQ(testing_util::scene_files(s), before);
}

// Killed before the memo file moved: the pack changed nothing. Another
// program then appends a record and a memo. The next run removes the
// journal without asking and packs the table as it is now.
TEST(FinishedPack, AStaleJournalOfAPackThatChangedNothingIsRemoved) {
  const TableFiles table = testing_util::cust_table_files();
  const Packed packed = testing_util::uninterrupted_pack(table);
  Scene s(table);
  testing_util::make_phase(s, Phase::kAfterJournal, packed);
  write_file(s.table_path(), read_file(s.table_path()) + std::string(31, ' '));
  write_file(s.memo_path(), read_file(s.memo_path()) + std::string(512, 'z'));
  testing_util::PackOutcome r = run_in(s.run, "../data/" + table.argument);
  EXPECT_EQ(r.status, PackStatus::kOk) << r.err;
  EXPECT_NE(r.err.find("undid"), std::string::npos) << r.err;
  EXPECT_FALSE(exists(s.journal_path()));
  EXPECT_TRUE(exists(s.backup_path()));
}

// A split table whose finish needs only the journal and the new memo
// file: the backup removed, moved elsewhere, or replaced by a copy.
TEST(FinishedPack, AFinishDoesNotNeedTheBackup) {
  const TableFiles table = testing_util::cust_table_files();
  const Packed packed = testing_util::uninterrupted_pack(table);
  struct {
    const char* what;
    void (*change)(const Scene&);
    bool kept;
  } cases[] = {
      {"removed", [](const Scene& s) { ::unlink(s.backup_path().c_str()); },
       false},
      {"moved",
       [](const Scene& s) {
         ::rename(s.backup_path().c_str(), (s.run + "/elsewhere").c_str());
       },
       false},
      {"a copy",
       [](const Scene& s) {
         write_file(s.backup_path() + ".copy", read_file(s.backup_path()));
         ::rename((s.backup_path() + ".copy").c_str(), s.backup_path().c_str());
       },
       false},
  };
  for (const auto& c : cases) {
    Scene s(table);
    testing_util::make_phase(s, Phase::kHalfTable, packed);
    c.change(s);
    testing_util::PackOutcome r = run_in(s.run, "../data/" + table.argument);
    EXPECT_EQ(r.status, PackStatus::kOk) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find("finished the interrupted pack"), std::string::npos)
        << c.what << ": " << r.err;
    EXPECT_NE(r.err.find("where it was expected"), std::string::npos)
        << c.what << ": " << r.err;
    EXPECT_EQ(read_file(s.table_path()), packed.table) << c.what;
    EXPECT_EQ(read_file(s.memo_path()), packed.memo) << c.what;
    EXPECT_FALSE(exists(s.journal_path())) << c.what;
  }
}

// The folder that holds the table and the run's directory renamed
// between the crash and the next run: every recorded path is gone, and
// the files are found where they lie relative to the memo file's
// directory, in the undo state and in the table rewrite.
TEST(FinishedPack, ARenamedFolderStillRecovers) {
  const TableFiles table = testing_util::cust_table_files();
  const Packed packed = testing_util::uninterrupted_pack(table);
  for (Phase phase : {Phase::kMoved, Phase::kHalfTable}) {
    Scene s(table);
    testing_util::make_phase(s, phase, packed);
    const std::string moved = s.root.file("moved");
    ASSERT_EQ(::mkdir(moved.c_str(), 0755), 0);
    ASSERT_EQ(::rename(s.data.c_str(), (moved + "/data").c_str()), 0);
    ASSERT_EQ(::rename(s.run.c_str(), (moved + "/run").c_str()), 0);
    testing_util::PackOutcome r =
        run_in(moved + "/run", "../data/" + table.argument);
    EXPECT_EQ(r.status, PackStatus::kOk) << phase_name(phase) << ": " << r.err;
    EXPECT_EQ(read_file(moved + "/data/" + table.table_file), packed.table)
        << phase_name(phase);
    EXPECT_EQ(read_file(moved + "/data/" + table.memo_file), packed.memo)
        << phase_name(phase);
    EXPECT_FALSE(exists(moved + "/data/" + table.memo_file + "-journal"));
    EXPECT_TRUE(exists(moved + "/run/trovelix.bak"));
  }
}

// The table's folder reached through a bind mount of it: the undo's
// move back from the backup's directory crosses the two mounts, which
// Linux refuses (EXDEV); it is made through the mount the pack used.
TEST(FinishedPack, ABindMountOfTheFolderStillRecovers) {
  const TableFiles table = testing_util::cust_table_files();
  const Packed packed = testing_util::uninterrupted_pack(table);
  Scene s(table);
  testing_util::make_phase(s, Phase::kMoved, packed);
  const std::string bound = s.root.file("bound");
  ASSERT_EQ(::mkdir(bound.c_str(), 0755), 0);
  if (::mount(s.data.c_str(), bound.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "cannot bind-mount here: " << std::strerror(errno);
  }
  // Run from inside the bound folder, so that the pack after the undo
  // keeps its backup on that mount.
  testing_util::PackOutcome r = run_in(bound, table.argument);
  ::umount2(bound.c_str(), MNT_DETACH);
  EXPECT_EQ(r.status, PackStatus::kOk) << r.err;
  EXPECT_NE(r.err.find("undid"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(s.table_path()), packed.table);
  EXPECT_EQ(read_file(s.memo_path()), packed.memo);
  EXPECT_FALSE(exists(s.journal_path()));
  EXPECT_FALSE(exists(s.backup_path()));  // moved back, then packed anew
  EXPECT_TRUE(exists(s.data + "/trovelix.bak"));
}

// A pack complete but for its journal, killed before its finished mark,
// and the table's own program has added a record since and written its
// memo file anew (another inode): 21, and the line says the state and
// the one way out. --check says the
// same; --forget-journal removes the journal after checking it again,
// and the next run packs.
TEST(FinishedPack, ADeadEndJournalNamesItsWayOutAndForgetJournalTakesIt) {
  const TableFiles table = testing_util::cust_table_files();
  const Packed packed = testing_util::uninterrupted_pack(table);
  Scene s(table);
  testing_util::make_phase(s, Phase::kTableDone, packed);
  std::string grown = read_file(s.table_path());
  grown.insert(grown.size() - 1, std::string(31, ' '));  // before the 0x1A
  grown[4] += 1;                                         // one record more
  write_file(s.table_path(), grown);
  write_file(s.memo_path() + ".copy", read_file(s.memo_path()));
  ASSERT_EQ(::rename((s.memo_path() + ".copy").c_str(), s.memo_path().c_str()),
            0);
  const std::string argument = "../data/" + table.argument;
  const std::string forget =
      "zelvorn --forget-journal " + testing_util::real_path(s.table_path());
  auto before = testing_util::scene_files(s);

  testing_util::RunResult packed_run =
      testing_util::run_zelvorn({argument}, s.run);
  EXPECT_EQ(packed_run.exit_status, 21) << packed_run.err;
  EXPECT_NE(packed_run.err.find("the journal recorded"), std::string::npos)
      << packed_run.err;
  EXPECT_NE(packed_run.err.find(forget), std::string::npos) << packed_run.err;
  testing_util::RunResult check =
      testing_util::run_zelvorn({"--check", argument}, s.run);
  EXPECT_EQ(check.exit_status, 21) << check.out;
  EXPECT_NE(check.out.find(forget), std::string::npos) << check.out;
  EXPECT_EQ(testing_util::scene_files(s), before);

  testing_util::RunResult forgot =
      testing_util::run_zelvorn({"--forget-journal", argument}, s.run);
  EXPECT_EQ(forgot.exit_status, 0) << forgot.err;
  EXPECT_NE(forgot.err.find("forgot the journal"), std::string::npos)
      << forgot.err;
  EXPECT_FALSE(exists(s.journal_path()));
  EXPECT_EQ(read_file(s.table_path()), grown);
  EXPECT_EQ(read_file(s.memo_path()), packed.memo);

  // Nothing stands in the way now but the backup of that pack.
  ASSERT_EQ(::unlink(s.backup_path().c_str()), 0);
  testing_util::RunResult again = testing_util::run_zelvorn({argument}, s.run);
  EXPECT_EQ(again.exit_status, 0) << again.err;
}

// --forget-journal never takes a journal that the next run can finish or
// undo, nor one whose table does not fit the memo file as it is now.
TEST(FinishedPack, ForgetJournalRefusesWhatIsNotADeadEnd) {
  const TableFiles table = testing_util::cust_table_files();
  const Packed packed = testing_util::uninterrupted_pack(table);
  struct {
    const char* what;
    Phase phase;
    void (*change)(const Scene&);
    const char* says;
  } cases[] = {
      {"finishable", Phase::kHalfTable, [](const Scene&) {},
       "finishes the pack"},
      {"undoable", Phase::kMoved, [](const Scene&) {}, "undoes the pack"},
      {"a field beyond the memo file", Phase::kTableDone,
       [](const Scene& s) {
         std::string t = read_file(s.table_path());
         auto fields =
             decode_journal(read_file(s.journal_path())).rewrites.fields;
         t.replace(fields[0].position, 10, "      9999");
         write_file(s.table_path(), t);
       },
       "do not all fit"},
      // Another program appends a record to a half rewritten table and
      // memos to the new memo file: the fields left behind now name
      // blocks inside it, but their memos are in the old one.
      {"half rewritten, then written to", Phase::kHalfTable,
       [](const Scene& s) {
         std::string t = read_file(s.table_path());
         t.insert(t.size() - 1, std::string(31, ' '));  // before the 0x1A
         t[4] += 1;
         write_file(s.table_path(), t);
         std::string m = read_file(s.memo_path());
         std::string memo = "appended\x1a\x1a";
         memo.resize(512, '\0');
         for (int i = 0; i < 64; ++i) m += memo;
         write_file(s.memo_path(), m);
       },
       "half rewritten"},
  };
  for (const auto& c : cases) {
    Scene s(table);
    testing_util::make_phase(s, c.phase, packed);
    c.change(s);
    auto before = testing_util::scene_files(s);
    testing_util::RunResult r = testing_util::run_zelvorn(
        {"--forget-journal", "../data/" + table.argument}, s.run);
    EXPECT_EQ(r.exit_status, 21) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find("nothing changed"), std::string::npos) << c.what;
    EXPECT_EQ(testing_util::scene_files(s), before) << c.what;
  }
}

// A -new file beside the memo file with no journal: a pack's own (the
// memo file's owner, its header block but for the next free block
// number) is removed, and the table packs; any other is left, and the
// run says what it is before it ends with 7.
TEST(FinishedPack, ALoneNewMemoFileIsIdentifiedAndRemovedWhereItIsAPacksOwn) {
  const TableFiles table = testing_util::cust_table_files();
  const Packed packed = testing_util::uninterrupted_pack(table);
  {
    Scene s(table);
    std::string header = table.memo.substr(0, 512);
    header[0] = 9;  // another next free block number, as a pack writes
    write_file(s.new_memo_path(), header + std::string(100, 'x'));
    testing_util::PackOutcome r = run_in(s.run, "../data/" + table.argument);
    EXPECT_EQ(r.status, PackStatus::kOk) << r.err;
    EXPECT_NE(r.err.find("removed ../data/" + table.memo_file +
                         "-new, left by "
                         "a pack"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(read_file(s.table_path()), packed.table);
    EXPECT_EQ(read_file(s.memo_path()), packed.memo);
    EXPECT_FALSE(exists(s.new_memo_path()));
  }
  {
    Scene s(table);
    write_file(s.new_memo_path(), std::string(600, 'y'));
    auto before = testing_util::scene_files(s);
    testing_util::PackOutcome r = run_in(s.run, "../data/" + table.argument);
    EXPECT_EQ(r.status, PackStatus::kNewMemoCreateFailed) << r.err;
    EXPECT_NE(r.err.find(table.memo_file +
                         "-new stands under the name a pack "
                         "gives its new memo file, without a journal, and is "
                         "not provably a pack's own: its header block is not "
                         "the memo file's; move it away"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(testing_util::scene_files(s), before);
  }
}

}  // namespace
}  // namespace zelvorn
