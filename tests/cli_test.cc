// The real zelvorn binary, run as a subprocess in a scratch directory:
// its standard output byte for byte, its exit status, and the files it
// leaves.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/fixture.h"
#include "tests/support/reference_pack.h"
#include "tests/support/test_util.h"

namespace zelvorn {
namespace {

using fixture::Field;
using fixture::memo_ref;
using fixture::MemoFile;
using fixture::read_file;
using fixture::Record;
using fixture::write_file;
using testing_util::banner;
using testing_util::message_of;
using testing_util::run_zelvorn;
using testing_util::RunResult;
using testing_util::ScopedTempDir;
using testing_util::snapshot_dir;

// The program's output carries no trailing newline, so this text has none either. It is a literal,
// so a change to what message_of(0) returns does not move what the pack tests below expect.
const char kSuccess[] = "The memo pack was successfully accomplished!!!";

// Each expected text is written as adjacent literals, which the compiler joins with nothing
// between them. The runs of spaces at the seams are therefore part of the message, and rewrapping
// a literal must keep them. Statuses 1 and 24 have no message here and must give an empty string.
TEST(ReportStatus, PrintsEachMessageAsItsPiecesRunTogether) {
  static const struct {
    int status;
    const char* text;
  } cases[] = {
      {0, "The memo pack was successfully accomplished!!!"},
      {2,
       " The .dbf file could not be opened. There may not be any file "
       "    handles available. The file may not exist. The attributes may"
       "    be set to hidden."},
      {3,
       " There was an error reading the signature byte of the .dbf"
       "     header."},
      {4,
       " The signature byte was not 83H. The .dbf file is a dBASE file"
       "     with a memo field."},
      {5,
       " There was a problem renaming the old .dbt file.  There may"
       "    already be a file in the current directory called "
       "    trovelix.bak. The .dbt file may not be in the current "
       "    directory."},
      {6, " Can not open the old .dbt file."},
      {7,
       " Can not create new .dbt file. There may be no file handles "
       "    available. The disk may be full."},
      {8, " Read error reading the first 512 bytes of the old .dbt file."},
      {9, " Write error writing the first 512 bytes of the new .dbt file."},
      {10, " Error moving pointer through .dbf file."},
      {11, " Read error reading the .dbf header."},
      {12, " Error moving pointer to first field descriptor in .dbf file."},
      {13, " Read error reading first field descriptor in .dbf file."},
      {14, " Read error reading a field descriptor in .dbf file."},
      {15,
       " Error reading a memo from the old .dbt file. A memo field points "
       "outside    the file, or a memo has no end mark. The .dbt file may "
       "be damaged."},
      {16,
       " Error reading the records of the .dbf file. Its header and field"
       "    descriptors do not fit its records. The .dbf file may be "
       "damaged."},
      {17, " Write error writing the new .dbt file. The disk may be full."},
      {18,
       " Write error writing the memo fields of the .dbf file. The old "
       "memo    fields were put back."},
      {19, " The memo pack was interrupted."},
      {20, " The .dbf file is in use by another program."},
      {21,
       " An interrupted pack of the .dbt file can not be finished or "
       "undone."},
      {22,
       " Not enough memory to pack the .dbt file. The files were put "
       "back    as they were."},
      {23,
       " The memo pack was accomplished, but damaged memos were made "
       "blank or    cut: each is named on standard error. The old .dbt "
       "file is kept as    the backup."},
      {1, ""},
      {24, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of(c.status), c.text) << "status " << c.status;
  }
  // One seam checked by itself: the piece ending in "handles " and the next one starting with four
  // spaces must give five spaces in a row. An expected text retyped with tidied spacing would
  // still be caught here.
  EXPECT_NE(message_of(7).find("handles     available"), std::string::npos);
}

// The tests share one flow: make_cust writes a table and memo file and keeps their bytes, run
// starts the program beside them, and expect_packed compares the result with a model computed from
// the kept bytes. GoogleTest builds a new fixture object for each test, so no files or bytes carry
// over between tests, only between the rounds of a loop inside one.
class CliTest : public ::testing::Test {
 protected:
  // CUST with a memo each in records 1 and 3 and garbage around them.
  void make_cust(const std::string& table_path = "CUST.dbf",
                 const std::string& memo_path = "CUST.dbt") {
    // Block 0 is the header. Garbage fills blocks 1 and 2, the 600 bytes of the first memo need
    // blocks 3 and 4, garbage takes block 5 and "b" lands in block 6. That makes 7 blocks, the
    // count the diagnostics test expects in its message.
    MemoFile m;
    m.add_garbage(2);
    std::uint32_t a = m.add_memo(std::string(600, 'a'));
    m.add_garbage(1);
    std::uint32_t b = m.add_memo("b");
    table_ = fixture::table_bytes(
        fixture::name_and_notes(),
        {{{"Ada", memo_ref(a)}}, {{"Grace", ""}}, {{"Charles", memo_ref(b)}}});
    memo_ = m.bytes();
    write_file(dir_.file(table_path), table_);
    write_file(dir_.file(memo_path), memo_);
  }

