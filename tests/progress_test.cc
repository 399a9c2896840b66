// The progress shown on a terminal: the redrawn share of records, the
// summary of sizes, and that a pipe gets neither.
#include "app/progress.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/fault_sweep.h"
#include "tests/support/fixture.h"
#include "tests/support/test_util.h"

namespace zelvorn {
namespace {

using fixture::read_file;
using fixture::write_file;
using testing_util::banner;
using testing_util::printed;
using testing_util::run_zelvorn;
using testing_util::RunResult;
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
  EXPECT_EQ(shown, "\rzelvorn: packing, 0%" + of + "\rzelvorn: packing, 50%" +
                       of + "\rzelvorn: packing, 51%" + of + "\r" + last +
                       "\r" + std::string(last.size(), ' ') + "\r");
}

TEST(Progress, TheSummaryGivesTheSizesBeforeAndAfter) {
  static const struct {
    std::uint64_t old_bytes;
    std::uint64_t new_bytes;
    std::uint32_t old_block_size;
    std::uint32_t new_block_size;
    const char* text;
  } cases[] = {
      {6144, 2048, 512, 512,
       "zelvorn: 12 blocks before, 4 after; 8 blocks, 4096 bytes "
       "(66.7%) freed\n"},
      {1100, 1024, 512, 512,
       "zelvorn: 3 blocks before, 2 after; 1 block, 76 bytes "
       "(6.9%) freed\n"},
      {1024, 1536, 512, 512,
       "zelvorn: 2 blocks before, 3 after; 1 block, 512 bytes "
       "(50.0%) more\n"},
      {512, 512, 512, 512,
       "zelvorn: 1 block before, 1 after; 0 blocks, 0 bytes (0.0%) "
       "freed\n"},
      // Blocks of the file's own size: a dBASE IV file of 1024-byte
      // blocks, a FoxPro file of 64-byte blocks.
      {22336 * 1024, 8602 * 1024, 1024, 1024,
       "zelvorn: 22336 blocks of 1024 bytes before, 8602 after; 13734 "
       "blocks, 14063616 bytes (61.5%) freed\n"},
      {4930025ull * 64, 1000000ull * 64, 64, 64,
       "zelvorn: 4930025 blocks of 64 bytes before, 1000000 after; 3930025 "
       "blocks, 251521600 bytes (79.7%) freed\n"},
      // --block-size: each file in its own blocks, the change in bytes.
      {6144, 16384 * 3, 512, 16384,
       "zelvorn: 12 blocks of 512 bytes before, 3 of 16384 bytes after; "
       "43008 bytes (700.0%) more\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printed([&c](std::FILE* f) {
                show_pack_summary(f, c.old_bytes, c.new_bytes, c.old_block_size,
                                  c.new_block_size);
              }),
              c.text);
  }
}

// On a terminal: the share of records, erased, then the summary (the
// terminal turns each line feed into a carriage return and a line
// feed). A failure erases the progress before its diagnostic and has no
// summary. Standard output is what it always is.
TEST(Progress, IsShownOnATerminalAndNotOnAPipe) {
  const std::string progress =
      "(\rzelvorn: packing, [0-9]+% of 3 records)+\r +\r";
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
       "memo file of 12 blocks\r\nzelvorn: CUST.DBT: --salvage packs it "
       "with every memo that can still be read\r\n",
       "zelvorn: CUST.DBF: record 3, field NOTES: block 99 lies outside the "
       "memo file of 12 blocks\nzelvorn: CUST.DBT: --salvage packs it with "
       "every memo that can still be read\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    std::string sample = std::string(ZELVORN_MAKE_SAMPLE);
    ASSERT_EQ(
        testing_util::run_program(sample, {dir.path()}, dir.path()).exit_status,
        0);
    if (c.bad_pointer != nullptr) {
      std::string t = read_file(dir.file("CUST.DBF"));
      t.replace(97 + 2 * 31 + 21, 10, c.bad_pointer);
      write_file(dir.file("CUST.DBF"), t);
    }
    auto files = snapshot_dir(dir.path());

    RunResult shown =
        testing_util::run_zelvorn_on_terminal({"CUST"}, dir.path());
    EXPECT_EQ(shown.exit_status, c.status);
    EXPECT_EQ(shown.out.substr(0, banner("CUST.DBT").size()),
              banner("CUST.DBT"));
    EXPECT_TRUE(std::regex_match(
        shown.err, std::regex((c.progress_shown ? progress : std::string()) +
                              c.terminal_after_progress)))
        << shown.err;

    // The same files again, on a pipe: the same standard output, and no
    // progress and no summary.
    for (const auto& file : snapshot_dir(dir.path())) {
      ::unlink(dir.file(file.first).c_str());
    }
    for (const auto& file : files)
      write_file(dir.file(file.first), file.second);
    RunResult piped = run_zelvorn({"CUST"}, dir.path());
    EXPECT_EQ(piped.exit_status, c.status);
    EXPECT_EQ(piped.out, shown.out);
    EXPECT_EQ(piped.err, c.err_on_pipe);
  }
}

// The summary of a real pack counts the blocks of each memo file's own
// size, as --check does: the blocks --check gives before and after.
TEST(Progress, TheSummaryCountsBlocksOfTheFilesOwnSize) {
  static const struct {
    testing_util::TableFiles table;
    std::vector<std::string> options;
  } cases[] = {
      {testing_util::dbase4_table_files(), {}},
      {testing_util::foxpro_table_files(), {}},
      {testing_util::foxpro_table_files(), {"--block-size", "16384"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table.name);
    ScopedTempDir dir;
    testing_util::put_table_files(c.table, dir.path());
    std::vector<std::string> args = c.options;
    args.push_back("--check");
    args.push_back(c.table.argument);
    RunResult check = run_zelvorn(args, dir.path());
    // "Memo file:      T.fpt (FoxPro 2.x), 22 blocks of 64 bytes (...)" and
    // "After packing:  9 blocks of 64 bytes (...)".
    std::smatch before;
    std::smatch after;
    ASSERT_TRUE(std::regex_search(check.out, before,
                                  std::regex("Memo file: .*, ([0-9]+) blocks? "
                                             "of ([0-9]+) bytes")))
        << check.out;
    ASSERT_TRUE(std::regex_search(
        check.out, after,
        std::regex("After packing: +([0-9]+) blocks? of ([0-9]+) bytes")))
        << check.out;
    args.erase(args.end() - 2);
    RunResult shown = testing_util::run_zelvorn_on_terminal(args, dir.path());
    EXPECT_EQ(shown.exit_status, 0) << shown.err;
    // The size is said where it is not 512 bytes, or the two differ.
    const bool reblocked = before[2] != after[2];
    const std::string before_words =
        reblocked || before[2] != "512"
            ? " blocks of " + before[2].str() + " bytes before, "
            : std::string(" blocks before, ");
    const std::string after_words =
        reblocked ? " of " + after[2].str() + " bytes after"
                  : std::string(" after");
    EXPECT_NE(shown.err.find("zelvorn: " + before[1].str() + before_words +
                             after[1].str() + after_words),
              std::string::npos)
        << shown.err << check.out;
  }
}

}  // namespace
}  // namespace zelvorn
