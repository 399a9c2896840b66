// The rewrite's parts: its fields packed into a few bytes each, in
// sections of kPartFields fields, packed on helper threads and read back.
#include <algorithm>
#include <cstring>
#include <memory>

#include "dbase/dialect.h"
#include "dbase/memo_field_text.h"
#include "journal/journal.h"
#include "journal/journal_section.h"
#include "os/helper_threads.h"

namespace zelvorn {

namespace {

constexpr char kRewriteTag[] = "ZVJR";
// Pieces of a rewrite section are handed on at about this size.
constexpr std::size_t kPieceBytes = 64 * 1024;
// A packed field takes at least a byte for each of its three parts.
constexpr std::size_t kFewestPackedFieldBytes = 3;
// The fields of one part of a rewrite (the last part holds those left):
// at most 416 KiB packed.
constexpr std::size_t kPartFields = 16384;
// Threads that pack parts beside the one that writes them, at most.
constexpr int kMostPackingHelpers = 4;

// An old text of 10 characters is packed as one of these forms.
constexpr std::uint64_t kSpacedForm = 0;      // its number behind spaces
constexpr std::uint64_t kZeroFilledForm = 1;  // its number in 10 digits
constexpr std::uint64_t kRawForm = 2;         // its 10 bytes follow

void encode_file_id(const JournalFileId& id, unsigned char* out) {
  encode_u64(id.device, out);
  encode_u64(id.inode, out + 8);
  encode_u64(id.size, out + 16);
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

void write_old_text_form(std::uint64_t form, std::uint32_t number, char* text) {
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

// A field of a rewrite part, three parts, each a varint:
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
  } else if (f.old_form == OldBytesForm::kZeroFilled || number >= 1000000000u) {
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
  n += put_varint(
      out + n, zigzag(std::int64_t{number} - std::int64_t{before->old_number})
                       << 2 |
                   form);
  before->old_number = number;
  return n;
}

// The most bytes a packed field takes: a position of 10, a new block of
// 5, old bytes kept as they were of 11.
constexpr std::size_t kMostPackedFieldBytes = 26;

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

// A part of a rewrite, packed whole: the bytes of its section, checksum
// and all, ready to be handed on.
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
  part->size = close_section(kRewriteTag, bytes, at);
}

// The fields of a rewrite part, packed as append_packed_field writes
// them: appends `count` fields to *fields; they fill the reader's bytes.
bool decode_packed_fields(JournalReader* r, std::uint64_t count,
                          std::uint32_t width,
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
    f.position =
        before.position + static_cast<std::uint64_t>(unzigzag(r->varint()));
    if (!number_from(before.new_block, r->varint(), &f.new_block)) return false;
    before.position = f.position;
    before.new_block = f.new_block;
    const std::uint64_t old = r->varint();
    if (width == kBinaryPointerWidth) {
      if (!number_from(before.old_number, old, &before.old_number)) {
        return false;
      }
      encode_u32(before.old_number,
                 reinterpret_cast<unsigned char*>(f.old_text));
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

}  // namespace

// The fields go in parts of kPartFields (the last may hold fewer), each
// a section of its own that carries the new memo file's id, the count of
// all fields, the index of its first field and its own count. The parts
// are packed on helper threads where `processors` allow, a few ahead of
// the one handed on.
int encode_journal_rewrites(
    const JournalFileId& new_memo, std::size_t count,
    const std::function<void(std::size_t, JournalRewrite*)>& field,
    const std::function<int(const char*, std::size_t)>& put, int processors) {
  const std::size_t parts =
      std::max<std::size_t>(1, (count + kPartFields - 1) / kPartFields);
  const int helpers = helpers_for(parts, processors, kMostPackingHelpers);
  const std::size_t slots =
      helpers > 0 ? 2 * static_cast<std::size_t>(helpers) : 1;
  const std::size_t most_bytes =
      kPartHeadBytes + std::min(count, kPartFields) * kMostPackedFieldBytes +
      kSectionTrailBytes;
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

std::uint64_t journal_rewrites_bytes(
    std::size_t count,
    const std::function<void(std::size_t, JournalRewrite*)>& field,
    int processors) {
  std::uint64_t bytes = 0;
  encode_journal_rewrites(
      JournalFileId(), count, field,
      [&bytes](const char*, std::size_t size) {
        bytes += size;
        return 0;
      },
      processors);
  return bytes;
}

std::string encode_journal_rewrites(const JournalRewrites& rewrites) {
  std::string out;
  encode_journal_rewrites(
      rewrites.new_memo, rewrites.fields.size(),
      [&](std::size_t i, JournalRewrite* f) { *f = rewrites.fields[i]; },
      [&](const char* piece, std::size_t size) {
        out.append(piece, size);
        return 0;
      },
      1);
  return out;
}

// The parts must agree on the new memo file and the count, follow one
// another field by field, and only a rewrite of no fields has a part of
// none.
RewriteState decode_rewrite_parts(const std::string& bytes, std::size_t* at,
                                  std::uint32_t width,
                                  JournalRewrites* rewrites) {
  std::uint64_t count = 0;
  bool first_part = true;
  while (first_part || rewrites->fields.size() < count) {
    if (!first_part && *at == bytes.size()) return RewriteState::kTorn;
    std::uint64_t length = 0;
    const SectionCheck check = check_section(bytes, *at, kRewriteTag, &length);
    if (check != SectionCheck::kWhole) {
      return check == SectionCheck::kTorn ? RewriteState::kTorn
                                          : RewriteState::kAltered;
    }
    JournalReader r{
        bytes, *at + kSectionHeadBytes,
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

}  // namespace zelvorn
