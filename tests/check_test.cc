// zelvorn --check: its report on a set of sound and damaged tables,
// compared with the expected files in tests/check_expected/ byte for
// byte; the status it predicts, compared with the status a pack then
// really ends with; and that it changes nothing at all.
//
// After a deliberate change of the report, ZELVORN_UPDATE_EXPECTED=1
// rewrites the expected files from the output; read the diff before
// committing it.
#include "check/check_memo_file.h"
#include "check/memo_map.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <tuple>

#include <gtest/gtest.h>

#include "os/file_ops.h"
#include "tests/support/faulty_file_ops.h"
#include "tests/support/fixture.h"
#include "tests/support/reference_pack.h"
#include "tests/support/test_util.h"

namespace zelvorn {
namespace {

using fixture::Field;
using fixture::memo_ref;
using fixture::MemoFile;
using fixture::name_and_notes;
using fixture::read_file;
using fixture::Record;
using fixture::write_file;
using testing_util::FaultyFileOps;
using testing_util::Op;
using testing_util::run_zelvorn;
using testing_util::RunResult;
using testing_util::ScopedCurrentDir;
using testing_util::ScopedTempDir;

// CUST.dbf and CUST.dbt in `dir`.
void write_cust(const std::string& dir, const std::string& table,
                const std::string& memo) {
  write_file(dir + "/CUST.dbf", table);
  write_file(dir + "/CUST.dbt", memo);
}

// The sample's shape: memos with garbage blocks between them, left by
// earlier edits.
struct Garbled {
  MemoFile memo;
  std::vector<Record> records;
};

Garbled garbled() {
  Garbled g;
  g.memo.add_memo("first draft");
  g.memo.add_garbage(4);
  std::uint32_t ada = g.memo.add_memo(std::string(700, 'a'));
  g.memo.add_garbage(2);
  std::uint32_t charles = g.memo.add_memo("difference engine");
  g.memo.add_garbage(3);
  g.records = {{{"Ada", memo_ref(ada)}},
               {{"Grace", ""}},
               {{"Charles", memo_ref(charles)}}};
  return g;
}

void write_garbled(const std::string& dir) {
  Garbled g = garbled();
  write_cust(dir, fixture::table_bytes(name_and_notes(), g.records),
             g.memo.bytes());
}

struct CheckCase {
  const char* name;  // also the expected file's name
  int status;
  std::function<void(const std::string& dir)> make;
};

std::vector<CheckCase> check_cases() {
  return {
      {"garbage", 0, write_garbled},
      {"garbage_and_damaged_pointer", 15,
       [](const std::string& dir) {
         Garbled g = garbled();
         g.records.push_back({{"Edsger", memo_ref(40)}});
         g.records.push_back({{"Barbara", g.records[0].values[1]}});
         write_cust(dir, fixture::table_bytes(name_and_notes(), g.records),
                    g.memo.bytes());
       }},
      {"memo_without_end_mark", 15,
       [](const std::string& dir) {
         MemoFile m;
         std::uint32_t a = m.add_memo("sound");
         std::uint32_t b = m.add_raw(std::string(1100, 'x'));
         write_cust(
             dir,
             fixture::table_bytes(name_and_notes(),
                                  {{{"A", memo_ref(a)}}, {{"B", memo_ref(b)}}}),
             m.bytes());
       }},
      {"pointer_values_out_of_range", 15,
       [](const std::string& dir) {
         MemoFile m;
         std::uint32_t a = m.add_memo("sound");
         write_cust(
             dir,
             fixture::table_bytes(name_and_notes(), {{{"A", "        -3"}},
                                                     {{"B", memo_ref(a)}},
                                                     {{"C", "4294967296"}},
                                                     {{"D", memo_ref(a + 1)}}}),
             m.bytes());
       }},
      {"more_than_twenty_problems", 15,
       [](const std::string& dir) {
         MemoFile m;
         m.add_memo("the only memo");
         std::vector<Record> records;
         for (int i = 0; i < 26; ++i) {
           records.push_back({{"R" + std::to_string(i), memo_ref(100 + i)}});
         }
         write_cust(dir, fixture::table_bytes(name_and_notes(), records),
                    m.bytes());
       }},
      {"shared_memos", 0,
       [](const std::string& dir) {
         MemoFile m;
         std::uint32_t a = m.add_memo("shared");
         m.add_garbage(1);
         std::uint32_t b = m.add_memo(std::string(900, 'b'));
         // Block b + 1 lies inside b's memo: a memo of its own to a pack.
         std::vector<Field> fields = {
             {"NAME", 'C', 8}, {"NOTES", 'M', 10}, {"MORE", 'M', 10}};
         write_cust(dir,
                    fixture::table_bytes(
                        fields, {{{"A", memo_ref(a), memo_ref(b)}},
                                 {{"B", memo_ref(a), ""}},
                                 {{"C", memo_ref(b + 1), memo_ref(a)}}}),
                    m.bytes());
       }},
      {"end_mark_split_and_short_last_block", 0,
       [](const std::string& dir) {
         MemoFile m;
         // 511 bytes of text: the first 0x1A ends block 1, the second
         // opens block 2, which belongs to the memo.
         std::uint32_t split = m.add_memo(std::string(511, 's'));
         // The same first block, but the next one does not begin with
         // 0x1A: the memo is one block.
         std::uint32_t alone =
             m.add_raw(std::string(511, 'o') + "\x1A" + std::string(512, 'g'));
         std::uint32_t tail = m.add_raw("short last block\x1A");
         write_cust(
             dir,
             fixture::table_bytes(name_and_notes(), {{{"S", memo_ref(split)}},
                                                     {{"O", memo_ref(alone)}},
                                                     {{"T", memo_ref(tail)}}}),
             m.bytes());
       }},
      {"empty_table", 0,
       [](const std::string& dir) {
         write_cust(dir, fixture::table_bytes(name_and_notes(), {}),
                    MemoFile().bytes());
       }},
      {"backup_exists", 5,
       [](const std::string& dir) {
         write_garbled(dir);
         write_file(dir + "/trovelix.bak", "an earlier memo file");
       }},
      {"memo_file_missing", 5,
       [](const std::string& dir) {
         write_file(dir + "/CUST.dbf",
                    fixture::table_bytes(name_and_notes(), garbled().records));
       }},
      {"not_a_memo_table", 4,
       [](const std::string& dir) {
         fixture::TableOptions plain;
         plain.signature = 0x03;
         write_cust(
             dir, fixture::table_bytes({{"NAME", 'C', 20}}, {{{"Ada"}}}, plain),
             MemoFile().bytes());
       }},
      {"empty_table_file", 3,
       [](const std::string& dir) { write_cust(dir, "", MemoFile().bytes()); }},
      {"memo_header_short", 8,
       [](const std::string& dir) {
         write_cust(dir,
                    fixture::table_bytes(name_and_notes(), garbled().records),
                    std::string(100, '\0'));
       }},
      {"descriptor_cut_short", 14,
       [](const std::string& dir) {
         write_garbled(dir);
         write_file(dir + "/CUST.dbf",
                    read_file(dir + "/CUST.dbf").substr(0, 70));
       }},
      {"memo_field_past_its_record", 16,
       [](const std::string& dir) {
         write_garbled(dir);
         std::string t = read_file(dir + "/CUST.dbf");
         t[10] = 25;  // record length 25: NOTES at byte 21 needs 31
         write_file(dir + "/CUST.dbf", t);
       }},
      // An 8-byte M field last in a dBASE III record of 17 bytes: its
      // 10-character pointer would run 2 bytes past the record.
      {"memo_field_narrower_than_its_pointer", 16,
       [](const std::string& dir) {
         MemoFile m;
         std::uint32_t a = m.add_memo("a note");
         write_cust(dir,
                    fixture::table_bytes({{"NAME", 'C', 8}, {"NOTES", 'M', 8}},
                                         {{{"Ada", fixture::memo_ref(a)}}}),
                    m.bytes());
       }},
      // Pointer texts with more behind their number: information, read
      // (and packed) as the number.
      {"pointer_texts_with_more", 0,
       [](const std::string& dir) {
         MemoFile m;
         m.add_garbage(1);
         std::vector<fixture::Record> records;
         const std::string texts[] = {"ab       ", " 9   ", ".0       ",
                                      std::string(9, '\0')};
         for (int i = 0; i < 4; ++i) {
           const std::string number =
               std::to_string(m.add_memo("note " + std::to_string(i)));
           std::string text = number + texts[i];
           if (i == 1) text = "    " + text;
           records.push_back({{"R" + std::to_string(i), text.substr(0, 10)}});
         }
         records.push_back({{"plain", memo_ref(m.add_memo("plain note"))}});
         write_cust(dir, fixture::table_bytes(name_and_notes(), records),
                    m.bytes());
       }},
      {"no_memo_field", 0,
       [](const std::string& dir) {
         MemoFile m;
         m.add_memo("left from a field since removed");
         m.add_garbage(2);
         write_cust(dir,
                    fixture::table_bytes({{"NAME", 'C', 20}},
                                         {{{"Ada"}}, {{"Grace"}}}),
                    m.bytes());
       }},
      {"noise_claiming_many_records", 16,
       [](const std::string& dir) {
         MemoFile m;
         m.add_memo("a memo of some other table");
         write_cust(dir, fixture::noise_claiming_many_records(), m.bytes());
       }},
      {"records_missing", 16,
       [](const std::string& dir) {
         write_garbled(dir);
         std::string t = read_file(dir + "/CUST.dbf");
         write_file(dir + "/CUST.dbf", t.substr(0, t.size() - 20));
       }},
  };
}

CheckCase find_case(const std::string& name) {
  for (const CheckCase& c : check_cases()) {
    if (c.name == name) return c;
  }
  ADD_FAILURE() << "no case " << name;
  return {"", 0, [](const std::string&) {}};
}

std::string expected_path(const std::string& name) {
  return std::string(ZELVORN_CHECK_EXPECTED_DIR) + "/" + name + ".txt";
}

// What can tell that a file or directory was touched.
struct EntryState {
  std::string bytes;  // for a regular file
  mode_t mode;
  std::int64_t mtime_ns;
  std::int64_t ctime_ns;
  bool operator==(const EntryState& o) const {
    return std::tie(bytes, mode, mtime_ns, ctime_ns) ==
           std::tie(o.bytes, o.mode, o.mtime_ns, o.ctime_ns);
  }
};

EntryState state_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  EntryState state;
  if (S_ISREG(st.st_mode)) state.bytes = read_file(path);
  state.mode = st.st_mode;
  state.mtime_ns = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
  state.ctime_ns = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
  return state;
}

// The directory itself (under "."), and every entry in it: names, bytes,
// permissions, modification and status change times.
std::map<std::string, EntryState> dir_state(const std::string& dir) {
  std::map<std::string, EntryState> states;
  states["."] = state_of(dir);
  for (const auto& entry : testing_util::snapshot_dir(dir)) {
    states[entry.first] = state_of(dir + "/" + entry.first);
  }
  return states;
}

std::string pack_status_line(int status) {
  return "A pack would now end with status " + std::to_string(status) + ".\n";
}

TEST(Check, ReportsEachFixtureExactlyAndChangesNothing) {
  bool update = std::getenv("ZELVORN_UPDATE_EXPECTED") != nullptr;
  for (const CheckCase& c : check_cases()) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    c.make(dir.path());
    auto before = dir_state(dir.path());
    RunResult r = run_zelvorn({"--check", "CUST"}, dir.path());
    EXPECT_EQ(r.exit_status, c.status);
    // A refusal (15) that a salvage would pack past says so, and only
    // that; a check says nothing else on standard error.
    RunResult salvage =
        run_zelvorn({"--check", "--salvage", "CUST"}, dir.path());
    const bool salvage_packs =
        salvage.exit_status == 0 || salvage.exit_status == 23;
    EXPECT_EQ(r.err, c.status == 15 && salvage_packs
                         ? "zelvorn: CUST.dbt: --salvage packs it with every "
                           "memo that can still be read\n"
                         : "");
    EXPECT_EQ(dir_state(dir.path()), before);
    if (update) write_file(expected_path(c.name), r.out);
    EXPECT_EQ(r.out, read_file(expected_path(c.name)));
    // The last line says the status too.
    EXPECT_NE(r.out.find(pack_status_line(c.status)), std::string::npos);
  }
}

