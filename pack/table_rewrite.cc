#include "pack/table_rewrite.h"

#include <limits>

#include "dbase/dialect.h"
#include "journal/journal_fields.h"

namespace zelvorn {

namespace {

// Pointer `index` of the plan as the field writer takes it: its new
// block from `placement` where given, its old bytes where not.
void field_of(const PackPlan& plan, const FieldLayout& layout,
              const MemoPlacement* placement, std::size_t index,
              JournalRewrite* field) {
  const MemoPointer& pointer = plan.pointers[index];
  field->position =
      memo_field_position(layout, pointer.record_number, pointer.memo_index);
  field->width = static_cast<std::uint32_t>(layout.pointer_width);
  if (placement != nullptr) {
    field->new_block = placement->new_blocks[index];
  } else {
    old_memo_field_text(plan, index, field->old_text);
  }
}

// Whether the plan's pointers give fields in position order: pointers
// by record and by memo field within it, and memo fields whose offsets
// do not fall and lie within a record, so that no field of a record
// begins after the first of the next.
bool fields_in_position_order(const PackPlan& plan, const FieldLayout& layout,
                              std::size_t count) {
  const std::vector<std::uint32_t>& offsets = layout.memo_field_offsets;
  for (std::size_t m = 0; m < offsets.size(); ++m) {
    if (offsets[m] > layout.record_length) return false;
    if (m > 0 && offsets[m] < offsets[m - 1]) return false;
  }
  if (count > 0 && plan.pointers[0].record_number == 0) return false;
  for (std::size_t i = 1; i < count; ++i) {
    const MemoPointer& a = plan.pointers[i - 1];
    const MemoPointer& b = plan.pointers[i];
    if (b.record_number < a.record_number ||
        (b.record_number == a.record_number && b.memo_index < a.memo_index)) {
      return false;
    }
  }
  return true;
}

// The plan checked that every memo field lies within the table; a table
// that ends before one fails the chunk's read.
constexpr std::uint64_t kWithinTheTable =
    std::numeric_limits<std::uint64_t>::max();

}  // namespace

int rewrite_memo_fields(FileOps& ops, int table_fd, const FieldLayout& layout,
                        const PackPlan& plan, const MemoPlacement& placement,
                        std::size_t* attempted) {
  FieldWrite how;
  how.text = FieldText::kNew;
  how.in_position_order =
      fields_in_position_order(plan, layout, plan.pointers.size());
  return write_memo_fields(
      ops, table_fd, kWithinTheTable, plan.pointers.size(),
      [&](std::size_t i, JournalRewrite* f) {
        field_of(plan, layout, &placement, i, f);
      },
      how, attempted);
}

int put_back_memo_fields(FileOps& ops, int table_fd, const FieldLayout& layout,
                         const PackPlan& plan, std::size_t count) {
  // Where memo fields overlap (a damaged descriptor length), each byte
  // gets back the value the first field over it recorded, as it was
  // before any rewrite.
  FieldWrite how;
  how.text = FieldText::kOld;
  how.go_on = true;
  if (count == 0) return ops.sync(table_fd);
  how.in_position_order = fields_in_position_order(plan, layout, count);
  return write_memo_fields(
      ops, table_fd, kWithinTheTable, count,
      [&](std::size_t i, JournalRewrite* f) {
        field_of(plan, layout, nullptr, i, f);
      },
      how);
}

}  // namespace zelvorn
