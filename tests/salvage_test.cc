// --salvage on hand-made damaged tables of every dialect: the packed
// files are written out by hand with the fixture writers, the lines on
// standard error spelt out, and --check --salvage says the same first.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/pack_status.h"
#include "check/check_memo_file.h"
#include "os/file_ops.h"
#include "tests/support/dialect_cases.h"
#include "tests/support/faulty_file_ops.h"
#include "tests/support/fixture.h"
#include "tests/support/salvage_cases.h"
#include "tests/support/test_util.h"

namespace zelvorn {
namespace {

using fixture::read_file;
using fixture::SalvageCase;
using fixture::write_file;
using testing_util::RunResult;
using testing_util::ScopedTempDir;

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// Whether `text` ends with `line`, which it holds once.
bool ends_with_once(const std::string& text, const std::string& line) {
  return text.size() >= line.size() &&
         text.compare(text.size() - line.size(), line.size(), line) == 0 &&
         text.find(line) == text.size() - line.size();
}

// What a salvage leaves is a sound table: with the backup moved away, a
// plain check finds nothing wrong.
void expect_sound_after(const ScopedTempDir& dir) {
  ASSERT_EQ(std::rename(dir.file("trovelix.bak").c_str(),
                        dir.file("kept.bak").c_str()),
            0);
  RunResult again = testing_util::run_zelvorn({"--check", "T"}, dir.path());
  EXPECT_EQ(again.exit_status, 0) << again.out;
  EXPECT_NE(again.out.find("Problems:       none"), std::string::npos)
      << again.out;
}

// Runs the case: without the option a pack refuses (15, nothing
// changed); --check --salvage foretells 23 and every line; the salvage
// packs into the files written out by hand, says each line, and keeps
// the damaged memo file as the backup byte for byte.
void expect_salvaged(const SalvageCase& c) {
  SCOPED_TRACE(c.name);
  ScopedTempDir dir;
  const std::string table = dir.file("T.dbf");
  const std::string memo = dir.file("T" + c.extension);
  write_file(table, c.table);
  write_file(memo, c.memo);

  // Refused, with one line last that points to the option, as is the
  // plain check.
  const std::string hint =
      "zelvorn: T" + c.extension +
      ": --salvage packs it with every memo that can still be read\n";
  RunResult plain = testing_util::run_zelvorn({"-q", "T"}, dir.path());
  EXPECT_EQ(plain.exit_status, 15) << plain.err;
  EXPECT_TRUE(ends_with_once(plain.err, hint)) << plain.err;
  EXPECT_EQ(read_file(table), c.table);
  EXPECT_EQ(read_file(memo), c.memo);
  RunResult plain_check =
      testing_util::run_zelvorn({"--check", "T"}, dir.path());
  EXPECT_EQ(plain_check.exit_status, 15) << plain_check.out;
  EXPECT_EQ(plain_check.err, hint);

  RunResult check =
      testing_util::run_zelvorn({"--check", "--salvage", "T"}, dir.path());
  EXPECT_EQ(check.exit_status, 23) << check.out << check.err;
  EXPECT_NE(check.out.find("A pack would now end with status 23."),
            std::string::npos)
      << check.out;
  for (const std::string& line : c.lines) {
    // The report names the record and field, not the file.
    const std::string finding =
        "  " + line.substr(line.find(": record ") + 2) + "\n";
    EXPECT_NE(check.out.find(finding), std::string::npos)
        << finding << "not in\n"
        << check.out;
  }

  RunResult run =
      testing_util::run_zelvorn({"-q", "--salvage", "T"}, dir.path());
  EXPECT_EQ(run.exit_status, 23) << run.err;
  EXPECT_EQ(run.out, testing_util::message_of(PackStatus::kSalvaged));
  EXPECT_EQ(run.err, joined(c.lines));
  EXPECT_EQ(read_file(table), c.packed_table) << "table";
  EXPECT_EQ(read_file(memo), c.packed_memo) << "new memo file";
  EXPECT_EQ(read_file(dir.file("trovelix.bak")), c.memo) << "backup";
  EXPECT_FALSE(fixture::file_exists(memo + "-journal"));
  expect_sound_after(dir);
}

TEST(Salvage, EachKindOfDamageAloneAndAllTogetherInEveryDialect) {
  using namespace fixture;
  for (int d = 0; d < kSalvageDialects; ++d) {
    for (unsigned damage :
         {unsigned{kOutside}, unsigned{kInHeader}, unsigned{kNotAMemo},
          unsigned{kCut}, unsigned{kHugeValue}, unsigned{kAllDamage}}) {
      SalvageCase c = salvage_case(d, damage);
      if (c.lines.empty()) continue;  // a kind the dialect cannot have
      expect_salvaged(c);
    }
  }
}

// A table with nothing damaged packs with --salvage exactly as without:
// status 0, the same words, the same files.
TEST(Salvage, AnUndamagedTablePacksAsWithoutTheOption) {
  int cases = 0;
  for (const fixture::DialectCase& c : fixture::dialect_cases()) {
    if (c.status != 0 || c.block_size >= 0) continue;
    SCOPED_TRACE(c.name);
    ++cases;
    RunResult runs[2];
    std::string files[2][3];
    for (int salvage = 0; salvage < 2; ++salvage) {
      ScopedTempDir dir;
      write_file(dir.file("T.dbf"), c.table);
      write_file(dir.file("T" + c.memo_extension), c.memo);
      std::vector<std::string> args = {"T"};
      if (salvage) args.insert(args.begin(), "--salvage");
      runs[salvage] = testing_util::run_zelvorn(args, dir.path());
      files[salvage][0] = read_file(dir.file("T.dbf"));
      files[salvage][1] = read_file(dir.file("T" + c.memo_extension));
      files[salvage][2] = read_file(dir.file("trovelix.bak"));
    }
    EXPECT_EQ(runs[1].exit_status, 0) << runs[1].err;
    EXPECT_EQ(runs[1].out, runs[0].out);
    EXPECT_EQ(runs[1].err, runs[0].err);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(files[1][i], files[0][i]) << i;
    EXPECT_EQ(files[1][0], c.packed_table);
  }
  EXPECT_GT(cases, 4);
}

// Memo fields that overlap within a record (a dBASE III descriptor of a
// memo field 4 bytes long, its pointer read as 10 characters): the walk
// salvages as it goes, each field reading what the one before it left.
// Record 2's PIC names a block outside the file, record 3's a memo the
// file ends inside.
TEST(Salvage, OverlappingMemoFieldsAreSalvagedInTheWalk) {
  fixture::MemoFile old_memo;
  const std::uint32_t a = old_memo.add_memo("memo A");
  const std::uint32_t cut = old_memo.add_raw(std::string(170, 'n'));
  std::vector<fixture::Field> fields = {
      {"NAME", 'C', 12}, {"NOTES", 'M', 4}, {"PIC", 'M', 10}};
  std::string table = fixture::table_bytes(
      fields, {{{"one", "", ""}}, {{"two", "", ""}}, {{"three", "", ""}}});
  const std::size_t records = 32 * 4 + 1;
  const std::size_t length = 1 + 12 + 4 + 10;
  // NOTES reads bytes 13 to 22 of a record, PIC bytes 17 to 26.
  table.replace(records + 13, 10, fixture::memo_ref(a));
  table.replace(records + length + 17, 10, fixture::memo_ref(9000));
  table.replace(records + 2 * length + 17, 10, fixture::memo_ref(cut));
  ScopedTempDir dir;
  write_file(dir.file("T.dbf"), table);
  write_file(dir.file("T.dbt"), old_memo.bytes());
  RunResult run =
      testing_util::run_zelvorn({"-q", "--salvage", "T"}, dir.path());
  EXPECT_EQ(run.exit_status, 23) << run.err;
  for (const std::string& line :
       {std::string("zelvorn: T.dbt: record 2, field PIC: block 9000 lies "
                    "outside the memo file of 2 blocks: made blank\n"),
        "zelvorn: T.dbt: record 3, field PIC: the memo from block " +
            std::to_string(cut) +
            " has no end mark before the end of the memo file, which holds "
            "170 bytes of it: kept those, ended by 0x1A 0x1A\n"}) {
    EXPECT_NE(run.err.find(line), std::string::npos) << run.err;
  }
  EXPECT_EQ(read_file(dir.file("trovelix.bak")), old_memo.bytes());
  // The kept bytes, ended as dBASE ends a memo, follow memo A's copies.
  const std::string packed = read_file(dir.file("T.dbt"));
  EXPECT_NE(packed.find(std::string(170, 'n') + "\x1A\x1A"), std::string::npos);
  expect_sound_after(dir);
}

// A memo file cut short often keeps a next free block behind its new
// end: a salvage says so first, as a note, and writes the number anew.
TEST(Salvage, ANextFreeBlockBehindTheEndIsANoteAndWrittenAnew) {
  SalvageCase c = fixture::salvage_case(2, fixture::kCut);  // FoxPro
  ScopedTempDir dir;
  std::string memo = c.memo;
  memo[0] = memo[1] = memo[2] = 0;
  memo[3] = static_cast<char>(200);  // block 200, big-endian
  write_file(dir.file("T.dbf"), c.table);
  write_file(dir.file("T.fpt"), memo);
  RunResult plain = testing_util::run_zelvorn({"-q", "T"}, dir.path());
  EXPECT_EQ(plain.exit_status, 15) << plain.err;
  EXPECT_TRUE(ends_with_once(plain.err,
                             "zelvorn: T.fpt: --salvage packs it with every "
                             "memo that can still be read\n"))
      << plain.err;
  RunResult run =
      testing_util::run_zelvorn({"-q", "--salvage", "T"}, dir.path());
  EXPECT_EQ(run.exit_status, 23) << run.err;
  const std::uint64_t blocks = (memo.size() + 63) / 64;
  EXPECT_EQ(run.err,
            "zelvorn: T.fpt: its next free block 200 lies behind the end of "
            "the file of " +
                std::to_string(blocks) +
                " blocks of 64 bytes: the file may have been cut short; a "
                "salvage writes it anew\n" +
                joined(c.lines));
  EXPECT_EQ(read_file(dir.file("T.fpt")), c.packed_memo);
  EXPECT_EQ(read_file(dir.file("trovelix.bak")), memo);
}

// What a salvage never guesses at stays refused, nothing changed: a
// header that gives no block size that can be used (15), a table that
// does not fit its header (16).
TEST(Salvage, ALayoutOrBlockSizeThatCannotBeUsedIsStillRefused) {
  SalvageCase dbase4 = fixture::salvage_case(1, fixture::kAllDamage);
  std::string odd_blocks = dbase4.memo;
  odd_blocks[20] = static_cast<char>(700 & 0xFF);  // 700: no multiple of 512
  odd_blocks[21] = static_cast<char>(700 >> 8);
  std::string short_records = dbase4.table;
  short_records[10] = static_cast<char>(short_records[10] - 1);
  const struct {
    const char* name;
    std::string table, memo;
    int status;
  } cases[] = {{"a block size of 700", dbase4.table, odd_blocks, 15},
               {"a record length one short", short_records, dbase4.memo, 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    write_file(dir.file("T.dbf"), c.table);
    write_file(dir.file("T.dbt"), c.memo);
    RunResult check =
        testing_util::run_zelvorn({"--check", "--salvage", "T"}, dir.path());
    EXPECT_EQ(check.exit_status, c.status) << check.out;
    RunResult run =
        testing_util::run_zelvorn({"-q", "--salvage", "T"}, dir.path());
    EXPECT_EQ(run.exit_status, c.status) << run.err;
    // Without the option nothing points to it.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-q", "T"},
          std::vector<std::string>{"--check", "T"}}) {
      RunResult plain = testing_util::run_zelvorn(args, dir.path());
      EXPECT_EQ(plain.exit_status, c.status) << args[0] << plain.err;
      EXPECT_EQ(plain.err.find("--salvage"), std::string::npos)
          << args[0] << plain.err;
    }
    EXPECT_EQ(read_file(dir.file("T.dbf")), c.table);
    EXPECT_EQ(read_file(dir.file("T.dbt")), c.memo);
    EXPECT_FALSE(fixture::file_exists(dir.file("trovelix.bak")));
  }
}

// A memo file that cannot be read past its header is refused with 15
// with the option as without it: nothing points to the option then. The
// same damaged table read whole would be salvaged.
TEST(Salvage, AReadErrorIsNotMetWithTheOption) {
  using testing_util::Fault;
  using testing_util::Op;
  SalvageCase c = fixture::salvage_case(2, fixture::kAllDamage);  // FoxPro
  ScopedTempDir dir;
  write_file(dir.file("T.dbf"), c.table);
  write_file(dir.file("T.fpt"), c.memo);
  testing_util::ScopedCurrentDir cwd(dir.path());
  TableName name;
  name.base = "T";
  std::string memo;
  EXPECT_TRUE(salvage_would_pack(name, posix_file_ops(), 0, "", &memo));
  EXPECT_EQ(memo, "T.fpt");
  // Every read of the memo file after its first, the header's, fails.
  testing_util::FaultyFileOps faulty(posix_file_ops());
  for (int nth = 2; nth < 100; ++nth) {
    faulty.add_fault(testing_util::fault_on(Op::kRead, "T.fpt", nth));
  }
  MemoFileCheck check;
  EXPECT_EQ(check_memo_file(name, faulty, &check, 0, true),
            PackStatus::kMemoReadFailed);
  EXPECT_FALSE(salvage_would_pack(name, faulty, 0, "", &memo));
  EXPECT_GT(faulty.faults_hit(), 0);
}

}  // namespace
}  // namespace zelvorn