// The status --check predicts is the one a pack of the same files ends
// with, and a pack that succeeds makes the new memo file as large as the
// check said.
TEST(Check, PredictsWhatAPackDoes) {
  for (const CheckCase& c : check_cases()) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    c.make(dir.path());
    MemoFileCheck check;
    {
      ScopedCurrentDir here(dir.path());
      check_memo_file("CUST", posix_file_ops(), &check);
    }
    RunResult packed = run_zelvorn({"CUST"}, dir.path());
    EXPECT_EQ(packed.exit_status, exit_status_of(check.status)) << packed.err;
    if (packed.exit_status != 0) continue;
    EXPECT_TRUE(check.pointers_walked);
    EXPECT_EQ(read_file(dir.file("CUST.dbt")).size(),
              check.new_memo_blocks * 512);
  }
}

// The check's figures against the independent model of a pack, on a
// table where they can be worked out by hand.
TEST(Check, CountsPointersBlocksAndSharedMemos) {
  ScopedTempDir dir;
  find_case("shared_memos").make(dir.path());
  ScopedCurrentDir here(dir.path());
  MemoFileCheck check;
  ASSERT_EQ(check_memo_file("CUST", posix_file_ops(), &check), PackStatus::kOk);
  fixture::ReferenceResult model =
      fixture::reference_pack(read_file("CUST.dbf"), read_file("CUST.dbt"));
  ASSERT_EQ(model.status, 0);
  EXPECT_EQ(check.new_memo_blocks * 512, model.memo.size());
  // Blocks 1 (shared), 3-4 (b's memo; C points into it at 4).
  EXPECT_EQ(check.pointer_count, 5u);
  EXPECT_EQ(check.pointer_blocks, 1u + 2u + 1u + 1u + 1u);
  EXPECT_EQ(check.distinct_blocks, 3u);
  EXPECT_EQ(check.note_count, 2u);
  EXPECT_EQ(check.map.size(), kMapWidth);
  // Block 2 is garbage: the second quarter of the 4 memo blocks.
  EXPECT_EQ(check.map,
            std::string(16, '#') + std::string(16, '.') + std::string(32, '#'));
}

