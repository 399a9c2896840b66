// Writes the seed corpus of the pack fuzzer into a directory: small
// tables with their memo files, sound and damaged, one file each.
//
//   make_fuzz_seeds DIR
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "pack/journal.h"
#include "tests/fixture.h"

namespace {

using zelvorn::fixture::Field;
using zelvorn::fixture::MemoFile;
using zelvorn::fixture::Record;
using zelvorn::fixture::memo_ref;
using zelvorn::fixture::table_bytes;

struct Seed {
  const char* name;
  std::string table;
  std::string memo;
};

std::vector<Seed> seeds() {
  std::vector<Seed> out;
  const std::vector<Field> notes = {{"NAME", 'C', 8}, {"NOTES", 'M', 10}};
  {
    MemoFile m;
    m.add_garbage(2);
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
    std::uint32_t split = m.add_memo(std::string(511, 's'));
    std::uint32_t tail = m.add_raw("tail\x1A\x1A");
    std::vector<Field> two = {
        {"C", 'C', 3}, {"M1", 'M', 10}, {"N", 'N', 2}, {"M2", 'M', 10}};
    Record deleted{{"d", memo_ref(shared), "", memo_ref(tail)}, true};
    out.push_back({"two_fields",
                   table_bytes(two, {{{"a", memo_ref(shared), "1", memo_ref(split)}},
                                     deleted}),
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
    out.push_back({"no_end_mark", table_bytes(notes, {{{"x", memo_ref(open)}}}),
                   m.bytes()});
  }
  {
    MemoFile m;
    std::uint32_t a = m.add_memo("over");
    std::vector<Field> overlap = {{"A", 'M', 4}, {"B", 'M', 10}};
    out.push_back({"overlapping",
                   table_bytes(overlap, {{{"    ", memo_ref(a)}}}), m.bytes()});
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
    std::memcpy(f.old_text, "         7", 10);
    f.new_block = 1;
    r.fields = {f, f};
    out.push_back({"journal", table_bytes(notes, {{{"x", memo_ref(1)}}}),
                   zelvorn::encode_journal_begin(b) +
                       zelvorn::encode_journal_rewrites(r)});
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: make_fuzz_seeds DIR\n", stderr);
    return 2;
  }
  for (const Seed& seed : seeds()) {
    std::string path = std::string(argv[1]) + "/" + seed.name;
    try {
      zelvorn::fixture::write_file(
          path, zelvorn::fuzz::join_input(seed.table, seed.memo));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "make_fuzz_seeds: %s\n", e.what());
      return 1;
    }
  }
  return 0;
}
