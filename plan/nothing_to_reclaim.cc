#include "plan/nothing_to_reclaim.h"

#include <algorithm>
#include <vector>

#include "dbase/dialect.h"
#include "plan/memo_pointers.h"

namespace zelvorn {

namespace {

bool is_backup_name_fault(const PackPlan& plan, const PlanFault& f) {
  return f.status == PackStatus::kMemoCannotMoveAside &&
         !plan.backup_dir.empty() &&
         (f.file == plan.backup_path || f.file == plan.table_backup_path);
}

// Whether a pack of `plan` placed as `placement` (every memo's length
// learned) would write both files again byte for byte: each pointer's new
// block its old one, its old text in the form a pack writes, nothing
// salvaged, and the new memo file's header (its next free block and block
// size with it) and length the old one's. The memos then lie where the
// pack would copy them, each block as it lies.
bool pack_changes_nothing(const PackPlan& plan,
                          const MemoPlacement& placement) {
  if (!placement.known || !plan.pointers_walked || !plan.salvaged.empty() ||
      !plan.blank_pointers.empty() || plan.memos_cut ||
      placement.new_blocks.size() != plan.pointers.size()) {
    return false;
  }
  const MemoFileShape& shape = plan.shape;
  if (shape.new_block_size != shape.block_size) return false;
  const std::size_t binary = kBinaryPointerWidth;
  const std::uint16_t written_form =
      plan.layout.pointer_width == binary ? kBinaryText : kSpacedText;
  for (std::size_t i = 0; i < plan.pointers.size(); ++i) {
    const MemoPointer& p = plan.pointers[i];
    if (placement.new_blocks[i] != p.old_block ||
        p.old_text_form != written_form) {
      return false;
    }
  }
  if (std::uint64_t{placement.next_block} * shape.new_block_size !=
      plan.memo_bytes) {
    return false;
  }
  std::vector<unsigned char> header = new_memo_header(shape, plan.memo_header);
  put_next_free(*shape.dialect, placement.next_block, header.data());
  return header == plan.memo_header;
}

// Whether every fault of the plan that gives a status is a backup name
// taken in the backup directory (5): what a pack that changes nothing
// does not come to.
bool only_backup_names_taken(const PackPlan& plan) {
  for (const std::vector<PlanFault>* list :
       {&plan.faults, &plan.record_faults}) {
    for (const PlanFault& f : *list) {
      if (f.status != PackStatus::kOk && !is_backup_name_fault(plan, f)) {
        return false;
      }
    }
  }
  return true;
}

// What can be told before any memo is read: the header's next free
// block is the end of the file, and, where each field gets its own copy
// (dBASE III, whose memos are read to their end marks), the pointers
// name blocks in the order a pack places their memos, from the first
// block on. (Where fields share a copy, a memo named again later keeps
// its place; their memos' heads are quick to read.)
bool could_be_in_place(const PackPlan& plan) {
  const MemoFileShape& shape = plan.shape;
  if (std::uint64_t{header_next_free(*shape.dialect, plan.memo_header.data())} *
          shape.block_size !=
      plan.memo_bytes) {
    return false;
  }
  if (shape.dialect->memos_shared) return true;
  std::uint64_t before = 0;
  for (std::size_t i = 0; i < plan.pointers.size(); ++i) {
    const std::uint64_t block = plan.pointers[i].old_block;
    if (i == 0 ? block != first_old_block(shape) : block <= before) {
      return false;
    }
    before = block;
  }
  return true;
}

}  // namespace

bool nothing_to_reclaim(FileOps& ops, const PlanFiles& files,
                        const PackPlan& plan) {
  if (!plan.memo_readable || !plan.pointers_walked ||
      !only_backup_names_taken(plan) || !could_be_in_place(plan)) {
    return false;
  }
  MemoPlacement placement;
  LaterFaults faults;
  learn_memo_lengths(ops, files, plan, &placement, &faults);
  return faults.status == PackStatus::kOk && faults.damaged_pointers == 0 &&
         pack_changes_nothing(plan, placement);
}

void drop_backup_name_faults(const PackPlan& plan, LaterFaults* found) {
  std::vector<PlanFault>& faults = found->faults;
  faults.erase(std::remove_if(faults.begin(), faults.end(),
                              [&plan](const PlanFault& f) {
                                return is_backup_name_fault(plan, f);
                              }),
               faults.end());
  found->status = PackStatus::kOk;
  for (const std::vector<PlanFault>* list :
       {&found->faults, &found->record_faults}) {
    for (const PlanFault& f : *list) {
      if (found->status == PackStatus::kOk) found->status = f.status;
    }
  }
}

}  // namespace zelvorn
