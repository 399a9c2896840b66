/*
 * Works out how many blocks the copy of each memo takes and at which block of the new memo file it
 * begins. The pointers are taken in order: each memo is walked from its old block to find its
 * length, then given the block at a running counter, which moves on by that length. The counter
 * and the table of shared copies carry over from pointer to pointer, so the order decides the
 * result. Faults go out through a callback, and the placement counts as known only if the counter
 * stays within the last block number.
 */
#include "plan/memo_lengths.h"

#include <algorithm>
#include <vector>

#include "dbase/dialect.h"

namespace zelvorn {

bool learn_memo_length(OldMemoReader& reader, const PointedBlocks& pointed,
                       std::uint64_t first, std::uint64_t record_number,
                       std::size_t memo_index, const PackPlan& plan,
                       const NoteMemoFault& note, std::uint64_t* blocks,
                       std::uint64_t* old_blocks, MemoRepair* repair) {
  std::string cause;
  MemoEnd end;
  MemoSpan span;
  // The repair is handed over only for a salvage; otherwise a memo that cannot be walked ends as a
  // fault here.
  if (walk_memo(reader, plan.shape, plan.memo_bytes, first, pointed,
                MemoBlockVisitor(), &cause, &span, &end,
                plan.salvage ? repair : nullptr) != PackStatus::kOk) {
    note(PackStatus::kMemoReadFailed, record_number, memo_index, cause);
    return false;
  }
  // No fault is noted here, but the caller still counts the pointer as damaged. *blocks is left
  // unset on either false return.
  if (plan.salvage && repair->kind == MemoRepairKind::kNotAMemo) {
    return false;
  }
  // Information only, hence kOk: the length is stored and the memo placed all the same.
  if (!end.double_mark) {
    note(PackStatus::kOk, record_number, memo_index,
         "the memo from block " + std::to_string(first) +
             " ends with one 0x1A, not two, and no pair follows "
             "before the next memo a record points to: some "
             "readers read on to the next pair, a pack keeps it "
             "up to there");
  }
  *blocks = span.new_blocks;
  if (old_blocks != nullptr) {
    *old_blocks = blocks_of(span.old_bytes, plan.shape.block_size);
  }
  return true;
}

// The fault is noted only by the call that crosses the limit. With *next one below the last block
// number and 3 blocks to place, the memo gets its block, *next ends two past the limit and the
// fault is noted; the next call returns false without a second one.
bool place_memo(std::uint64_t blocks, std::uint64_t record_number,
                std::size_t memo_index, const NoteMemoFault& note,
                std::uint64_t* next, std::uint32_t* new_block) {
  bool fits = *next <= kLastBlockNumber;
  *new_block = fits ? static_cast<std::uint32_t>(*next) : 0;
  *next += blocks;
  if (*next > kLastBlockNumber && fits) {
    note(PackStatus::kNewMemoWriteFailed, record_number, memo_index,
         describe_too_many_blocks());
  }
  return fits;
}

void learn_memo_lengths(FileOps& ops, const PlanFiles& files,
                        const PackPlan& plan, MemoPlacement* placement,
                        LaterFaults* faults) {
  if (plan.lengths_learned_in_walk) *placement = plan.placed_in_walk;
  if (placement->known || !plan.pointers_walked) return;
  OldMemoReader reader(ops, files.memo_fd);
  const PointedBlocks pointed(plan);
  // Kept in 64 bits, so that a count past the last block number shows instead of wrapping.
  std::uint64_t next = first_new_block(plan.shape);
  const NoteMemoFault note = [&](PackStatus status, std::uint64_t record,
                                 std::size_t memo_index,
                                 const std::string& reason) {
    add_record_fault(faults, plan, status, plan.memo_path, record, memo_index,
                     reason);
  };
  // Where the block size changes, the old lengths are not had from the
  // new ones: kept apart, in step with the pointers. So they are where
  // memos are shared, as one pointer's new block no longer tells where
  // the copy of the one before it ends, and where a memo is not found
  // (its pointer keeps new block 0, and no length).
  SharedCopies shared(plan, true);
  bool old_lengths_apart =
      plan.shape.new_block_size != plan.shape.block_size || shared.active();
  SpilledList<std::uint32_t>& new_blocks = placement->new_blocks;
  SpilledList<std::uint32_t>& old_lengths = placement->old_lengths;
  new_blocks.spill_as(plan.pointers);
  old_lengths.spill_as(plan.pointers);
  new_blocks.assign(plan.pointers.size(), 0);
  old_lengths.assign(plan.pointers.size(), 0);
  for (std::size_t i = 0; i < plan.pointers.size(); ++i) {
    const MemoPointer& pointer = plan.pointers[i];
    std::uint64_t blocks = 0;
    std::uint64_t old_blocks = 0;
    std::uint32_t shared_block = 0;
    std::uint32_t shared_length = 0;
    // The memo is neither read nor placed again, so `next` stays where it is.
    if (shared.find(pointer.old_block, &shared_block, &shared_length)) {
      new_blocks[i] = shared_block;
      old_lengths[i] = shared_length;
      continue;
    }
    MemoRepair repair;
    if (!learn_memo_length(reader, pointed, pointer.old_block,
                           pointer.record_number, pointer.memo_index, plan,
                           note, &blocks, &old_blocks, &repair)) {
      ++faults->damaged_pointers;
      old_lengths_apart = true;
      continue;
    }
    std::uint32_t new_block = 0;
    // False means an earlier memo already crossed the limit, so no later one can be placed either;
    // the check of `next` below then leaves the placement unknown.
    if (!place_memo(blocks, pointer.record_number, pointer.memo_index, note,
                    &next, &new_block)) {
      break;
    }
    new_blocks[i] = new_block;
    // Capped before the cast, as a longer length would lose its high bits.
    const std::uint32_t old_length = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(old_blocks, kLastBlockNumber));
    // Only a placed memo gets here: a damaged one that several fields name is read, and counted,
    // for each of them.
    shared.add(pointer.old_block, new_block, old_length);
    old_lengths[i] = old_length;
  }
  // Here the new blocks alone give the lengths: blocks 8 and 11 with a next block of 15 mean 3 and
  // 4.
  if (!old_lengths_apart) SpilledList<std::uint32_t>().swap(old_lengths);
  // Past the last block number the new blocks are not all known: a pack
  // of them fails anyway.
  if (next > kLastBlockNumber) return;
  placement->known = true;
  placement->next_block = static_cast<std::uint32_t>(next);
}

}  // namespace zelvorn
