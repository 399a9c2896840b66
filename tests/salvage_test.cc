// --salvage on hand-made damaged tables of every dialect: the packed
// files are written out by hand with the fixture writers, the lines on
// standard error spelt out, and --check --salvage says the same first.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plan/pack_status.h"
#include "tests/dialect_cases.h"
#include "tests/fixture.h"
#include "tests/test_util.h"

namespace zelvorn {
namespace {

using fixture::Field;
using fixture::Record;
using fixture::read_file;
using fixture::write_file;
using testing_util::RunResult;
using testing_util::ScopedTempDir;

// The kinds of damage a case holds; each may be left out.
enum Damage : unsigned {
  kOutside = 1,      // a field names a block behind the end of the file
  kInHeader = 2,     // ... or within an .fpt's header (64-byte blocks)
  kNotAMemo = 4,     // ... or a block that begins no memo (not dBASE III)
  kCut = 8,          // the last memo runs past the end of the file
  kHugeValue = 16,   // a text of a number beyond 32 bits (10 characters)
  kAll = 31,
};

struct SalvageCase {
  std::string name;
  std::string extension;
  std::string table, memo;
  std::string packed_table, packed_memo;
  std::vector<std::string> lines;  // standard error, in order
};

// One dialect: its byte 0, pointer width, and how its memo files are
// written, damaged ones too.
struct Dialect {
  const char* name;
  unsigned char signature;
  unsigned width;  // 10 or 4
  enum Kind { kDbase3, kDbase4, kFoxPro } kind;
  unsigned block_size;
  bool shared;  // fields that name one memo keep one copy
};

const Dialect kDialects[] = {
    {"dBASE III", 0x83, 10, Dialect::kDbase3, 512, false},
    {"dBASE IV", 0x8B, 10, Dialect::kDbase4, 512, true},
    {"FoxPro", 0xF5, 10, Dialect::kFoxPro, 64, true},
    {"Visual FoxPro", 0x30, 4, Dialect::kFoxPro, 64, true},
};

std::string put_u32(std::uint32_t v, bool big) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<char>(big ? v >> (24 - 8 * i) : v >> (8 * i));
  }
  return out;
}

// A memo file of any of the dialects, old or new.
struct AnyMemo {
  const Dialect& d;
  fixture::MemoFile dbt3;
  fixture::Dbase4MemoFile dbt4;
  fixture::FptMemoFile fpt;
  explicit AnyMemo(const Dialect& dialect)
      : d(dialect), dbt4(dialect.block_size), fpt(dialect.block_size) {}
  std::uint32_t memo(const std::string& text) {
    switch (d.kind) {
      case Dialect::kDbase3: return dbt3.add_memo(text);
      case Dialect::kDbase4: return dbt4.add_memo(text);
      default: return fpt.add_memo(text);
    }
  }
  std::uint32_t garbage(unsigned blocks, char fill) {
    switch (d.kind) {
      case Dialect::kDbase3: return dbt3.add_garbage(blocks, fill);
      case Dialect::kDbase4: return dbt4.add_garbage(blocks, fill);
      default: return fpt.add_garbage(blocks, fill);
    }
  }
  // A memo of `text` whose file ends after `held` bytes of its data: the
  // file ends with it.
  std::uint32_t cut_memo(const std::string& text, std::size_t held) {
    switch (d.kind) {
      case Dialect::kDbase3: return dbt3.add_raw(text.substr(0, held));
      case Dialect::kDbase4:
        return dbt4.add_raw(std::string("\xFF\xFF\x08\x00", 4) +
                            put_u32(static_cast<std::uint32_t>(text.size() + 8),
                                    false) +
                            text.substr(0, held));
      default:
        return fpt.add_raw(put_u32(1, true) +
                           put_u32(static_cast<std::uint32_t>(text.size()), true) +
                           text.substr(0, held));
    }
  }
  std::string bytes() const {
    switch (d.kind) {
      case Dialect::kDbase3: return dbt3.bytes();
      case Dialect::kDbase4: return dbt4.bytes();
      default: return fpt.bytes();
    }
  }
};

std::string ref(const Dialect& d, std::uint32_t block) {
  return d.width == 4 ? fixture::memo_ref4(block) : fixture::memo_ref(block);
}

