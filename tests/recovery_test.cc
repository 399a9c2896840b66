// Recovery of an interrupted pack from the files it left at each step,
// on real files: the result must be exactly what an uninterrupted pack
// gives, and files that do not fit the journal must give status 21 and
// stay as they are.
#include "journal/recovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "app/stream_reporter.h"
#include "base/pack_status.h"
#include "pack/pack_memo_file.h"
#include "tests/support/faulty_file_ops.h"
#include "tests/support/fixture.h"
#include "tests/support/recovery_states.h"

namespace zelvorn {
namespace {

using fixture::read_file;
using fixture::write_file;
using testing_util::Fault;
using testing_util::FaultyFileOps;
using testing_util::Packed;
using testing_util::Phase;
using testing_util::phase_name;
using testing_util::Scene;
using testing_util::ScopedCurrentDir;
using testing_util::TableFiles;

const Phase kAllPhases[] = {
    Phase::kAfterJournal,     Phase::kMovedBothNames, Phase::kMoved,
    Phase::kNewPartial,       Phase::kNewComplete,    Phase::kRewriteTorn,
    Phase::kRewriteAltered,   Phase::kRewriteWhole,   Phase::kRenamedBothNames,
    Phase::kRenamed,          Phase::kHalfTable,      Phase::kTornField,
    Phase::kTableDone,        Phase::kMarkedFinished, Phase::kSelfUndone,
    Phase::kSelfUndoneBackup,
};

struct Recovered {
  PackStatus status = PackStatus::kOk;
  RecoveryResult result;
  std::string err;
};

// Rewinds first because the writer left the position at the end, and closes the file, so the
// caller must not use it again. Keeping the character in an int tells byte 0xFF from EOF.
std::string read_back(std::FILE* f) {
  std::string s;
  std::rewind(f);
  for (int c; (c = std::fgetc(f)) != EOF;) s += static_cast<char>(c);
  std::fclose(f);
  return s;
}

// The table is opened and closed with the plain operations, not `ops`, so the calls a
// FaultyFileOps counts or fails are the recovery's own. The memo path is a parameter so that a
// test can spell it differently from the file on disk.
Recovered recover(FileOps& ops, const Scene& s, const std::string& memo_path) {
  Recovered r;
  int fd = -1;
  if (posix_file_ops().open_read_write(s.table_path(), &fd) != 0) return r;
  std::FILE* err = std::tmpfile();
  StreamReporter reporter(nullptr, err);
  r.status = recover_interrupted_pack(ops, memo_path, fd, s.table_path(),
                                      reporter, &r.result);
  posix_file_ops().close(fd);
  r.err = read_back(err);
  return r;
}

Recovered recover(const Scene& s) {
  return recover(posix_file_ops(), s, s.memo_path());
}

// Opens the table read-only, as an assessment has to predict the outcome without writing.
RecoveryAssessment assess(const Scene& s) {
  int fd = -1;
  RecoveryAssessment a;
  if (posix_file_ops().open_read_only(s.table_path(), &fd) != 0) return a;
  a = assess_interrupted_pack(posix_file_ops(), s.memo_path(), fd,
                              s.table_path());
  posix_file_ops().close(fd);
  return a;
}

// The run directory has no entries here, so comparing a scene with this map also shows that no
// backup, journal or draft was left over.
std::map<std::string, std::string> original_files(const TableFiles& t) {
  return {{"data/" + t.table_file, t.table}, {"data/" + t.memo_file, t.memo}};
}

// What differs between two sets of files, by name and size: empty when
// they are the same.
std::string differences(const std::map<std::string, std::string>& got,
                        const std::map<std::string, std::string>& want) {
  std::string d;
  for (const auto& f : want) {
    auto it = got.find(f.first);
    if (it == got.end()) {
      d += " missing " + f.first + ";";
    } else if (it->second != f.second) {
      d += " " + f.first + " differs (" + std::to_string(it->second.size()) +
           " bytes, want " + std::to_string(f.second.size()) + ");";
    }
  }
  // Leftovers appear only in `got`, so the first loop cannot see them; a journal still there would
  // read " extra data/MIXED.DBT-journal;".
  for (const auto& f : got) {
    if (want.count(f.first) == 0) d += " extra " + f.first + ";";
  }
  return d;
}

mode_t mode_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// After recovery: what the uninterrupted pack left, byte for byte and
// with its permission bits, once an undone pack has been run again.
void expect_uninterrupted(const Scene& s, const Packed& packed, bool finished,
                          const std::string& label) {
  if (!finished) {
    ASSERT_EQ(
        differences(testing_util::scene_files(s), original_files(s.table)), "")
        << label;
    ScopedCurrentDir cwd(s.run);
    testing_util::PackOutcome again = testing_util::pack_in_process(
        posix_file_ops(), "../data/" + s.table.argument);
    ASSERT_EQ(again.status, PackStatus::kOk) << label << ": " << again.err;
  }
  EXPECT_EQ(differences(testing_util::snapshot_dir(s.data), packed.data), "")
      << label;
  EXPECT_EQ(differences(testing_util::snapshot_dir(s.run), packed.run), "")
      << label;
  EXPECT_EQ(mode_of(s.memo_path()), packed.memo_mode) << label;
}

TEST(RecoveryTest, EveryPhaseGivesTheUninterruptedResult) {
  for (const TableFiles& table :
       {testing_util::cust_table_files(), testing_util::mixed_table_files(),
        testing_util::sector_table_files()}) {
    const Packed packed = testing_util::uninterrupted_pack(table);
    for (Phase phase : kAllPhases) {
      if (!testing_util::phase_fits(phase, table, packed)) continue;
      std::string label = table.name + ", " + phase_name(phase);
      Scene s(table);
      testing_util::make_phase(s, phase, packed);
      bool finishes = testing_util::phase_finishes(phase);
      bool marked = phase == Phase::kMarkedFinished;
      auto before = testing_util::scene_files(s);

      RecoveryAssessment a = assess(s);
      EXPECT_EQ(a.action, marked     ? RecoveryAction::kRemoveFinished
                          : finishes ? RecoveryAction::kFinish
                                     : RecoveryAction::kUndo)
          << label << ": " << a.text;
      EXPECT_EQ(a.ends_run, finishes) << label;
      if (finishes) {
        EXPECT_EQ(a.predicted_status, PackStatus::kOk) << label;
      }
      EXPECT_EQ(differences(testing_util::scene_files(s), before), "")
          << label << ": assessed";

      Recovered r = recover(s);
      ASSERT_EQ(r.status, PackStatus::kOk) << label << ": " << r.err;
      EXPECT_EQ(r.result.outcome, marked     ? RecoveryOutcome::kFoundFinished
                                  : finishes ? RecoveryOutcome::kFinished
                                             : RecoveryOutcome::kUndone)
          << label;
      EXPECT_NE(r.err.find(s.table_path()), std::string::npos)
          << label << r.err;
      EXPECT_NE(r.err.find(marked     ? "that was complete"
                           : finishes ? "finished"
                                      : "undid"),
                std::string::npos)
          << label << r.err;
      if (finishes) {
        EXPECT_NE(r.err.find(s.backup_path()), std::string::npos)
            << label << r.err;
      }
      EXPECT_EQ(recover(s).result.outcome, RecoveryOutcome::kNoJournal)
          << label;
      expect_uninterrupted(s, packed, finishes, label);
    }
  }
}

// A recovery that dies at any of its file calls (the failed call stands
// for the moment it died at) is recovered by the run after it.
TEST(RecoveryTest, RecoveryStoppedAtEveryCall) {
  const TableFiles cust = testing_util::cust_table_files();
  const TableFiles sector = testing_util::sector_table_files();
  const Packed packed_cust = testing_util::uninterrupted_pack(cust);
  const Packed packed_sector = testing_util::uninterrupted_pack(sector);
  for (Phase phase : kAllPhases) {
    // CUST where it can have the phase, else the table with a field
    // across a sector boundary.
    bool on_cust = testing_util::phase_fits(phase, cust, packed_cust);
    const TableFiles& table = on_cust ? cust : sector;
    const Packed& packed = on_cust ? packed_cust : packed_sector;
    std::size_t calls = 0;
    {
      Scene s(table);
      testing_util::make_phase(s, phase, packed);
      FaultyFileOps logging(posix_file_ops());
      ASSERT_EQ(recover(logging, s, s.memo_path()).status, PackStatus::kOk)
          << phase_name(phase);
      calls = logging.calls().size();
    }
    for (std::size_t k = 1; k <= calls; ++k) {
      std::string label =
          std::string(phase_name(phase)) + ", call " + std::to_string(k);
      Scene s(table);
      testing_util::make_phase(s, phase, packed);
      FaultyFileOps faulty(posix_file_ops());
      Fault fault;
      fault.call_number = k;
      faulty.add_fault(fault);
      recover(faulty, s, s.memo_path());
      ASSERT_EQ(faulty.faults_hit(), 1) << label;
      Recovered r = recover(s);
      ASSERT_EQ(r.status, PackStatus::kOk) << label << ": " << r.err;
      expect_uninterrupted(s, packed, testing_util::phase_finishes(phase),
                           label);
    }
  }
}

// Puts a copy under the name: the same bytes in another inode (made while
// the first still exists, so its number is not reused).
void copy_over(const std::string& path) {
  write_file(path + ".copy", read_file(path));
  ASSERT_EQ(::rename((path + ".copy").c_str(), path.c_str()), 0);
}

// `from_end` is 1 for the last byte and must not exceed the size: in 200 bytes, 30 changes index
// 170. The length stays the same, so the damage has to be noticed from the contents.
void flip_byte(const std::string& path, std::size_t from_end) {
  std::string bytes = read_file(path);
  bytes[bytes.size() - from_end] ^= 0x10;
  write_file(path, bytes);
}

// Writes the scene's journal again, with `change` made to its beginning.
void rewrite_beginning(const Scene& s,
                       const std::function<void(JournalBegin*)>& change) {
  // Decoding and encoding again yields a well-formed beginning, so the recovery gets as far as
  // judging the changed value instead of rejecting the bytes. What followed the beginning is
  // dropped, which suits phases that have no rewrite section yet.
  JournalBegin b = decode_journal(read_file(s.journal_path())).begin;
  change(&b);
  write_file(s.journal_path(), encode_journal_begin(b));
}

TEST(RecoveryTest, FilesThatDoNotFitGiveStatus21AndStayAsTheyAre) {
  const TableFiles table = testing_util::cust_table_files();
  const Packed packed = testing_util::uninterrupted_pack(table);
  struct {
    const char* what;
    Phase phase;
    std::function<void(const Scene&)> tamper;
    const char* says;  // a piece of the line on standard error
  } cases[] = {
      {"a field holds a third text", Phase::kHalfTable,
       [](const Scene& s) {
         std::string t = read_file(s.table_path());
         auto recorded =
             decode_journal(read_file(s.journal_path())).rewrites.fields;
         t.replace(recorded.back().position, 10, "       999");
         write_file(s.table_path(), t);
       },
       "neither its old nor its new text"},
      {"a field mixes old and new bytes within a sector", Phase::kTableDone,
       [](const Scene& s) {
         // Another program's text that happens to be, byte by byte, the
         // old or the new one: no torn write leaves it.
         std::string t = read_file(s.table_path());
         auto recorded =
             decode_journal(read_file(s.journal_path())).rewrites.fields;
         for (const JournalRewrite& f : recorded) {
           std::string now = t.substr(f.position, 10);
           for (std::size_t b = 0; b + 1 < 10; ++b) {
             if (now[b] != f.old_text[b] && now[b + 1] != f.old_text[b + 1]) {
               t[f.position + b] = f.old_text[b];
               write_file(s.table_path(), t);
               return;
             }
           }
         }
         ADD_FAILURE() << "no field with two differing bytes in a row";
       },
       "neither its old nor its new text"},
      {"new memo file of another inode", Phase::kRenamed,
       [](const Scene& s) { copy_over(s.memo_path()); }, "is another file"},
      {"table grew, the memo file under its name the old one",
       Phase::kSelfUndone,
       [](const Scene& s) {
         write_file(s.table_path(), read_file(s.table_path()) + "x");
       },
       "the journal recorded"},
      {"a record gone", Phase::kHalfTable,
       [](const Scene& s) {
         std::string t = read_file(s.table_path());
         t.erase(t.size() - 1 - 31, 31);  // the last record, before the 0x1A
         t[4] -= 1;
         write_file(s.table_path(), t);
       },
       "records, where the pack found"},
      {"the memo field's place changed", Phase::kRenamed,
       [](const Scene& s) {
         // The field before the memo field made a byte longer, as the
         // table's program restructures a table: each record rewritten.
         const std::string t = read_file(s.table_path());
         const std::size_t header = 97, length = 31, records = 3;
         std::string out = t.substr(0, header);
         out[32 + 16] += 1;
         out[10] += 1;
         for (std::size_t r = 0; r < records; ++r) {
           out += t.substr(header + r * length, length).insert(21, " ");
         }
         write_file(s.table_path(), out + t.substr(header + records * length));
       },
       "layout has changed"},
      {"moved memo file replaced by a copy", Phase::kMoved,
       [](const Scene& s) { copy_over(s.backup_path()); }, "neither name"},
      {"another file under the memo name", Phase::kNewComplete,
       [](const Scene& s) { write_file(s.memo_path(), "not ours"); },
       "is another file"},
      {"beginning altered", Phase::kRenamed,
       [](const Scene& s) {
         std::string j = read_file(s.journal_path());
         j[20] ^= 0x10;
         write_file(s.journal_path(), j);
       },
       "torn or altered"},
      {"journal of another table", Phase::kAfterJournal,
       [](const Scene& s) {
         rewrite_beginning(s, [](JournalBegin* b) { b->table.inode += 1; });
       },
       "another table"},
      {"memo file named outside its directory", Phase::kMoved,
       [](const Scene& s) {
         rewrite_beginning(
             s, [](JournalBegin* b) { b->memo_leaf = "../CUST.dbt"; });
       },
       "not a pack's own"},
      {"journal far larger than a pack writes", Phase::kAfterJournal,
       [](const Scene& s) {
         write_file(s.journal_path(),
                    read_file(s.journal_path()) + std::string(70000, '\0'));
       },
       "larger than"},
      {"rewrite section altered after the rename", Phase::kRenamed,
       [](const Scene& s) { flip_byte(s.journal_path(), 30); }, "altered"},
  };
  for (const auto& c : cases) {
    Scene s(table);
    testing_util::make_phase(s, c.phase, packed);
    c.tamper(s);
    auto before = testing_util::scene_files(s);
    RecoveryAssessment a = assess(s);
    EXPECT_EQ(a.predicted_status, PackStatus::kCannotRecover)
        << c.what << ": " << a.text;
    Recovered r = recover(s);
    EXPECT_EQ(r.status, PackStatus::kCannotRecover) << c.what << ": " << r.err;
    EXPECT_EQ(r.result.outcome, RecoveryOutcome::kCannot) << c.what;
    EXPECT_NE(r.err.find("can not be finished or undone"), std::string::npos)
        << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(s.journal_path()), std::string::npos)
        << c.what << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1)
        << c.what << r.err;
    EXPECT_EQ(differences(testing_util::scene_files(s), before), "") << c.what;
  }
}

