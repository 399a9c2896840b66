// The options: how the arguments are read, and what each option does.
#include "app/command_line.h"

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fixture.h"
#include "tests/support/test_util.h"

namespace zelvorn {
namespace {

using fixture::read_file;
using fixture::write_file;
using testing_util::banner;
using testing_util::run_zelvorn;
using testing_util::RunResult;
using testing_util::ScopedTempDir;
using testing_util::snapshot_dir;

// Has no trailing newline: the double-dash test compares all of standard output with the banner
// followed by this text, so one extra byte at the end would fail it.
const char kSuccess[] = "The memo pack was successfully accomplished!!!";
// Compared byte for byte: as everything after the error line on standard error, and as the opening
// of what --help prints. A change to the program's usage text has to be made here too.
const char kUsage[] =
    "Usage: zelvorn [-q] [--check | --forget-journal] [--block-size N]\n"
    "               [--salvage] [--without-locks] [--] NAME[.ext]\n"
    "       zelvorn [-q] [--check] [--block-size N] [--salvage]\n"
    "               [--without-locks] --backup-dir DIR [--] NAME[.ext]...\n"
    "       zelvorn -h | --help | -V | --version\n";

// How the arguments are read: options anywhere up to a lone "--", "-q",
// "-h", "-?", "-V" and "-v" the short options, the first plain word the
// table's name, later ones listed to be ignored.
TEST(ParseCommandLine, OptionsStandAnywhereUntilALoneDoubleDash) {
  // The last two fields have default values, so a row that expects no quiet and no ignored words
  // stops after the unknown option.
  static const struct {
    std::vector<std::string> args;
    // The rows also fix which action wins. An unknown option beats --help, --help beats --version
    // even when it comes second, and both beat a missing name, as "-?" alone shows.
    Action action;
    // The name with its extension taken off: "CUST.DBF" and "CUST.dbt" both give "CUST". It is
    // expected beside help, version and unknown options too, and is empty when no plain word was
    // given.
    const char* base_name;
    // The first unknown option as typed, so "--Check" is expected and not the later "--bad". It
    // stays empty for --check with --forget-journal, which gives kUnknownOption although both
    // words are known.
    const char* unknown;
    bool quiet = false;
    // Kept in the order given and with extensions, unlike the base name: "B.dbf" stays "B.dbf".
    // Words behind "--" land here once a name is set, so "-q" there is listed and does not set
    // quiet.
    std::vector<std::string> ignored = {};
  } cases[] = {
      {{"CUST.DBF"}, Action::kPack, "CUST", ""},
      {{"CUST", "OTHER"}, Action::kPack, "CUST", "", false, {"OTHER"}},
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
      {{"CUST", "--Check", "--help", "--bad"},
       Action::kUnknownOption,
       "CUST",
       "--Check"},
      {{"--check=yes", "CUST"}, Action::kUnknownOption, "CUST", "--check=yes"},
      {{"---", "CUST"}, Action::kUnknownOption, "CUST", "---"},
      {{"--", "--help"}, Action::kPack, "--help", ""},
      // --forget-journal, which --check outweighs: a check changes nothing.
      {{"--forget-journal", "CUST"}, Action::kForgetJournal, "CUST", ""},
      {{"CUST", "--forget-journal", "--check"},
       Action::kUnknownOption,
       "CUST",
       ""},
      {{"-h", "CUST"}, Action::kHelp, "CUST", ""},
      {{"-?"}, Action::kHelp, "", ""},
      {{"-V"}, Action::kVersion, "", ""},
      {{"CUST", "-v"}, Action::kVersion, "CUST", ""},
      {{"--", "-h"}, Action::kPack, "-h", ""},
      {{"-H"}, Action::kPack, "-H", ""},
      {{"--", "--forget-journal"}, Action::kPack, "--forget-journal", ""},
      {{"--forget-journal"}, Action::kMissingName, "", ""},
      // -q and --quiet, anywhere before a lone "--".
      {{"-q", "CUST"}, Action::kPack, "CUST", "", true},
      {{"CUST", "--quiet"}, Action::kPack, "CUST", "", true},
      {{"--check", "-q", "CUST"}, Action::kCheck, "CUST", "", true},
      {{"-q"}, Action::kMissingName, "", "", true},
      // Behind "--", and in any other spelling, it is a name.
      {{"--", "-q"}, Action::kPack, "-q", ""},
      {{"-q", "--", "-q"}, Action::kPack, "-q", "", true},
      {{"-qq"}, Action::kPack, "-qq", ""},
      {{"-Q"}, Action::kPack, "-Q", ""},
      {{"-"}, Action::kPack, "-", ""},
      // The plain words after the first, as given.
      {{"CUST", "-x"}, Action::kPack, "CUST", "", false, {"-x"}},
      {{"A.dbf", "B.dbf", "-q", "C"},
       Action::kPack,
       "A",
       "",
       true,
       {"B.dbf", "C"}},
      {{"A", "--", "--odd", "-q"},
       Action::kPack,
       "A",
       "",
       false,
       {"--odd", "-q"}},
  };
  for (const auto& c : cases) {
    // The brackets keep the argument boundaries visible in a failure message: {"--check", "CUST"}
    // shows as [--check][CUST].
    std::string shown;
    for (const std::string& a : c.args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    CommandLine command = parse_command_line(c.args);
    EXPECT_EQ(command.action, c.action);
    EXPECT_EQ(command.base_name, c.base_name);
    EXPECT_EQ(command.unknown_option, c.unknown);
    EXPECT_EQ(command.quiet, c.quiet);
    EXPECT_EQ(command.ignored, c.ignored);
  }
}

// googletest builds a new object for each test, so each one starts with its own directory holding
// an unpacked CUST table and memo file, and no test sees what another has packed.
class OptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture::MemoFile memo;
    // Garbage goes in ahead of the only memo, so that a pack has something to leave out.
    memo.add_garbage(2);
    std::uint32_t a = memo.add_memo("a note");
    table_ = fixture::table_bytes(fixture::name_and_notes(),
                                  {{{"Ada", fixture::memo_ref(a)}}});
    // Taken after the memo is added, so that the reference in the table and the bytes of the memo
    // file belong together.
    memo_ = memo.bytes();
    write_file(dir_.file("CUST.dbf"), table_);
    write_file(dir_.file("CUST.dbt"), memo_);
  }

