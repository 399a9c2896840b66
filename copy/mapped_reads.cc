/*
 * Measures memos inside a mapping of the old file and turns a page that cannot be read into a
 * status and a message. The length pass sorts pointer numbers by old block, then runs
 * learn_in_order under run_guarded, with a LengthPass carrying its inputs, results and progress.
 * If the guarded run fails, that progress tells which pointer was being measured, and a second,
 * block by block probe finds the block to report.
 */
#include "copy/mapped_reads.h"

#include <algorithm>
#include <cerrno>
#include <numeric>
#include <vector>

#include "base/pack_status.h"
#include "dbase/dbase_format.h"
#include "os/guarded_access.h"
#include "plan/memo_blocks.h"
#include "plan/memo_field_walk.h"

namespace zelvorn {

namespace {

// Lives in the caller's frame and reaches the guarded function through its one void pointer, so
// the progress made is still readable after a failed run.
struct LengthPass {
  MemoFileShape shape;
  const unsigned char* map = nullptr;
  std::uint64_t map_bytes = 0;
  const MemoPointer* pointers = nullptr;
  std::uint32_t* lengths = nullptr;  // by pointer
  const PointedBlocks* pointed = nullptr;
  SpilledList<std::uint32_t> order;  // pointer numbers by old block
  // Moves on only when a block's whole group is filled in, so after a failure it stands at a
  // pointer to the block being read.
  std::size_t done = 0;              // of `order`, learned
};

void learn_in_order(void* context) {
  LengthPass& pass = *static_cast<LengthPass*>(context);
  const std::size_t count = pass.order.size();
  while (pass.done < count) {
    const std::uint32_t block = pass.pointers[pass.order[pass.done]].old_block;
    MemoSpan span;
    // A block without a memo does not stop the pass: its pointers get length 0.
    if (!memo_span_in_map(pass.shape, pass.map, pass.map_bytes, block,
                          *pass.pointed, &span)) {
      span.new_blocks = 0;
    }
    // Capped before the cast, since a count such as 2^32 + 1 would otherwise wrap to 1.
    std::uint32_t length = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(span.new_blocks, kLastBlockNumber));
    std::size_t i = pass.done;
    // Pointers to one block are neighbours in the sorted order, so one measurement serves them
    // all: for old blocks 9, 4, 9, block 4 is measured once, then block 9 once for pointers 0 and
    // 2.
    for (; i < count && pass.pointers[pass.order[i]].old_block == block; ++i) {
      pass.lengths[pass.order[i]] = length;
    }
    pass.done = i;
  }
}

}  // namespace

bool memo_span_in_map(const MemoFileShape& shape, const unsigned char* map,
                      std::uint64_t map_bytes, std::uint64_t first,
                      const PointedBlocks& pointed, MemoSpan* span) {
  // `first` must begin within the file, because map_bytes - start is unsigned and would wrap.
  const std::uint64_t start = first * shape.block_size;
  MemoExtent extent = memo_extent_at(shape, map + start, map_bytes - start);
  if (extent.found != MemoFound::kMemo) return false;
  if (extent.ends_at_lone_mark) {
    // With 512-byte blocks, first 4 and the next named block 9, the search covers bytes 2048 to
    // 4607; in a file of 4000 bytes it stops at 4000, inside the mapping.
    const std::uint64_t limit =
        std::min(pointed.after(first) * shape.block_size, map_bytes);
    const std::uint64_t blocks = memo_blocks_with_lone_mark(
        map + start, limit - start, extent.lone_mark);
    extent.old_bytes = blocks * shape.block_size;
    extent.new_blocks = blocks;
  }
  span->old_bytes = extent.old_bytes;
  span->new_blocks = extent.new_blocks;
  return true;
}

std::string describe_no_memo_in_map(const MemoFileShape& shape,
                                    const unsigned char* map,
                                    std::uint64_t map_bytes,
                                    std::uint64_t first) {
  const std::uint64_t start = first * shape.block_size;
  return describe_no_memo_at(shape, map + start, map_bytes - start, first);
}

PackStatus learn_lengths_in_block_order(const unsigned char* map,
                                        std::uint64_t map_bytes,
                                        const PointedBlocks& pointed,
                                        const PackPlan& plan,
                                        SpilledList<std::uint32_t>* new_blocks,
                                        std::string* why) {
  LengthPass pass;
  pass.pointed = &pointed;
  pass.shape = plan.shape;
  pass.map = map;
  pass.map_bytes = map_bytes;
  pass.pointers = plan.pointers.data();
  new_blocks->resize(plan.pointers.size());
  pass.lengths = new_blocks->data();
  pass.order.spill_as(plan.pointers);
  pass.order.resize(plan.pointers.size());
  std::iota(pass.order.begin(), pass.order.end(), std::uint32_t{0});
  const MemoPointer* pointers = pass.pointers;
  // The sort need not be stable, as pointers to the same block receive the same length.
  std::sort(pass.order.begin(), pass.order.end(),
            [pointers](std::uint32_t a, std::uint32_t b) {
              return pointers[a].old_block < pointers[b].old_block;
            });
  // The lists are sized and sorted before this call, leaving the guarded pass only to read and
  // fill in.
  if (run_guarded(learn_in_order, &pass) == 0) return PackStatus::kOk;
  const MemoPointer& failed = plan.pointers[pass.order[pass.done]];
  *why = describe_mapped_read_failure(
      plan, failed,
      first_unreadable_block(
          map, map_bytes,
          std::uint64_t{failed.old_block} * plan.shape.block_size,
          plan.shape.block_size));
  return PackStatus::kMemoReadFailed;
}

std::uint64_t first_unreadable_block(const unsigned char* map,
                                     std::uint64_t map_bytes,
                                     std::uint64_t from,
                                     std::uint32_t block_size) {
  struct Probe {
    const unsigned char* byte;
    unsigned char seen;
  };
  auto touch = [](void* context) {
    Probe& probe = *static_cast<Probe*>(context);
    // The volatile read keeps the compiler from dropping an access whose value nobody uses.
    probe.seen = *static_cast<const volatile unsigned char*>(probe.byte);
  };
  // Probes the first byte of each block: from byte 5000 with 512-byte blocks it starts at block 9,
  // byte 4608.
  for (std::uint64_t block = from / block_size; block * block_size < map_bytes;
       ++block) {
    Probe probe = {map + block * block_size, 0};
    if (run_guarded(touch, &probe) != 0) return block;
  }
  return from / block_size;
}

// EIO is supplied here, so the message has the form of a failed read call's.
std::string describe_mapped_read_failure(const PackPlan& plan,
                                         const MemoPointer& pointer,
                                         std::uint64_t block) {
  return describe_memo_field(plan.layout, pointer.record_number,
                             pointer.memo_index) +
         ": " + describe_read_error(block, EIO);
}

}  // namespace zelvorn
