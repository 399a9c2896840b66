#include "journal/journal.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "dbase/dialect.h"
#include "dbase/memo_field_text.h"
#include "journal/crc32c.h"
#include "os/helper_threads.h"
#include "os/file_text.h"

namespace zelvorn {

const char kJournalSuffix[] = "-journal";
const char kJournalDraftSuffix[] = "-journal.tmp";
const char kNewMemoSuffix[] = "-new";

namespace {

constexpr char kBeginTag[] = "ZVJB";
constexpr char kRewriteTag[] = "ZVJR";
constexpr char kFinishedTag[] = "ZVJF";
// Version 5 packs each field of the rewrite section into a few bytes
// (differences from the field before, see append_packed_field); before
// it a field took 22. Version 4 records the width of the table's memo
// pointers (10 or 4 bytes); before it every pointer was 10 characters. Version 3 adds the
// finished mark behind the rewrite section. Version 2 closes the rewrite
// section with a CRC-32C, which runs at the speed of memory; version 1
// closed it with FNV-1a, byte by byte. Journals of all are read still.
// The beginning closes with FNV-1a in all, so that its version is known
// before the rewrite is checked.
constexpr std::uint32_t kVersion = 5;
constexpr std::uint32_t kFirstPackedVersion = 5;
constexpr std::uint32_t kFirstMarkVersion = 3;
constexpr std::uint32_t kFirstWidthVersion = 4;
constexpr std::uint32_t kFnvRewriteVersion = 1;
constexpr std::size_t kSectionHeadBytes = 12;   // tag and length
constexpr std::size_t kSectionTrailBytes = 16;  // length and checksum
// Pieces of a rewrite section are handed on at about this size.
constexpr std::size_t kPieceBytes = 64 * 1024;
// A packed field takes at least a byte for each of its three parts.
constexpr std::size_t kFewestPackedFieldBytes = 3;
// The fields of one part of a rewrite of version 5 (the last part holds
// those left): at most 416 KiB packed.
constexpr std::size_t kPartFields = 16384;
// Threads that pack parts beside the one that writes them, at most.
constexpr int kMostPackingHelpers = 4;

// An old text of 10 characters is packed as one of these forms.
constexpr std::uint64_t kSpacedForm = 0;      // its number behind spaces
constexpr std::uint64_t kZeroFilledForm = 1;  // its number in 10 digits
constexpr std::uint64_t kRawForm = 2;         // its 10 bytes follow

constexpr std::uint64_t kFnvOffset = 14695981039346656037ull;
constexpr std::uint64_t kFnvPrime = 1099511628211ull;

std::uint64_t fnv1a(std::uint64_t hash, const std::string& bytes,
                    std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    hash ^= static_cast<unsigned char>(bytes[i]);
    hash *= kFnvPrime;
  }
  return hash;
}

void put_u32(std::string* out, std::uint32_t value) {
  unsigned char b[4];
  encode_u32(value, b);
  out->append(reinterpret_cast<const char*>(b), 4);
}

void put_u64(std::string* out, std::uint64_t value) {
  put_u32(out, static_cast<std::uint32_t>(value));
  put_u32(out, static_cast<std::uint32_t>(value >> 32));
}

void put_text(std::string* out, const std::string& text) {
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  out->append(text);
}

void put_file_id(std::string* out, const JournalFileId& id) {
  put_u64(out, id.device);
  put_u64(out, id.inode);
  put_u64(out, id.size);
}

void put_head(std::string* out, const char* tag, std::uint64_t length) {
  out->append(tag, 4);
  put_u64(out, length);
}

// Signed differences as unsigned numbers, small either way:
// 0, -1, 1, -2, ... become 0, 1, 2, 3, ...
std::uint64_t zigzag(std::int64_t value) {
  return (static_cast<std::uint64_t>(value) << 1) ^
         static_cast<std::uint64_t>(value >> 63);
}

std::int64_t unzigzag(std::uint64_t value) {
  return static_cast<std::int64_t>(value >> 1) ^
         -static_cast<std::int64_t>(value & 1);
}

// Appends `value` 7 bits a byte, lowest first, the high bit set on every
// byte but the last; returns the bytes it took.
std::size_t put_varint(unsigned char* out, std::uint64_t value) {
  std::size_t n = 0;
  while (value >= 0x80) {
    out[n++] = static_cast<unsigned char>(value | 0x80);
    value >>= 7;
  }
  out[n++] = static_cast<unsigned char>(value);
  return n;
}

// The number an old text of 10 characters is the spaced or zero-filled
// form of: spaces, then digits of which the first is not 0 (or the one
// digit 0), is the spaced form of the digits' value; 10 digits are the
// zero-filled form of theirs. Both only for values of 32 bits. Returns
// kRawForm for any other text.
std::uint64_t form_of_old_text(const char* text, std::uint32_t* number) {
  if (read_formatted_memo_block_number(text, number)) {
    // Ten digits behind no space are the zero-filled form.
    return text[0] == ' ' ? kSpacedForm : kZeroFilledForm;
  }
  // Zeros before the digits: ten digits of 32 bits.
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < kMemoFieldWidth; ++i) {
    const unsigned digit = static_cast<unsigned char>(text[i]) - '0';
    if (digit > 9) return kRawForm;
    value = value * 10 + digit;
  }
  if (value > 0xFFFFFFFFu) return kRawForm;
  *number = static_cast<std::uint32_t>(value);
  return kZeroFilledForm;
}