  // The temporary directory is the working directory of the run, which is why the tests can pass a
  // bare "CUST".
  RunResult run(const std::vector<std::string>& args) {
    return run_zelvorn(args, dir_.path());
  }

  ScopedTempDir dir_;
  std::string table_;
  // The memo file before any pack: what the backup must equal after one, and what an untouched
  // CUST.dbt must still hold.
  std::string memo_;
};

TEST(ParseCommandLine, WithoutLocksIsAnOptionBeforeALoneDoubleDash) {
  CommandLine asked = parse_command_line({"CUST", "--without-locks"});
  EXPECT_EQ(asked.action, Action::kPack);
  EXPECT_TRUE(asked.without_locks);
  EXPECT_EQ(asked.base_name, "CUST");
  CommandLine named = parse_command_line({"--", "--without-locks"});
  EXPECT_FALSE(named.without_locks);
  EXPECT_EQ(named.base_name, "--without-locks");
  EXPECT_FALSE(parse_command_line({"CUST"}).without_locks);
}

// Salvage is a flag beside the action, not an action of its own: it leaves kPack or kCheck as the
// other options set it, before or after the name.
TEST(ParseCommandLine, SalvageGoesWithAPackAndWithACheck) {
  CommandLine pack = parse_command_line({"--salvage", "CUST"});
  EXPECT_EQ(pack.action, Action::kPack);
  EXPECT_TRUE(pack.salvage);
  CommandLine check = parse_command_line({"CUST", "--check", "--salvage"});
  EXPECT_EQ(check.action, Action::kCheck);
  EXPECT_TRUE(check.salvage);
  EXPECT_EQ(parse_command_line({"--", "--salvage"}).base_name, "--salvage");
  EXPECT_FALSE(parse_command_line({"CUST"}).salvage);
}

TEST_F(OptionsTest, AnUnknownOptionPrintsTheUsageAndTouchesNothing) {
  auto before = snapshot_dir(dir_.path());
  // The unknown option stands first, then last behind a name and a valid option, then alone.
  // "--HELP" shows that case counts, and that an unknown option is reported before a missing name.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{
           {"--pack", "CUST"}, {"CUST", "--check", "--verbose"}, {"--HELP"}}) {
    SCOPED_TRACE(args[0]);
    RunResult r = run(args);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    // The second row opens with the table's name, so its unknown option is not args[0].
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
  // sizeof counts the terminating null, hence the minus 1. Only the start is compared, since the
  // option and status lists follow the usage.
  EXPECT_EQ(r.out.compare(0, sizeof kUsage - 1, kUsage), 0) << r.out;
  // The lone "--" is searched for with spaces around it, because a bare "--" would be found inside
  // every long option.
  for (const char* option :
       {"--check", "--forget-journal", "--without-locks", "--salvage", "--help",
        "--version", "  --  ", "-q, --quiet"}) {
    EXPECT_NE(r.out.find(option), std::string::npos) << option;
  }
  for (int status = 0; status <= 23; ++status) {
    char line_start[16];
    // Status 7 becomes a newline, three spaces, "7" and two spaces; status 12 has two spaces in
    // front. The newline ties the number to the start of a line, so a figure within a sentence
    // does not count.
    std::snprintf(line_start, sizeof line_start, "\n%4d  ", status);
    EXPECT_NE(r.out.find(line_start), std::string::npos) << status;
  }
  // Guards the upper end of the list: a new exit status needs both the loop bound and this line
  // moved.
  EXPECT_EQ(r.out.find("\n  24  "), std::string::npos);
  EXPECT_EQ(snapshot_dir(dir_.path()), before);
}

