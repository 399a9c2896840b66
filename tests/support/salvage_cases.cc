/*
 * Builds, for one dialect and a set of damage flags, a damaged table and memo file together with
 * the packed files and messages a salvage must give. AnyMemo sends each memo to the writer of the
 * dialect, and the block numbers it returns go into the records. Old and new memo files come from
 * separate AnyMemo objects, while both tables are filled from one record template, so only memo
 * fields can differ between them. The expected lines come last, from the old file's block numbers
 * and sizes.
 */
#include "tests/support/salvage_cases.h"

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/fixture.h"

namespace zelvorn {
namespace fixture {

namespace {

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

// The int that salvage_case and salvage_dialect_name take is an index into these rows, 0 to 3, so
// their number must stay equal to kSalvageDialects.
const Dialect kDialects[] = {
    {"dBASE III", 0x83, 10, Dialect::kDbase3, 512, false},
    {"dBASE IV", 0x8B, 10, Dialect::kDbase4, 512, true},
    {"FoxPro", 0xF5, 10, Dialect::kFoxPro, 64, true},
    {"Visual FoxPro", 0x30, 4, Dialect::kFoxPro, 64, true},
};

std::string put_u32(std::uint32_t v, bool big) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) {
    // Shifts pick the byte for place i, so the host's byte order has no part: 233 gives 00 00 00
    // E9 when big, E9 00 00 00 when not.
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
      case Dialect::kDbase3:
        return dbt3.add_memo(text);
      case Dialect::kDbase4:
        return dbt4.add_memo(text);
      default:
        return fpt.add_memo(text);
    }
  }
  std::uint32_t garbage(unsigned blocks, char fill) {
    switch (d.kind) {
      case Dialect::kDbase3:
        return dbt3.add_garbage(blocks, fill);
      case Dialect::kDbase4:
        return dbt4.add_garbage(blocks, fill);
      default:
        return fpt.add_garbage(blocks, fill);
    }
  }
  // A memo of `text` whose file ends after `held` bytes of its data: the
  // file ends with it.
  std::uint32_t cut_memo(const std::string& text, std::size_t held) {
    // The length written is that of the whole text though just `held` bytes follow, and that
    // mismatch is the damage. dBASE III stores no length, so there the cut shows as a missing end
    // mark. Nothing may be added after this memo, or the file would no longer end inside it.
    switch (d.kind) {
      case Dialect::kDbase3:
        return dbt3.add_raw(text.substr(0, held));
      case Dialect::kDbase4:
        // The count 4 keeps the zero byte of the mark, which a plain C string would lose. The
        // length field includes the 8 header bytes, hence size() + 8; FoxPro's below counts the
        // data alone.
        return dbt4.add_raw(
            std::string("\xFF\xFF\x08\x00", 4) +
            put_u32(static_cast<std::uint32_t>(text.size() + 8), false) +
            text.substr(0, held));
      default:
        return fpt.add_raw(
            put_u32(1, true) +
            put_u32(static_cast<std::uint32_t>(text.size()), true) +
            text.substr(0, held));
    }
  }
  std::string bytes() const {
    switch (d.kind) {
      case Dialect::kDbase3:
        return dbt3.bytes();
      case Dialect::kDbase4:
        return dbt4.bytes();
      default:
        return fpt.bytes();
    }
  }
};

std::string ref(const Dialect& d, std::uint32_t block) {
  return d.width == 4 ? fixture::memo_ref4(block) : fixture::memo_ref(block);
}

std::string table_of(const Dialect& d, const std::vector<Record>& records) {
  const char memo_type = 'M';
  const char pic_type = d.kind == Dialect::kDbase3   ? 'M'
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
  // Runs until the text is two blocks and 77 bytes long, so it always needs more than two blocks:
  // with 64-byte blocks the goal is 205, and nine lines of 23 bytes give 207. The numbers keep the
  // lines distinct, so misplaced text shows.
  for (unsigned i = 0; text.size() < 2 * block_size + 77; ++i) {
    text += "line " + std::to_string(i) + " of a long memo\r\n";
  }
  return text;
}

}  // namespace

const char* salvage_dialect_name(int dialect) {
  return kDialects[dialect].name;
}