std::string table_of(const Dialect& d, const std::vector<Record>& records) {
  const char memo_type = 'M';
  const char pic_type = d.kind == Dialect::kDbase3 ? 'M'
                        : d.kind == Dialect::kDbase4 ? 'B'
                        : d.width == 4               ? 'W'
                                                     : 'P';
  std::vector<Field> fields = {{"NAME", 'C', 12},
                               {"NOTES", memo_type, d.width},
                               {"QTY", 'N', 5},
                               {"PIC", pic_type, d.width}};
  fixture::TableOptions options;
  options.signature = d.signature;
  if (d.width == 4) options.flags = 0x02;
  return fixture::table_bytes(fields, records, options);
}

std::string long_text(unsigned block_size) {
  std::string text;
  for (unsigned i = 0; text.size() < 2 * block_size + 77; ++i) {
    text += "line " + std::to_string(i) + " of a long memo\r\n";
  }
  return text;
}

// Six records over two memo fields. Healthy memos A (named twice) and B;
// with kOutside record 2's NOTES names block 9000; with kNotAMemo record
// 3 (deleted) names garbage block G in NOTES and record 4 in PIC; with
// kCut the file ends inside memo C, which records 4 and 5 name; with
// kInHeader (an .fpt) record 6's NOTES names block 3, with kHugeValue
// (10 characters) 9999999999. Every other field is blank.
SalvageCase make_case(const Dialect& d, unsigned damage) {
  const bool fpt = d.kind == Dialect::kFoxPro;
  const bool dbase3 = d.kind == Dialect::kDbase3;
  if (dbase3) damage &= ~kNotAMemo;  // a dBASE III block is any memo's
  if (!fpt) damage &= ~kInHeader;    // a .dbt's header is block 0: none
  if (d.width == 4) damage &= ~kHugeValue;
  const std::string a = "first memo, short";
  const std::string b = long_text(d.block_size);
  std::string c = long_text(d.block_size) + "and its end, which is lost";
  const std::size_t held = d.block_size + 11;

  AnyMemo old_memo(d);
  old_memo.garbage(1, 'x');
  const std::uint32_t ob = old_memo.memo(b);
  const std::uint32_t og = old_memo.garbage(1, 'g');
  const std::uint32_t oa = old_memo.memo(a);
  old_memo.garbage(2, 'z');
  std::uint32_t oc = 0;
  if (damage & kCut) {
    oc = old_memo.cut_memo(c, held);
  } else {
    oc = old_memo.memo(c);
  }
  const std::string memo = old_memo.bytes();
  const std::uint64_t file_blocks = memo.size() / d.block_size;

  const std::string none;
  const std::string huge = "9999999999";
  auto records_with = [&](std::uint32_t a1, std::uint32_t b2,
                          const std::string& n2, const std::string& n3,
                          std::uint32_t c4, const std::string& p4,
                          std::uint32_t c5, const std::string& n6,
                          std::uint32_t a6) {
    return std::vector<Record>{
        {{"alpha", ref(d, a1), "1", none}},
        {{"beta", n2, "2", ref(d, b2)}},
        {{"gamma", n3, "3", none}, true},
        {{"delta", ref(d, c4), "4", p4}},
        {{"eps", none, "5", ref(d, c5)}},
        {{"zeta", n6, "6", ref(d, a6)}}};
  };
  SalvageCase out;
  out.name = std::string(d.name) + ", damage " + std::to_string(damage);
  out.extension = fpt ? ".fpt" : ".dbt";
  out.memo = memo;
  out.table = table_of(
      d, records_with(oa, ob, damage & kOutside ? ref(d, 9000) : none,
                      damage & kNotAMemo ? ref(d, og) : none, oc,
                      damage & kNotAMemo ? ref(d, og) : none, oc,
                      damage & kInHeader    ? ref(d, 3)
                      : damage & kHugeValue ? huge
                                            : none,
                      oa));

  // The packed files, by hand: A, B, C (cut to what the file held) in
  // record order; dBASE III gives each field its own copy.
  AnyMemo new_memo(d);
  const std::uint32_t na = new_memo.memo(a);
  const std::uint32_t nb = new_memo.memo(b);
  const std::uint32_t nc =
      new_memo.memo(damage & kCut ? c.substr(0, held) : c);
  const std::uint32_t nc2 =
      d.shared ? nc : new_memo.memo(damage & kCut ? c.substr(0, held) : c);
  const std::uint32_t na2 = d.shared ? na : new_memo.memo(a);
  out.packed_memo = new_memo.bytes();
  out.packed_table =
      table_of(d, records_with(na, nb, none, none, nc, none, nc2, none, na2));

  // What standard error says, record by record, field by field.
  const std::string file = "zelvorn: T" + out.extension + ": ";
  const std::string blank = ": made blank";
  std::string not_a_memo =
      d.kind == Dialect::kDbase4
          ? "it begins with 67 67 67 67, not with the FF FF 08 00 of a memo"
          : "its type is 1734829927, not 0 (picture), 1 (text) or 2 (object)";
  std::string cut;
  if (dbase3) {
    cut = "the memo from block " + std::to_string(oc) +
          " has no end mark before the end of the memo file, which holds " +
          std::to_string(held) + " bytes of it: kept those, ended by 0x1A 0x1A";
  } else {
    const std::size_t head = d.kind == Dialect::kDbase4 ? 8 : 0;
    cut = "the memo's length is " + std::to_string(c.size() + head) +
          " bytes, the file holds " + std::to_string(held + head) +
          " of them: kept those";
  }
  if (damage & kOutside) {
    out.lines.push_back(file + "record 2, field NOTES: block 9000 lies "
                        "outside the memo file of " +
                        std::to_string(file_blocks) + " blocks" + blank);
  }
  if (damage & kNotAMemo) {
    out.lines.push_back(file + "record 3, field NOTES: block " +
                        std::to_string(og) + " does not begin a memo: " +
                        not_a_memo + blank);
  }
  if (damage & kCut) {
    out.lines.push_back(file + "record 4, field NOTES: " + cut);
  }
  if (damage & kNotAMemo) {
    out.lines.push_back(file + "record 4, field PIC: block " +
                        std::to_string(og) + " does not begin a memo: " +
                        not_a_memo + blank);
  }
  if (damage & kCut) {
    out.lines.push_back(file + "record 5, field PIC: " + cut);
  }
  if (damage & kInHeader) {
    out.lines.push_back(file + "record 6, field NOTES: block 3 lies within "
                        "the header of the memo file (memos begin at block "
                        "8)" + blank);
  } else if (damage & kHugeValue) {
    out.lines.push_back(file + "record 6, field NOTES: block 9999999999 lies "
                        "outside the memo file of " +
                        std::to_string(file_blocks) + " blocks" + blank);
  }
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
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

  RunResult plain = testing_util::run_zelvorn({"-q", "T"}, dir.path());
  EXPECT_EQ(plain.exit_status, 15) << plain.err;
  EXPECT_EQ(read_file(table), c.table);
  EXPECT_EQ(read_file(memo), c.memo);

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
        << finding << "not in\n" << check.out;
  }

  RunResult run = testing_util::run_zelvorn({"-q", "--salvage", "T"},
                                            dir.path());
  EXPECT_EQ(run.exit_status, 23) << run.err;
  EXPECT_EQ(run.out, testing_util::message_of(PackStatus::kSalvaged));
  EXPECT_EQ(run.err, joined(c.lines));
  EXPECT_EQ(read_file(table), c.packed_table) << "table";
  EXPECT_EQ(read_file(memo), c.packed_memo) << "new memo file";
  EXPECT_EQ(read_file(dir.file("trovelix.bak")), c.memo) << "backup";
  EXPECT_FALSE(fixture::file_exists(memo + "-journal"));
}

TEST(Salvage, EachKindOfDamageAloneAndAllTogetherInEveryDialect) {
  for (const Dialect& d : kDialects) {
    for (unsigned damage :
         {unsigned{kOutside}, unsigned{kInHeader}, unsigned{kNotAMemo},
          unsigned{kCut}, unsigned{kHugeValue}, unsigned{kAll}}) {
      SalvageCase c = make_case(d, damage);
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

}  // namespace
}  // namespace zelvorn
