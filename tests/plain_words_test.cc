// What the tool says about its command line: ignored names, the quiet
// option, and the line break a terminal gets after the status message.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fault_sweep.h"
#include "tests/support/fixture.h"
#include "tests/support/recovery_states.h"
#include "tests/support/test_util.h"

namespace zelvorn {
namespace {

using fixture::read_file;
using fixture::write_file;
using testing_util::banner;
using testing_util::run_zelvorn;
using testing_util::run_zelvorn_output_on_terminal;
using testing_util::RunResult;
using testing_util::ScopedTempDir;

const char kSuccess[] = "The memo pack was successfully accomplished!!!";

class PlainWordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture::MemoFile memo;
    memo.add_garbage(2);
    std::uint32_t a = memo.add_memo("a note");
    table_ = fixture::table_bytes(fixture::name_and_notes(),
                                  {{{"Ada", fixture::memo_ref(a)}}});
    memo_ = memo.bytes();
    write_table("CUST");
  }

  void write_table(const std::string& base) {
    write_file(dir_.file(base + ".dbf"), table_);
    write_file(dir_.file(base + ".dbt"), memo_);
  }

  ScopedTempDir dir_;
  std::string table_;
  std::string memo_;
};

TEST_F(PlainWordsTest, EachIgnoredNameIsSaidAndLeftAlone) {
  write_table("B");
  write_table("C");
  const std::string said =
      "zelvorn: ignoring B.dbf: one table at a time\n"
      "zelvorn: ignoring C.dbt: one table at a time\n";
  RunResult checked =
      run_zelvorn({"--check", "CUST", "B.dbf", "C.dbt"}, dir_.path());
  EXPECT_EQ(checked.exit_status, 0);
  EXPECT_EQ(checked.err, said);
  RunResult packed = run_zelvorn({"CUST", "B.dbf", "C.dbt"}, dir_.path());
  EXPECT_EQ(packed.exit_status, 0);
  EXPECT_EQ(packed.err, said);
  EXPECT_EQ(packed.out, banner("CUST.dbt") + kSuccess);
  EXPECT_NE(read_file(dir_.file("CUST.dbt")), memo_);
  for (const char* name : {"B.dbf", "C.dbf"}) {
    EXPECT_EQ(read_file(dir_.file(name)), table_);
  }
  for (const char* name : {"B.dbt", "C.dbt"}) {
    EXPECT_EQ(read_file(dir_.file(name)), memo_);
  }
}

TEST_F(PlainWordsTest, QuietLeavesOutTheBannerOnly) {
  RunResult r = run_zelvorn({"-q", "CUST"}, dir_.path());
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, kSuccess);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(dir_.file("trovelix.bak")), memo_);

  // A failure still says what it is.
  RunResult again = run_zelvorn({"--quiet", "CUST"}, dir_.path());
  EXPECT_EQ(again.exit_status, 5);
  EXPECT_EQ(again.out.compare(0, 30, " There was a problem renaming "), 0)
      << again.out;
}

TEST_F(PlainWordsTest, ATableNamedDashQIsReachedBehindADoubleDash) {
  write_table("-q");
  RunResult r = run_zelvorn({"-q", "--", "-q"}, dir_.path());
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, kSuccess);
  EXPECT_EQ(read_file(dir_.file("trovelix.bak")), memo_);
  EXPECT_EQ(read_file(dir_.file("CUST.dbt")), memo_);  // the other untouched
}

