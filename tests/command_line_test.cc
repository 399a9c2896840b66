// The options, the progress shown on a terminal, and the manual.
#include "app/command_line.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>

#include <gtest/gtest.h>

#include "app/progress.h"
#include "tests/fixture.h"
#include "tests/test_util.h"

namespace zelvorn {
namespace {

using fixture::read_file;
using fixture::write_file;
using testing_util::banner;
using testing_util::RunResult;
using testing_util::run_zelvorn;
using testing_util::ScopedTempDir;
using testing_util::snapshot_dir;

const char kSuccess[] = "The memo pack was successfully accomplished!!!";
const char kUsage[] =
    "Usage: zelvorn [--check] [--] NAME[.ext]\n"
    "       zelvorn --help | --version\n";

TEST(ParseCommandLine, OptionsStandAnywhereUntilALoneDoubleDash) {
  static const struct {
    std::vector<std::string> args;
    Action action;
    const char* base_name;
    const char* unknown;
  } cases[] = {
      {{"CUST.DBF"}, Action::kPack, "CUST", ""},
      {{"CUST", "OTHER"}, Action::kPack, "CUST", ""},
      {{"--check", "CUST"}, Action::kCheck, "CUST", ""},
      {{"CUST.dbt", "--check"}, Action::kCheck, "CUST", ""},
      {{"--", "--check"}, Action::kPack, "--check", ""},
      {{"--check", "--", "--odd.dbf"}, Action::kCheck, "--odd", ""},
      {{"-x"}, Action::kPack, "-x", ""},
      {{}, Action::kMissingName, "", ""},
      {{"--check"}, Action::kMissingName, "", ""},
      {{"--"}, Action::kMissingName, "", ""},
      {{"--help", "CUST"}, Action::kHelp, "CUST", ""},
      {{"--version", "--help"}, Action::kHelp, "", ""},
      {{"--version", "CUST"}, Action::kVersion, "CUST", ""},
      {{"CUST", "--Check", "--help", "--bad"}, Action::kUnknownOption, "CUST",
       "--Check"},
      {{"--check=yes", "CUST"}, Action::kUnknownOption, "CUST", "--check=yes"},
      {{"---", "CUST"}, Action::kUnknownOption, "CUST", "---"},
      {{"--", "--help"}, Action::kPack, "--help", ""},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    CommandLine command = parse_command_line(c.args);
    EXPECT_EQ(command.action, c.action);
    EXPECT_EQ(command.base_name, c.base_name);
    EXPECT_EQ(command.unknown_option, c.unknown);
  }
}

class OptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture::MemoFile memo;
    memo.add_garbage(2);
    std::uint32_t a = memo.add_memo("a note");
    table_ = fixture::table_bytes({{"NAME", 'C', 20}, {"NOTES", 'M', 10}},
                                  {{{"Ada", fixture::memo_ref(a)}}});
    memo_ = memo.bytes();
    write_file(dir_.file("CUST.dbf"), table_);
    write_file(dir_.file("CUST.dbt"), memo_);
  }

  RunResult run(const std::vector<std::string>& args) {
    return run_zelvorn(args, dir_.path());
  }

  ScopedTempDir dir_;
  std::string table_;
  std::string memo_;
};

TEST_F(OptionsTest, AnUnknownOptionPrintsTheUsageAndTouchesNothing) {
  auto before = snapshot_dir(dir_.path());
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{
           {"--pack", "CUST"}, {"CUST", "--check", "--verbose"}, {"--HELP"}}) {
    SCOPED_TRACE(args[0]);
    RunResult r = run(args);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    std::string bad = args[0] == "CUST" ? "--verbose" : args[0];
    EXPECT_EQ(r.err, "zelvorn: unknown option " + bad + "\n" + kUsage);
    EXPECT_EQ(snapshot_dir(dir_.path()), before);
  }
}

