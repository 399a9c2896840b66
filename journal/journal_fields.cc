#include "journal/journal_fields.h"

#include <algorithm>
#include <cerrno>

#include "dbase/dialect.h"

namespace zelvorn {

namespace {

constexpr std::uint64_t kChunkBytes = 256 * 1024;

// A run of fields, in position order, read and written as one piece.
struct Chunk {
  std::size_t first = 0;  // into the sorted order
  std::size_t end = 0;
  std::uint64_t low = 0;  // byte range in the table
  std::uint64_t high = 0;
};

// The fields' indices by position; a stable sort keeps the pack's order
// among fields that begin at the same byte.
std::vector<std::size_t> by_position(
    const std::vector<JournalRewrite>& fields) {
  std::vector<std::size_t> order(fields.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) {
                     return fields[a].position < fields[b].position;
                   });
  return order;
}

// The chunk from sorted index `first`: fields that overlap the chunk
// always join it, so that shared bytes are worked out in one place.
Chunk chunk_from(const std::vector<JournalRewrite>& fields,
                 const std::vector<std::size_t>& order, std::size_t first) {
  Chunk c;
  c.first = first;
  c.low = fields[order[first]].position;
  c.high = c.low + fields[order[first]].width;
  std::size_t j = first + 1;
  while (j < order.size()) {
    std::uint64_t at = fields[order[j]].position;
    std::uint64_t width = fields[order[j]].width;
    if (at >= c.high && at + width - c.low > kChunkBytes) break;
    c.high = std::max(c.high, at + width);
    ++j;
  }
  c.end = j;
  return c;
}

// The old and the new value of each byte of the chunk that a field
// covers.
struct Images {
  std::string old_bytes, new_bytes;
  std::vector<bool> covered;
};

Images images_of(const std::vector<JournalRewrite>& fields,
                 const std::vector<std::size_t>& order, const Chunk& c) {
  std::size_t length = static_cast<std::size_t>(c.high - c.low);
  Images im{std::string(length, '\0'), std::string(length, '\0'),
            std::vector<bool>(length, false)};
  for (std::size_t k = c.first; k < c.end; ++k) {
    const JournalRewrite& f = fields[order[k]];
    char new_text[kMemoFieldWidth];
    write_pointer(f.width, f.new_block, new_text);
    std::size_t at = static_cast<std::size_t>(f.position - c.low);
    for (std::size_t b = 0; b < f.width; ++b) {
      if (!im.covered[at + b]) im.old_bytes[at + b] = f.old_text[b];
      im.new_bytes[at + b] = new_text[b];
      im.covered[at + b] = true;
    }
  }
  return im;
}

int read_range(FileOps& ops, int fd, std::uint64_t at, std::string* bytes) {
  std::size_t got = 0;
  while (got < bytes->size()) {
    std::size_t done = 0;
    int error =
        ops.read_at(fd, at + got, &(*bytes)[got], bytes->size() - got, &done);
    if (error != 0) return error;
    if (done == 0) return EIO;  // the table ended before its recorded size
    got += done;
  }
  return 0;
}

bool fits_table(const std::vector<JournalRewrite>& fields,
                std::uint64_t table_size, FieldsCheck* check) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (table_size < fields[i].width ||
        fields[i].position > table_size - fields[i].width) {
      check->bad_field = i;
      check->bad_position = fields[i].position;
      return false;
    }
  }
  return true;
}

// Whether the field at `at` of the chunk (which begins at byte `low` of
// the table) holds what a write torn by a power cut can leave: each of
// its pieces within one sector of the file (kSectorBytes, from the
// file's start) all old or all new, since a disk writes a sector whole
// or not at all. A byte whose old and new values are the same counts as
// either. Sets *field_old and *field_new to whether the field holds its
// old or its new bytes whole.
bool piece_by_piece(const std::string& now, const Images& im, std::uint64_t low,
                    std::size_t at, std::size_t width, bool* field_old,
                    bool* field_new) {
  std::size_t end = at + width;
  *field_old = *field_new = true;
  for (std::size_t from = at; from < end;) {
    std::uint64_t sector_end = ((low + from) / kSectorBytes + 1) * kSectorBytes;
    std::size_t to = static_cast<std::size_t>(
        std::min<std::uint64_t>(sector_end - low, end));
    bool is_old = true, is_new = true;
    for (std::size_t b = from; b < to; ++b) {
      if (now[b] != im.old_bytes[b]) is_old = false;
      if (now[b] != im.new_bytes[b]) is_new = false;
    }
    if (!is_old && !is_new) return false;
    if (!is_old) *field_old = false;
    if (!is_new) *field_new = false;
    from = to;
  }
  return true;
}

