#include "tests/support/dialect_cases.h"

#include <cstdint>

#include "tests/support/fixture.h"

namespace zelvorn {
namespace fixture {

namespace {

// One table shape: its byte 0, the types of its two memo fields, their
// width, the memo file's block size.
struct Shape {
  const char* name;
  unsigned char signature;
  char first_type;
  char second_type;
  unsigned width;  // 10 or 4
  unsigned block_size;
  unsigned char flags = 0;  // byte 28
  int after_end_mark = -1;
  bool null_flags = false;  // a _NullFlags field behind the others
};

std::string ref(const Shape& s, std::uint32_t block) {
  return s.width == 4 ? memo_ref4(block) : memo_ref(block);
}

std::vector<Field> fields_of(const Shape& s) {
  std::vector<Field> fields = {{"NAME", 'C', 12},
                               {"NOTES", s.first_type, s.width},
                               {"QTY", 'N', 5},
                               {"PIC", s.second_type, s.width}};
  if (s.null_flags) fields.push_back({"_NullFlags", '0', 1});
  return fields;
}

TableOptions options_of(const Shape& s) {
  TableOptions o;
  o.signature = s.signature;
  o.flags = s.flags;
  o.after_end_mark = s.after_end_mark;
  return o;
}

// Four records: the first points to A, the second to B in its second
// field, the third (deleted) to C, from its second field too where `c2`
// is not 0, the fourth to none.
std::string table_of(const Shape& s, std::uint32_t a, std::uint32_t b,
                     std::uint32_t c1, std::uint32_t c2) {
  std::string nulls = s.null_flags ? "\x01" : "";
  std::vector<Record> records = {
      {{"alpha", ref(s, a), "1", "", nulls}},
      {{"beta", "", "2", ref(s, b), nulls}},
      {{"gamma", ref(s, c1), "3", c2 == 0 ? "" : ref(s, c2), nulls}, true},
      {{"delta", "", "4", "", nulls}}};
  return table_bytes(fields_of(s), records, options_of(s));
}

// Memos A, B and C: A short, B over several blocks, C ending exactly at
// the end of a block (its header and data together).
struct Texts {
  std::string a, b, c;
};

Texts texts_for(unsigned block_size) {
  Texts t;
  t.a = "first memo, short";
  for (unsigned i = 0; t.b.size() < 3 * block_size + 105; ++i) {
    t.b += "line " + std::to_string(i) + " of the long memo\r\n";
  }
  std::size_t whole = (8 + 200 + block_size - 1) / block_size * block_size;
  t.c = std::string(whole - 8, 'c');
  return t;
}

// Whether the third record's two fields point to one memo, and how many
// copies of it the packed file holds.
enum class Share { kNone, kOneCopy, kTwoCopies };

// The old file holds garbage and the memos out of record order; the
// packed one A, B, C from the first block.
template <typename Memo>
DialectCase sound_case(const Shape& s, const std::string& extension,
                       Memo old_memo, Memo new_memo,
                       Share share = Share::kNone) {
  Texts t = texts_for(s.block_size);
  old_memo.add_garbage(1);
  std::uint32_t b = old_memo.add_memo(t.b);
  old_memo.add_garbage(2, 'x');
  std::uint32_t c = old_memo.add_memo(t.c);
  std::uint32_t a = old_memo.add_memo(t.a);
  old_memo.add_garbage(1, 'z');
  std::uint32_t na = new_memo.add_memo(t.a);
  std::uint32_t nb = new_memo.add_memo(t.b);
  std::uint32_t nc1 = new_memo.add_memo(t.c);
  std::uint32_t nc2 = share == Share::kNone      ? 0
                      : share == Share::kOneCopy ? nc1
                                                 : new_memo.add_memo(t.c);
  DialectCase out;
  out.name = s.name;
  out.table = table_of(s, a, b, c, share == Share::kNone ? 0 : c);
  out.memo = old_memo.bytes();
  out.memo_extension = extension;
  out.packed_table = table_of(s, na, nb, nc1, nc2);
  out.packed_memo = new_memo.bytes();
  return out;
}

DialectCase fpt_case(const Shape& s, Share share = Share::kNone) {
  return sound_case(s, ".fpt", FptMemoFile(s.block_size),
                    FptMemoFile(s.block_size), share);
}

DialectCase dbase4_case(const Shape& s, Share share = Share::kNone) {
  return sound_case(s, ".dbt", Dbase4MemoFile(s.block_size),
                    Dbase4MemoFile(s.block_size), share);
}

const Shape kFoxPro = {
    "FoxPro 2.x, 64-byte blocks, M and P", 0xF5, 'M', 'P', 10, 64};
const Shape kVisual = {"Visual FoxPro, 64-byte blocks, 4-byte M and W",
                       0x30,
                       'M',
                       'W',
                       4,
                       64,
                       0x02,
                       -1,
                       true};
const Shape kDbase4 = {
    "dBASE IV, 512-byte blocks, M and B", 0x8B, 'M', 'B', 10, 512};

void put_u32_big(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

void put_u32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

// A refusal: the sound case of `shape` with `damage` done to its files.
template <typename Damage>
DialectCase refused(const char* name, DialectCase base, int status,
                    Damage damage) {
  base.name = name;
  damage(base.table, base.memo);
  base.status = status;
  base.packed_table.clear();
  base.packed_memo.clear();
  return base;
}

// Where the first memo of record 1 (memo A) begins in the old file.
std::size_t memo_a_at(const DialectCase& c, unsigned block_size) {
  std::size_t header = c.memo_extension == ".fpt"
                           ? (512 + block_size - 1) / block_size * block_size
                           : block_size;
  Texts t = texts_for(block_size);
  auto blocks = [&](std::size_t bytes) {
    return (bytes + block_size - 1) / block_size * block_size;
  };
  return header + block_size + blocks(8 + t.b.size()) + 2 * block_size +
         blocks(8 + t.c.size());
}

void add_sound_cases(std::vector<DialectCase>& cases) {
  const Shape shapes[] = {
      kDbase4,
      {"dBASE IV with SQL table, 1024-byte blocks, M and G", 0xCB, 'M', 'G', 10,
       1024},
      kFoxPro,
      {"FoxPro 2.x, 512-byte blocks, G and M, 263 bytes after the end mark",
       0xF5, 'G', 'M', 10, 512, 0, 263},
      {"FoxPro 2.x, 1-byte blocks", 0xF5, 'M', 'M', 10, 1},
      kVisual,
      {"Visual FoxPro, 128-byte blocks, byte 28 zero, 4-byte G and P", 0x31,
       'G', 'P', 4, 128, 0x00, -1, true},
      {"Visual FoxPro, 512-byte blocks, 10-character M and M", 0x32, 'M', 'M',
       10, 512, 0x02},
      {"Visual FoxPro, 16384-byte blocks", 0x30, 'M', 'M', 4, 16384, 0x02},
  };
  for (const Shape& s : shapes) {
    cases.push_back(s.signature == 0x8B || s.signature == 0xCB ? dbase4_case(s)
                                                               : fpt_case(s));
  }
  // Visual FoxPro's SET BLOCKSIZE TO 0: a header that says 0 for blocks
  // of one byte, which stays 0.
  for (Shape s : {Shape{"", 0xF5, 'M', 'M', 10, 1},
                  Shape{"", 0x30, 'M', 'G', 4, 1, 0x02}}) {
    DialectCase c = fpt_case(s);
    c.name = std::string(s.signature == 0x30 ? "Visual FoxPro" : "FoxPro 2.x") +
             ", a block size of 0 in the header: blocks of one byte";
    for (std::string* memo : {&c.memo, &c.packed_memo}) {
      (*memo)[6] = 0;
      (*memo)[7] = 0;
    }
    cases.push_back(c);
  }
  // A memo two fields point to: one copy, where dBASE III gives each
  // field its own.
  Shape d3 = {"dBASE III: a memo of two fields gets two copies",
              0x83,
              'M',
              'M',
              10,
              512};
  cases.push_back(
      sound_case(d3, ".dbt", MemoFile(), MemoFile(), Share::kTwoCopies));
  for (const Shape* s : {&kDbase4, &kFoxPro, &kVisual}) {
    DialectCase c = s == &kDbase4 ? dbase4_case(*s, Share::kOneCopy)
                                  : fpt_case(*s, Share::kOneCopy);
    c.name = std::string(s->name) + ": a memo of two fields keeps one copy";
    cases.push_back(c);
  }

  // A file that ends inside the last block of its last memo: the packed
  // copy holds zero bytes there.
  for (const Shape* s : {&kFoxPro, &kVisual, &kDbase4}) {
    DialectCase c = s == &kDbase4 ? dbase4_case(*s) : fpt_case(*s);
    c.name = std::string(s->name) + ", the file ending inside its last block";
    std::size_t end =
        memo_a_at(c, s->block_size) + 8 + texts_for(s->block_size).a.size();
    c.memo.resize(end);
    if (s == &kDbase4) {
      put_u32(c.memo, 0,
              static_cast<std::uint32_t>((end + s->block_size - 1) /
                                         s->block_size));
    } else {
      put_u32_big(c.memo, 0,
                  static_cast<std::uint32_t>((end + s->block_size - 1) /
                                             s->block_size));
    }
    cases.push_back(c);
  }
}

// A long character field (300 bytes, its high byte in byte 17) before a
// memo field: the two-byte length places the memo field.
void add_long_field_cases(std::vector<DialectCase>& cases) {
  struct Long {
    const char* name;
    unsigned char signature;
  };
  for (Long l :
       {Long{"FoxPro 2.x: a 300-byte character field before M", 0xF5},
        Long{"dBASE III: a 300-byte character field before M", 0x83}}) {
    bool fox = l.signature == 0xF5;
    std::vector<Field> fields = {{"TEXT", 'C', 300}, {"NOTES", 'M', 10}};
    TableOptions o;
    o.signature = l.signature;
    auto with = [&](auto old_memo, auto new_memo) {
      DialectCase c;
      c.name = l.name;
      c.memo_extension = fox ? ".fpt" : ".dbt";
      old_memo.add_garbage(3);
      std::uint32_t b = old_memo.add_memo("behind the long field");
      c.table = table_bytes(fields, {{{"long", memo_ref(b)}}}, o);
      c.memo = old_memo.bytes();
      std::uint32_t nb = new_memo.add_memo("behind the long field");
      c.packed_table = table_bytes(fields, {{{"long", memo_ref(nb)}}}, o);
      c.packed_memo = new_memo.bytes();
      return c;
    };
    DialectCase c =
        fox ? with(FptMemoFile(), FptMemoFile()) : with(MemoFile(), MemoFile());
    cases.push_back(c);
  }
}

// Packs into another block size: each memo its header and data, then zero
// bytes to the end of its last new block.
void add_block_size_cases(std::vector<DialectCase>& cases) {
  struct Change {
    const char* name;
    Shape shape;
    int to;
  };
  Shape fox512 = {"", 0xF5, 'M', 'P', 10, 512};
  const Change changes[] = {
      {"FoxPro 2.x from 512-byte to 64-byte blocks", fox512, 64},
      {"Visual FoxPro from 64-byte to 1-byte blocks", kVisual, 1},
      {"Visual FoxPro from 64-byte to 16384-byte blocks", kVisual, 16384},
      {"FoxPro 2.x, --block-size its own size", kFoxPro, 64},
  };
  // From a header of 0 (blocks of one byte): --block-size 1 says 1 in
  // the new header, 64 packs into blocks of 64.
  for (int to : {1, 64}) {
    Shape one = {"", 0xF5, 'M', 'M', 10, 1};
    DialectCase c = sound_case(one, ".fpt", FptMemoFile(1),
                               FptMemoFile(static_cast<unsigned>(to)));
    c.name = "FoxPro 2.x from a block size of 0 in the header, --block-size " +
             std::to_string(to);
    c.block_size = to;
    c.memo[6] = 0;
    c.memo[7] = 0;
    cases.push_back(c);
  }
  for (const Change& ch : changes) {
    DialectCase c =
        sound_case(ch.shape, ".fpt", FptMemoFile(ch.shape.block_size),
                   FptMemoFile(static_cast<unsigned>(ch.to)));
    c.name = ch.name;
    c.block_size = ch.to;
    if (ch.to == static_cast<int>(ch.shape.block_size)) {
      // The file's own size packs as without --block-size: the bytes
      // after memo A's end inside its last block travel with it.
      unsigned size = ch.shape.block_size;
      std::size_t tail = 8 + texts_for(size).a.size();
      std::size_t at = memo_a_at(c, size) + tail;
      std::size_t new_at = 512 + tail;
      for (std::size_t i = 0; i < size - tail; ++i) {
        c.memo[at + i] = 'q';
        c.packed_memo[new_at + i] = 'q';
      }
    }
    cases.push_back(c);
  }
  struct Usage {
    const char* name;
    DialectCase base;
    int to;
  };
  Shape d3 = {"", 0x83, 'M', 'M', 10, 512};
  const Usage usages[] = {
      {"--block-size on a dBASE IV table", dbase4_case(kDbase4), 512},
      {"--block-size on a dBASE III table",
       sound_case(d3, ".dbt", MemoFile(), MemoFile()), 512},
      {"--block-size 0", fpt_case(kFoxPro), 0},
      {"--block-size 16385", fpt_case(kFoxPro), 16385},
  };
  for (const Usage& u : usages) {
    DialectCase c =
        refused(u.name, u.base, 1, [](std::string&, std::string&) {});
    c.block_size = u.to;
    cases.push_back(c);
  }
}

void add_refusals(std::vector<DialectCase>& cases) {
  const DialectCase fox = fpt_case(kFoxPro);
  const DialectCase vfp = fpt_case(kVisual);
  const DialectCase d4 = dbase4_case(kDbase4);
  const std::size_t fox_a = memo_a_at(fox, 64);
  const std::size_t d4_a = memo_a_at(d4, 512);
  using S = std::string;
  cases.push_back(refused("FoxPro: a memo of type 3", fox, 15,
                          [&](S&, S& m) { put_u32_big(m, fox_a, 3); }));
  cases.push_back(
      refused("FoxPro: a memo running past the end of the file", fox, 15,
              [&](S&, S& m) { put_u32_big(m, fox_a + 4, 0xFFFFFFF0u); }));
  cases.push_back(
      refused("FoxPro: a pointer into the header", fox, 15, [](S& t, S&) {
        std::size_t at = 32 * 5 + 1 + 1 + 12;  // record 1, NOTES
        t.replace(at, 10, memo_ref(2));
      }));
  cases.push_back(refused(
      "FoxPro: a next free block beyond the file", fox, 15, [](S&, S& m) {
        put_u32_big(m, 0, static_cast<std::uint32_t>(m.size() / 64 + 2));
      }));
  cases.push_back(refused(
      "Visual FoxPro: a 4-byte pointer past the file", vfp, 15, [](S& t, S& m) {
        std::size_t at = 32 * 6 + 1 + 263 + 1 + 12;
        put_u32(t, at, static_cast<std::uint32_t>(m.size() / 64 + 5));
      }));
  cases.push_back(refused("dBASE IV: no FF FF 08 00 at the memo", d4, 15,
                          [&](S&, S& m) { m[d4_a + 2] = 0x09; }));
  cases.push_back(refused("dBASE IV: a memo length below 8", d4, 15,
                          [&](S&, S& m) { put_u32(m, d4_a + 4, 7); }));
  cases.push_back(
      refused("dBASE IV: a memo length of 4 GB", d4, 15,
              [&](S&, S& m) { put_u32(m, d4_a + 4, 0xFFFFFFF8u); }));
  cases.push_back(refused("dBASE IV: block size 700", d4, 15, [](S&, S& m) {
    m[20] = static_cast<char>(700 & 0xFF);
    m[21] = static_cast<char>(700 >> 8);
  }));
  cases.push_back(refused("dBASE IV: a block size larger than the file", d4, 15,
                          [](S&, S& m) {
                            m.resize(1024);
                            m[20] = 0;
                            m[21] = 2048 >> 8;
                          }));

  // Layouts that cannot be read: the table is refused.
  cases.push_back(
      refused("FoxPro: a memo field 6 bytes wide", fox, 16, [](S& t, S&) {
        t[32 + 32 + 16] = 6;  // NOTES
        t[10] = static_cast<char>(t[10] - 4);
      }));
  // Only Visual FoxPro keeps 4-byte pointers.
  cases.push_back(
      refused("dBASE IV: a memo field 4 bytes wide", d4, 16, [](S& t, S&) {
        t[32 + 32 + 16] = 4;  // NOTES
        t[10] = static_cast<char>(t[10] - 6);
      }));
  cases.push_back(refused(
      "Visual FoxPro: a 10-byte pointer beside a 4-byte one", vfp, 16,
      [](S& t, S&) {
        // NOTES becomes 10 bytes wide; the record length and the offsets
        // of the fields behind it follow, and the records grow to match.
        t[32 + 32 + 16] = 10;
        t[10] = static_cast<char>(t[10] + 6);
        for (int f = 2; f < 5; ++f) {
          std::size_t d = 32 + 32 * f + 12;
          put_u32(t, d, static_cast<unsigned char>(t[d]) + 6);
        }
        t.append(4 * 6, ' ');
      }));
  cases.push_back(refused(
      "Visual FoxPro: a stored offset that disagrees", vfp, 16, [](S& t, S&) {
        t[32 + 64 + 12] = static_cast<char>(t[32 + 64 + 12] + 1);
      }));
  cases.push_back(refused(
      "FoxPro: a character field with byte 17 set before M, no sum adding up",
      fox, 16, [](S& t, S&) {
        t[32 + 17] = 1;
        t[10] = static_cast<char>(t[10] + 1);
      }));
  cases.push_back(refused("Visual FoxPro without memo fields or byte 28", vfp,
                          4, [](S& t, S&) {
                            t[28] = 0;
                            for (int f = 1; f < 4; f += 2)
                              t[32 + 32 * f + 11] = 'Q';
                          }));
  cases.push_back(
      refused("dBASE 7 (0x8C)", d4, 4, [](S& t, S&) { t[0] = '\x8C'; }));
  cases.push_back(refused("0xE5", fox, 4, [](S& t, S&) { t[0] = '\xE5'; }));
}

}  // namespace

std::vector<DialectCase> dialect_cases() {
  std::vector<DialectCase> cases;
  add_sound_cases(cases);
  add_long_field_cases(cases);
  add_block_size_cases(cases);
  add_refusals(cases);
  return cases;
}

}  // namespace fixture
}  // namespace zelvorn