// On a terminal the status message ends its line; the terminal shows
// each line feed as a carriage return and a line feed. On a pipe the
// output is as it always was (the exact tests of the other files).
TEST_F(PlainWordsTest, OnATerminalTheMessageEndsItsLine) {
  auto on_terminal = [](const std::string& text) {
    std::string shown;
    for (char c : text) {
      shown += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    return shown;
  };
  static const struct {
    std::vector<std::string> args;
    bool banner;
    const char* message;
  } cases[] = {
      {{"-q", "NONE"},
       false,
       " The .dbf file could not be opened. There may not be any file "
       "    handles available. The file may not exist. The attributes may"
       "    be set to hidden."},
      {{}, false, "Must specify .DBT file name"},
      {{"CUST"}, true, "The memo pack was successfully accomplished!!!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    RunResult r = run_zelvorn_output_on_terminal(c.args, dir_.path());
    std::string expected =
        (c.banner ? banner("CUST.dbt") : std::string()) + c.message + "\n";
    EXPECT_EQ(r.out, on_terminal(expected));
  }
  RunResult checked =
      run_zelvorn_output_on_terminal({"--check", "CUST"}, dir_.path());
  // The report ends its lines itself: no line break is added to it.
  const std::string last = "\r\nA pack would now end with status 5.\r\n";
  ASSERT_GE(checked.out.size(), last.size());
  EXPECT_EQ(checked.out.substr(checked.out.size() - last.size()), last);
}

// A memo file missing beside a trovelix.bak left from before: two things
// to mend, and the pack names both, as --check lists them.
TEST_F(PlainWordsTest, AMissingMemoFileBesideABackupNamesBothProblems) {
  ASSERT_EQ(::rename(dir_.file("CUST.dbt").c_str(),
                     dir_.file("trovelix.bak").c_str()),
            0);
  const std::string in_the_way =
      "trovelix.bak: cannot move CUST.dbt here: the file exists in the "
      "current directory";
  const std::string missing =
      "CUST.dbt: cannot find it: No such file or "
      "directory\n";
  RunResult checked = run_zelvorn({"--check", "CUST"}, dir_.path());
  EXPECT_EQ(checked.exit_status, 5);
  EXPECT_NE(checked.out.find("  " + in_the_way), std::string::npos)
      << checked.out;
  EXPECT_NE(checked.out.find("  " + missing), std::string::npos) << checked.out;
  RunResult r = run_zelvorn({"-q", "CUST"}, dir_.path());
  EXPECT_EQ(r.exit_status, 5);
  EXPECT_NE(r.err.find("zelvorn: " + in_the_way), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("zelvorn: " + missing), std::string::npos) << r.err;
  EXPECT_EQ(read_file(dir_.file("trovelix.bak")), memo_);
}

// The line of an undone interrupted pack says what the undo did with the
// memo files as it found them, and claims nothing of the pack that then
// runs (it keeps trovelix.bak, as every pack does).
TEST(RecoveryWords, TheUndoLineSaysWhatWasDone) {
  using testing_util::Phase;
  const testing_util::TableFiles cust = testing_util::cust_table_files();
  const testing_util::Packed packed = testing_util::uninterrupted_pack(cust);
  static const struct {
    Phase phase;
    const char* said;  // with MEMO, BACKUP and NEW for the paths
  } cases[] = {
      {Phase::kAfterJournal,
       "the old memo file had not been moved and stays "
       "MEMO\n"},
      {Phase::kMovedBothNames,
       "the old memo file stays MEMO, its second name BACKUP removed\n"},
      {Phase::kMoved, "the old memo file was moved back from BACKUP to MEMO\n"},
      {Phase::kNewPartial,
       "the old memo file was moved back from BACKUP to MEMO, and the "
       "unfinished new memo file NEW was removed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing_util::phase_name(c.phase));
    testing_util::Scene scene(cust);
    testing_util::make_phase(scene, c.phase, packed);
    // The memo file as this run reaches it, the backup as the journal
    // records it.
    const std::string memo = "../data/" + cust.memo_file;
    std::string said = c.said;
    auto put = [&said](const std::string& word, const std::string& path) {
      std::string::size_type at = said.find(word);
      if (at != std::string::npos) said.replace(at, word.size(), path);
    };
    put("MEMO", memo);
    put("BACKUP", scene.backup_path());
    put("NEW", memo + "-new");
    RunResult r = run_zelvorn({"-q", "../data/" + cust.argument}, scene.run);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.err.find(": the table was not changed; " + said),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(fixture::file_exists(scene.backup_path()));
  }
}

}  // namespace
}  // namespace zelvorn