// Output that cannot be written is no success: --help, --version and a
// --check that would predict 0 end with 1 and say why, as coreutils do.
TEST_F(OptionsTest, OutputThatCannotBeWrittenIsNoSuccess) {
  for (const char* option : {"--help", "--version", "--check"}) {
    SCOPED_TRACE(option);
    // With sh -c, the first word after the script becomes $0 and the next $1, here the program and
    // the option. exec replaces the shell, so the exit status is the program's own. On Linux each
    // write to /dev/full fails with ENOSPC.
    testing_util::RunResult r =
        testing_util::run_program("/bin/sh",
                                  {"-c", "exec \"$0\" \"$1\" CUST > /dev/full",
                                   testing_util::zelvorn_binary(), option},
                                  dir_.path());
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find("zelvorn: write error: No space left on device"),
              std::string::npos)
        << r.err;
  }
}

// Options that do nothing together are a usage error, said in a line
// that names them, with nothing touched: a script that asks for both
// gets neither silently.
TEST_F(OptionsTest, OptionsThatDoNothingTogetherAreAUsageError) {
  auto before = snapshot_dir(dir_.path());
  // A value given as the next word or behind "=" counts as the same option, and repeating an equal
  // value is still an error. The last row shows that a clash is reported even when --help is
  // given.
  static const struct {
    std::vector<std::string> args;
    const char* line;
  } cases[] = {
      {{"--check", "--forget-journal", "CUST"},
       "--check and --forget-journal do nothing together: --check changes "
       "nothing, --forget-journal removes a journal; give one"},
      {{"--block-size", "64", "--block-size=512", "CUST"},
       "--block-size is given 2 times: give it once"},
      {{"--block-size", "64", "--block-size", "64", "--check", "CUST"},
       "--block-size is given 2 times: give it once"},
      {{"--forget-journal", "--block-size", "64", "CUST"},
       "--block-size does nothing with --forget-journal, which packs "
       "nothing"},
      {{"--salvage", "--forget-journal", "CUST"},
       "--salvage does nothing with --forget-journal, which packs nothing"},
      {{"--check", "--without-locks", "CUST"},
       "--without-locks does nothing with --check, which reports the locks a "
       "pack would take; give it to the pack"},
      {{"--help", "--check", "--forget-journal"},
       "--check and --forget-journal do nothing together: --check changes "
       "nothing, --forget-journal removes a journal; give one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    RunResult r = run(c.args);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("zelvorn: ") + c.line + "\n" + kUsage);
    EXPECT_EQ(snapshot_dir(dir_.path()), before);
  }
  // -q only leaves out a banner: with --check it is no usage error.
  EXPECT_EQ(run({"-q", "--check", "CUST"}).exit_status, 0);
}

// The short words people try first: -h and -? give the help, -V and -v
// the version, and none is taken for a table's name.
TEST_F(OptionsTest, ShortHelpAndVersionAreNoTableNames) {
  const RunResult help = run({"--help"});
  const RunResult version = run({"--version"});
  for (const char* word : {"-h", "-?", "-V", "-v"}) {
    SCOPED_TRACE(word);
    RunResult r = run({word});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    // The second character picks the expected output, and both cases of the letter v mean the
    // version.
    EXPECT_EQ(r.out, word[1] == 'h' || word[1] == '?' ? help.out : version.out);
  }
}

TEST_F(OptionsTest, VersionNamesTheProjectVersion) {
  RunResult r = run({"--version"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, std::string("zelvorn ") + ZELVORN_VERSION + "\n");
  EXPECT_EQ(r.err, "");
  // regex_match must match the whole string, so a suffix behind the third number would fail.
  EXPECT_TRUE(std::regex_match(std::string(ZELVORN_VERSION),
                               std::regex("[0-9]+\\.[0-9]+\\.[0-9]+")));
}

TEST_F(OptionsTest, ADoubleDashLetsANameBeginWithTwoDashes) {
  write_file(dir_.file("--odd.dbf"), table_);
  write_file(dir_.file("--odd.dbt"), memo_);
  // The check runs first because it leaves the files as they are for the pack below.
  RunResult checked = run({"--check", "--", "--odd"});
  EXPECT_EQ(checked.exit_status, 0);
  // 26 is the length of the expected text: "Table:" and ten spaces make 16, "--odd.dbf," makes 10.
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
    // Goes to standard output, without a newline or the usage. The status is 1 as for a usage
    // error, so only the output tells the two apart.
    EXPECT_EQ(r.out, "Must specify .DBT file name");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(snapshot_dir(dir_.path()), before);
}

}  // namespace
}  // namespace zelvorn
