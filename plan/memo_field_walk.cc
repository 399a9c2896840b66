#include "plan/memo_field_walk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/pack_status.h"
#include "dbase/dialect.h"
#include "dbase/memo_field_text.h"
#include "os/file_text.h"

namespace zelvorn {

namespace {

// The table is read in chunks of whole records of about this size, and
// the table rewrite writes them back so: small enough that the buffer
// stays in the processor's cache as the fields are parsed, and that a
// small table faults in few pages of fresh memory (with 1 MiB chunks the
// buffer's pages were about a tenth of the walk of 10,000 records).
constexpr std::size_t kTableChunkBytes = 128 << 10;

std::uint32_t last_memo_field_end(const FieldLayout& layout) {
  return *std::max_element(layout.memo_field_offsets.begin(),
                           layout.memo_field_offsets.end()) +
         static_cast<std::uint32_t>(layout.pointer_width);
}

}  // namespace

std::uint64_t records_per_chunk(const FieldLayout& layout) {
  return std::max<std::uint64_t>(1, kTableChunkBytes / layout.record_length);
}

RecordChunk chunk_at(const FieldLayout& layout, std::uint64_t first) {
  RecordChunk chunk;
  chunk.first = first;
  chunk.count = std::min<std::uint64_t>(
      records_per_chunk(layout),
      static_cast<std::uint64_t>(layout.record_count) - first + 1);
  chunk.position =
      layout.header_length +
      (first - 1) * static_cast<std::uint64_t>(layout.record_length);
  chunk.wanted = static_cast<std::size_t>(chunk.count * layout.record_length);
  // The last record may end early in a file cut short, as long as its
  // memo fields are all there.
  chunk.needed = static_cast<std::size_t>(
      (chunk.count - 1) * layout.record_length + last_memo_field_end(layout));
  return chunk;
}

int read_chunk(FileOps& ops, int fd, const RecordChunk& chunk,
               std::vector<unsigned char>* buffer, std::size_t* done) {
  buffer->resize(chunk.wanted);
  int error = ops.seek(fd, chunk.position);
  if (error == 0) error = ops.read(fd, buffer->data(), chunk.wanted, done);
  if (error == 0 && *done < chunk.needed) error = EIO;
  return error;
}

std::int64_t memo_field_value(const FieldLayout& layout, const char* text,
                              bool* formatted) {
  std::uint32_t number = 0;
  *formatted = layout.pointer_width == kMemoFieldWidth &&
               read_formatted_memo_block_number(text, &number);
  return *formatted ? number : read_pointer(layout.pointer_width, text);
}

std::string describe_chunk_read_error(const RecordChunk& chunk, int error) {
  return "read error at byte " + std::to_string(chunk.position) + ": " +
         describe_error(error);
}

std::string describe_memo_field(const FieldLayout& layout,
                                std::uint64_t record_number,
                                std::size_t memo_index) {
  return "record " + std::to_string(record_number) + ", field " +
         layout.memo_field_names[memo_index];
}

PackStatus walk_memo_fields(FileOps& ops, int table_fd,
                            const FieldLayout& layout,
                            const MemoFieldVisitor& visit,
                            const RecordsDone& records_done, std::string* why) {
  if (layout.record_count <= 0 || layout.memo_field_offsets.empty()) {
    return PackStatus::kOk;
  }
  const std::uint64_t record_count =
      static_cast<std::uint64_t>(layout.record_count);
  std::vector<unsigned char> buffer;
  for (std::uint64_t first = 1; first <= record_count;
       first += records_per_chunk(layout)) {
    RecordChunk chunk = chunk_at(layout, first);
    std::size_t done = 0;
    int error = read_chunk(ops, table_fd, chunk, &buffer, &done);
    if (error != 0) {
      *why = describe_chunk_read_error(chunk, error);
      return PackStatus::kTableDoesNotFit;
    }
    for (std::uint64_t r = 0; r < chunk.count; ++r) {
      unsigned char* record = buffer.data() + r * layout.record_length;
      for (std::size_t m = 0; m < layout.memo_field_offsets.size(); ++m) {
        MemoFieldVisit field;
        field.text =
            reinterpret_cast<char*>(record + layout.memo_field_offsets[m]);
        field.value = memo_field_value(layout, field.text, &field.formatted);
        if (field.value == 0) continue;
        field.record_number = first + r;
        field.memo_index = m;
        PackStatus status = visit(field);
        if (status != PackStatus::kOk) return status;
      }
      if (records_done) records_done(first + r, record_count);
    }
  }
  return PackStatus::kOk;
}

}  // namespace zelvorn
