// --check and a pack, run on the same files: the status the check
// predicts is the one the pack ends with, and a pack that succeeds makes
// the new memo file exactly as large as the check said. Over the test
// tables, the fuzz seeds' kinds of table, every cut of a small table and
// its memo file, and every byte of the table set to telling values.
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/pack_status.h"
#include "check/check_memo_file.h"
#include "os/file_ops.h"
#include "tests/support/fault_sweep.h"
#include "tests/support/fixture.h"
#include "tests/support/test_util.h"

namespace zelvorn {
namespace {

using fixture::Field;
using fixture::memo_ref;
using fixture::MemoFile;
using fixture::name_and_notes;
using fixture::Record;
using testing_util::RunResult;
using testing_util::ScopedCurrentDir;
using testing_util::ScopedTempDir;
using testing_util::TableFiles;

TableFiles files_of(const std::string& name, const std::string& table,
                    const std::string& memo) {
  return {name, "T", "T.dbf", "T.dbt", table, memo};
}

// The kinds of table the fuzzer starts from (fuzz/make_seeds.cc), and
// memo ends that readers disagree on.
std::vector<TableFiles> seed_tables() {
  std::vector<TableFiles> out = {testing_util::cust_table_files(),
                                 testing_util::mixed_table_files(),
                                 testing_util::foxpro_table_files(),
                                 testing_util::visual_foxpro_table_files(),
                                 testing_util::dbase4_table_files()};
  {
    MemoFile m;
    m.add_garbage(2);
    std::uint32_t a = m.add_memo(std::string(700, 'a'));
    m.add_garbage(1);
    std::uint32_t b = m.add_memo("short note");
    out.push_back(files_of(
        "typical",
        fixture::table_bytes(name_and_notes(8), {{{"Ada", memo_ref(a)}},
                                                 {{"Grace", ""}},
                                                 {{"Charles", memo_ref(b)}}}),
        m.bytes()));
  }
  {
    MemoFile m;
    m.add_garbage(1);
    fixture::TableOptions bare;
    bare.end_of_file_byte = false;
    out.push_back(files_of(
        "empty", fixture::table_bytes(name_and_notes(8), {}, bare), m.bytes()));
  }
  {
    MemoFile m;
    std::uint32_t open = m.add_raw(std::string(600, 'x'));
    out.push_back(files_of(
        "no end mark",
        fixture::table_bytes(name_and_notes(8), {{{"x", memo_ref(open)}}}),
        m.bytes()));
  }
  {
    // Memo fields that overlap: the plan learns lengths as it walks.
    MemoFile m;
    std::uint32_t a = m.add_memo("over");
    std::uint32_t open = m.add_raw(std::string(600, 'x'));
    std::vector<Field> overlap = {{"A", 'M', 4}, {"B", 'M', 10}};
    out.push_back(files_of(
        "overlapping", fixture::table_bytes(overlap, {{{"    ", memo_ref(a)}}}),
        m.bytes()));
    out.push_back(
        files_of("overlapping, no end mark",
                 fixture::table_bytes(overlap, {{{"    ", memo_ref(open)}}}),
                 m.bytes()));
  }
  {
    MemoFile m;
    std::uint32_t lone =
        m.add_raw("one mark\x1A" + std::string(600, 'n') + "\x1A\x1A");
    out.push_back(files_of(
        "single end mark",
        fixture::table_bytes(name_and_notes(8), {{{"s", memo_ref(lone)}}}),
        m.bytes()));
  }
  return out;
}

struct Outcomes {
  PackStatus predicted = PackStatus::kOk;
  std::uint64_t predicted_bytes = 0;
  PackStatus packed = PackStatus::kOk;
  std::uint64_t packed_bytes = 0;
  std::string err;
};

Outcomes check_then_pack(const TableFiles& files) {
  ScopedTempDir dir;
  testing_util::put_table_files(files, dir.path());
  ScopedCurrentDir here(dir.path());
  Outcomes o;
  MemoFileCheck check;
  o.predicted = check_memo_file(files.argument, posix_file_ops(), &check);
  o.predicted_bytes = check.new_memo_blocks * check.shape.new_block_size;
  testing_util::PackOutcome packed =
      testing_util::pack_in_process(posix_file_ops(), files.argument);
  o.packed = packed.status;
  o.err = packed.err;
  if (o.packed == PackStatus::kOk) {
    o.packed_bytes = fixture::read_file(files.memo_file).size();
  }
  return o;
}

void expect_same(const TableFiles& files, const std::string& what) {
  SCOPED_TRACE(files.name + ": " + what);
  Outcomes o = check_then_pack(files);
  EXPECT_EQ(o.predicted, o.packed) << o.err;
  if (o.packed == PackStatus::kOk) {
    EXPECT_EQ(o.predicted_bytes, o.packed_bytes);
  }
}

TEST(Prediction, TheCheckPredictsThePackOnEveryTestTable) {
  for (const TableFiles& files : seed_tables()) expect_same(files, "whole");
}

TEST(Prediction, TheCheckPredictsThePackOnEveryCut) {
  for (const TableFiles& whole : seed_tables()) {
    for (std::size_t size = 0; size < whole.table.size(); ++size) {
      TableFiles cut = whole;
      cut.table.resize(size);
      expect_same(cut, "table cut to " + std::to_string(size));
    }
    // The memo file around each block's start and end, and in between.
    for (std::size_t size = 0; size < whole.memo.size(); size += 61) {
      for (std::size_t at : {size, size / 512 * 512, size / 512 * 512 + 511}) {
        if (at >= whole.memo.size()) continue;
        TableFiles cut = whole;
        cut.memo.resize(at);
        expect_same(cut, "memo file cut to " + std::to_string(at));
      }
    }
  }
}

// Every byte of the table set to a value that means something somewhere:
// a zero, a digit, a space, the descriptors' end mark, 0x1A and 0xFF.
TEST(Prediction, TheCheckPredictsThePackWhateverByteOfTheTableChanges) {
  const std::vector<TableFiles> tables = seed_tables();
  for (const TableFiles& whole : {tables[0], tables[1]}) {
    for (std::size_t at = 0; at < whole.table.size(); ++at) {
      for (char value : {'\0', '9', ' ', '\x0D', '\x1A', '\xFF'}) {
        if (whole.table[at] == value) continue;
        TableFiles changed = whole;
        changed.table[at] = value;
        expect_same(changed, "byte " + std::to_string(at) + " set to " +
                                 std::to_string(value & 0xFF));
      }
    }
  }
}

// Files that are not what they seem: a table that is a device, a memo
// file that is a link leading nowhere.
TEST(Prediction, TheCheckPredictsThePackOnADeviceAndADanglingLink) {
  const TableFiles cust = testing_util::cust_table_files();
  const struct {
    const char* name;
    const char* table_link;  // CUST.dbf is a link to it, or null
    bool memo_dangles;
    PackStatus status;
  } cases[] = {
      {"table is /dev/null", "/dev/null", false,
       PackStatus::kSignatureReadFailed},
      {"table is /dev/zero", "/dev/zero", false, PackStatus::kNotMemoTable},
      {"memo file is a dangling link", nullptr, true,
       PackStatus::kMemoCannotMoveAside},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    testing_util::put_table_files(cust, dir.path());
    if (c.table_link != nullptr) {
      ::unlink(dir.file("CUST.dbf").c_str());
      ASSERT_EQ(::symlink(c.table_link, dir.file("CUST.dbf").c_str()), 0);
    }
    if (c.memo_dangles) {
      ::unlink(dir.file("CUST.dbt").c_str());
      ASSERT_EQ(::symlink("nowhere.dbt", dir.file("CUST.dbt").c_str()), 0);
    }
    testing_util::RunResult checked =
        testing_util::run_zelvorn({"--check", "CUST"}, dir.path());
    testing_util::RunResult packed =
        testing_util::run_zelvorn({"CUST"}, dir.path());
    EXPECT_EQ(checked.exit_status, exit_status_of(c.status)) << checked.out;
    EXPECT_EQ(packed.exit_status, exit_status_of(c.status)) << packed.err;
    if (c.memo_dangles) {
      // Put back as it was: the link under its own name.
      std::string target(64, '\0');
      ssize_t n =
          ::readlink(dir.file("CUST.dbt").c_str(), &target[0], target.size());
      EXPECT_EQ(target.substr(0, n > 0 ? n : 0), "nowhere.dbt");
    }
  }
}

// The world around the files: limits of the process, names in the way,
// a current directory that is gone, a table that is a FIFO. --check
// foretells each as the pack then meets it, and the pack changes
// nothing. Each runs as `sh -c SCRIPT` in the table's folder, the
// script's last word running zelvorn with its options ("$@").
TEST(Prediction, TheCheckPredictsThePackInTheWorldAroundIt) {
  const TableFiles cust = testing_util::cust_table_files();
  const std::string long_name(245, 'N');
  const struct {
    const char* name;
    std::string setup;   // shell commands run in the folder first
    std::string script;  // then this, with "$@" the options and the name
    std::string argument;
    PackStatus status;
    std::string err_holds = "";  // a line the pack's standard error holds
  } cases[] = {
      // A copy of the memo file is provably a pack's own: removed first.
      {"a stray -new that is a pack's own", "cp CUST.dbt CUST.dbt-new",
       "exec \"$@\"", "CUST", PackStatus::kOk},
      {"a stray -new of another program", "echo other > CUST.dbt-new",
       "exec \"$@\"", "CUST", PackStatus::kNewMemoCreateFailed},
      {"a base name of 245 characters",
       "mv CUST.dbf " + long_name + ".dbf && mv CUST.dbt " + long_name + ".dbt",
       "exec \"$@\"", long_name, PackStatus::kNewMemoCreateFailed},
      {"a current directory removed", "mkdir gone",
       "cd gone && rmdir ../gone && exec \"$@\"", "../CUST",
       PackStatus::kNewMemoCreateFailed},
      {"a table that is a FIFO", "rm CUST.dbf && mkfifo CUST.dbf",
       "exec timeout 20 \"$@\"", "CUST", PackStatus::kSignatureReadFailed},
      {"ulimit -n 4", "", "ulimit -n 4 && exec \"$@\"", "CUST",
       PackStatus::kNewMemoCreateFailed},
      {"ulimit -n 7", "", "ulimit -n 7 && exec \"$@\"", "CUST",
       PackStatus::kNewMemoCreateFailed},
      {"ulimit -n 8", "", "ulimit -n 8 && exec \"$@\"", "CUST",
       PackStatus::kOk},
      {"ulimit -v 20000", "", "ulimit -v 20000 && exec \"$@\"", "CUST",
       PackStatus::kOutOfMemory, "zelvorn: Not enough memory: "},
      {"two memo files that differ only in case",
       "mv CUST.dbt CUST.DBT && cp CUST.DBT CUST.Dbt", "exec \"$@\"", "CUST",
       PackStatus::kMemoCannotMoveAside,
       "CUST.DBT and CUST.Dbt differ from it only in case"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
#ifdef ZELVORN_UNDER_ASAN
    // The sanitizers' runtimes do not start under these limits.
    if (c.script.compare(0, 6, "ulimit") == 0) continue;
#endif
    RunResult runs[2];
    for (int pack = 0; pack < 2; ++pack) {
      ScopedTempDir dir;
      testing_util::put_table_files(cust, dir.path());
      if (!c.setup.empty()) {
        ASSERT_EQ(
            testing_util::run_program("/bin/sh", {"-c", c.setup}, dir.path())
                .exit_status,
            0);
      }
      std::vector<std::string> args = {"-c", c.script, "sh",
                                       testing_util::zelvorn_binary()};
      if (pack == 0) args.push_back("--check");
      args.push_back(c.argument);
      runs[pack] = testing_util::run_program("/bin/sh", args, dir.path());
      EXPECT_EQ(runs[pack].exit_status, exit_status_of(c.status))
          << (pack == 0 ? "--check: " + runs[pack].out : runs[pack].err);
      // Refused before anything changed: no backup, no journal.
      if (c.status != PackStatus::kOk) {
        EXPECT_FALSE(fixture::file_exists(dir.file("trovelix.bak")));
        EXPECT_FALSE(fixture::file_exists(dir.file("CUST.dbt-journal")));
      }
    }
    EXPECT_EQ(runs[0].exit_status, runs[1].exit_status);
    EXPECT_NE(runs[1].err.find(c.err_holds), std::string::npos) << runs[1].err;
  }
}

// --check itself short of memory on a larger table: whatever the limit,
// the report ends with its prediction and the status is the one it
// predicts; where the memory runs out inside the check, that is 22.
// A table of 20,000 records, each with its memo, and some garbage: large
// enough that its pack needs more than the program takes to start.
TableFiles large_table() {
  constexpr int kRecords = 20000;
  fixture::MemoFile memo;
  std::vector<fixture::Record> records;
  for (int i = 0; i < kRecords; ++i) {
    if (i % 5 == 0) memo.add_garbage(1);
    const std::uint32_t block =
        memo.add_memo("memo " + std::to_string(i) + std::string(i % 700, 'x'));
    records.push_back({{"N" + std::to_string(i), std::to_string(block)}});
  }
  return files_of("large",
                  fixture::table_bytes(fixture::name_and_notes(), records),
                  memo.bytes());
}

// Runs zelvorn with `args` in `dir` under a limit of `mib` MiB of
// address space (ulimit -v).
RunResult run_under_limit(int mib, const std::string& dir,
                          const std::vector<std::string>& args) {
  std::vector<std::string> all = {
      "-c", "ulimit -v " + std::to_string(mib * 1024) + " && exec \"$@\"", "sh",
      testing_util::zelvorn_binary()};
  all.insert(all.end(), args.begin(), args.end());
  return testing_util::run_program("/bin/sh", all, dir);
}

TEST(Prediction, TheCheckShortOfMemoryStillPredicts) {
#ifdef ZELVORN_UNDER_ASAN
  GTEST_SKIP() << "the sanitizers' runtimes do not start under these limits";
#else
  ScopedTempDir dir;
  testing_util::put_table_files(large_table(), dir.path());
  int out_of_memory = 0;
  for (int mib = 16; mib <= 40; mib += 2) {
    SCOPED_TRACE("ulimit -v " + std::to_string(mib) + " MiB");
    RunResult r = run_under_limit(mib, dir.path(), {"--check", "T"});
    if (r.exit_status == 127) continue;  // the binary did not start
    const std::string last = "A pack would now end with status " +
                             std::to_string(r.exit_status) + ".\n";
    EXPECT_TRUE(r.out.size() >= last.size() &&
                r.out.compare(r.out.size() - last.size(), last.size(), last) ==
                    0)
        << r.out << r.err;
    EXPECT_TRUE(r.exit_status == 0 ||
                r.exit_status == exit_status_of(PackStatus::kOutOfMemory))
        << r.out << r.err;
    if (r.exit_status == exit_status_of(PackStatus::kOutOfMemory)) {
      ++out_of_memory;
    }
  }
  EXPECT_GT(out_of_memory, 0) << "no limit ran short";
#endif
}

// More memory never refuses what less packs: over limits around the
// least that packs, in steps of 1 MiB, once a limit packs every larger
// one packs too, and --check says so at each. The helper threads' stacks
// are what could break it: where they start they take room that the
// work after them needs, where they do not start the work has it.
TEST(Prediction, ALargerMemoryLimitPacksWhereASmallerOnePacked) {
#ifdef ZELVORN_UNDER_ASAN
  GTEST_SKIP() << "the sanitizers' runtimes do not start under these limits";
#else
  const TableFiles table = large_table();
  int least_that_packed = 0;
  for (int mib = 28; mib <= 52; ++mib) {
    SCOPED_TRACE("ulimit -v " + std::to_string(mib) + " MiB");
    ScopedTempDir dir;
    testing_util::put_table_files(table, dir.path());
    RunResult check = run_under_limit(mib, dir.path(), {"-q", "--check", "T"});
    RunResult pack = run_under_limit(mib, dir.path(), {"-q", "T"});
    if (pack.exit_status == 127) continue;  // the binary did not start
    EXPECT_EQ(check.exit_status, pack.exit_status) << pack.err;
    if (pack.exit_status == 0) {
      if (least_that_packed == 0) least_that_packed = mib;
      continue;
    }
    EXPECT_EQ(pack.exit_status, exit_status_of(PackStatus::kOutOfMemory))
        << pack.err;
    EXPECT_EQ(least_that_packed, 0) << "packed at " << least_that_packed
                                    << " MiB, refused here: " << pack.err;
  }
  EXPECT_GT(least_that_packed, 0) << "no limit packed";
#endif
}

}  // namespace
}  // namespace zelvorn