FieldNow field_now(bool field_old, bool field_new) {
  if (field_old) return FieldNow::kOld;
  return field_new ? FieldNow::kNew : FieldNow::kTorn;
}

// Whether a field that holds another program's write overlaps another
// recorded field: in position order, each field against the one before
// that reaches furthest.
bool other_shares_bytes(const std::vector<JournalRewrite>& fields,
                        const std::vector<std::size_t>& order,
                        const std::vector<FieldNow>& now) {
  std::uint64_t reach = 0;
  std::size_t reacher = 0;
  for (std::size_t k = 0; k < order.size(); ++k) {
    const JournalRewrite& f = fields[order[k]];
    if (k > 0 && f.position < reach &&
        (now[order[k]] == FieldNow::kOther ||
         now[reacher] == FieldNow::kOther)) {
      return true;
    }
    if (k == 0 || f.position + f.width > reach) {
      reach = f.position + f.width;
      reacher = order[k];
    }
  }
  return false;
}

}  // namespace

int check_recorded_fields(FileOps& ops, int table_fd, std::uint64_t table_size,
                          const std::vector<JournalRewrite>& fields,
                          FieldsCheck* check, FieldsRule rule) {
  *check = FieldsCheck();
  if (!fits_table(fields, table_size, check)) return 0;
  check->all_old = check->all_new = true;
  const bool keep_others = rule == FieldsRule::kOthersKept;
  if (keep_others) check->now.assign(fields.size(), FieldNow::kOther);
  std::vector<std::size_t> order = by_position(fields);
  for (std::size_t first = 0; first < order.size();) {
    Chunk c = chunk_from(fields, order, first);
    Images im = images_of(fields, order, c);
    std::string now(im.old_bytes.size(), '\0');
    int error = read_range(ops, table_fd, c.low, &now);
    if (error != 0) return error;
    for (std::size_t k = c.first; k < c.end; ++k) {
      std::size_t at =
          static_cast<std::size_t>(fields[order[k]].position - c.low);
      const std::size_t width = fields[order[k]].width;
      bool field_old = false, field_new = false;
      if (piece_by_piece(now, im, c.low, at, width, &field_old, &field_new)) {
        if (!field_old) check->all_old = false;
        if (!field_new) check->all_new = false;
        if (keep_others) check->now[order[k]] = field_now(field_old, field_new);
        continue;
      }
      check->all_old = check->all_new = false;
      if (keep_others) continue;  // kOther, as marked
      check->bad_field = order[k];
      check->bad_position = fields[order[k]].position;
      check->found_text = now.substr(at, width);
      return 0;
    }
    first = c.end;
  }
  check->fit = true;
  if (keep_others) {
    check->other_shares_bytes = other_shares_bytes(fields, order, check->now);
  }
  return 0;
}

