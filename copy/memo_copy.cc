#include "copy/memo_copy.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/pack_status.h"
#include "copy/mapped_copy.h"
#include "copy/new_memo_writer.h"
#include "os/file_text.h"
#include "plan/memo_blocks.h"
#include "plan/memo_field_walk.h"
#include "surroundings/run_limits.h"

namespace zelvorn {

PackStatus write_failed(int error, CopyOutcome* outcome) {
  outcome->why = "cannot write the new memo file: " + describe_error(error);
  outcome->write_error = error;
  return PackStatus::kNewMemoWriteFailed;
}

PackStatus too_many_blocks(CopyOutcome* outcome) {
  outcome->why = describe_too_many_blocks();
  return PackStatus::kNewMemoWriteFailed;
}

void OldMemoMap::release() {
  crew.helpers.reset();
  crew.jobs.clear();
  crew.pointed.reset();
  if (data != nullptr) ops->unmap(data, size);
  data = nullptr;
}

namespace {

// The copy through reads, where the old memo file cannot be mapped.
PackStatus copy_memos_from_reads(const CopyFiles& files, const PackPlan& plan,
                                 MemoPlacement* placement,
                                 const volatile std::sig_atomic_t* interrupted,
                                 const RecordsDone& records_done,
                                 CopyOutcome* outcome) {
  FileOps& ops = *files.ops;
  OldMemoReader reader(ops, files.backup_fd);
  const PointedBlocks pointed(plan);
  NewMemoWriter writer(ops, files.new_memo_fd, 1 << 20,
                       new_memo_header_bytes(plan.shape));
  std::uint64_t next = first_new_block(plan.shape);
  std::uint64_t handed = 0;  // bytes of the memo written
  auto copy_bytes = [&](const unsigned char* data, std::size_t size) {
    if (writer.append(data, size) != 0) {
      return PackStatus::kNewMemoWriteFailed;
    }
    handed += size;
    return PackStatus::kOk;
  };
  const std::uint64_t record_count =
      plan.layout.record_count > 0
          ? static_cast<std::uint64_t>(plan.layout.record_count)
          : 0;
  placement->new_blocks.spill_as(plan.pointers);
  placement->new_blocks.resize(plan.pointers.size());
  for (std::size_t i = 0; i < plan.pointers.size(); ++i) {
    const MemoPointer& pointer = plan.pointers[i];
    // The copy learns the memo's length and new block as it goes.
    placement->new_blocks[i] = static_cast<std::uint32_t>(next);
    std::string cause;
    MemoSpan span;
    MemoRepair repair;
    handed = 0;
    // A salvage's cut memos are copied as cut; the fields of a block that
    // begins no memo are none of these pointers any more.
    PackStatus status = walk_memo(
        reader, plan.shape, plan.memo_bytes, pointer.old_block, pointed,
        copy_bytes, &cause, &span, nullptr, plan.memos_cut ? &repair : nullptr);
    if (status == PackStatus::kOk && repair.kind == MemoRepairKind::kNotAMemo) {
      cause = repair.why;
      status = PackStatus::kMemoReadFailed;
    }
    // The copy is the memo's blocks whole: what the old file lacks of
    // them is zeros.
    if (status == PackStatus::kOk &&
        writer.append_zeros(span.new_blocks * plan.shape.new_block_size -
                            handed) != 0) {
      status = PackStatus::kNewMemoWriteFailed;
    }
    if (status == PackStatus::kNewMemoWriteFailed) {
      return write_failed(writer.last_error(), outcome);
    }
    if (status == PackStatus::kMemoReadFailed) {
      outcome->why = describe_memo_field(plan.layout, pointer.record_number,
                                         pointer.memo_index) +
                     ": " + cause;
    }
    if (status != PackStatus::kOk) return status;
    next += span.new_blocks;
    if (next > kLastBlockNumber) return too_many_blocks(outcome);
    if (records_done) records_done(pointer.record_number, record_count);
    if (interrupted != nullptr && *interrupted) return PackStatus::kInterrupted;
  }
  if (records_done) records_done(record_count, record_count);
  if (writer.flush() != 0) return write_failed(writer.last_error(), outcome);
  placement->next_block = static_cast<std::uint32_t>(next);
  placement->known = true;
  return PackStatus::kOk;
}

// Copies every pointer's memo, each pointer a copy of its own.
CopyOutcome copy_each_memo(const CopyFiles& files, const PackPlan& plan,
                           MemoPlacement* placement,
                           const volatile std::sig_atomic_t* interrupted,
                           const RecordsDone& records_done) {
  FileOps& ops = *files.ops;
  CopyOutcome outcome;
  // The old memo file is mapped where it can be, and read where not.
  const unsigned char* map = nullptr;
  // Where the memory limit leaves no room for the mapping beside what
  // the copy needs, the file is read: a mapping that fits the limit
  // would leave the copy's own buffers without room.
  // A cut memo is copied through reads, which give it its new end.
  if (!plan.pointers.empty() && !plan.memos_cut &&
      mapping_fits_memory(ops, memory_needed(plan), plan.memo_bytes) &&
      ops.map_read_only(files.backup_fd, plan.memo_bytes, &map) == 0) {
    OldMemoMap here;
    OldMemoMap& kept = files.old_map != nullptr ? *files.old_map : here;
    kept.release();
    kept.ops = &ops;
    kept.data = map;
    kept.size = plan.memo_bytes;
    outcome.status =
        copy_memos_from_map(files, map, plan.memo_bytes, plan, placement,
                            interrupted, records_done, &outcome, &kept.crew);
    return outcome;
  }
  outcome.status = copy_memos_from_reads(files, plan, placement, interrupted,
                                         records_done, &outcome);
  return outcome;
}

}  // namespace

CopyOutcome copy_memos(const CopyFiles& files, const PackPlan& plan,
                       MemoPlacement* placement,
                       const volatile std::sig_atomic_t* interrupted,
                       const RecordsDone& records_done) {
  if (!plan.shape.dialect->memos_shared || !pointers_share_a_memo(plan)) {
    return copy_each_memo(files, plan, placement, interrupted, records_done);
  }
  // Where memos stay shared, the first pointer to each old block is
  // copied, and the later ones take its copy: the pointers in order of
  // their old blocks, record order kept among those of one block.
  const PointerList& pointers = plan.pointers;
  // Four bytes a pointer each, spilled as the pointers are.
  SpilledList<std::uint32_t> order;
  order.spill_as(pointers);
  order.resize(pointers.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    order[i] = static_cast<std::uint32_t>(i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) {
                     return pointers[a].old_block < pointers[b].old_block;
                   });
  // first[i]: the earliest pointer to pointer i's old block.
  SpilledList<std::uint32_t> first;
  first.spill_as(pointers);
  first.resize(pointers.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    const bool same = k > 0 && pointers[order[k]].old_block ==
                                   pointers[order[k - 1]].old_block;
    first[order[k]] = same ? first[order[k - 1]] : order[k];
  }
  SpilledList<std::uint32_t>().swap(order);
  PackPlan distinct;
  distinct.table_path = plan.table_path;
  distinct.memo_path = plan.memo_path;
  distinct.layout = plan.layout;
  distinct.memo_bytes = plan.memo_bytes;
  distinct.shape = plan.shape;
  distinct.memos_cut = plan.memos_cut;
  distinct.pointers.spill_as(plan.pointers);
  // copy_of[i] for a first pointer: its place among the copied ones.
  SpilledList<std::uint32_t> copy_of;
  copy_of.spill_as(pointers);
  copy_of.resize(pointers.size());
  for (std::size_t i = 0; i < pointers.size(); ++i) {
    if (first[i] != i) continue;
    copy_of[i] = static_cast<std::uint32_t>(distinct.pointers.size());
    distinct.pointers.push_back(pointers[i]);
  }
  MemoPlacement copies;
  CopyOutcome outcome =
      copy_each_memo(files, distinct, &copies, interrupted, records_done);
  if (outcome.status != PackStatus::kOk) return outcome;
  placement->new_blocks.spill_as(plan.pointers);
  placement->new_blocks.resize(pointers.size());
  for (std::size_t i = 0; i < pointers.size(); ++i) {
    placement->new_blocks[i] = copies.new_blocks[copy_of[first[i]]];
  }
  placement->next_block = copies.next_block;
  placement->known = true;
  return outcome;
}

}  // namespace zelvorn
