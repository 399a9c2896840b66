#include "journal/recovery_table.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <set>

#include "dbase/dialect.h"
#include "journal/journal_fields.h"
#include "plan/field_layout.h"
#include "plan/memo_field_walk.h"

namespace zelvorn {

namespace {

bool refuse(TableSincePack* out, const std::string& why) {
  out->fits = false;
  out->why = why;
  return false;
}

// The table's layout as it is now, read as a pack reads it.
bool read_layout(FileOps& ops, int table_fd, std::uint64_t table_size,
                 FieldLayout* layout, const Dialect** dialect,
                 TableSincePack* out) {
  unsigned char signature = 0;
  std::size_t done = 0;
  if (ops.read_at(table_fd, 0, &signature, 1, &done) != 0 || done != 1 ||
      (*dialect = dialect_of_signature(signature)) == nullptr) {
    return refuse(out,
                  "the table's byte 0 is no longer that of a table "
                  "with memos");
  }
  std::string why;
  if (scan_field_layout(ops, table_fd, layout, **dialect) != PackStatus::kOk ||
      choose_pointer_width(**dialect, layout, &why) != PackStatus::kOk ||
      check_layout_fits(*layout, table_size, &why) != PackStatus::kOk) {
    return refuse(out, "the table's layout cannot be read now" +
                           (why.empty() ? std::string() : ": " + why));
  }
  return true;
}

// Every recorded field must lie on a memo field of the layout as it is
// now, with pointers of the recorded width, in a record the table still
// holds; and the table must hold as many records as it did.
bool same_layout(const FieldLayout& layout, const JournalContents& journal,
                 TableSincePack* out) {
  const JournalBegin& b = journal.begin;
  const std::string changed =
      "the table's layout has changed since the "
      "pack (the header's length, the record "
      "length or the memo fields' places): ";
  if (layout.pointer_width != b.pointer_width) {
    return refuse(out, changed + "its memo pointers are " +
                           std::to_string(layout.pointer_width) +
                           " bytes wide, the journal's " +
                           std::to_string(b.pointer_width));
  }
  const std::uint64_t header = layout.header_length;
  const std::uint64_t length = layout.record_length;
  const std::uint64_t count =
      layout.record_count > 0 ? static_cast<std::uint64_t>(layout.record_count)
                              : 0;
  const std::uint64_t recorded = b.table.size > header && length > 0
                                     ? (b.table.size - header) / length
                                     : 0;
  if (count < recorded) {
    return refuse(out, "the table holds " + std::to_string(count) +
                           " records, where the pack found " +
                           std::to_string(recorded));
  }
  std::set<std::uint64_t> offsets(layout.memo_field_offsets.begin(),
                                  layout.memo_field_offsets.end());
  for (const JournalRewrite& f : journal.rewrites.fields) {
    if (f.position < header || length == 0 ||
        offsets.count((f.position - header) % length) == 0) {
      return refuse(out, changed +
                             "the memo field the journal recorded "
                             "at byte " +
                             std::to_string(f.position) +
                             " is no memo field of the table now");
    }
    if ((f.position - header) / length >= count) {
      return refuse(out, "the record that held the memo field at byte " +
                             std::to_string(f.position) +
                             " is no longer in the table");
    }
  }
  return true;
}

// The block size the memo file's header gives; 0 where it cannot be read.
std::uint32_t memo_block_size(FileOps& ops, const std::string& memo_path,
                              const Dialect& dialect) {
  unsigned char header[kBlockSize] = {};
  int fd = -1;
  if (ops.open_read_only(memo_path, &fd) != 0) return 0;
  std::size_t done = 0;
  int error = ops.read_at(fd, 0, header, sizeof header, &done);
  ops.close(fd);
  if (error != 0 || done != sizeof header) return 0;
  return header_block_size(dialect, header);
}

// The most bytes read of one memo the table's program appended, to find
// where it ends; a longer memo is taken to cover no block behind its
// first, which only refuses more.
constexpr std::uint64_t kMostAppendedMemoBytes = 16u << 20;

// Of each memo that begins at a block of `starts` in the memo file at
// `memo_path` and ends before the next of them (memos an appending
// program writes do not overlap) and before the file's end: its first
// block and the block behind its last. No memo such a program writes
// begins in between. Each memo's bytes are read once at most, or its
// 8-byte head.
std::map<std::int64_t, std::int64_t> appended_extents(
    FileOps& ops, const std::string& memo_path, const Dialect& dialect,
    std::uint32_t block_size, std::uint64_t memo_size,
    const std::set<std::int64_t>& starts) {
  std::map<std::int64_t, std::int64_t> extents;
  int fd = -1;
  if (starts.empty() || ops.open_read_only(memo_path, &fd) != 0) {
    return extents;
  }
  MemoFileShape shape;
  shape.dialect = &dialect;
  shape.block_size = block_size;
  shape.new_block_size = block_size;
  std::vector<unsigned char> bytes;
  for (auto s = starts.begin(); s != starts.end(); ++s) {
    const std::uint64_t at = static_cast<std::uint64_t>(*s) * block_size;
    if (at >= memo_size) continue;
    auto next = std::next(s);
    const std::uint64_t until =
        next == starts.end()
            ? memo_size
            : std::min(memo_size,
                       static_cast<std::uint64_t>(*next) * block_size);
    const std::uint64_t want =
        memo_has_head(dialect)
            ? std::min<std::uint64_t>(kMemoHeadBytes, memo_size - at)
            : std::min(until - at, kMostAppendedMemoBytes);
    bytes.assign(static_cast<std::size_t>(want), 0);
    std::size_t done = 0;
    if (ops.read_at(fd, at, bytes.data(), bytes.size(), &done) != 0) continue;
    // Of a memo with a head only its 8 bytes are read, and the bytes up
    // to the next memo's say whether it ends before that.
    if (done != want) continue;
    MemoExtent extent = memo_extent_at(
        shape, bytes.data(), memo_has_head(dialect) ? until - at : done);
    if (extent.found != MemoFound::kMemo) continue;
    extents[*s] = *s + static_cast<std::int64_t>(extent.new_blocks);
  }
  ops.close(fd);
  return extents;
}

// The memos an appending program has written behind the pack's end of
// the new memo file, `recorded_size` bytes, one after another from the
// block there: each memo's first block and the block behind its last,
// up to the first bytes that begin no whole memo. Read in one piece, of
// kMostAppendedMemoBytes at most (else none are told).
std::map<std::int64_t, std::int64_t> appended_chain(
    FileOps& ops, const std::string& memo_path, const Dialect& dialect,
    std::uint32_t block_size, std::uint64_t recorded_size,
    std::uint64_t memo_size) {
  std::map<std::int64_t, std::int64_t> chain;
  const std::uint64_t first = (recorded_size + block_size - 1) / block_size;
  const std::uint64_t from = first * block_size;
  if (from >= memo_size || memo_size - from > kMostAppendedMemoBytes) {
    return chain;
  }
  int fd = -1;
  if (ops.open_read_only(memo_path, &fd) != 0) return chain;
  std::vector<unsigned char> bytes(static_cast<std::size_t>(memo_size - from));
  std::size_t done = 0;
  int error = ops.read_at(fd, from, bytes.data(), bytes.size(), &done);
  ops.close(fd);
  if (error != 0 || done != bytes.size()) return chain;
  MemoFileShape shape;
  shape.dialect = &dialect;
  shape.block_size = block_size;
  shape.new_block_size = block_size;
  for (std::uint64_t block = first;;) {
    const std::uint64_t at = (block - first) * block_size;
    if (at >= bytes.size()) break;
    // Zeros where a memo without a head would begin are no memo but a
    // gap, which an end mark further on must not join to the memo behind
    // it.
    if (!memo_has_head(dialect) && bytes[at] == 0) break;
    MemoExtent extent =
        memo_extent_at(shape, bytes.data() + at, bytes.size() - at);
    if (extent.found != MemoFound::kMemo || extent.new_blocks == 0) break;
    chain[static_cast<std::int64_t>(block)] =
        static_cast<std::int64_t>(block + extent.new_blocks);
    block += extent.new_blocks;
  }
  return chain;
}

// Whether `block` lies behind the first block of one of `extents`.
bool inside_extent(const std::map<std::int64_t, std::int64_t>& extents,
                   std::int64_t block) {
  auto e = extents.lower_bound(block);
  if (e == extents.begin()) return false;
  --e;
  return e->first < block && block < e->second;
}

// A field that holds its text from before the pack reads as block b of
// the memo file under the memo name. Where the table's program has
// appended memos to the new memo file since, b may be one of its own:
// the program may have written that very text into the field. So may a
// field whose bytes read as a torn write of the pack (old in one sector,
// new in the next) where they name such a block. It did not where
// another field, not itself one of these, points to b: the memo there is
// that field's; nor where b lies behind the first block of a memo such a
// field points to: an appending program begins no memo inside another.
// A field of which neither can be told is refused, since writing over it
// could lose the program's memo and keeping it could give the field
// another record's. Returns false with out->why, or on a failed read.
bool none_unclaimed(FileOps& ops, int table_fd, const FieldLayout& layout,
                    const Dialect& dialect, const JournalContents& journal,
                    const std::vector<FieldNow>& now,
                    const std::string& memo_path, std::uint64_t memo_size,
                    std::uint32_t block_size, TableSincePack* out) {
  const JournalRewrites& r = journal.rewrites;
  if (memo_size <= r.new_memo.size) return true;  // nothing appended
  if (block_size == 0) {
    return refuse(out,
                  "the memo file's block size cannot be read, to tell "
                  "its memos written since the pack");
  }
  struct Unsure {
    std::size_t field;   // into the journal's fields
    std::int64_t block;  // an appended block it names
  };
  std::vector<Unsure> unsure;
  std::set<std::int64_t> open;        // the blocks they name
  std::set<std::uint64_t> untouched;  // their positions
  for (std::size_t i = 0; i < r.fields.size(); ++i) {
    if (now[i] != FieldNow::kOld && now[i] != FieldNow::kTorn) continue;
    char text[kMemoFieldWidth] = {};
    const char* bytes = r.fields[i].old_text;
    if (now[i] == FieldNow::kTorn) {
      std::size_t done = 0;
      if (ops.read_at(table_fd, r.fields[i].position, text, r.fields[i].width,
                      &done) != 0 ||
          done != r.fields[i].width) {
        return refuse(out, "cannot read the table's memo fields");
      }
      bytes = text;
    }
    bool formatted = false;
    std::int64_t block = memo_field_value(layout, bytes, &formatted);
    if (block <= 0) continue;
    std::uint64_t at = static_cast<std::uint64_t>(block) * block_size;
    if (at < r.new_memo.size || at >= memo_size) continue;
    unsure.push_back({i, block});
    open.insert(block);
    untouched.insert(r.fields[i].position);
  }
  if (open.empty()) return true;
  std::set<std::int64_t> claimed;
  // The blocks of the memos appended since that fields point to.
  std::set<std::int64_t> appended;
  std::string why;
  PackStatus status = walk_memo_fields(
      ops, table_fd, layout,
      [&](const MemoFieldVisit& v) {
        const std::uint64_t at =
            static_cast<std::uint64_t>(v.value) * block_size;
        if (v.value <= 0 || at < r.new_memo.size || at >= memo_size ||
            untouched.count(memo_field_position(
                layout, static_cast<std::uint32_t>(v.record_number),
                v.memo_index)) != 0) {
          return PackStatus::kOk;
        }
        appended.insert(v.value);
        if (open.count(v.value) != 0) claimed.insert(v.value);
        return PackStatus::kOk;
      },
      {}, &why);
  if (status != PackStatus::kOk) {
    return refuse(out, "cannot read the table's memo fields: " + why);
  }
  std::map<std::int64_t, std::int64_t> extents = appended_extents(
      ops, memo_path, dialect, block_size, memo_size, appended);
  // The appended memos read one after another also tell the blocks of
  // memos no field points to any more (a memo written twice leaves its
  // first text behind); unless a field points inside one of them, where
  // the memos were not written so.
  const std::map<std::int64_t, std::int64_t> chain = appended_chain(
      ops, memo_path, dialect, block_size, r.new_memo.size, memo_size);
  if (std::none_of(appended.begin(), appended.end(), [&chain](std::int64_t b) {
        return inside_extent(chain, b);
      })) {
    extents.insert(chain.begin(), chain.end());
  }
  for (const Unsure& u : unsure) {
    if (claimed.count(u.block) != 0 || inside_extent(extents, u.block)) {
      continue;
    }
    const std::uint64_t p = r.fields[u.field].position - layout.header_length;
    const std::uint32_t offset =
        static_cast<std::uint32_t>(p % layout.record_length);
    std::size_t index = static_cast<std::size_t>(
        std::find(layout.memo_field_offsets.begin(),
                  layout.memo_field_offsets.end(), offset) -
        layout.memo_field_offsets.begin());
    const std::string field =
        describe_memo_field(layout, p / layout.record_length + 1, index);
    const std::string block = std::to_string(u.block);
    out->way_out = "where the table's program wrote " + field +
                   ", write its memo there once more, so that it points "
                   "past block " +
                   block +
                   ", and the next run of zelvorn finishes the pack and "
                   "keeps it";
    return refuse(out, field +
                           (now[u.field] == FieldNow::kOld
                                ? " holds its text from before the pack, "
                                  "block "
                                : " holds what a power cut tearing the "
                                  "pack's write of it leaves, block ") +
                           block +
                           ", where the table's program has written a memo "
                           "since: whether it wrote that field too cannot be "
                           "told");
  }
  return true;
}

// A text that is neither the old nor the new one is the program's write
// where it names no memo or a block of the memo file under the memo name,
// where the program puts its memos; one that points past that file's end
// (or before its first memo) no program wrote there. Returns 0 or the
// errno value of a failed read; sets out->why where a field is not so.
int others_name_memos(FileOps& ops, int table_fd, const FieldLayout& layout,
                      const Dialect& dialect,
                      const std::vector<JournalRewrite>& fields,
                      const std::vector<FieldNow>& now,
                      const std::string& memo_path, std::uint64_t memo_size,
                      std::uint32_t block_size, TableSincePack* out) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (now[i] != FieldNow::kOther) continue;
    char text[kMemoFieldWidth] = {};
    std::size_t done = 0;
    int error =
        ops.read_at(table_fd, fields[i].position, text, fields[i].width, &done);
    if (error != 0) return error;
    if (done != fields[i].width) return EIO;
    bool formatted = false;
    std::int64_t block = memo_field_value(layout, text, &formatted);
    if (block == 0) continue;
    if (block_size != 0 &&
        static_cast<std::uint64_t>(block) >=
            first_memo_block(dialect, block_size) &&
        static_cast<std::uint64_t>(block) * block_size < memo_size) {
      continue;
    }
    FieldsCheck misfit;
    misfit.bad_position = fields[i].position;
    misfit.found_text.assign(text, fields[i].width);
    refuse(out,
           describe_misfit_field(misfit) + ", nor a block of " + memo_path);
    return 0;
  }
  return 0;
}

}  // namespace

