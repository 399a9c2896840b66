// Writes the seed corpus of the pack fuzzer into a directory: small
// tables of every dialect with their memo files, sound and damaged, one file each; and,
// given a second directory, that of the journal fuzzer: the journal each
// crash of the scene's pack leaves, whole and cut short.
//
//   make_fuzz_seeds DIR [JOURNAL_DIR]
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/journal_scene.h"
#include "journal/journal.h"
#include "surroundings/pack_names.h"
#include "tests/support/fixture.h"

namespace {

using zelvorn::fixture::Field;
using zelvorn::fixture::memo_ref;
using zelvorn::fixture::MemoFile;
using zelvorn::fixture::Record;
using zelvorn::fixture::table_bytes;

// The name points at a string literal, so it outlives the vector. The other two members hold whole
// file contents, not paths.
struct Seed {
  const char* name;
  std::string table;
  std::string memo;
};

// Each block below fills its memo file first, because adding a memo gives the block number that
// the table's records must then hold.
std::vector<Seed> seeds() {
  std::vector<Seed> out;
  const std::vector<Field> notes = {{"NAME", 'C', 8}, {"NOTES", 'M', 10}};
  {
    MemoFile m;
    m.add_garbage(2);
    // 700 bytes need two 512-byte blocks, so this memo has to be moved as more than one block.
    std::uint32_t a = m.add_memo(std::string(700, 'a'));
    m.add_garbage(1);
    std::uint32_t b = m.add_memo("short note");
    out.push_back({"typical",
                   table_bytes(notes, {{{"Ada", memo_ref(a)}},
                                       {{"Grace", ""}},
                                       {{"Charles", memo_ref(b)}}}),
                   m.bytes()});
  }
  {
    MemoFile m;
    std::uint32_t shared = m.add_memo("shared");
    // 511 bytes leave one byte in a 512-byte block: a first 0x1A behind the text fills it, and
    // whatever follows falls into the next block.
    std::uint32_t split = m.add_memo(std::string(511, 's'));
    std::uint32_t tail = m.add_raw("tail\x1A\x1A");
    std::vector<Field> two = {
        {"C", 'C', 3}, {"M1", 'M', 10}, {"N", 'N', 2}, {"M2", 'M', 10}};
    // This record points at the same memo as the record before it, so one block number has to be
    // rewritten alike in two places.
    Record deleted{{"d", memo_ref(shared), "", memo_ref(tail)}, true};
    out.push_back(
        {"two_fields",
         table_bytes(
             two, {{{"a", memo_ref(shared), "1", memo_ref(split)}}, deleted}),
         m.bytes()});
  }
  {
    MemoFile m;
    m.add_garbage(1);
    zelvorn::fixture::TableOptions bare;
    bare.end_of_file_byte = false;
    out.push_back({"empty", table_bytes(notes, {}, bare), m.bytes()});
  }
  {
    MemoFile m;
    std::uint32_t open = m.add_raw(std::string(600, 'x'));
    // The 600 bytes hold no 0x1A, so a search for the end of the memo runs past its first 512-byte
    // block.
    out.push_back({"no_end_mark", table_bytes(notes, {{{"x", memo_ref(open)}}}),
                   m.bytes()});
  }
  {
    MemoFile m;
    std::uint32_t a = m.add_memo("over");
    // A pointer in this dialect takes 10 characters, but A is declared with 4. A begins at byte 1
    // of the record and B at byte 5, so 10 characters read from A take in the first 6 of B.
    std::vector<Field> overlap = {{"A", 'M', 4}, {"B", 'M', 10}};
    out.push_back({"overlapping",
                   table_bytes(overlap, {{{"    ", memo_ref(a)}}}), m.bytes()});
  }
  {
    // dBASE IV, 1,024-byte blocks: a memo of two blocks, garbage between.
    zelvorn::fixture::Dbase4MemoFile m(1024);
    m.add_garbage(1);
    std::uint32_t a = m.add_memo(std::string(1500, 'd'));
    std::uint32_t b = m.add_memo("four");
    zelvorn::fixture::TableOptions options;
    options.signature = 0x8B;
    std::vector<Field> fields = {
        {"NAME", 'C', 8}, {"NOTES", 'M', 10}, {"BIN", 'B', 10}};
    // Block a is named by NOTES in the first record and by BIN in the second, so the sharing
    // crosses both field types and records.
    out.push_back({"dbase4",
                   table_bytes(fields,
                               {{{"a", memo_ref(a), memo_ref(b)}},
                                {{"b", "", memo_ref(a)}}},
                               options),
                   m.bytes()});
  }
  {
    // FoxPro 2.x, 64-byte blocks: a text, a picture and a general field.
    zelvorn::fixture::FptMemoFile m(64);
    std::uint32_t a = m.add_memo(std::string(100, 'f'));
    m.add_garbage(2);
    std::uint32_t b = m.add_memo("pic", 0);
    std::uint32_t c = m.add_memo("ole", 2);
    zelvorn::fixture::TableOptions options;
    // The pack fuzzer picks the memo file's name by the table's first byte; with this one the memo
    // bytes go into T.fpt instead of T.dbt.
    options.signature = 0xF5;
    std::vector<Field> fields = {{"NAME", 'C', 8},
                                 {"NOTES", 'M', 10},
                                 {"PIC", 'P', 10},
                                 {"OLE", 'G', 10}};
    out.push_back(
        {"foxpro",
         table_bytes(fields, {{{"a", memo_ref(a), memo_ref(b), memo_ref(c)}}},
                     options),
         m.bytes()});
  }
  {
    // Visual FoxPro: 4-byte pointers, 32-byte blocks.
    zelvorn::fixture::FptMemoFile m(32);
    m.add_garbage(3);
    // 70 bytes take three 32-byte blocks.
    std::uint32_t a = m.add_memo(std::string(70, 'v'));
    std::uint32_t b = m.add_memo("blob", 2);
    zelvorn::fixture::TableOptions options;
    options.signature = 0x30;
    options.flags = 0x02;
    std::vector<Field> fields = {
        {"NAME", 'C', 8}, {"NOTES", 'M', 4}, {"BLOB", 'W', 4}};
    out.push_back({"visual_foxpro",
                   table_bytes(fields,
                               {{{"a", zelvorn::fixture::memo_ref4(a),
                                  zelvorn::fixture::memo_ref4(b)}},
                                {{"b", "", zelvorn::fixture::memo_ref4(a)}}},
                               options),
                   m.bytes()});
  }
  {
    // A pack's journal in the memo file's place, for the journal decoder.
    zelvorn::JournalBegin b;
    b.table_path = "/d/T.dbf";
    b.memo_path = "/d/T.dbt";
    b.backup_path = "/d/trovelix.bak";
    b.memo_leaf = "T.dbt";
    zelvorn::JournalRewrites r;
    zelvorn::JournalRewrite f;
    f.position = 66;
    // Nine spaces and a digit make exactly 10 characters; the literal's closing zero byte is not
    // copied.
    std::memcpy(f.old_text, "         7", 10);
    f.new_block = 1;
    // The same rewrite twice gives a section of two entries at one position.
    r.fields = {f, f};
    // The pack fuzzer hands the memo bytes to the journal decoder before it packs. The beginning
    // must come before the rewrites, the order in which the fuzzer encodes them again to compare;
    // no finished mark follows.
    out.push_back({"journal", table_bytes(notes, {{{"x", memo_ref(1)}}}),
                   zelvorn::encode_journal_begin(b) +
                       zelvorn::encode_journal_rewrites(r)});
  }
  return out;
}

// One file of a corpus: its name and its bytes.
using CorpusFile = std::pair<std::string, std::string>;

// Every journal a crash of the scene's pack leaves, as an input of the
// journal fuzzer, and the same cut in half; one empty journal besides.
std::vector<CorpusFile> journal_seeds() {
  using zelvorn::fuzz::CrashChoice;
  // The default choice encodes as two zero bytes. The journal fuzzer ignores inputs shorter than
  // that, so this is the smallest one it runs.
  std::vector<CorpusFile> out = {
      {"journal_empty", zelvorn::fuzz::crash_input(CrashChoice(), "")}};
  // The bits are those of an input's second byte: 5, for example, is a power cut in the Visual
  // FoxPro scene, started from /run.
  for (int flags = 0; flags < 8; ++flags) {
    CrashChoice c;
    c.power_cut = (flags & 1) != 0;
    c.from_table_dir = (flags & 2) != 0;
    c.visual_foxpro = (flags & 4) != 0;
    const std::string journal =
        zelvorn::journal_path_of(zelvorn::fuzz::scene_memo(c.visual_foxpro));
    // An uninterrupted run of the same scene counts the calls, which bounds the stops tried below.
    zelvorn::testing_util::SimFileSystem clean;
    zelvorn::fuzz::put_journal_scene(clean, c.from_table_dir, c.visual_foxpro);
    clean.begin_run();
    zelvorn::fuzz::pack_scene(clean, c.from_table_dir);
    // The input stores the stop less one, and the fuzzer takes it modulo the calls plus one, then
    // adds one: stop 5 is stored as 4 and comes back as 5. One byte carries this for stops up to
    // 256.
    for (c.stop_at = 1; c.stop_at <= clean.calls().size(); ++c.stop_at) {
      // A new file system for each stop keeps one crash's leftovers out of the next.
      zelvorn::testing_util::SimFileSystem fs;
      zelvorn::fuzz::crash_scene(fs, c);
      std::string bytes;
      // A stop that leaves no journal to read gives no seed.
      if (!fs.read_file(journal, &bytes)) continue;
      std::string name =
          "journal_" + std::to_string(flags) + "_" + std::to_string(c.stop_at);
      out.push_back({name, zelvorn::fuzz::crash_input(c, bytes)});
      // The choice bytes stay whole and only the journal is halved, so a 101-byte journal keeps
      // its first 50 bytes behind the same crash.
      out.push_back({name + "_cut", zelvorn::fuzz::crash_input(
                                        c, bytes.substr(0, bytes.size() / 2))});
    }
  }
  return out;
}

// Stops at the first file that cannot be written and returns 1; files written before it stay in
// the directory.
int write_corpus(const std::vector<CorpusFile>& files, const std::string& dir) {
  for (const CorpusFile& file : files) {
    try {
      zelvorn::fixture::write_file(dir + "/" + file.first, file.second);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "make_fuzz_seeds: %s\n", e.what());
      return 1;
    }
  }
  return 0;
}

}  // namespace

// Exits with 2 for a wrong number of arguments, 1 when a seed cannot be written and 0 otherwise.
int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fputs("usage: make_fuzz_seeds DIR [JOURNAL_DIR]\n", stderr);
    return 2;
  }
  std::vector<CorpusFile> tables;
  for (const Seed& seed : seeds()) {
    // The table's length goes in front as two bytes, so a table must stay below 65,536 bytes to be
    // split off again at the right place. A 300-byte table starts with 0x2C 0x01.
    tables.push_back(
        {seed.name, zelvorn::fuzz::join_input(seed.table, seed.memo)});
  }
  if (write_corpus(tables, argv[1]) != 0) return 1;
  // The journal seeds take a simulated pack for every stop, so they are made only when a second
  // directory is given.
  return argc == 3 ? write_corpus(journal_seeds(), argv[2]) : 0;
}