void write_old_text_form(std::uint64_t form, std::uint32_t number,
                         char* text) {
  if (form == kSpacedForm) {
    format_memo_block_number(number, text);
    return;
  }
  for (std::size_t i = kMemoFieldWidth; i-- > 0;) {
    text[i] = static_cast<char>('0' + number % 10);
    number /= 10;
  }
}

// What a packed field is told against: the field before it.
struct PackedBefore {
  std::uint64_t position = 0;
  std::uint32_t new_block = 0;
  std::uint32_t old_number = 0;  // of the last old text had from a number
};

// A field of a rewrite section of version 5, three parts, each a varint:
//   the byte position less the one before (zigzag);
//   the new block less the one before (zigzag);
//   the old bytes: of 4-byte pointers, their number less the last old
//     number (zigzag); of 10 characters, that difference (zigzag)
//     shifted left by two with the form in the low two bits (0 the
//     number behind spaces, 1 in 10 digits), or the form 2 alone
//     followed by the 10 bytes as they were.
// A table walked in record order gives differences of a byte or two.
std::size_t append_packed_field(const JournalRewrite& f, PackedBefore* before,
                                unsigned char* out) {
  std::size_t n = put_varint(
      out, zigzag(static_cast<std::int64_t>(f.position - before->position)));
  n += put_varint(out + n, zigzag(std::int64_t{f.new_block} -
                                  std::int64_t{before->new_block}));
  before->position = f.position;
  before->new_block = f.new_block;
  std::uint32_t number = f.old_number;
  std::uint64_t form = kRawForm;
  if (f.width == kBinaryPointerWidth) {
    if (f.old_form != OldBytesForm::kBinary) {
      number = decode_u32(reinterpret_cast<const unsigned char*>(f.old_text));
    }
    n += put_varint(out + n, zigzag(std::int64_t{number} -
                                    std::int64_t{before->old_number}));
    before->old_number = number;
    return n;
  }
  if (f.old_form == OldBytesForm::kText) {
    form = form_of_old_text(f.old_text, &number);
  } else if (f.old_form == OldBytesForm::kZeroFilled ||
             number >= 1000000000u) {
    // Ten digits behind no space are the zero-filled form, whichever
    // form gave them.
    form = kZeroFilledForm;
  } else {
    form = kSpacedForm;
  }
  if (form == kRawForm) {
    n += put_varint(out + n, kRawForm);
    std::memcpy(out + n, f.old_text, kMemoFieldWidth);
    return n + kMemoFieldWidth;
  }
  n += put_varint(out + n, zigzag(std::int64_t{number} -
                                  std::int64_t{before->old_number})
                                   << 2 |
                               form);
  before->old_number = number;
  return n;
}

// The most bytes a packed field takes: a position of 10, a new block of
// 5, old bytes kept as they were of 11.
constexpr std::size_t kMostPackedFieldBytes = 26;