// The table's own program after a crash in the table rewrite (the new
// memo file under the memo name, the locks gone): what it wrote stays.
// A field it gave a text of its own (a block of the new memo file, or
// no memo) is kept, a record it appended is left, the header's count
// is its own; every other field gets its new text.
TEST(RecoveryTest, TheTablesProgramsWritesSinceTheCrashAreKept) {
  const TableFiles table = testing_util::cust_table_files();
  const Packed packed = testing_util::uninterrupted_pack(table);
  const std::string appended = " Appended record                ";
  // The program's own texts: no memo, and block 1 of the new memo file.
  const std::string own_texts[] = {std::string(10, ' '), "         1"};
  for (Phase phase : {Phase::kRenamed, Phase::kHalfTable, Phase::kTableDone}) {
    for (const std::string& own : own_texts) {
      Scene s(table);
      testing_util::make_phase(s, phase, packed);
      auto fields = decode_journal(read_file(s.journal_path())).rewrites.fields;
      std::string t = read_file(s.table_path());
      std::string want = packed.table;
      t.replace(fields.back().position, 10, own);
      want.replace(fields.back().position, 10, own);
      t.insert(t.size() - 1, appended.substr(0, 31));
      want.insert(want.size() - 1, appended.substr(0, 31));
      t[4] += 1;
      want[4] += 1;
      write_file(s.table_path(), t);
      SCOPED_TRACE(std::string(phase_name(phase)) + ", '" + own + "'");

      RecoveryAssessment a = assess(s);
      EXPECT_EQ(a.predicted_status, PackStatus::kOk) << a.text;
      Recovered r = recover(s);
      EXPECT_EQ(r.status, PackStatus::kOk) << r.err;
      EXPECT_NE(r.err.find("1 more kept as the table's program wrote it"),
                std::string::npos)
          << r.err;
      EXPECT_EQ(read_file(s.table_path()), want);
      EXPECT_EQ(read_file(s.memo_path()), packed.memo);
      EXPECT_FALSE(fixture::file_exists(s.journal_path()));
    }
  }
}

