// The progress shown on a terminal: the redrawn share of records, the
// summary of sizes, and that a pipe gets neither.
#include "app/progress.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "tests/fixture.h"
#include "tests/test_util.h"

namespace zelvorn {
namespace {

using fixture::read_file;
using fixture::write_file;
using testing_util::banner;
using testing_util::printed;
using testing_util::RunResult;
using testing_util::run_zelvorn;
using testing_util::ScopedTempDir;
using testing_util::snapshot_dir;

// Drawings at least 100 ms apart, and only when the share has changed.
TEST(Progress, RedrawsAtMostTenTimesASecondAndErasesItself) {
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
  std::string shown = printed([](std::FILE* f) {
    ProgressLine line;
    line.out = f;
    for (const auto& c : calls) {
      now_ms = c.ms;
      show_progress(&line, c.done, 1000, [] { return now_ms; });
    }
    erase_progress(&line);
    erase_progress(&line);  // nothing left to erase
  });
  std::string of = " of 1000 records";
  std::string last = "zelvorn: packing, 100%" + of;
  EXPECT_EQ(shown, "\rzelvorn: packing, 0%" + of +
                       "\rzelvorn: packing, 50%" + of +
                       "\rzelvorn: packing, 51%" + of + "\r" + last + "\r" +
                       std::string(last.size(), ' ') + "\r");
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
    EXPECT_EQ(printed([&c](std::FILE* f) {
                show_pack_summary(f, c.old_bytes, c.new_bytes);
              }),
              c.text);
  }
}

// On a terminal: the share of records, erased, then the summary (the
// terminal turns each line feed into a carriage return and a line
// feed). A failure erases the progress before its diagnostic and has no
// summary. Standard output is what it always is.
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

}  // namespace
}  // namespace zelvorn