// The 22 bytes of a field in a journal of version 1 to 4.
void append_fixed_field(const JournalRewrite& f, unsigned char* out) {
  encode_u32(static_cast<std::uint32_t>(f.position), out);
  encode_u32(static_cast<std::uint32_t>(f.position >> 32), out + 4);
  char* old_text = reinterpret_cast<char*>(out + 8);
  std::memcpy(old_text, f.old_text, kMemoFieldWidth);
  if (f.old_form == OldBytesForm::kBinary) {
    std::memset(old_text, 0, kMemoFieldWidth);
    encode_u32(f.old_number, out + 8);
  } else if (f.old_form == OldBytesForm::kSpaced) {
    write_old_text_form(kSpacedForm, f.old_number, old_text);
  } else if (f.old_form == OldBytesForm::kZeroFilled) {
    write_old_text_form(kZeroFilledForm, f.old_number, old_text);
  }
  encode_u32(f.new_block, out + 8 + kMemoFieldWidth);
}

// Reads little-endian values from a byte range, never past its end; a
// read that would go past it sets `short_` and yields zeros.
struct Reader {
  const std::string& bytes;
  std::size_t at;
  std::size_t end;
  bool short_ = false;

  bool has(std::size_t n) {
    if (short_ || end - at < n) short_ = true;
    return !short_;
  }
  std::uint32_t u32() {
    if (!has(4)) return 0;
    std::uint32_t v = decode_u32(
        reinterpret_cast<const unsigned char*>(bytes.data()) + at);
    at += 4;
    return v;
  }
  std::uint64_t u64() {
    std::uint64_t low = u32();
    return low | (static_cast<std::uint64_t>(u32()) << 32);
  }
  std::string text() {
    std::uint32_t n = u32();
    if (!has(n)) return std::string();
    std::string t = bytes.substr(at, n);
    at += n;
    return t;
  }
  std::uint64_t varint() {
    std::uint64_t value = 0;
    for (unsigned shift = 0; shift < 64; shift += 7) {
      if (!has(1)) return 0;
      const unsigned char b = static_cast<unsigned char>(bytes[at++]);
      // The tenth byte holds the top bit only.
      if (shift == 63 && b > 1) short_ = true;
      value |= std::uint64_t{b & 0x7Fu} << shift;
      if (b < 0x80) {
        // As put_varint writes it, in the fewest bytes: one number has
        // one encoding, so that what is read encodes back the same.
        if (b == 0 && shift > 0) short_ = true;
        return value;
      }
    }
    short_ = true;  // longer than 10 bytes: no number of 64 bits
    return 0;
  }
  void raw(char* out, std::size_t n) {
    if (!has(n)) return;
    std::memcpy(out, bytes.data() + at, n);
    at += n;
  }
  JournalFileId file_id() {
    JournalFileId id;
    id.device = u64();
    id.inode = u64();
    id.size = u64();
    return id;
  }
};

enum class SectionCheck { kWhole, kTorn, kAltered };

enum class Checksum { kFnv1a, kCrc32c };

// The checksum of bytes [from, to) of `bytes`, as `kind` computes it;
// a CRC-32C takes the low 32 bits of the 64.
std::uint64_t checksum_of(Checksum kind, const std::string& bytes,
                          std::size_t from, std::size_t to) {
  if (kind == Checksum::kFnv1a) return fnv1a(kFnvOffset, bytes, from, to);
  return crc32c(0, bytes.data() + from, to - from);
}

// Looks at the section that starts at `at`: whole (its length fits the
// bytes and its checksum holds), torn (fewer bytes than it says) or
// altered. On kWhole, *length is its length.
SectionCheck check_section(const std::string& bytes, std::size_t at,
                           const char* tag, Checksum kind,
                           std::uint64_t* length) {
  std::size_t present = bytes.size() - at;
  if (present < kSectionHeadBytes) {
    // Too short to say its length: a tag that begins right is torn.
    std::size_t n = present < 4 ? present : 4;
    return bytes.compare(at, n, tag, n) == 0 ? SectionCheck::kTorn
                                             : SectionCheck::kAltered;
  }
  if (bytes.compare(at, 4, tag, 4) != 0) return SectionCheck::kAltered;
  Reader r{bytes, at + 4, bytes.size()};
  std::uint64_t declared = r.u64();
  if (declared < kSectionHeadBytes + kSectionTrailBytes) {
    return SectionCheck::kAltered;
  }
  if (declared > present) return SectionCheck::kTorn;
  std::size_t end = at + static_cast<std::size_t>(declared);
  Reader trail{bytes, end - kSectionTrailBytes, end};
  std::uint64_t repeated = trail.u64();
  std::uint64_t checksum = trail.u64();
  if (repeated != declared ||
      checksum != checksum_of(kind, bytes, at, end - 8)) {
    return SectionCheck::kAltered;
  }
  *length = declared;
  return SectionCheck::kWhole;
}

