// The journal's byte format read back from whole, torn, altered and
// foreign bytes, and the pack's journal steps on real files.
#include "journal/journal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "journal/crc32c.h"
#include "journal/journal_steps.h"
#include "tests/support/faulty_file_ops.h"
#include "tests/support/fixture.h"
#include "tests/support/test_util.h"

namespace zelvorn {
namespace {

using fixture::file_exists;
using fixture::read_file;
using testing_util::Fault;
using testing_util::FaultyFileOps;
using testing_util::Op;
using testing_util::ScopedTempDir;

JournalBegin sample_begin() {
  JournalBegin b;
  b.table_path = "/data/CUST.DBF";
  b.memo_path = "/data/CUST.DBT";
  b.backup_path = "/home/ada/trovelix.bak";
  b.memo_leaf = "CUST.DBT";
  b.table = {2049, 131, 1234};
  b.old_memo = {2049, 132, 0x1'0000'0200ull};  // beyond 32 bits
  b.memo_mode = 0640;
  b.memo_owner = 1000;
  b.memo_group = 100;
  return b;
}

JournalRewrites sample_rewrites() {
  JournalRewrites r;
  r.new_memo = {2049, 140, 2048};
  JournalRewrite a;
  a.position = 97;
  std::memcpy(a.old_text, "         7", 10);
  a.new_block = 1;
  JournalRewrite b;
  b.position = 0x2'0000'0000ull;
  std::memcpy(b.old_text, "0000000012", 10);
  b.new_block = 0xFFFFFFFFu;
  r.fields = {a, b};
  return r;
}

void expect_same(const JournalBegin& a, const JournalBegin& b) {
  EXPECT_EQ(a.table_path, b.table_path);
  EXPECT_EQ(a.memo_path, b.memo_path);
  EXPECT_EQ(a.backup_path, b.backup_path);
  EXPECT_EQ(a.memo_leaf, b.memo_leaf);
  EXPECT_TRUE(same_file_id(a.table, b.table));
  EXPECT_TRUE(same_file_id(a.old_memo, b.old_memo));
  EXPECT_EQ(a.memo_mode, b.memo_mode);
  EXPECT_EQ(a.memo_owner, b.memo_owner);
  EXPECT_EQ(a.memo_group, b.memo_group);
}

void expect_same(const JournalRewrites& a, const JournalRewrites& b) {
  EXPECT_TRUE(same_file_id(a.new_memo, b.new_memo));
  ASSERT_EQ(a.fields.size(), b.fields.size());
  for (std::size_t i = 0; i < a.fields.size(); ++i) {
    EXPECT_EQ(a.fields[i].position, b.fields[i].position) << i;
    EXPECT_EQ(std::string(a.fields[i].old_text, 10),
              std::string(b.fields[i].old_text, 10))
        << i;
    EXPECT_EQ(a.fields[i].new_block, b.fields[i].new_block) << i;
  }
}

TEST(JournalFormatTest, RoundTrip) {
  std::string begin = encode_journal_begin(sample_begin());
  std::string rewrites = encode_journal_rewrites(sample_rewrites());
  // A part's 76 bytes beside its fields, each packed into varints: 97 (2
  // bytes), +1, spaced 7; 2^33 less 97 (5 bytes), 2^32 - 2 (5 bytes),
  // zero-filled +5.
  EXPECT_EQ(rewrites.size(), 76u + 4 + 11);

  JournalContents only_begin = decode_journal(begin);
  EXPECT_EQ(only_begin.begin_state, BeginState::kWhole);
  EXPECT_EQ(only_begin.rewrite_state, RewriteState::kAbsent);
  expect_same(only_begin.begin, sample_begin());

  JournalContents both = decode_journal(begin + rewrites);
  ASSERT_EQ(both.begin_state, BeginState::kWhole);
  ASSERT_EQ(both.rewrite_state, RewriteState::kWhole);
  expect_same(both.begin, sample_begin());
  expect_same(both.rewrites, sample_rewrites());
}

// Fields handed on in pieces give the same bytes as a whole section, so
// a section larger than one piece is written as it is read.
TEST(JournalFormatTest, SectionInPiecesOfManyFields) {
  JournalRewrites many;
  many.new_memo = {1, 2, 3};
  for (std::uint32_t i = 0; i < 40000; ++i) {
    JournalRewrite f;
    f.position = 100 + 10ull * i;
    std::memcpy(f.old_text, "       999", 10);
    f.new_block = i;
    many.fields.push_back(f);
  }
  int pieces = 0;
  std::string joined;
  encode_journal_rewrites(
      many.new_memo, many.fields.size(),
      [&](std::size_t i, JournalRewrite* f) { *f = many.fields[i]; },
      [&](const char* piece, std::size_t size) {
        ++pieces;
        joined.append(piece, size);
        return 0;
      });
  EXPECT_GT(pieces, 1);
  EXPECT_EQ(joined, encode_journal_rewrites(many));
  JournalContents c =
      decode_journal(encode_journal_begin(sample_begin()) + joined);
  ASSERT_EQ(c.rewrite_state, RewriteState::kWhole);
  expect_same(c.rewrites, many);
}

// Every length a crash can cut the journal to.
TEST(JournalFormatTest, EveryTruncation) {
  std::string begin = encode_journal_begin(sample_begin());
  std::string whole = begin + encode_journal_rewrites(sample_rewrites());
  for (std::size_t n = 0; n <= whole.size(); ++n) {
    JournalContents c = decode_journal(whole.substr(0, n));
    if (n < begin.size()) {
      EXPECT_EQ(c.begin_state, BeginState::kDamaged) << n;
      continue;
    }
    ASSERT_EQ(c.begin_state, BeginState::kWhole) << n;
    RewriteState want = n == begin.size()   ? RewriteState::kAbsent
                        : n == whole.size() ? RewriteState::kWhole
                                            : RewriteState::kTorn;
    EXPECT_EQ(c.rewrite_state, want) << n;
    if (want != RewriteState::kWhole) {
      EXPECT_TRUE(c.rewrites.fields.empty()) << n;
    }
  }
}

// One byte changed anywhere: the beginning is damaged (or, where the
// byte is of its version, of another version), or the rewrite section is
// altered; a changed length that claims more bytes than there are reads
// as torn.
TEST(JournalFormatTest, EveryFlippedByte) {
  std::string begin = encode_journal_begin(sample_begin());
  std::string whole = begin + encode_journal_rewrites(sample_rewrites());
  for (std::size_t i = 0; i < whole.size(); ++i) {
    for (unsigned char mask : {0x01, 0x80}) {
      std::string bytes = whole;
      bytes[i] = static_cast<char>(bytes[i] ^ mask);
      JournalContents c = decode_journal(bytes);
      if (i < begin.size()) {
        EXPECT_EQ(c.begin_state, i >= 12 && i < 16 ? BeginState::kOtherVersion
                                                   : BeginState::kDamaged)
            << i;
        continue;
      }
      ASSERT_EQ(c.begin_state, BeginState::kWhole) << i;
      bool in_length = i >= begin.size() + 4 && i < begin.size() + 12;
      bool longer =
          in_length && (static_cast<unsigned char>(whole[i]) & mask) == 0;
      EXPECT_EQ(c.rewrite_state,
                longer ? RewriteState::kTorn : RewriteState::kAltered)
          << "byte " << i << " mask " << int(mask);
    }
  }
}

std::string u64_bytes(std::uint64_t v) {
  std::string s;
  for (int i = 0; i < 8; ++i) s += static_cast<char>(v >> (8 * i));
  return s;
}

// A part whose checksum is right but whose count claims far more fields
// than its bytes hold: read as altered, nothing reserved for them.
TEST(JournalFormatTest, CountBeyondTheBytesIsAltered) {
  std::string body = std::string(24, '\x01') + u64_bytes(1ull << 60) +
                     u64_bytes(0) + u64_bytes(16384) + "\x02\x02\x02";
  std::string section = "ZVJR" + u64_bytes(12 + body.size() + 16) + body +
                        u64_bytes(12 + body.size() + 16);
  section += u64_bytes(crc32c_portable(0, section.data(), section.size()));
  JournalContents c =
      decode_journal(encode_journal_begin(sample_begin()) + section);
  EXPECT_EQ(c.begin_state, BeginState::kWhole);
  EXPECT_EQ(c.rewrite_state, RewriteState::kAltered);
}

// Fields packed as differences from the field before come back exactly,
// whatever their texts, positions and blocks: texts of neither usual form
// are kept as they were, and differences may be negative or span the
// whole range. The section is as long as journal_rewrites_bytes says.
TEST(JournalFormatTest, PackedFieldsComeBackExactly) {
  const struct {
    std::uint64_t position;
    const char* old_text;  // 10 bytes
    std::uint32_t new_block;
  } texts[] = {
      {97, "         7", 1},   // spaced
      {129, "0000000012", 2},  // zero-filled
      {161, "         0", 3},  // spaced 0
      {193, "0000000000", 4},  // zero-filled 0
      {225, "4294967295", 5},  // ten digits, the largest of 32 bits
      {257, "4294967296", 6},  // beyond 32 bits: kept as it was
      {289, "9999999999", 7},
      {321, " 000000007", 8},  // a 0 behind spaces: kept
      {353, "7         ", 9},  // left-aligned: kept
      {369, "0       12", 9},  // zeros, then spaces: kept
      {385, "        -3", 10},
      {417, "          ", 11},  // all spaces
      {449, " 999999999", 0xFFFFFFFFu},
      {17, "   1234567", 0},  // back before the field before
      {0xFFFFFFFFFFFFFFF0ull, "         1", 2},
      {0, "0000000001", 2},
  };
  JournalRewrites chars;
  chars.new_memo = {1, 2, 3};
  for (const auto& t : texts) {
    JournalRewrite f;
    f.position = t.position;
    std::memcpy(f.old_text, t.old_text, 10);
    f.new_block = t.new_block;
    chars.fields.push_back(f);
  }
  JournalRewrites binary = chars;
  const std::uint32_t numbers[] = {7, 0, 0xFFFFFFFFu, 1, 0x80000000u, 5};
  binary.fields.resize(sizeof numbers / sizeof numbers[0]);
  for (std::size_t i = 0; i < binary.fields.size(); ++i) {
    JournalRewrite& f = binary.fields[i];
    std::memset(f.old_text, 0, 10);
    encode_u32(numbers[i], reinterpret_cast<unsigned char*>(f.old_text));
    f.width = 4;
  }
  for (const JournalRewrites* r : {&chars, &binary}) {
    JournalBegin begin = sample_begin();
    begin.pointer_width = r->fields[0].width;
    const std::string section = encode_journal_rewrites(*r);
    EXPECT_EQ(section.size(),
              journal_rewrites_bytes(r->fields.size(),
                                     [&](std::size_t i, JournalRewrite* f) {
                                       *f = r->fields[i];
                                     }));
    JournalContents c = decode_journal(encode_journal_begin(begin) + section);
    ASSERT_EQ(c.rewrite_state, RewriteState::kWhole);
    expect_same(c.rewrites, *r);
  }
}

// A rewrite of more fields than a part holds comes in parts, each a
// section of its own: cut at any part's end it is torn, and a part that
// does not follow the one before is altered, though its checksum holds.
TEST(JournalFormatTest, ARewriteOfManyFieldsComesInParts) {
  JournalRewrites many;
  many.new_memo = {1, 2, 3};
  for (std::uint32_t i = 0; i < 700000; ++i) {
    JournalRewrite f;
    f.position = 66 + 20ull * i;
    f.old_form = OldBytesForm::kSpaced;
    f.old_number = (i * 7919u) % 1000003u + 1;  // out of order
    f.new_block = 1 + i;
    many.fields.push_back(f);
  }
  const std::string begin = encode_journal_begin(sample_begin());
  const std::string section = encode_journal_rewrites(many);
  // Packed on helper threads, the parts are the same bytes.
  std::string in_parallel;
  encode_journal_rewrites(
      many.new_memo, many.fields.size(),
      [&](std::size_t i, JournalRewrite* f) { *f = many.fields[i]; },
      [&](const char* piece, std::size_t size) {
        in_parallel.append(piece, size);
        return 0;
      },
      8);
  EXPECT_TRUE(in_parallel == section);
  // Where each part ends, by the lengths its head gives.
  std::vector<std::size_t> ends;
  for (std::size_t at = 0; at < section.size();) {
    ASSERT_EQ(section.compare(at, 4, "ZVJR"), 0) << at;
    std::uint64_t length = 0;
    for (int b = 7; b >= 0; --b) {
      length = length << 8 | static_cast<unsigned char>(section[at + 4 + b]);
    }
    at += length;
    ends.push_back(at);
  }
  ASSERT_EQ(ends.size(), (many.fields.size() + 16383) / 16384);
  ASSERT_EQ(ends.back(), section.size());
  JournalContents whole = decode_journal(begin + section);
  ASSERT_EQ(whole.rewrite_state, RewriteState::kWhole);
  ASSERT_EQ(whole.rewrites.fields.size(), many.fields.size());
  for (std::size_t i = 0; i < many.fields.size(); i += 997) {
    char text[11];
    std::snprintf(text, sizeof text, "%10u", many.fields[i].old_number);
    EXPECT_EQ(std::string(whole.rewrites.fields[i].old_text, 10),
              std::string(text, 10))
        << i;
    EXPECT_EQ(whole.rewrites.fields[i].position, many.fields[i].position) << i;
    EXPECT_EQ(whole.rewrites.fields[i].new_block, many.fields[i].new_block)
        << i;
  }
  for (std::size_t k = 0; k + 1 < ends.size(); ++k) {
    EXPECT_EQ(decode_journal(begin + section.substr(0, ends[k])).rewrite_state,
              RewriteState::kTorn)
        << k;
  }
  // The second part twice, in the third part's place.
  const std::string second = section.substr(ends[0], ends[1] - ends[0]);
  EXPECT_EQ(decode_journal(begin + section.substr(0, ends[1]) + second +
                           section.substr(ends[2]))
                .rewrite_state,
            RewriteState::kAltered);
  // The first part alone, claiming to be all.
  EXPECT_NE(decode_journal(begin + section.substr(0, ends[0]) +
                           section.substr(0, ends[0]))
                .rewrite_state,
            RewriteState::kWhole);
}

// A part checksummed right but cut otherwise than parts are written
// (of 16,384 fields but the last), or a difference beyond any two numbers
// of 32 bits, is none zelvorn wrote.
TEST(JournalFormatTest, PartsAndDifferencesZelvornNeverWritesAreAltered) {
  auto part = [](std::uint64_t all, std::uint64_t from, std::uint64_t in_part,
                 const std::string& fields) {
    std::string body = std::string(24, '\x01') + u64_bytes(all) +
                       u64_bytes(from) + u64_bytes(in_part) + fields;
    std::string s = "ZVJR" + u64_bytes(12 + body.size() + 16) + body +
                    u64_bytes(12 + body.size() + 16);
    return s + u64_bytes(crc32c_portable(0, s.data(), s.size()));
  };
  // Position 100 (zigzag 200), new block +1, spaced 7.
  const std::string field("\xc8\x01\x02\x38", 4);
  const std::string begin = encode_journal_begin(sample_begin());
  ASSERT_EQ(decode_journal(begin + part(2, 0, 2, field + field)).rewrite_state,
            RewriteState::kWhole);
  const struct {
    const char* what;
    std::string rewrite;
  } cases[] = {
      {"two fields in two parts", part(2, 0, 1, field) + part(2, 1, 1, field)},
      {"a new block 2^63 beyond the last",
       part(2, 0, 2,
            field + std::string("\x14\xfe\xff\xff\xff\xff\xff\xff\xff\xff\x01"
                                "\x00",
                                12))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_journal(begin + c.rewrite).rewrite_state,
              RewriteState::kAltered)
        << c.what;
  }
}

// Old bytes given by their form and number encode exactly as the same
// bytes given as text; ten digits are one text, though the number behind
// spaces gives them too.
TEST(JournalFormatTest, OldBytesGivenByTheirFormEncodeAsTheirText) {
  const struct {
    OldBytesForm form;
    std::uint32_t number;
    const char* text;  // 10 bytes
    std::uint32_t width;
  } cases[] = {
      {OldBytesForm::kSpaced, 7, "         7", 10},
      {OldBytesForm::kSpaced, 0, "         0", 10},
      {OldBytesForm::kSpaced, 999999999, " 999999999", 10},
      {OldBytesForm::kSpaced, 1234567890, "1234567890", 10},
      {OldBytesForm::kZeroFilled, 12, "0000000012", 10},
      {OldBytesForm::kZeroFilled, 4294967295u, "4294967295", 10},
      {OldBytesForm::kBinary, 0xFFFFFFFEu, "\xfe\xff\xff\xff\0\0\0\0\0\0", 4},
  };
  JournalRewrites by_form, by_text;
  for (const auto& c : cases) {
    JournalRewrite f;
    f.position = 40 + 10 * by_form.fields.size();
    f.new_block = 3;
    f.width = c.width;
    f.old_form = c.form;
    f.old_number = c.number;
    by_form.fields.push_back(f);
    JournalRewrite t;
    t.position = f.position;
    t.new_block = 3;
    t.width = c.width;
    std::memcpy(t.old_text, c.text, 10);
    by_text.fields.push_back(t);
  }
  EXPECT_EQ(encode_journal_rewrites(by_form), encode_journal_rewrites(by_text));
}

// A number written in more bytes than it needs is none zelvorn wrote,
// even where the checksum holds: what is read must encode back the same.
TEST(JournalFormatTest, APackedFieldInMoreBytesThanItNeedsIsAltered) {
  JournalRewrites one;
  one.new_memo = {1, 2, 3};
  one.fields.resize(1);
  one.fields[0].position = 5;
  std::memcpy(one.fields[0].old_text, "         7", 10);
  one.fields[0].new_block = 1;
  // Position 5 (zigzag 10), new block +1 (2), spaced 7 (56); then the
  // same with the first number in two bytes, and a spaced text of ten
  // digits.
  const std::string head = encode_journal_rewrites(one).substr(0, 60);
  auto section_of = [&](const std::string& fields) {
    std::string s = head + fields;
    const std::uint64_t length = s.size() + 16;
    s.replace(4, 8, u64_bytes(length));
    s += u64_bytes(length);
    return s + u64_bytes(crc32c_portable(0, s.data(), s.size()));
  };
  ASSERT_EQ(section_of(std::string("\x0a\x02\x38", 3)),
            encode_journal_rewrites(one));
  for (const std::string& fields :
       {std::string("\x8a\x00\x02\x38", 4),
        std::string("\x0a\x02\x80\xa0\xd9\xe6\x1d", 7)}) {
    JournalContents c = decode_journal(encode_journal_begin(sample_begin()) +
                                       section_of(fields));
    EXPECT_EQ(c.rewrite_state, RewriteState::kAltered);
  }
}

// A beginning that states another version than this program's is not
// read, whatever its checksum: no layout but this one is known. Only a
// beginning as long as it says, under its own tag, states a version.
TEST(JournalFormatTest, AJournalOfAnotherVersionIsNotRead) {
  const std::string begin = encode_journal_begin(sample_begin());
  const std::string rest = encode_journal_rewrites(sample_rewrites()) +
                           encode_journal_finished_mark();
  ASSERT_EQ(begin[12], static_cast<char>(kJournalVersion));
  auto of_version = [&](std::uint32_t version, bool checksum_right) {
    std::string b = begin;
    for (int i = 0; i < 4; ++i) b[12 + i] = static_cast<char>(version >> 8 * i);
    if (checksum_right) {
      b.replace(b.size() - 8, 8,
                u64_bytes(crc32c_portable(0, b.data(), b.size() - 8)));
    }
    return b;
  };
  const struct {
    const char* what;
    std::string bytes;
    BeginState state;
    std::uint32_t version;
  } cases[] = {
      {"version 5", of_version(5, false) + rest, BeginState::kOtherVersion, 5},
      {"version 5, its checksum right", of_version(5, true) + rest,
       BeginState::kOtherVersion, 5},
      {"version 6, the beginning alone", of_version(6, true),
       BeginState::kOtherVersion, 6},
      {"version 8, the beginning alone", of_version(8, true),
       BeginState::kOtherVersion, 8},
      {"version 2^32 - 1", of_version(0xFFFFFFFFu, false) + rest,
       BeginState::kOtherVersion, 0xFFFFFFFFu},
      {"version 0", of_version(0, true) + rest, BeginState::kDamaged, 0},
      {"version 5, cut short", of_version(5, true).substr(0, 40),
       BeginState::kDamaged, 0},
      {"version 5 under another tag", "ZVJR" + of_version(5, true).substr(4),
       BeginState::kDamaged, 0},
      {"this version", begin + rest, BeginState::kWhole, kJournalVersion},
  };
  for (const auto& c : cases) {
    JournalContents got = decode_journal(c.bytes);
    EXPECT_EQ(got.begin_state, c.state) << c.what;
    EXPECT_EQ(got.version, c.version) << c.what;
    if (c.state != BeginState::kWhole) {
      EXPECT_EQ(got.rewrite_state, RewriteState::kAbsent) << c.what;
      EXPECT_TRUE(got.begin.table_path.empty()) << c.what;
    }
  }
}

TEST(JournalFormatTest, PointersOfFourBytes) {
  // A Visual FoxPro table's 4-byte fields come back 4 bytes wide.
  JournalBegin begin = sample_begin();
  begin.pointer_width = 4;
  JournalRewrites rewrites = sample_rewrites();
  for (JournalRewrite& f : rewrites.fields) {
    std::memcpy(f.old_text, "\x07\0\0\0\0\0\0\0\0\0", 10);
    f.width = 4;
  }
  JournalContents now = decode_journal(encode_journal_begin(begin) +
                                       encode_journal_rewrites(rewrites));
  ASSERT_EQ(now.rewrite_state, RewriteState::kWhole);
  EXPECT_EQ(now.begin.pointer_width, 4u);
  expect_same(now.rewrites, rewrites);
  for (const JournalRewrite& f : now.rewrites.fields) EXPECT_EQ(f.width, 4u);

  // No other width is a journal zelvorn wrote.
  begin.pointer_width = 7;
  EXPECT_EQ(decode_journal(encode_journal_begin(begin)).begin_state,
            BeginState::kDamaged);
}

TEST(JournalFormatTest, ForeignBytes) {
  std::string begin = encode_journal_begin(sample_begin());
  struct {
    const char* what;
    std::string bytes;
    BeginState begin;
    RewriteState rewrite;
  } cases[] = {
      {"empty", "", BeginState::kDamaged, RewriteState::kAbsent},
      {"text", "hello, world\n", BeginState::kDamaged, RewriteState::kAbsent},
      {"zeros", std::string(4096, '\0'), BeginState::kDamaged,
       RewriteState::kAbsent},
      {"a tag and a huge length", "ZVJB" + u64_bytes(~0ull),
       BeginState::kDamaged, RewriteState::kAbsent},
      {"beginning twice", begin + begin, BeginState::kWhole,
       RewriteState::kAltered},
      {"zeros behind", begin + std::string(80, '\0'), BeginState::kWhole,
       RewriteState::kAltered},
      {"start of a tag behind", begin + "ZV", BeginState::kWhole,
       RewriteState::kTorn},
  };
  for (const auto& c : cases) {
    JournalContents got = decode_journal(c.bytes);
    EXPECT_EQ(got.begin_state, c.begin) << c.what;
    EXPECT_EQ(got.rewrite_state, c.rewrite) << c.what;
    EXPECT_EQ(got.finished, FinishedMark::kAbsent) << c.what;
  }
}

// The finished mark follows a whole rewrite section. Bytes there that
// are not a whole mark were being appended when the run died: the
// rewrite section stays whole, and the journal does not say the pack was
// complete.
TEST(JournalFormatTest, TheFinishedMark) {
  const std::string rewrites = encode_journal_rewrites(sample_rewrites());
  const std::string mark = encode_journal_finished_mark();
  ASSERT_EQ(mark.size(), kJournalFinishedMarkBytes);
  std::string flipped = mark;
  flipped[14] ^= 0x01;
  const std::string begin = encode_journal_begin(sample_begin());
  struct {
    const char* what;
    std::string bytes;
    RewriteState rewrite;
    FinishedMark finished;
  } cases[] = {
      {"no mark", begin + rewrites, RewriteState::kWhole,
       FinishedMark::kAbsent},
      {"whole mark", begin + rewrites + mark, RewriteState::kWhole,
       FinishedMark::kWhole},
      {"mark cut short", begin + rewrites + mark.substr(0, 20),
       RewriteState::kWhole, FinishedMark::kPartial},
      {"mark altered", begin + rewrites + flipped, RewriteState::kWhole,
       FinishedMark::kPartial},
      {"zeros where the mark goes", begin + rewrites + std::string(28, '\0'),
       RewriteState::kWhole, FinishedMark::kPartial},
      {"bytes behind the mark", begin + rewrites + mark + "x",
       RewriteState::kWhole, FinishedMark::kPartial},
      {"a mark without a rewrite section", begin + mark, RewriteState::kAltered,
       FinishedMark::kAbsent},
  };
  for (const auto& c : cases) {
    JournalContents got = decode_journal(c.bytes);
    EXPECT_EQ(got.begin_state, BeginState::kWhole) << c.what;
    EXPECT_EQ(got.rewrite_state, c.rewrite) << c.what;
    EXPECT_EQ(got.finished, c.finished) << c.what;
  }
}

TEST(JournalStepsTest, BeginningAppendAndRemove) {
  ScopedTempDir dir;
  FileOps& ops = posix_file_ops();
  const std::string memo = dir.file("CUST.DBT");
  TempFile journal;
  ASSERT_EQ(write_journal_beginning(ops, memo, sample_begin(), &journal), 0);
  EXPECT_EQ(journal.state, TempFileState::kCommitted);
  EXPECT_FALSE(file_exists(memo + "-journal.tmp"));
  JournalRewrites r = sample_rewrites();
  ASSERT_EQ(append_journal_rewrites(
                ops, journal, r.new_memo, r.fields.size(),
                [&](std::size_t i, JournalRewrite* f) { *f = r.fields[i]; }),
            0);
  JournalContents c = decode_journal(read_file(memo + "-journal"));
  ASSERT_EQ(c.rewrite_state, RewriteState::kWhole);
  expect_same(c.begin, sample_begin());
  expect_same(c.rewrites, r);

  // A journal that stands is never replaced.
  JournalBegin other = sample_begin();
  other.memo_leaf = "OTHER.DBT";
  TempFile second;
  EXPECT_EQ(write_journal_beginning(ops, memo, other, &second), EEXIST);
  EXPECT_EQ(second.state, TempFileState::kNone);
  EXPECT_EQ(decode_journal(read_file(memo + "-journal")).begin.memo_leaf,
            "CUST.DBT");
  EXPECT_FALSE(file_exists(memo + "-journal.tmp"));

  ASSERT_EQ(mark_journal_finished(ops, journal), 0);
  EXPECT_EQ(decode_journal(read_file(memo + "-journal")).finished,
            FinishedMark::kWhole);

  ASSERT_EQ(remove_journal(ops, &journal), 0);
  EXPECT_FALSE(file_exists(memo + "-journal"));
}

// A beginning that cannot be made durable leaves no journal and no draft.
TEST(JournalStepsTest, FailedBeginningLeavesNothing) {
  for (Op op : {Op::kWrite, Op::kSync, Op::kRenameNoreplace}) {
    ScopedTempDir dir;
    FaultyFileOps ops(posix_file_ops());
    Fault fault;
    fault.op = op;
    ops.add_fault(fault);
    const std::string memo = dir.file("CUST.DBT");
    TempFile journal;
    EXPECT_NE(write_journal_beginning(ops, memo, sample_begin(), &journal), 0)
        << op_name(op);
    EXPECT_EQ(ops.faults_hit(), 1) << op_name(op);
    EXPECT_FALSE(file_exists(memo + "-journal")) << op_name(op);
    EXPECT_FALSE(file_exists(memo + "-journal.tmp")) << op_name(op);
  }
}

}  // namespace
}  // namespace zelvorn