// A field that holds old bytes in one sector and new bytes in the next
// is what a power cut tearing the rewrite leaves, but once the table's
// program has appended memos it may also be the program's own pointer to
// one of them: here "        44" between the old "        45" and the new
// "         4", block 44 a memo it appended. Which of the two cannot be
// told, so the finish writes nothing over it: status 21, nothing
// changed.
TEST(RecoveryTest, ATornLookingFieldThatNamesAnAppendedMemoIsNotWrittenOver) {
  fixture::MemoFile memo;
  std::vector<fixture::Record> records;
  for (int i = 0; i < 3; ++i) {
    records.push_back(
        {{"N" + std::to_string(i),
          fixture::memo_ref(memo.add_memo("kept " + std::to_string(i)))}});
  }
  memo.add_garbage(41);
  const std::uint32_t moved = memo.add_memo("the memo that moves");
  ASSERT_EQ(moved, 45u);
  records.push_back({{"N3", fixture::memo_ref(moved)}});
  // Names 93 characters wide put record 3's memo field at bytes 503-512:
  // nine bytes before the sector boundary at 512, one behind it.
  const TableFiles table = {
      "T",
      "T",
      "T.dbf",
      "T.dbt",
      fixture::table_bytes(fixture::name_and_notes(93), records),
      memo.bytes()};
  const std::size_t at = 97 + 3 * 104 + 94;
  ASSERT_EQ(at, 503u);
  ASSERT_EQ(table.table.substr(at, 10), "        45");
  const Packed packed = testing_util::uninterrupted_pack(table);
  ASSERT_EQ(packed.table.substr(at, 10), "         4");
  Scene s(table);
  testing_util::make_phase(s, Phase::kRenamed, packed);
  // The program appends one-block memos at blocks 5 to 45 of the new
  // memo file and points record 3 to block 44.
  std::string new_memo = read_file(s.memo_path());
  ASSERT_EQ(new_memo.size(), 5u * 512);
  for (int block = 5; block <= 45; ++block) {
    std::string text =
        "the program's memo " + std::to_string(block) + "\x1A\x1A";
    new_memo += text + std::string(512 - text.size(), '\0');
  }
  write_file(s.memo_path(), new_memo);
  std::string t = read_file(s.table_path());
  t.replace(at, 10, "        44");
  write_file(s.table_path(), t);
  const auto before = testing_util::scene_files(s);

  RecoveryAssessment a = assess(s);
  EXPECT_EQ(a.predicted_status, PackStatus::kCannotRecover) << a.text;
  Recovered r = recover(s);
  EXPECT_EQ(r.status, PackStatus::kCannotRecover) << r.err;
  EXPECT_NE(r.err.find("record 4, field NOTES"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("block 44"), std::string::npos) << r.err;
  EXPECT_EQ(differences(testing_util::scene_files(s), before), "");
}

TEST(RecoveryTest, NothingOrOnlyADraft) {
  const TableFiles table = testing_util::cust_table_files();
  Scene s(table);
  Recovered none = recover(s);
  EXPECT_EQ(none.status, PackStatus::kOk);
  EXPECT_EQ(none.result.outcome, RecoveryOutcome::kNoJournal);
  EXPECT_EQ(none.err, "");

  write_file(s.memo_path() + "-journal.tmp", "ZVJB half a beginn");
  EXPECT_EQ(assess(s).action, RecoveryAction::kRemoveDraft);
  Recovered draft = recover(s);
  EXPECT_EQ(draft.status, PackStatus::kOk);
  EXPECT_EQ(draft.result.outcome, RecoveryOutcome::kDraftRemoved);
  EXPECT_EQ(differences(testing_util::scene_files(s), original_files(table)),
            "");
}

// The run forms the memo name from its argument; while the memo file is
// moved away no file has that name, and the journal is found ignoring
// case. The memo file goes back under its own name.
TEST(RecoveryTest, JournalFoundIgnoringCase) {
  const TableFiles table = testing_util::mixed_table_files();  // MIXED.DBT
  const Packed packed = testing_util::uninterrupted_pack(table);
  Scene s(table);
  testing_util::make_phase(s, Phase::kMoved, packed);
  Recovered r = recover(posix_file_ops(), s, s.data + "/mixed.dbt");
  ASSERT_EQ(r.status, PackStatus::kOk) << r.err;
  EXPECT_EQ(r.result.outcome, RecoveryOutcome::kUndone);
  EXPECT_EQ(differences(testing_util::scene_files(s), original_files(table)),
            "");

  // Two journal names that differ only in case: status 21 and nothing
  // changed, whichever is spelt exactly; acting on one would leave the
  // other for the next run to trip over.
  Scene t(table);
  testing_util::make_phase(t, Phase::kMoved, packed);
  write_file(t.data + "/mixed.dbt-journal", "another table's");
  auto before = testing_util::scene_files(t);
  Recovered twins = recover(t);
  EXPECT_EQ(twins.status, PackStatus::kCannotRecover) << twins.err;
  EXPECT_NE(twins.err.find("several journals"), std::string::npos) << twins.err;
  EXPECT_NE(twins.err.find("mixed.dbt-journal"), std::string::npos)
      << twins.err;
  EXPECT_NE(twins.err.find("MIXED.DBT-journal"), std::string::npos)
      << twins.err;
  EXPECT_EQ(differences(testing_util::scene_files(t), before), "");
}

}  // namespace
}  // namespace zelvorn