bool decode_begin(const std::string& bytes, std::size_t end,
                  JournalBegin* begin, std::uint32_t* version) {
  Reader r{bytes, kSectionHeadBytes, end - kSectionTrailBytes};
  *version = r.u32();
  if (*version < kFnvRewriteVersion || *version > kVersion) return false;
  begin->table_path = r.text();
  begin->memo_path = r.text();
  begin->backup_path = r.text();
  begin->memo_leaf = r.text();
  begin->table = r.file_id();
  begin->old_memo = r.file_id();
  begin->memo_mode = static_cast<mode_t>(r.u32());
  begin->memo_owner = static_cast<uid_t>(r.u32());
  begin->memo_group = static_cast<gid_t>(r.u32());
  begin->pointer_width = kMemoFieldWidth;
  if (*version >= kFirstWidthVersion) begin->pointer_width = r.u32();
  if (begin->pointer_width != kMemoFieldWidth && begin->pointer_width != 4) {
    return false;
  }
  return !r.short_ && r.at == r.end;
}

// The fields of a section of version 5, packed as append_packed_field
// writes them.
// Appends `count` fields to *fields; they fill the reader's bytes.
bool decode_packed_fields(Reader* r, std::uint64_t count, std::uint32_t width,
                          std::vector<JournalRewrite>* fields) {
  // Each field takes a few bytes at least, so nothing is reserved that
  // the bytes do not hold.
  if (r->short_ || count > (r->end - r->at) / kFewestPackedFieldBytes) {
    return false;
  }
  const std::size_t first = fields->size();
  fields->resize(first + static_cast<std::size_t>(count));
  PackedBefore before;
  // A number of 32 bits, `difference` from `base`; false where none is.
  auto number_from = [](std::uint32_t base, std::uint64_t difference,
                        std::uint32_t* number) {
    // No difference of two numbers of 32 bits is larger.
    if (difference > 0x1FFFFFFFFull) return false;
    const std::int64_t value = std::int64_t{base} + unzigzag(difference);
    if (value < 0 || value > 0xFFFFFFFFll) return false;
    *number = static_cast<std::uint32_t>(value);
    return true;
  };
  for (std::size_t i = first; i < fields->size(); ++i) {
    JournalRewrite& f = (*fields)[i];
    f.width = width;
    f.position = before.position +
                 static_cast<std::uint64_t>(unzigzag(r->varint()));
    if (!number_from(before.new_block, r->varint(), &f.new_block)) return false;
    before.position = f.position;
    before.new_block = f.new_block;
    const std::uint64_t old = r->varint();
    if (width == kBinaryPointerWidth) {
      if (!number_from(before.old_number, old, &before.old_number)) return false;
      encode_u32(before.old_number, reinterpret_cast<unsigned char*>(f.old_text));
    } else if (old == kRawForm) {
      r->raw(f.old_text, kMemoFieldWidth);
      std::uint32_t unused = 0;
      if (form_of_old_text(f.old_text, &unused) != kRawForm) return false;
    } else {
      const std::uint64_t form = old & 3;
      if (form != kSpacedForm && form != kZeroFilledForm) return false;
      if (!number_from(before.old_number, old >> 2, &before.old_number)) {
        return false;
      }
      // A number of 10 digits behind no space is the zero-filled form.
      if (form == kSpacedForm && before.old_number >= 1000000000u) {
        return false;
      }
      write_old_text_form(form, before.old_number, f.old_text);
    }
    if (r->short_) return false;
  }
  return r->at == r->end;
}

