/*
 * Turns a journal's beginning and finished mark into bytes, and reads a whole journal back into a
 * JournalContents. Writing builds a body of little-endian integers and length-prefixed texts, then
 * closes it between head and trail. Reading goes front to back, each section starting where the
 * one before it ended, and stops at the first that is not whole. The beginning must come first
 * because its pointer width is needed to read the rewrite parts.
 */
#include "journal/journal.h"

#include <cstring>

#include "dbase/dialect.h"
#include "journal/crc32c.h"
#include "journal/journal_section.h"

namespace zelvorn {

namespace {

constexpr char kBeginTag[] = "ZVJB";
constexpr char kFinishedTag[] = "ZVJF";

void put_u32(std::string* out, std::uint32_t value) {
  unsigned char b[4];
  encode_u32(value, b);
  out->append(reinterpret_cast<const char*>(b), 4);
}

void put_u64(std::string* out, std::uint64_t value) {
  put_u32(out, static_cast<std::uint32_t>(value));
  put_u32(out, static_cast<std::uint32_t>(value >> 32));
}

// The length goes before the bytes with no terminator, so an empty text still takes 4 bytes.
void put_text(std::string* out, const std::string& text) {
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  out->append(text);
}

void put_file_id(std::string* out, const JournalFileId& id) {
  put_u64(out, id.device);
  put_u64(out, id.inode);
  put_u64(out, id.size);
}

// A section of `tag` around `body`.
std::string section_of(const char* tag, const std::string& body) {
  std::string out(kSectionHeadBytes, '\0');
  out += body;
  out.resize(out.size() + kSectionTrailBytes);
  // The pointer is taken only after the last resize, which may move the buffer; the zeros standing
  // in for head and trail are overwritten here.
  close_section(tag, reinterpret_cast<unsigned char*>(&out[0]),
                kSectionHeadBytes + body.size());
  return out;
}

// The version a journal's beginning states, where its tag is right and
// the bytes hold as many as it says it has; 0 where they do not. Its
// checksum is not asked: no layout but this version's is known.
std::uint32_t stated_version(const std::string& bytes) {
  // The head and a u32 must be present before either is read below.
  if (bytes.size() < kSectionHeadBytes + 4 ||
      bytes.compare(0, 4, kBeginTag) != 0) {
    return 0;
  }
  JournalReader r{bytes, 4, bytes.size()};
  const std::uint64_t length = r.u64();
  if (length < kSectionHeadBytes + 4 + kSectionTrailBytes ||
      length > bytes.size()) {
    return 0;
  }
  return r.u32();
}

bool decode_begin(const std::string& bytes, std::size_t end,
                  JournalBegin* begin) {
  // Starts behind the version, which stated_version has read, and stops before the trail, so that
  // no text can run into the repeated length or checksum.
  JournalReader r{bytes, kSectionHeadBytes + 4, end - kSectionTrailBytes};
  begin->table_path = r.text();
  begin->memo_path = r.text();
  begin->backup_path = r.text();
  begin->memo_leaf = r.text();
  begin->table_backup_path = r.text();
  begin->table = r.file_id();
  begin->old_memo = r.file_id();
  begin->memo_mode = static_cast<mode_t>(r.u32());
  begin->memo_owner = static_cast<uid_t>(r.u32());
  begin->memo_group = static_cast<gid_t>(r.u32());
  begin->pointer_width = r.u32();
  begin->salvage_blank_fields = r.u64();
  begin->salvage_cut_fields = r.u64();
  // The width decides how every recorded field is read and written, so any other value makes the
  // whole beginning damaged.
  if (begin->pointer_width != kMemoFieldWidth &&
      begin->pointer_width != kBinaryPointerWidth) {
    return false;
  }
  // Bytes left over count against the beginning just as missing ones do.
  return !r.short_ && r.at == r.end;
}

}  // namespace

// Needs room for the trail behind `body_end`. The checksum goes last because it covers both
// lengths. For an empty body, `body_end` is 12 and the length 28: the length is repeated at byte
// 12, and the CRC of the first 20 bytes goes at byte 20.
std::size_t close_section(const char* tag, unsigned char* bytes,
                          std::size_t body_end) {
  const std::uint64_t length = body_end + kSectionTrailBytes;
  std::memcpy(bytes, tag, 4);
  encode_u64(length, bytes + 4);
  encode_u64(length, bytes + body_end);
  encode_u64(crc32c(0, bytes, body_end + 8), bytes + body_end + 8);
  return static_cast<std::size_t>(length);
}

// `at` must not lie past the end of `bytes`, or the subtraction wraps. *length is set only for
// kWhole.
SectionCheck check_section(const std::string& bytes, std::size_t at,
                           const char* tag, std::uint64_t* length) {
  std::size_t present = bytes.size() - at;
  if (present < kSectionHeadBytes) {
    // Too short to say its length: a tag that begins right is torn.
    std::size_t n = present < 4 ? present : 4;
    return bytes.compare(at, n, tag, n) == 0 ? SectionCheck::kTorn
                                             : SectionCheck::kAltered;
  }
  if (bytes.compare(at, 4, tag, 4) != 0) return SectionCheck::kAltered;
  JournalReader r{bytes, at + 4, bytes.size()};
  std::uint64_t declared = r.u64();
  // A shorter length would let the trail overlap the head, or begin before the section.
  if (declared < kSectionHeadBytes + kSectionTrailBytes) {
    return SectionCheck::kAltered;
  }
  // Tested before `end` is worked out, so the reads and the checksum below stay within the bytes.
  if (declared > present) return SectionCheck::kTorn;
  std::size_t end = at + static_cast<std::size_t>(declared);
  JournalReader trail{bytes, end - kSectionTrailBytes, end};
  std::uint64_t repeated = trail.u64();
  std::uint64_t checksum = trail.u64();
  if (repeated != declared ||
      checksum != crc32c(0, bytes.data() + at, end - 8 - at)) {
    return SectionCheck::kAltered;
  }
  *length = declared;
  return SectionCheck::kWhole;
}

bool salvages_fields(const JournalBegin& begin) {
  return begin.salvage_blank_fields != 0 || begin.salvage_cut_fields != 0;
}

bool same_file_id(const JournalFileId& a, const JournalFileId& b) {
  return a.inode == b.inode && a.size == b.size;
}

// The + 1 makes up for the division rounding down: a table of 4,000 bytes gives 65,536 + 76 + 22 *
// 1,001 = 87,634.
std::uint64_t most_journal_bytes(std::uint64_t table_bytes) {
  // 22 bytes for each 4 of the table hold a field, its share of its
  // part's 76 and the finished mark; 64 KiB the beginning's paths.
  return 64 * 1024 + 76 + 22 * (table_bytes / kBinaryPointerWidth + 1);
}

// The order here must match decode_begin's reads exactly; a changed layout needs a new
// kJournalVersion, by which decode_journal tells layouts apart.
std::string encode_journal_begin(const JournalBegin& begin) {
  std::string body;
  put_u32(&body, kJournalVersion);
  put_text(&body, begin.table_path);
  put_text(&body, begin.memo_path);
  put_text(&body, begin.backup_path);
  put_text(&body, begin.memo_leaf);
  put_text(&body, begin.table_backup_path);
  put_file_id(&body, begin.table);
  put_file_id(&body, begin.old_memo);
  put_u32(&body, static_cast<std::uint32_t>(begin.memo_mode));
  put_u32(&body, static_cast<std::uint32_t>(begin.memo_owner));
  put_u32(&body, static_cast<std::uint32_t>(begin.memo_group));
  put_u32(&body, begin.pointer_width);
  put_u64(&body, begin.salvage_blank_fields);
  put_u64(&body, begin.salvage_cut_fields);
  return section_of(kBeginTag, body);
}

std::string encode_journal_finished_mark() {
  return section_of(kFinishedTag, std::string());
}

JournalContents decode_journal(const std::string& bytes) {
  JournalContents contents;
  const std::uint32_t version = stated_version(bytes);
  // A version of 0 leaves the default kDamaged in place.
  if (version != kJournalVersion) {
    if (version != 0) {
      contents.begin_state = BeginState::kOtherVersion;
      contents.version = version;
    }
    return contents;
  }
  std::uint64_t begin_length = 0;
  if (check_section(bytes, 0, kBeginTag, &begin_length) !=
          SectionCheck::kWhole ||
      !decode_begin(bytes, static_cast<std::size_t>(begin_length),
                    &contents.begin)) {
    // decode_begin may have filled some members before it failed; they are dropped so that no
    // caller sees half a beginning.
    contents.begin = JournalBegin();
    return contents;  // kDamaged
  }
  contents.begin_state = BeginState::kWhole;
  contents.version = version;
  std::size_t at = static_cast<std::size_t>(begin_length);
  if (at == bytes.size()) return contents;  // kAbsent
  // Moves `at` on past the parts, to where a finished mark would begin.
  contents.rewrite_state = decode_rewrite_parts(
      bytes, &at, contents.begin.pointer_width, &contents.rewrites);
  if (contents.rewrite_state != RewriteState::kWhole) {
    // Fields read before the failure are dropped, while the beginning stays available.
    contents.rewrites = JournalRewrites();
    return contents;
  }
  if (at == bytes.size()) return contents;
  std::uint64_t mark_length = 0;
  // The mark must be the journal's last 28 bytes: one with a body, or with anything behind it,
  // counts as kPartial even if its checksum is right.
  const bool whole = check_section(bytes, at, kFinishedTag, &mark_length) ==
                         SectionCheck::kWhole &&
                     mark_length == kJournalFinishedMarkBytes &&
                     at + mark_length == bytes.size();
  contents.finished = whole ? FinishedMark::kWhole : FinishedMark::kPartial;
  return contents;
}

}  // namespace zelvorn
