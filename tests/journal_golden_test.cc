// The journal's bytes pinned by files in tests/golden/: the journal the
// pack's own steps write for a fixed scene must be those bytes, and
// those bytes must read back as the scene. A change that alters a
// journal's bytes fails here; it is a new journal format, which takes a
// new version number (journal/journal.h) and new golden files, written
// by ZELVORN_WRITE_GOLDEN_JOURNALS=1 on this test. The journal of the
// format before (version 5) stays, as a real build of it wrote it: it
// must read as a journal of another version, which a run leaves alone.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "journal/journal.h"
#include "journal/journal_steps.h"
#include "tests/support/fixture.h"
#include "tests/support/recovery_states.h"
#include "tests/support/test_util.h"

namespace zelvorn {
namespace {

using fixture::read_file;
using fixture::write_file;
using testing_util::ScopedTempDir;

std::string golden_path(const std::string& name) {
  return std::string(ZELVORN_GOLDEN_DIR) + "/" + name;
}

bool writing_golden() {
  return std::getenv("ZELVORN_WRITE_GOLDEN_JOURNALS") != nullptr;
}

std::uint64_t u64_at(const std::string& bytes, std::size_t at) {
  std::uint64_t v = 0;
  for (int b = 7; b >= 0; --b) {
    v = v << 8 | static_cast<unsigned char>(bytes[at + b]);
  }
  return v;
}

// A journal as hex, 16 bytes a line, each section behind a comment line
// with its tag and length.
std::string hex_of(const std::string& bytes, const std::string& title) {
  std::string out = "# " + title + "\n";
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t end = bytes.size();
    if (bytes.size() - at >= 12) {
      const std::uint64_t length = u64_at(bytes, at + 4);
      if (length >= 12 && length <= bytes.size() - at) end = at + length;
      out += "# " + bytes.substr(at, 4) + ", " + std::to_string(end - at) +
             " bytes\n";
    }
    for (std::size_t line = at; line < end; line += 16) {
      for (std::size_t i = line; i < end && i < line + 16; ++i) {
        const unsigned byte = static_cast<unsigned char>(bytes[i]);
        char h[3];
        std::snprintf(h, sizeof h, "%02x", byte);
        out += h;
        out += (i + 1 == end || i + 1 == line + 16) ? "\n" : " ";
      }
    }
    at = end;
  }
  return out;
}

// The bytes of a golden file: a .hex file is hex digits, with comments
// from "#" to the end of a line; any other file is the bytes themselves.
std::string golden_bytes(const std::string& name) {
  const std::string file = read_file(golden_path(name));
  if (name.size() < 4 || name.compare(name.size() - 4, 4, ".hex") != 0) {
    return file;
  }
  std::string bytes;
  int high = -1;
  bool comment = false;
  for (char c : file) {
    if (c == '\n') comment = false;
    if (comment || c == '\n' || c == ' ') continue;
    if (c == '#') {
      comment = true;
      continue;
    }
    const int digit = c >= 'a' ? c - 'a' + 10 : c - '0';
    EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << name;
    if (high < 0) {
      high = digit;
    } else {
      bytes += static_cast<char>(high << 4 | digit);
      high = -1;
    }
  }
  EXPECT_EQ(high, -1) << name << ": an odd number of hex digits";
  return bytes;
}

// One recorded memo field: its old bytes as the pack gives them to the
// journal (a form and a number, or the text), and as they were in the
// table, which is what reading the journal gives back.
struct GoldenField {
  std::uint64_t position;
  OldBytesForm form;
  std::uint32_t old_number;
  const char* old_bytes;  // 10 bytes; of a 4-byte pointer the first 4
  std::uint32_t new_block;
};

struct GoldenScene {
  const char* name;  // of the golden file
  JournalBegin begin;
  JournalFileId new_memo;
  std::vector<GoldenField> fields;
};

JournalBegin begin_of(const char* memo_leaf, std::uint32_t width) {
  JournalBegin b;
  b.table_path = "/data/CUST.DBF";
  b.memo_path = std::string("/data/") + memo_leaf;
  b.backup_path = "/home/ada/trovelix.bak";
  b.memo_leaf = memo_leaf;
  b.table = {2049, 131, 1234};
  b.old_memo = {2049, 132, 0x1'0000'0200ull};  // beyond 32 bits
  b.memo_mode = 0640;
  b.memo_owner = 1000;
  b.memo_group = 100;
  b.pointer_width = width;
  return b;
}

// A dBASE table of 10-character pointers, every form of old text among
// them, and a Visual FoxPro table of 4-byte ones.
std::vector<GoldenScene> small_scenes() {
  // The Visual FoxPro scene is of a salvage with --backup-dir: the
  // backup under the memo file's own name, beside the copy of the table;
  // its counts of fields made blank and cut, one beyond 32 bits.
  JournalBegin with_copy = begin_of("CUST.FPT", 4);
  with_copy.backup_path = "/home/ada/old/CUST.FPT";
  with_copy.table_backup_path = "/home/ada/old/CUST.DBF";
  with_copy.salvage_blank_fields = 3;
  with_copy.salvage_cut_fields = 0x1'0000'0002ull;
  return {
      {"journal-dbase.hex",
       begin_of("CUST.DBT", 10),
       {2049, 140, 2048},
       {
           {97, OldBytesForm::kSpaced, 7, "         7", 1},
           {128, OldBytesForm::kZeroFilled, 12, "0000000012", 2},
           {159, OldBytesForm::kText, 0, "7         ", 3},
           {190, OldBytesForm::kSpaced, 999999999, " 999999999", 4},
           {221, OldBytesForm::kZeroFilled, 4294967295u, "4294967295", 5},
           {252, OldBytesForm::kSpaced, 3, "         3", 6},  // below the last
           {0x1'0000'0010ull, OldBytesForm::kSpaced, 8, "         8",
            0xFFFFFFFFu},
       }},
      {"journal-foxpro.hex",
       with_copy,
       {2049, 141, 4160},
       {
           {65, OldBytesForm::kBinary, 7, "\x07\0\0\0", 8},
           {85, OldBytesForm::kBinary, 3, "\x03\0\0\0", 9},
           {105, OldBytesForm::kBinary, 0x80000000u, "\0\0\0\x80", 10},
           {125, OldBytesForm::kBinary, 0xFFFFFFFFu, "\xff\xff\xff\xff", 11},
       }},
  };
}

// More fields than one part of the rewrite holds: two parts.
GoldenScene parts_scene() {
  const std::uint32_t count = 16384 + 3;
  static const std::vector<std::string> texts = [count] {
    std::vector<std::string> t;
    for (std::uint32_t i = 0; i < count; ++i) {
      char text[11];
      std::snprintf(text, sizeof text, "%10u", 1 + (i * 37u) % 100000u);
      t.push_back(std::string(text, 10));
    }
    return t;
  }();
  GoldenScene s{
      "journal-parts.bin", begin_of("CUST.DBT", 10), {2049, 142, 9000000}, {}};
  for (std::uint32_t i = 0; i < count; ++i) {
    s.fields.push_back({97 + 31ull * i, OldBytesForm::kSpaced,
                        1 + (i * 37u) % 100000u, texts[i].c_str(), 1 + 2 * i});
  }
  return s;
}

// The journal the pack's steps write for `scene`, read from its file.
std::string journal_written(const GoldenScene& scene) {
  ScopedTempDir dir;
  FileOps& ops = posix_file_ops();
  const std::string memo = dir.file(scene.begin.memo_leaf);
  TempFile journal;
  EXPECT_EQ(write_journal_beginning(ops, memo, scene.begin, &journal), 0);
  const std::uint32_t width = scene.begin.pointer_width;
  EXPECT_EQ(
      append_journal_rewrites(ops, journal, scene.new_memo, scene.fields.size(),
                              [&](std::size_t i, JournalRewrite* f) {
                                const GoldenField& g = scene.fields[i];
                                f->position = g.position;
                                f->width = width;
                                f->old_form = g.form;
                                f->old_number = g.old_number;
                                if (g.form == OldBytesForm::kText) {
                                  std::memcpy(f->old_text, g.old_bytes, width);
                                }
                                f->new_block = g.new_block;
                              }),
      0);
  EXPECT_EQ(mark_journal_finished(ops, journal), 0);
  close_journal(ops, &journal);
  return read_file(memo + "-journal");
}

std::vector<GoldenScene> all_scenes() {
  std::vector<GoldenScene> scenes = small_scenes();
  scenes.push_back(parts_scene());
  return scenes;
}

TEST(JournalGolden, ThePacksStepsWriteTheGoldenBytes) {
  for (const GoldenScene& scene : all_scenes()) {
    const std::string written = journal_written(scene);
    const std::string name = scene.name;
    if (writing_golden()) {
      write_file(golden_path(name),
                 name.find(".hex") != std::string::npos
                     ? hex_of(written, "zelvorn journal: " + name +
                                           " (tests/journal_golden_test.cc)")
                     : written);
    }
    const std::string golden = golden_bytes(name);
    ASSERT_EQ(written.size(), golden.size()) << name;
    std::size_t first = 0;
    while (first < written.size() && written[first] == golden[first]) ++first;
    EXPECT_EQ(first, written.size())
        << name << ": the bytes differ from byte " << first
        << " on: a new journal format needs a new version number";
  }
}

TEST(JournalGolden, TheGoldenBytesReadAsTheirScene) {
  for (const GoldenScene& scene : all_scenes()) {
    SCOPED_TRACE(scene.name);
    const JournalContents c = decode_journal(golden_bytes(scene.name));
    ASSERT_EQ(c.begin_state, BeginState::kWhole);
    ASSERT_EQ(c.rewrite_state, RewriteState::kWhole);
    EXPECT_EQ(c.finished, FinishedMark::kWhole);
    const JournalBegin& b = c.begin;
    const JournalBegin& want = scene.begin;
    EXPECT_EQ(b.table_path, want.table_path);
    EXPECT_EQ(b.memo_path, want.memo_path);
    EXPECT_EQ(b.backup_path, want.backup_path);
    EXPECT_EQ(b.memo_leaf, want.memo_leaf);
    EXPECT_EQ(b.table_backup_path, want.table_backup_path);
    for (auto ids : {std::make_pair(b.table, want.table),
                     std::make_pair(b.old_memo, want.old_memo),
                     std::make_pair(c.rewrites.new_memo, scene.new_memo)}) {
      EXPECT_EQ(ids.first.device, ids.second.device);
      EXPECT_EQ(ids.first.inode, ids.second.inode);
      EXPECT_EQ(ids.first.size, ids.second.size);
    }
    EXPECT_EQ(b.memo_mode, want.memo_mode);
    EXPECT_EQ(b.memo_owner, want.memo_owner);
    EXPECT_EQ(b.memo_group, want.memo_group);
    EXPECT_EQ(b.pointer_width, want.pointer_width);
    EXPECT_EQ(b.salvage_blank_fields, want.salvage_blank_fields);
    EXPECT_EQ(b.salvage_cut_fields, want.salvage_cut_fields);
    ASSERT_EQ(c.rewrites.fields.size(), scene.fields.size());
    for (std::size_t i = 0; i < scene.fields.size(); ++i) {
      const JournalRewrite& f = c.rewrites.fields[i];
      const GoldenField& g = scene.fields[i];
      EXPECT_EQ(f.position, g.position) << i;
      EXPECT_EQ(f.width, want.pointer_width) << i;
      EXPECT_EQ(std::string(f.old_text, f.width),
                std::string(g.old_bytes, want.pointer_width))
          << i;
      EXPECT_EQ(f.new_block, g.new_block) << i;
    }
  }
}

// A journal of version 5 or 6, as the builds of those formats wrote it,
// beside a pack that died with the memo file moved away: it reads as of
// another version, and a run, --check and --forget-journal all end with
// status 21, say so, and change nothing.
TEST(JournalGolden, AJournalOfTheFormatBeforeIsLeftAsItIs) {
  for (std::uint32_t version : {5u, 6u}) {
    SCOPED_TRACE(version);
    const std::string old =
        golden_bytes("journal-version" + std::to_string(version) + ".hex");
    const JournalContents c = decode_journal(old);
    EXPECT_EQ(c.begin_state, BeginState::kOtherVersion);
    EXPECT_EQ(c.version, version);

    const testing_util::TableFiles table = testing_util::cust_table_files();
    const testing_util::Packed packed = testing_util::uninterrupted_pack(table);
    testing_util::Scene s(table);
    testing_util::make_phase(s, testing_util::Phase::kMoved, packed);
    write_file(s.journal_path(), old);
    const auto before = testing_util::scene_files(s);
    const std::string argument = "../data/" + table.argument;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{argument},
          std::vector<std::string>{"--check", argument},
          std::vector<std::string>{"--forget-journal", argument}}) {
      const testing_util::RunResult r = testing_util::run_zelvorn(args, s.run);
      EXPECT_EQ(r.exit_status, 21) << args[0] << ": " << r.err;
      EXPECT_NE((r.out + r.err)
                    .find("another format (version " + std::to_string(version)),
                std::string::npos)
          << args[0] << ": " << r.out << r.err;
      EXPECT_EQ(testing_util::scene_files(s), before) << args[0];
    }
  }
}

}  // namespace
}  // namespace zelvorn