bool decode_rewrites(const std::string& bytes, std::size_t at,
                     std::size_t end, std::uint32_t width,
                     JournalRewrites* rewrites) {
  Reader r{bytes, at + kSectionHeadBytes, end - kSectionTrailBytes};
  rewrites->new_memo = r.file_id();
  std::uint64_t count = r.u64();
  // The count must account for exactly the bytes there are, so nothing
  // is reserved that the bytes do not hold.
  if (r.short_ || (r.end - r.at) % kJournalRewriteBytes != 0 ||
      count != (r.end - r.at) / kJournalRewriteBytes) {
    return false;
  }
  rewrites->fields.resize(static_cast<std::size_t>(count));
  for (JournalRewrite& f : rewrites->fields) {
    f.position = r.u64();
    r.raw(f.old_text, kMemoFieldWidth);
    f.new_block = r.u32();
    f.width = width;
  }
  return !r.short_;
}

// The parts of a rewrite of version 5 from byte *at on, up to the part
// that completes the count of fields they all carry; *at is then the
// byte behind it. The parts must agree on the new memo file and the
// count, follow one another field by field, and only a rewrite of no
// fields has a part of none.
RewriteState decode_rewrite_parts(const std::string& bytes, std::size_t* at,
                                  std::uint32_t width,
                                  JournalRewrites* rewrites) {
  std::uint64_t count = 0;
  bool first_part = true;
  while (first_part || rewrites->fields.size() < count) {
    if (!first_part && *at == bytes.size()) return RewriteState::kTorn;
    std::uint64_t length = 0;
    const SectionCheck check =
        check_section(bytes, *at, kRewriteTag, Checksum::kCrc32c, &length);
    if (check != SectionCheck::kWhole) {
      return check == SectionCheck::kTorn ? RewriteState::kTorn
                                          : RewriteState::kAltered;
    }
    Reader r{bytes, *at + kSectionHeadBytes,
             *at + static_cast<std::size_t>(length) - kSectionTrailBytes};
    const JournalFileId new_memo = r.file_id();
    const std::uint64_t all = r.u64();
    const std::uint64_t from = r.u64();
    const std::uint64_t in_part = r.u64();
    if (r.short_ || from != rewrites->fields.size()) {
      return RewriteState::kAltered;
    }
    if (first_part) {
      rewrites->new_memo = new_memo;
      count = all;
      // Nothing is reserved that the bytes could not hold (a rewrite cut
      // short holds fewer than its count).
      rewrites->fields.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(
          count, (bytes.size() - *at) / kFewestPackedFieldBytes)));
    } else if (new_memo.device != rewrites->new_memo.device ||
               new_memo.inode != rewrites->new_memo.inode ||
               new_memo.size != rewrites->new_memo.size || all != count) {
      return RewriteState::kAltered;
    }
    // Every part but the last holds kPartFields, as they are written.
    if (in_part != std::min<std::uint64_t>(kPartFields,
                                           count - rewrites->fields.size()) ||
        !decode_packed_fields(&r, in_part, width, &rewrites->fields)) {
      return RewriteState::kAltered;
    }
    *at += static_cast<std::size_t>(length);
    first_part = false;
  }
  return RewriteState::kWhole;
}

// A section of `tag` around `body`, closed by its length and FNV-1a 64.
std::string close_section(const char* tag, const std::string& body) {
  std::uint64_t length = kSectionHeadBytes + body.size() + kSectionTrailBytes;
  std::string out;
  put_head(&out, tag, length);
  out += body;
  put_u64(&out, length);
  put_u64(&out, fnv1a(kFnvOffset, out, 0, out.size()));
  return out;
}

}  // namespace

bool same_file_id(const JournalFileId& a, const JournalFileId& b) {
  return a.inode == b.inode && a.size == b.size;
}

std::string journal_path_of(const std::string& memo_path) {
  return memo_path + kJournalSuffix;
}

std::string journal_draft_path_of(const std::string& memo_path) {
  return memo_path + kJournalDraftSuffix;
}

std::string new_memo_path_of(const std::string& memo_path) {
  return memo_path + kNewMemoSuffix;
}