TEST_F(OptionsTest, HelpShowsTheUsageAndEveryExitStatus) {
  auto before = snapshot_dir(dir_.path());
  RunResult r = run({"CUST", "--help"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.compare(0, sizeof kUsage - 1, kUsage), 0) << r.out;
  for (const char* option : {"--check", "--help", "--version", "  --  "}) {
    EXPECT_NE(r.out.find(option), std::string::npos) << option;
  }
  for (int status = 0; status <= 19; ++status) {
    char line_start[16];
    std::snprintf(line_start, sizeof line_start, "\n%4d  ", status);
    EXPECT_NE(r.out.find(line_start), std::string::npos) << status;
  }
  EXPECT_EQ(r.out.find("\n  20  "), std::string::npos);
  EXPECT_EQ(snapshot_dir(dir_.path()), before);
}

TEST_F(OptionsTest, VersionNamesTheProjectVersion) {
  RunResult r = run({"--version"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, std::string("zelvorn ") + ZELVORN_VERSION + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(std::regex_match(std::string(ZELVORN_VERSION),
                               std::regex("[0-9]+\\.[0-9]+\\.[0-9]+")));
}

TEST_F(OptionsTest, ADoubleDashLetsANameBeginWithTwoDashes) {
  write_file(dir_.file("--odd.dbf"), table_);
  write_file(dir_.file("--odd.dbt"), memo_);
  RunResult checked = run({"--check", "--", "--odd"});
  EXPECT_EQ(checked.exit_status, 0);
  EXPECT_EQ(checked.out.compare(0, 26, "Table:          --odd.dbf,"), 0)
      << checked.out;
  RunResult r = run({"--", "--odd"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, banner("--odd.dbt") + kSuccess);
  EXPECT_EQ(read_file(dir_.file("trovelix.bak")), memo_);
  EXPECT_EQ(read_file(dir_.file("CUST.dbt")), memo_);  // the other untouched
}

TEST_F(OptionsTest, OptionsWithoutANameAreTheMissingArgument) {
  auto before = snapshot_dir(dir_.path());
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--check"}, {"--"}}) {
    RunResult r = run(args);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "Must specify .DBT file name");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(snapshot_dir(dir_.path()), before);
}

std::string stream_text(std::FILE* f) {
  std::string s;
  std::rewind(f);
  int c;
  while ((c = std::fgetc(f)) != EOF) s += static_cast<char>(c);
  return s;
}

// Drawings at least 100 ms apart, and only when the share has changed.
TEST(Progress, RedrawsAtMostTenTimesASecondAndErasesItself) {
  std::FILE* f = std::tmpfile();
  ProgressLine line;
  line.out = f;
  static const struct {
    std::uint64_t done;
    std::int64_t ms;
  } calls[] = {
      {1, 1000},     // drawn: the first
      {300, 1050},   // too soon
      {400, 1099},   // too soon
      {500, 1100},   // drawn
      {505, 1250},   // 50% again: not drawn
      {510, 1260},   // drawn
      {999, 1300},   // too soon
      {1000, 1360},  // drawn
  };
  static std::int64_t now_ms;
  for (const auto& c : calls) {
    now_ms = c.ms;
    show_progress(&line, c.done, 1000, [] { return now_ms; });
  }
  erase_progress(&line);
  erase_progress(&line);  // nothing left to erase
  std::string of = " of 1000 records";
  std::string last = "zelvorn: packing, 100%" + of;
  EXPECT_EQ(stream_text(f), "\rzelvorn: packing, 0%" + of +
                                "\rzelvorn: packing, 50%" + of +
                                "\rzelvorn: packing, 51%" + of + "\r" + last +
                                "\r" + std::string(last.size(), ' ') + "\r");
  std::fclose(f);
}

TEST(Progress, TheSummaryGivesTheSizesBeforeAndAfter) {
  static const struct {
    std::uint64_t old_bytes;
    std::uint64_t new_bytes;
    const char* text;
  } cases[] = {
      {6144, 2048, "zelvorn: 12 blocks before, 4 after; 8 blocks, 4096 bytes "
                   "(66.7%) freed\n"},
      {1100, 1024, "zelvorn: 3 blocks before, 2 after; 1 block, 76 bytes "
                   "(6.9%) freed\n"},
      {1024, 1536, "zelvorn: 2 blocks before, 3 after; 1 block, 512 bytes "
                   "(50.0%) more\n"},
      {512, 512, "zelvorn: 1 block before, 1 after; 0 blocks, 0 bytes (0.0%) "
                 "freed\n"},
  };
  for (const auto& c : cases) {
    std::FILE* f = std::tmpfile();
    show_pack_summary(f, c.old_bytes, c.new_bytes);
    EXPECT_EQ(stream_text(f), c.text);
    std::fclose(f);
  }
}

// On a terminal: the share of records, erased, then the summary (the
// terminal turns each line feed into a carriage return and a line
// feed). A failure erases the progress before its diagnostic and has no
// summary; a damaged pointer is found before the copy, so no progress is
// drawn at all. Standard output is what it always is.
TEST(Progress, IsShownOnATerminalAndNotOnAPipe) {
  const std::string progress = "(\rzelvorn: packing, [0-9]+% of 3 records)+\r +\r";
  static const struct {
    const char* name;
    const char* bad_pointer;  // for record 3, or null
    int status;
    bool progress_shown;
    const char* terminal_after_progress;  // a regular expression
    const char* err_on_pipe;
  } cases[] = {
      {"packed", nullptr, 0, true,
       "zelvorn: 12 blocks before, 4 after; 8 blocks, 4096 bytes \\(66\\.7%\\) "
       "freed\r\n",
       ""},
      {"damaged", "        99", 15, false,
       "zelvorn: CUST.DBF: record 3, field NOTES: block 99 lies outside the "
       "memo file of 12 blocks\r\n",
       "zelvorn: CUST.DBF: record 3, field NOTES: block 99 lies outside the "
       "memo file of 12 blocks\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    std::string sample = std::string(ZELVORN_MAKE_SAMPLE);
    ASSERT_EQ(testing_util::run_program(sample, {dir.path()}, dir.path())
                  .exit_status,
              0);
    if (c.bad_pointer != nullptr) {
      std::string t = read_file(dir.file("CUST.DBF"));
      t.replace(97 + 2 * 31 + 21, 10, c.bad_pointer);
      write_file(dir.file("CUST.DBF"), t);
    }
    auto files = snapshot_dir(dir.path());

    RunResult shown = testing_util::run_zelvorn_on_terminal({"CUST"}, dir.path());
    EXPECT_EQ(shown.exit_status, c.status);
    EXPECT_EQ(shown.out.substr(0, banner("CUST.DBT").size()),
              banner("CUST.DBT"));
    EXPECT_TRUE(std::regex_match(
        shown.err,
        std::regex((c.progress_shown ? progress : std::string()) +
                   c.terminal_after_progress)))
        << shown.err;

    // The same files again, on a pipe: the same standard output, and no
    // progress and no summary.
    for (const auto& file : snapshot_dir(dir.path())) {
      ::unlink(dir.file(file.first).c_str());
    }
    for (const auto& file : files) write_file(dir.file(file.first), file.second);
    RunResult piped = run_zelvorn({"CUST"}, dir.path());
    EXPECT_EQ(piped.exit_status, c.status);
    EXPECT_EQ(piped.out, shown.out);
    EXPECT_EQ(piped.err, c.err_on_pipe);
  }
}

// The manual renders without a warning and has every section and exit
// status.
TEST(ManPage, RendersCleanlyWithEverySectionAndStatus) {
  std::string page = read_file(ZELVORN_MAN_PAGE);
  for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS",
                              "EXIT STATUS", "FILES", "EXAMPLES"}) {
    EXPECT_NE(page.find(std::string("\n.SH ") + section + "\n"),
              std::string::npos)
        << section;
  }
  for (int status = 0; status <= 19; ++status) {
    EXPECT_NE(page.find("\n.TP\n.B " + std::to_string(status) + "\n"),
              std::string::npos)
        << status;
  }
  EXPECT_NE(page.find(std::string("\"zelvorn ") + ZELVORN_VERSION + "\""),
            std::string::npos);
  EXPECT_NE(page.find("trovelix.bak"), std::string::npos);

  if (::access("/usr/bin/groff", X_OK) != 0) {
    if (std::getenv("ZELVORN_REQUIRE_GROFF") != nullptr) {
      FAIL() << "groff is not installed";
    }
    GTEST_SKIP() << "groff is not installed";
  }
  RunResult r = testing_util::run_program(
      "/usr/bin/groff", {"-man", "-ww", "-z", ZELVORN_MAN_PAGE}, ".");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace zelvorn