  // Removes plain files only: unlink fails on a directory and the result is not looked at. A test
  // that makes a subdirectory cannot rely on this to start afresh.
  void clear_dir() {
    for (const auto& entry : snapshot_dir(dir_.path())) {
      ::unlink(dir_.file(entry.first).c_str());
    }
  }

  // The scratch directory is the program's current directory, so relative arguments resolve there
  // and the backup is expected there too.
  RunResult run(const std::vector<std::string>& args) {
    return run_zelvorn(args, dir_.path());
  }

  // Call this only after make_cust and a successful run. The model works from table_ and memo_,
  // the bytes before the pack, so a test that alters the files on disk without updating these
  // members would be compared with the wrong result. The backup must equal the old memo file and
  // is looked for in the scratch directory itself, whatever directory the table is in.
  void expect_packed(const std::string& table_path,
                     const std::string& memo_path) {
    fixture::ReferenceResult expected = fixture::reference_pack(table_, memo_);
    EXPECT_EQ(read_file(dir_.file(table_path)), expected.table);
    EXPECT_EQ(read_file(dir_.file(memo_path)), expected.memo);
    EXPECT_EQ(read_file(dir_.file("trovelix.bak")), memo_);
  }

  ScopedTempDir dir_;
  std::string table_;
  std::string memo_;
};

TEST_F(CliTest, WithoutArgumentSaysSoAndTouchesNothing) {
  make_cust();
  auto before = snapshot_dir(dir_.path());
  RunResult r = run({});
  // The usage error comes out alone, with neither the banner nor a status message around it.
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "Must specify .DBT file name");
  EXPECT_EQ(snapshot_dir(dir_.path()), before);
}

TEST_F(CliTest, TheArgumentIsReducedToItsBaseName) {
  // "CUST.X.Y" shows that the name is cut at its first dot, not its last. With two arguments the
  // first is packed and the second only draws a line on standard error.
  const std::vector<std::vector<std::string>> argument_lists = {
      {"CUST"}, {"CUST.DBT"}, {"CUST.dbf"}, {"CUST.X.Y"}, {"CUST", "OTHER"}};
  for (const auto& args : argument_lists) {
    SCOPED_TRACE(args[0]);
    // Without this the trovelix.bak left by the previous round would make the next pack end with
    // 5.
    clear_dir();
    make_cust();
    RunResult r = run(args);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, banner("CUST.dbt") + kSuccess);
    EXPECT_EQ(r.err, args.size() == 1
                         ? ""
                         : "zelvorn: ignoring OTHER: one table at a time\n");
    expect_packed("CUST.dbf", "CUST.dbt");
  }
}