std::string describe_misfit_field(const FieldsCheck& check) {
  std::string found = "nothing (past the end of the table)";
  if (check.found_text.size() == kTextPointerWidth) {
    found = "\"" + check.found_text + "\"";
  } else if (check.found_text.size() == kBinaryPointerWidth) {
    char hex[16];
    const std::string& t = check.found_text;
    std::snprintf(
        hex, sizeof hex, "%02X %02X %02X %02X",
        static_cast<unsigned char>(t[0]), static_cast<unsigned char>(t[1]),
        static_cast<unsigned char>(t[2]), static_cast<unsigned char>(t[3]));
    found = std::string("the bytes ") + hex;
  }
  return "the memo field at byte " + std::to_string(check.bad_position) +
         " of the table holds " + found +
         ", neither its old nor its new text nor what a torn write of them "
         "leaves";
}

int compare_table_since_pack(FileOps& ops, int table_fd,
                             std::uint64_t table_size,
                             const JournalContents& journal,
                             const std::string& memo_path,
                             std::uint64_t memo_size, TableSincePack* out) {
  *out = TableSincePack();
  FieldLayout layout;
  const Dialect* dialect = nullptr;
  if (!read_layout(ops, table_fd, table_size, &layout, &dialect, out) ||
      !same_layout(layout, journal, out)) {
    return 0;
  }
  const std::vector<JournalRewrite>& fields = journal.rewrites.fields;
  FieldsCheck check;
  int error = check_recorded_fields(ops, table_fd, table_size, fields, &check,
                                    FieldsRule::kOthersKept);
  if (error != 0) return error;
  if (!check.fit) {
    refuse(out, "the memo field at byte " + std::to_string(check.bad_position) +
                    " lies past the end of the table");
    return 0;
  }
  if (check.other_shares_bytes) {
    refuse(out,
           "the table's program has written a memo field that shares "
           "bytes with another the journal recorded");
    return 0;
  }
  const std::uint32_t block_size = memo_block_size(ops, memo_path, *dialect);
  error = others_name_memos(ops, table_fd, layout, *dialect, fields, check.now,
                            memo_path, memo_size, block_size, out);
  if (error != 0 || !out->why.empty()) return error;
  if (!none_unclaimed(ops, table_fd, layout, *dialect, journal, check.now,
                      memo_path, memo_size, block_size, out)) {
    return 0;
  }
  out->kept.assign(fields.size(), false);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (check.now[i] != FieldNow::kOther) continue;
    out->kept[i] = true;
    ++out->kept_count;
  }
  out->all_old = check.all_old;
  out->fits = true;
  return 0;
}

}  // namespace zelvorn