bool pack_names_free(FileOps& ops, const std::string& memo_path,
                     bool ask_name_limit, bool look_for_new_memo,
                     std::string* file, std::string* what,
                     std::string* reason) {
  std::string here;
  int error = ops.current_directory(&here);
  if (error != 0) {
    *file = ".";
    *what = "cannot reach the current directory";
    *reason = describe_error(error) + " (it may have been removed)";
    return false;
  }
  const std::string draft = journal_draft_path_of(memo_path);
  const std::string leaf = split_path(draft).leaf;
  std::uint64_t limit = 0;
  if (ask_name_limit &&
      ops.name_limit(directory_of(memo_path), &limit) == 0 &&
      leaf.size() > limit) {
    *file = draft;
    *what = "cannot make the journal";
    *reason = "its name has " + std::to_string(leaf.size()) +
              " bytes, the file system allows " + std::to_string(limit) +
              " (ENAMETOOLONG: " + describe_error(ENAMETOOLONG) + ")";
    return false;
  }
  const std::string new_memo = new_memo_path_of(memo_path);
  FileInfo info;
  if (look_for_new_memo && ops.lstat(new_memo, &info) == 0) {
    *file = new_memo;
    *what = "cannot create the new memo file";
    *reason = "a file of this name is in the way, with no journal beside "
              "it, and it is not provably a pack's own: move it away";
    return false;
  }
  return true;
}

std::uint64_t journal_bytes_of(const std::string& table_path,
                               const std::string& memo_path,
                               const std::string& backup_path,
                               std::uint64_t rewrite_bytes,
                               std::uint64_t* begin_bytes) {
  JournalBegin begin;
  begin.table_path = table_path;
  begin.memo_path = memo_path;
  begin.backup_path = backup_path;
  begin.memo_leaf = split_path(memo_path).leaf;
  const std::uint64_t beginning = encode_journal_begin(begin).size();
  if (begin_bytes != nullptr) *begin_bytes = beginning;
  return beginning + rewrite_bytes + kJournalFinishedMarkBytes;
}

std::string encode_journal_begin(const JournalBegin& begin) {
  return encode_journal_begin_of_version(begin, kVersion);
}

std::string encode_journal_begin_of_version(const JournalBegin& begin,
                                            std::uint32_t version) {
  std::string body;
  put_u32(&body, version);
  put_text(&body, begin.table_path);
  put_text(&body, begin.memo_path);
  put_text(&body, begin.backup_path);
  put_text(&body, begin.memo_leaf);
  put_file_id(&body, begin.table);
  put_file_id(&body, begin.old_memo);
  put_u32(&body, static_cast<std::uint32_t>(begin.memo_mode));
  put_u32(&body, static_cast<std::uint32_t>(begin.memo_owner));
  put_u32(&body, static_cast<std::uint32_t>(begin.memo_group));
  if (version >= kFirstWidthVersion) put_u32(&body, begin.pointer_width);
  return close_section(kBeginTag, body);
}

std::string encode_journal_finished_mark() {
  return close_section(kFinishedTag, std::string());
}