namespace {

// write_memo_fields of fields in position order.
int write_in_order(
    FileOps& ops, int table_fd, std::uint64_t table_size, std::size_t count,
    const std::function<void(std::size_t, JournalRewrite*)>& field,
    const FieldWrite& how, std::size_t* attempted) {
  const bool old_text = how.text == FieldText::kOld;
  auto left_as_is = [&how](std::size_t i) {
    return how.kept != nullptr && !how.kept->empty() && (*how.kept)[i];
  };
  int first_error = 0;
  std::string bytes;
  std::vector<bool> covered;
  // The chunk's fields as read while finding its end, so that each field
  // is worked out once more only where it begins the next chunk.
  std::vector<JournalRewrite> chunk;
  JournalRewrite f;
  for (std::size_t first = 0; first < count;) {
    // The chunk: fields that overlap it always join it, so that shared
    // bytes are worked out in one place; others while it stays small.
    field(first, &f);
    chunk.assign(1, f);
    const std::uint64_t low = f.position;
    std::uint64_t high = low + f.width;
    std::uint64_t last = low;
    std::size_t end = first + 1;
    int error =
        table_size < f.width || f.position > table_size - f.width ? EINVAL : 0;
    for (; error == 0 && end < count; ++end) {
      field(end, &f);
      if (f.position < last || table_size < f.width ||
          f.position > table_size - f.width) {
        error = EINVAL;
        break;
      }
      if (f.position >= high && f.position + f.width - low > kChunkBytes) break;
      last = f.position;
      high = std::max<std::uint64_t>(high, f.position + f.width);
      chunk.push_back(f);
    }
    if (error != 0) return error;
    if (attempted != nullptr) *attempted = end;
    // No zeros first: the read fills every byte, and on a failed read the
    // chunk is not written.
    bytes.resize(static_cast<std::size_t>(high - low));
    error = read_range(ops, table_fd, low, &bytes);
    if (error == 0) {
      if (old_text) covered.assign(bytes.size(), false);
      for (std::size_t k = first; k < end; ++k) {
        if (left_as_is(k)) continue;
        const JournalRewrite& g = chunk[k - first];
        char text[kMemoFieldWidth];
        if (old_text) {
          std::copy(g.old_text, g.old_text + g.width, text);
        } else {
          write_pointer(g.width, g.new_block, text);
        }
        std::size_t at = static_cast<std::size_t>(g.position - low);
        for (std::size_t b = 0; b < g.width; ++b) {
          if (old_text && covered[at + b]) continue;
          bytes[at + b] = text[b];
          if (old_text) covered[at + b] = true;
        }
      }
      std::size_t done = 0;
      error = ops.seek(table_fd, low);
      if (error == 0)
        error = ops.write(table_fd, bytes.data(), bytes.size(), &done);
    }
    if (error != 0) {
      if (!how.go_on) return error;
      if (first_error == 0) first_error = error;
    }
    first = end;
  }
  int error = ops.sync(table_fd);
  return first_error != 0 ? first_error : error;
}

}  // namespace

int write_memo_fields(
    FileOps& ops, int table_fd, std::uint64_t table_size, std::size_t count,
    const std::function<void(std::size_t, JournalRewrite*)>& field,
    const FieldWrite& how, std::size_t* attempted) {
  if (attempted != nullptr) *attempted = 0;
  if (count == 0) return 0;  // the table is not touched at all
  std::vector<std::uint64_t> positions;
  JournalRewrite f;
  bool in_order = true;
  for (std::size_t i = 0; i < count && in_order && !how.in_position_order;
       ++i) {
    field(i, &f);
    in_order = i == 0 || f.position >= positions.back();
    positions.assign(1, f.position);
  }
  if (in_order) {
    return write_in_order(ops, table_fd, table_size, count, field, how,
                          attempted);
  }
  // Memo fields of a damaged layout may come out of position order: they
  // are taken in position order, a stable sort keeping the given order
  // among fields that begin at the same byte. Any of them may then have
  // been written once the first chunk was.
  positions.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    field(i, &f);
    positions[i] = f.position;
  }
  std::vector<std::size_t> order(count);
  for (std::size_t i = 0; i < count; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) {
                     return positions[a] < positions[b];
                   });
  std::vector<bool> kept_in_order;
  if (how.kept != nullptr && !how.kept->empty()) {
    kept_in_order.resize(count);
    for (std::size_t k = 0; k < count; ++k) {
      kept_in_order[k] = (*how.kept)[order[k]];
    }
  }
  FieldWrite sorted = how;
  sorted.kept = &kept_in_order;
  std::size_t done = 0;
  int error = write_in_order(
      ops, table_fd, table_size, count,
      [&](std::size_t k, JournalRewrite* g) { field(order[k], g); }, sorted,
      &done);
  if (attempted != nullptr) *attempted = done == 0 ? 0 : count;
  return error;
}

int write_recorded_fields(FileOps& ops, int table_fd, std::uint64_t table_size,
                          const std::vector<JournalRewrite>& fields,
                          const std::vector<bool>& kept) {
  FieldsCheck unused;
  if (!fits_table(fields, table_size, &unused)) return EINVAL;
  FieldWrite how;
  how.kept = &kept;
  return write_memo_fields(
      ops, table_fd, table_size, fields.size(),
      [&](std::size_t i, JournalRewrite* f) { *f = fields[i]; }, how);
}

}  // namespace zelvorn
