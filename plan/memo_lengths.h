// How long each memo is and where its copy goes, learned by reading the
// memos: for the walk over the records where memo fields overlap, for a
// salvage, and for a check, which reads every memo a pack would copy.
#ifndef ZELVORN_PLAN_MEMO_LENGTHS_H_
#define ZELVORN_PLAN_MEMO_LENGTHS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/pack_status.h"
#include "os/file_ops.h"
#include "plan/memo_blocks.h"
#include "plan/pack_plan.h"

namespace zelvorn {

// Notes a fault of a memo field of record `record_number` in the memo
// file: into the plan as the walk reads it, or into faults of their own
// where the memos are read once the plan is.
using NoteMemoFault =
    std::function<void(PackStatus status, std::uint64_t record_number,
                       std::size_t memo_index, const std::string& reason)>;

// Where the memo that begins at old block `first` ends: stores the
// length of its copy in blocks in *blocks (and, given `old_blocks`, the
// old blocks it takes there) and returns true, or notes a fault of the
// record (15) and returns false. A memo with no 0x1A 0x1A pair (none
// behind its first 0x1A before the next block a record points to) is
// noted as information.
// With a salvage, *repair (which must then be given) says what it makes
// of the memo; one that begins no memo returns false, with no fault.
bool learn_memo_length(OldMemoReader& reader, const PointedBlocks& pointed,
                       std::uint64_t first, std::uint64_t record_number,
                       std::size_t memo_index, const PackPlan& plan,
                       const NoteMemoFault& note, std::uint64_t* blocks,
                       std::uint64_t* old_blocks = nullptr,
                       MemoRepair* repair = nullptr);

// Gives the copy of a memo of `blocks` blocks its new block: *next, then
// moves *next on. Notes a fault (17) the first time the new memo file
// would need more blocks than a memo field can name. Returns false, with
// *new_block 0, when *next was past that already.
bool place_memo(std::uint64_t blocks, std::uint64_t record_number,
                std::size_t memo_index, const NoteMemoFault& note,
                std::uint64_t* next, std::uint32_t* new_block);

// The copies placed so far by old block, where the dialect keeps memos
// that several fields point to shared: a later field takes the copy of
// the first.
class SharedCopies {
 public:
  // `pointers_known`: the plan's pointers are all there, so that the
  // copies need only be kept where two of them name one block.
  SharedCopies(const PackPlan& plan, bool pointers_known)
      : on_(plan.shape.dialect->memos_shared &&
            (!pointers_known || pointers_share_a_memo(plan))) {}
  // The copy of `old_block` placed before, if any.
  bool find(std::uint32_t old_block, std::uint32_t* new_block,
            std::uint32_t* old_length) const {
    if (!on_) return false;
    auto it = copies_.find(old_block);
    if (it == copies_.end()) return false;
    *new_block = it->second.first;
    *old_length = it->second.second;
    return true;
  }
  bool active() const { return on_; }
  void add(std::uint32_t old_block, std::uint32_t new_block,
           std::uint32_t old_length) {
    if (on_) copies_[old_block] = {new_block, old_length};
  }

 private:
  bool on_;
  std::unordered_map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>>
      copies_;
};

// Learns the length of every pointer's memo, in record order, and so
// their new blocks, into *placement (known once all are; where the walk
// learned them, they are its). A pointer whose memo has no end found
// keeps new block 0 and no old length; it is noted in *faults, as
// damaged. This reads every live memo: a check does it, a pack learns
// the lengths as it copies.
void learn_memo_lengths(FileOps& ops, const PlanFiles& files,
                        const PackPlan& plan, MemoPlacement* placement,
                        LaterFaults* faults);

}  // namespace zelvorn

#endif  // ZELVORN_PLAN_MEMO_LENGTHS_H_