namespace {

void encode_u64(std::uint64_t value, unsigned char* out) {
  encode_u32(static_cast<std::uint32_t>(value), out);
  encode_u32(static_cast<std::uint32_t>(value >> 32), out + 4);
}

void encode_file_id(const JournalFileId& id, unsigned char* out) {
  encode_u64(id.device, out);
  encode_u64(id.inode, out + 8);
  encode_u64(id.size, out + 16);
}

// Closes a section of `tag` whose body lies in `bytes` from
// kSectionHeadBytes to `body_end`: its tag and length before, its length
// and CRC-32C behind (room for both left there). Returns its size.
std::size_t close_crc_section(const char* tag, unsigned char* bytes,
                              std::size_t body_end) {
  const std::uint64_t length = body_end + kSectionTrailBytes;
  std::memcpy(bytes, tag, 4);
  encode_u64(length, bytes + 4);
  encode_u64(length, bytes + body_end);
  encode_u64(crc32c(0, bytes, body_end + 8), bytes + body_end + 8);
  return static_cast<std::size_t>(length);
}

// Hands on `size` bytes in pieces of at most kPieceBytes.
int put_in_pieces(const unsigned char* bytes, std::size_t size,
                  const std::function<int(const char*, std::size_t)>& put) {
  for (std::size_t at = 0; at < size; at += kPieceBytes) {
    const int error = put(reinterpret_cast<const char*>(bytes) + at,
                          std::min(kPieceBytes, size - at));
    if (error != 0) return error;
  }
  return 0;
}

// A part of a rewrite of version 5, packed whole: the bytes of its
// section, checksum and all, ready to be handed on.
struct PackedPart {
  std::size_t number = 0;  // the part's, from 0
  std::unique_ptr<unsigned char[]> bytes;
  std::size_t size = 0;
};

constexpr std::size_t kPartHeadBytes = kSectionHeadBytes + 24 + 8 + 8 + 8;

// Packs part `part->number` of a rewrite of `count` fields: its fields
// (the part's first packed against nothing before it), then its head and
// trailer around them.
void pack_part(const JournalFileId& new_memo, std::size_t count,
               const std::function<void(std::size_t, JournalRewrite*)>& field,
               PackedPart* part) {
  const std::size_t first = part->number * kPartFields;
  const std::size_t end = std::min(count, first + kPartFields);
  unsigned char* bytes = part->bytes.get();
  std::size_t at = kPartHeadBytes;
  PackedBefore before;
  for (std::size_t i = first; i < end; ++i) {
    JournalRewrite f;
    field(i, &f);
    at += append_packed_field(f, &before, bytes + at);
  }
  encode_file_id(new_memo, bytes + kSectionHeadBytes);
  encode_u64(count, bytes + kSectionHeadBytes + 24);
  encode_u64(first, bytes + 44);
  encode_u64(end - first, bytes + 52);
  part->size = close_crc_section(kRewriteTag, bytes, at);
}

// Version 5: the fields in parts of kPartFields (the last may hold
// fewer), each part a section of its own that carries the new memo
// file's id, the count of all fields, the index of its first field and
// its own count. The parts are packed on helper threads where
// `processors` allow, a few ahead of the one handed on.
int encode_rewrite_parts(
    const JournalFileId& new_memo, std::size_t count,
    const std::function<void(std::size_t, JournalRewrite*)>& field,
    const std::function<int(const char*, std::size_t)>& put,
    int processors) {
  const std::size_t parts =
      std::max<std::size_t>(1, (count + kPartFields - 1) / kPartFields);
  const int helpers = helpers_for(parts, processors, kMostPackingHelpers);
  const std::size_t slots = helpers > 0 ? 2 * static_cast<std::size_t>(helpers) : 1;
  const std::size_t most_bytes =
      kPartHeadBytes +
      std::min(count, kPartFields) * kMostPackedFieldBytes + kSectionTrailBytes;
  std::vector<PackedPart> packed(slots);
  for (PackedPart& part : packed) {
    part.bytes.reset(new unsigned char[most_bytes]);
  }
  HelperThreads threads(slots, helpers, [&](std::size_t slot) {
    pack_part(new_memo, count, field, &packed[slot]);
  });
  auto hand_over = [&](std::size_t number) {
    if (number >= parts) return;
    packed[number % slots].number = number;
    threads.hand_over(number);
  };
  for (std::size_t n = 0; n < slots; ++n) hand_over(n);
  for (std::size_t n = 0; n < parts; ++n) {
    threads.wait_for(n);
    const PackedPart& part = packed[n % slots];
    const int error = put_in_pieces(part.bytes.get(), part.size, put);
    if (error != 0) return error;
    hand_over(n + slots);
  }
  return 0;
}

// Versions 2 to 4: one section of 22 bytes a field (for tests).
int encode_fixed_rewrites(
    const JournalFileId& new_memo, std::size_t count,
    const std::function<void(std::size_t, JournalRewrite*)>& field,
    const std::function<int(const char*, std::size_t)>& put) {
  const std::size_t head = kSectionHeadBytes + 24 + 8;
  std::vector<unsigned char> bytes(kJournalRewriteFixedBytes +
                                   count * kJournalRewriteBytes);
  encode_file_id(new_memo, bytes.data() + kSectionHeadBytes);
  encode_u64(count, bytes.data() + kSectionHeadBytes + 24);
  for (std::size_t i = 0; i < count; ++i) {
    JournalRewrite f;
    field(i, &f);
    append_fixed_field(f, bytes.data() + head + i * kJournalRewriteBytes);
  }
  const std::size_t size = close_crc_section(
      kRewriteTag, bytes.data(), head + count * kJournalRewriteBytes);
  return put_in_pieces(bytes.data(), size, put);
}

int encode_rewrites_of_version(
    const JournalFileId& new_memo, std::size_t count,
    const std::function<void(std::size_t, JournalRewrite*)>& field,
    const std::function<int(const char*, std::size_t)>& put,
    std::uint32_t version, int processors) {
  if (version >= kFirstPackedVersion) {
    return encode_rewrite_parts(new_memo, count, field, put, processors);
  }
  return encode_fixed_rewrites(new_memo, count, field, put);
}

}  // namespace