// Whatever it finds, the check calls only what reads (and takes shared
// locks, which change no file): no open for writing, no create, rename,
// link, unlink, chmod, write or sync.
TEST(Check, CallsOnlyWhatReads) {
  const std::set<Op> reading = {
      Op::kOpenReadOnly, Op::kRead, Op::kSeek, Op::kClose, Op::kStat,
      Op::kLstat, Op::kFstat, Op::kAccess, Op::kListDirectory, Op::kReadLink,
      Op::kFreeSpace, Op::kLockRecordRange, Op::kLockFlock,
      Op::kCurrentDirectory,
      // A write lease taken and given up at once: would a pack get it?
      Op::kTakeWriteLease};
  for (const CheckCase& c : check_cases()) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    c.make(dir.path());
    ScopedCurrentDir here(dir.path());
    FaultyFileOps ops(posix_file_ops());
    MemoFileCheck check;
    check_memo_file("cust", ops, &check);  // found ignoring case
    for (const testing_util::Call& call : ops.calls()) {
      EXPECT_EQ(reading.count(call.op), 1u)
          << testing_util::op_name(call.op) << " " << call.path;
    }
    int opened = 0;
    int closed = 0;
    for (const testing_util::Call& call : ops.calls()) {
      opened += call.op == Op::kOpenReadOnly;
      closed += call.op == Op::kClose;
    }
    EXPECT_EQ(opened, closed);
  }
}

