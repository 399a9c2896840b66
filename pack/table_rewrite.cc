#include "pack/table_rewrite.h"

#include <vector>

#include "dbase/dialect.h"
#include "plan/memo_field_walk.h"

namespace zelvorn {

int rewrite_memo_fields(FileOps& ops, int table_fd, const FieldLayout& layout,
                        const PackPlan& plan, const MemoPlacement& placement,
                        std::size_t* attempted) {
  const std::vector<MemoPointer>& pointers = plan.pointers;
  *attempted = 0;
  if (pointers.empty()) return 0;  // the table is not touched at all
  std::vector<unsigned char> buffer;
  std::size_t p = 0;
  while (p < pointers.size()) {
    std::uint64_t per_chunk = records_per_chunk(layout);
    std::uint64_t first =
        1 + (pointers[p].record_number - 1) / per_chunk * per_chunk;
    RecordChunk chunk = chunk_at(layout, first);
    std::size_t end = p;
    while (end < pointers.size() &&
           pointers[end].record_number < first + chunk.count) {
      ++end;
    }
    *attempted = end;
    std::size_t done = 0;
    int error = read_chunk(ops, table_fd, chunk, &buffer, &done);
    if (error != 0) return error;
    for (std::size_t q = p; q < end; ++q) {
      unsigned char* record =
          buffer.data() + (pointers[q].record_number - first) *
                              static_cast<std::uint64_t>(layout.record_length);
      write_pointer(
          layout.pointer_width, placement.new_blocks[q],
          reinterpret_cast<char*>(
              record + layout.memo_field_offsets[pointers[q].memo_index]));
    }
    std::size_t written = 0;
    error = ops.seek(table_fd, chunk.position);
    if (error == 0) error = ops.write(table_fd, buffer.data(), done, &written);
    if (error != 0) return error;
    p = end;
  }
  return ops.sync(table_fd);
}

int put_back_memo_fields(FileOps& ops, int table_fd, const FieldLayout& layout,
                         const PackPlan& plan, std::size_t count) {
  // Last first: where memo fields overlap (a damaged descriptor length),
  // each field then gets back the bytes it had before its own rewrite,
  // and the earliest rewrite of a byte decides it, as it was before.
  int first_error = 0;
  for (std::size_t i = count; i-- > 0;) {
    const MemoPointer& pointer = plan.pointers[i];
    char text[kMemoFieldWidth];
    old_memo_field_text(plan, i, text);
    std::size_t done = 0;
    int error = ops.seek(table_fd, memo_field_position(layout,
                                                       pointer.record_number,
                                                       pointer.memo_index));
    if (error == 0) {
      error = ops.write(table_fd, text, layout.pointer_width, &done);
    }
    if (error != 0 && first_error == 0) first_error = error;
  }
  int error = ops.sync(table_fd);
  return first_error != 0 ? first_error : error;
}

}  // namespace zelvorn