std::uint64_t journal_rewrites_bytes(
    std::size_t count,
    const std::function<void(std::size_t, JournalRewrite*)>& field,
    int processors) {
  std::uint64_t bytes = 0;
  encode_rewrite_parts(JournalFileId(), count, field,
                       [&bytes](const char*, std::size_t size) {
                         bytes += size;
                         return 0;
                       },
                       processors);
  return bytes;
}

int encode_journal_rewrites(
    const JournalFileId& new_memo, std::size_t count,
    const std::function<void(std::size_t, JournalRewrite*)>& field,
    const std::function<int(const char*, std::size_t)>& put, int processors) {
  return encode_rewrites_of_version(new_memo, count, field, put, kVersion,
                                    processors);
}

std::string encode_journal_rewrites_of_version(const JournalRewrites& rewrites,
                                               std::uint32_t version) {
  std::string out;
  encode_rewrites_of_version(
      rewrites.new_memo, rewrites.fields.size(),
      [&](std::size_t i, JournalRewrite* f) { *f = rewrites.fields[i]; },
      [&](const char* piece, std::size_t size) {
        out.append(piece, size);
        return 0;
      },
      version, 1);
  return out;
}

std::string encode_journal_rewrites(const JournalRewrites& rewrites) {
  return encode_journal_rewrites_of_version(rewrites, kVersion);
}

JournalContents decode_journal(const std::string& bytes) {
  JournalContents contents;
  std::uint64_t begin_length = 0;
  std::uint32_t version = 0;
  if (check_section(bytes, 0, kBeginTag, Checksum::kFnv1a, &begin_length) !=
          SectionCheck::kWhole ||
      !decode_begin(bytes, static_cast<std::size_t>(begin_length),
                    &contents.begin, &version)) {
    contents.begin = JournalBegin();
    return contents;  // kDamaged
  }
  contents.begin_state = BeginState::kWhole;
  contents.version = version;
  std::size_t at = static_cast<std::size_t>(begin_length);
  if (at == bytes.size()) return contents;  // kAbsent
  if (version >= kFirstPackedVersion) {
    contents.rewrite_state = decode_rewrite_parts(
        bytes, &at, contents.begin.pointer_width, &contents.rewrites);
  } else {
    std::uint64_t length = 0;
    SectionCheck check = check_section(
        bytes, at, kRewriteTag,
        version == kFnvRewriteVersion ? Checksum::kFnv1a : Checksum::kCrc32c,
        &length);
    // Only a journal with a finished mark may have bytes behind its
    // rewrite section.
    bool has_mark = version >= kFirstMarkVersion;
    if (check == SectionCheck::kTorn) {
      contents.rewrite_state = RewriteState::kTorn;
    } else if (check == SectionCheck::kAltered ||
               (!has_mark && at + length != bytes.size()) ||
               !decode_rewrites(bytes, at,
                                at + static_cast<std::size_t>(length),
                                contents.begin.pointer_width,
                                &contents.rewrites)) {
      contents.rewrite_state = RewriteState::kAltered;
    } else {
      contents.rewrite_state = RewriteState::kWhole;
      at += static_cast<std::size_t>(length);
    }
  }
  if (contents.rewrite_state != RewriteState::kWhole) {
    contents.rewrites = JournalRewrites();
  } else {
    if (at == bytes.size()) return contents;
    std::uint64_t mark_length = 0;
    bool whole = check_section(bytes, at, kFinishedTag, Checksum::kFnv1a,
                               &mark_length) == SectionCheck::kWhole &&
                 mark_length == kJournalFinishedMarkBytes &&
                 at + mark_length == bytes.size();
    contents.finished = whole ? FinishedMark::kWhole : FinishedMark::kPartial;
  }
  return contents;
}

}  // namespace zelvorn