// A table the user may not write: a pack cannot open it, and the check
// says so.
TEST(Check, ATableThatCannotBeWrittenIsStatus2LikeThePack) {
  ScopedTempDir dir;
  write_garbled(dir.path());
  ASSERT_EQ(::chmod(dir.file("CUST.dbf").c_str(), 0444), 0);
  if (::access(dir.file("CUST.dbf").c_str(), W_OK) == 0) {
    GTEST_SKIP() << "this user may write a file of mode 0444 (root, or a "
                    "capability that overrides file permissions), so no "
                    "table here is unwritable";
  }
  RunResult checked = run_zelvorn({"--check", "CUST"}, dir.path());
  RunResult packed = run_zelvorn({"CUST"}, dir.path());
  EXPECT_EQ(packed.exit_status, 2);
  EXPECT_EQ(checked.exit_status, packed.exit_status);
  EXPECT_NE(checked.out.find("CUST.dbf cannot be opened for writing"),
            std::string::npos)
      << checked.out;
  // The rest is examined all the same.
  EXPECT_NE(checked.out.find("After packing:  4 blocks"), std::string::npos)
      << checked.out;
}

// A link named trovelix.bak, even one that leads nowhere, takes the name
// the pack needs, so the check must see it as the pack does.
TEST(Check, ADanglingLinkNamedTrovelixBakIsStatus5LikeThePack) {
  ScopedTempDir dir;
  write_garbled(dir.path());
  ASSERT_EQ(::symlink("nowhere/at/all", dir.file("trovelix.bak").c_str()), 0);
  RunResult checked = run_zelvorn({"--check", "CUST"}, dir.path());
  RunResult packed = run_zelvorn({"CUST"}, dir.path());
  EXPECT_EQ(checked.exit_status, 5) << checked.out;
  EXPECT_EQ(packed.exit_status, 5);
}

// A memo file that a rename cannot move into the current directory.
TEST(Check, AMemoFileOnAnotherFileSystemIsStatus5LikeThePack) {
  ScopedTempDir here;
  std::string base = testing_util::other_file_system_than(here.path());
  if (base.empty()) {
    GTEST_SKIP() << "no writable /dev/shm on another file system than "
                 << here.path();
  }
  ScopedTempDir other_dir(base);
  const std::string& other = other_dir.path();
  write_garbled(other);
  RunResult checked = run_zelvorn({"--check", other + "/CUST"}, here.path());
  RunResult packed = run_zelvorn({other + "/CUST"}, here.path());
  EXPECT_EQ(checked.exit_status, 5);
  EXPECT_EQ(packed.exit_status, 5);
  EXPECT_NE(
      checked.out.find(other + "/CUST.dbt: cannot move it to trovelix.bak: it "
                               "lies on another file system than the current "
                               "directory"),
      std::string::npos)
      << checked.out;
}

}  // namespace
}  // namespace zelvorn