SalvageCase salvage_case(int dialect, unsigned damage) {
  const Dialect& d = kDialects[dialect];
  const bool fpt = d.kind == Dialect::kFoxPro;
  const bool dbase3 = d.kind == Dialect::kDbase3;
  // Damage the dialect cannot have is dropped before the files, the name and the lines are made,
  // so that these agree. Asked for all 31, dBASE III keeps 25, dBASE IV 29, FoxPro 31 and Visual
  // FoxPro 15.
  if (dbase3)
    damage &= ~unsigned{kNotAMemo};          // a dBASE III block is any memo's
  if (!fpt) damage &= ~unsigned{kInHeader};  // a .dbt's header is block 0: none
  if (d.width == 4) damage &= ~unsigned{kHugeValue};
  const std::string a = "first memo, short";
  const std::string b = long_text(d.block_size);
  std::string c = long_text(d.block_size) + "and its end, which is lost";
  const std::size_t held = d.block_size + 11;

  AnyMemo old_memo(d);
  // Garbage lies before and between the memos and B stands before A, so a right pack must drop
  // blocks, move memos and change their order.
  old_memo.garbage(1, 'x');
  const std::uint32_t ob = old_memo.memo(b);
  // The fill 'g' is the byte 67 hex. not_a_memo below quotes it, as 67 67 67 67 or as the number
  // 1734829927, so the two must change together.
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
  // Parameters are named after what they fill and the record: b2 is B's block in record 2, n3 the
  // NOTES text of record 3. Blocks go through ref(), texts are passed on as given, which lets a
  // field hold a number too large for a block.
  auto records_with = [&](std::uint32_t a1, std::uint32_t b2,
                          const std::string& n2, const std::string& n3,
                          std::uint32_t c4, const std::string& p4,
                          std::uint32_t c5, const std::string& n6,
                          std::uint32_t a6) {
    return std::vector<Record>{
        {{"alpha", ref(d, a1), "1", none}}, {{"beta", n2, "2", ref(d, b2)}},
        {{"gamma", n3, "3", none}, true},   {{"delta", ref(d, c4), "4", p4}},
        {{"eps", none, "5", ref(d, c5)}},   {{"zeta", n6, "6", ref(d, a6)}}};
  };
  SalvageCase out;
  out.name = std::string(d.name) + ", damage " + std::to_string(damage);
  out.extension = fpt ? ".fpt" : ".dbt";
  out.memo = memo;
  // With kInHeader and kHugeValue both set, record 6 takes block 3, as one field holds one value;
  // the lines below choose in the same order.
  out.table =
      table_of(d, records_with(oa, ob, damage & kOutside ? ref(d, 9000) : none,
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
  const std::uint32_t nc = new_memo.memo(damage & kCut ? c.substr(0, held) : c);
  // Without sharing, record 5 needs a second copy of C and record 6 a second copy of A, so nc2 has
  // to be made before na2.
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
    // dBASE IV's stored length includes its header, so both numbers grow by 8: with 512-byte
    // blocks they are 1152 and 531.
    const std::size_t head = d.kind == Dialect::kDbase4 ? 8 : 0;
    cut = "the memo's length is " + std::to_string(c.size() + head) +
          " bytes, the file holds " + std::to_string(held + head) +
          " of them: kept those";
  }
  if (damage & kOutside) {
    out.lines.push_back(file +
                        "record 2, field NOTES: block 9000 lies "
                        "outside the memo file of " +
                        std::to_string(file_blocks) + " blocks" + blank);
  }
  if (damage & kNotAMemo) {
    out.lines.push_back(file + "record 3, field NOTES: block " +
                        std::to_string(og) +
                        " does not begin a memo: " + not_a_memo + blank);
  }
  if (damage & kCut) {
    out.lines.push_back(file + "record 4, field NOTES: " + cut);
  }
  if (damage & kNotAMemo) {
    out.lines.push_back(file + "record 4, field PIC: block " +
                        std::to_string(og) +
                        " does not begin a memo: " + not_a_memo + blank);
  }
  // C is reported a second time, since a line belongs to a field and not to a memo, even where the
  // copy is shared.
  if (damage & kCut) {
    out.lines.push_back(file + "record 5, field PIC: " + cut);
  }
  if (damage & kInHeader) {
    out.lines.push_back(file +
                        "record 6, field NOTES: block 3 lies within "
                        "the header of the memo file (memos begin at block "
                        "8)" +
                        blank);
  } else if (damage & kHugeValue) {
    out.lines.push_back(file +
                        "record 6, field NOTES: block 9999999999 lies "
                        "outside the memo file of " +
                        std::to_string(file_blocks) + " blocks" + blank);
  }
  return out;
}

}  // namespace fixture
}  // namespace zelvorn