TEST_F(CliTest, ASecondRunEndsWith5AndChangesNothing) {
  make_cust();
  // This first pack leaves trovelix.bak behind, and that taken name is what stops the second run.
  ASSERT_EQ(run({"CUST"}).exit_status, 0);
  auto after_first = snapshot_dir(dir_.path());
  RunResult r = run({"CUST"});
  EXPECT_EQ(r.exit_status, 5);
  EXPECT_EQ(r.out, banner("CUST.dbt") + message_of(5));
  EXPECT_EQ(snapshot_dir(dir_.path()), after_first);
}

// Damaged or missing files: each ends with its status, prints its
// message behind the banner, and leaves every file as it was.
TEST_F(CliTest, EachFailureOfTheDataEndsWithItsStatus) {
  struct Case {
    const char* name;
    int status;
    // A plain function pointer is enough because none of the lambdas captures anything; each gets
    // the directory as its argument.
    void (*damage)(const std::string& dir);
  };
  static const Case cases[] = {
      {"no table", 2,
       [](const std::string& d) { ::unlink((d + "/CUST.dbf").c_str()); }},
      {"empty table file", 3,
       [](const std::string& d) { write_file(d + "/CUST.dbf", ""); }},
      {"table without memo file", 4,
       [](const std::string& d) {
         std::string t = read_file(d + "/CUST.dbf");
         // 0x03 marks a dBASE table without a memo file.
         t[0] = '\x03';
         write_file(d + "/CUST.dbf", t);
       }},
      {"backup exists", 5,
       [](const std::string& d) {
         write_file(d + "/trovelix.bak", "keep me");
       }},
      {"no memo file", 5,
       [](const std::string& d) { ::unlink((d + "/CUST.dbt").c_str()); }},
      {"memo file under 512 bytes", 8,
       [](const std::string& d) {
         // One byte short of the 512-byte header block.
         write_file(d + "/CUST.dbt", std::string(511, '\0'));
       }},
      {"header alone", 13,
       [](const std::string& d) {
         // The header is exactly 32 bytes, so the read of the first field descriptor finds
         // nothing.
         write_file(d + "/CUST.dbf", read_file(d + "/CUST.dbf").substr(0, 32));
       }},
      {"second descriptor cut short", 14,
       [](const std::string& d) {
         // 32 bytes of header and 32 of the first descriptor leave 6 bytes of the second.
         write_file(d + "/CUST.dbf", read_file(d + "/CUST.dbf").substr(0, 70));
       }},
      {"pointer past the memo file", 15,
       [](const std::string& d) {
         std::string t = read_file(d + "/CUST.dbf");
         // The records start at byte 97: 32 of header, two descriptors of 32 and one terminator
         // byte. NOTES follows the deletion flag and the 20 bytes of NAME, hence 21. The
         // replacement is as long as the field, so nothing behind it shifts.
         t.replace(97 + 21, 10, memo_ref(99));
         write_file(d + "/CUST.dbf", t);
       }},
      {"records missing", 16,
       [](const std::string& d) {
         std::string t = read_file(d + "/CUST.dbf");
         // Twelve bytes reach into the last 31-byte record even if a one-byte end-of-file mark
         // follows it.
         write_file(d + "/CUST.dbf", t.substr(0, t.size() - 12));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_dir();
    make_cust();
    c.damage(dir_.path());
    // Taken after the damage, so that the comparison shows only what the run itself changed.
    auto before = snapshot_dir(dir_.path());
    RunResult r = run({"CUST"});
    EXPECT_EQ(r.exit_status, c.status) << r.err;
    EXPECT_EQ(r.out, banner("CUST.dbt") + message_of(c.status));
    EXPECT_EQ(snapshot_dir(dir_.path()), before);
  }
}

TEST_F(CliTest, DiagnosticsNameTheCauseOnStandardError) {
  make_cust();
  std::string t = table_;
  // Record 3 starts two records of 31 bytes after byte 97, so its NOTES field is at 97 + 62 + 21 =
  // 180. The message counts records from 1.
  t.replace(97 + 2 * 31 + 21, 10, memo_ref(99));
  write_file(dir_.file("CUST.dbf"), t);
  RunResult r = run({"CUST"});
  EXPECT_EQ(r.exit_status, 15);
  EXPECT_EQ(r.err,
            "zelvorn: CUST.dbf: record 3, field NOTES: block 99 lies outside "
            "the memo file of 7 blocks\n"
            "zelvorn: CUST.dbt: --salvage packs it with every memo that can "
            "still be read\n");
}

TEST_F(CliTest, FindsTheFilesIgnoringCase) {
  make_cust("CUST.DBF", "Cust.Dbt");
  RunResult r = run({"cust"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  // The banner shows the memo file's name as it is on disk, not as it was typed.
  EXPECT_EQ(r.out, banner("Cust.Dbt") + kSuccess);
  expect_packed("CUST.DBF", "Cust.Dbt");
  // The new memo file must take over the old spelling; a second file under the typed one would
  // mean the pack had split the pair.
  EXPECT_FALSE(fixture::file_exists(dir_.file("cust.dbt")));
}

TEST_F(CliTest, TwoNamesThatDifferOnlyInCaseAreNotGuessedBetween) {
  make_cust("CUST.DBF", "CUST.DBT");
  // Now CUST.DBF and Cust.dbf both match "cust" when case is ignored, and neither matches it
  // exactly, so the table counts as not found.
  write_file(dir_.file("Cust.dbf"), table_);
  auto before = snapshot_dir(dir_.path());
  EXPECT_EQ(run({"cust"}).exit_status, 2);
  EXPECT_EQ(snapshot_dir(dir_.path()), before);
}

TEST_F(CliTest, ATableInAnotherDirectoryLeavesItsBackupHere) {
  ASSERT_EQ(::mkdir(dir_.file("data").c_str(), 0755), 0);
  make_cust("data/CUST.dbf", "data/CUST.dbt");
  RunResult r = run({"data/CUST"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, banner("data/CUST.dbt") + kSuccess);
  // The packed files stay in data/, while the backup is checked in the directory the program ran
  // in.
  expect_packed("data/CUST.dbf", "data/CUST.dbt");
}

TEST_F(CliTest, AMemoFileOnAnotherFileSystemEndsWith5) {
  std::string base = testing_util::other_file_system_than(dir_.path());
  if (base.empty()) {
    GTEST_SKIP() << "no writable /dev/shm on another file system than "
                 << dir_.path();
  }
  ScopedTempDir other_dir(base);
  const std::string& other = other_dir.path();
  // Called for the bytes it keeps, but it also writes a CUST pair here. A run that dropped the
  // directory from its argument would pack that pair, and the status and the missing backup
  // checked below would show it.
  make_cust();
  write_file(other + "/CUST.dbf", table_);
  write_file(other + "/CUST.dbt", memo_);
  RunResult r = run({other + "/CUST"});
  EXPECT_EQ(r.exit_status, 5);
  EXPECT_EQ(read_file(other + "/CUST.dbf"), table_);
  EXPECT_EQ(read_file(other + "/CUST.dbt"), memo_);
  EXPECT_FALSE(fixture::file_exists(dir_.file("trovelix.bak")));
}

TEST_F(CliTest, ALongBaseNameIsPassedOn) {
  // With its extension the name has 204 characters, within the 255 bytes that common Linux file
  // systems allow.
  std::string base(200, 'n');
  make_cust(base + ".dbf", base + ".dbt");
  RunResult r = run({base});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  expect_packed(base + ".dbf", base + ".dbt");
}

TEST_F(CliTest, AnArgumentBeginningWithADotHasAnEmptyBaseName) {
  // Cutting ".CUST" at its first dot leaves nothing, so the files looked for are the bare
  // extensions.
  make_cust(".dbf", ".dbt");
  RunResult r = run({".CUST"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, banner(".dbt") + kSuccess);
}

}  // namespace
}  // namespace zelvorn
