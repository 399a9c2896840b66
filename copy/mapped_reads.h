// Reads of a mapped old memo file that the mapped copy needs: where a
// memo in it ends, the pass that learns every memo's length in the order
// of the old blocks, and where a read of the mapping failed.
#ifndef ZELVORN_COPY_MAPPED_READS_H_
#define ZELVORN_COPY_MAPPED_READS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/pack_status.h"
#include "dbase/dialect.h"
#include "plan/memo_blocks.h"
#include "plan/pack_plan.h"

namespace zelvorn {

// The span of the memo from old block `first` of the mapped file of
// `map_bytes` bytes and `shape`: false where none is found there (no end
// mark, no memo header, a memo past the end of the file). Under the
// end-mark rule a lone first 0x1A reaches on to a pair before the next
// block `pointed` names, as walk_memo_blocks says. Touches the mapping:
// call it inside run_guarded.
bool memo_span_in_map(const MemoFileShape& shape, const unsigned char* map,
                      std::uint64_t map_bytes, std::uint64_t first,
                      const PointedBlocks& pointed, MemoSpan* span);

// Says why memo_span_in_map found no memo at block `first`.
std::string describe_no_memo_in_map(const MemoFileShape& shape,
                                    const unsigned char* map,
                                    std::uint64_t map_bytes,
                                    std::uint64_t first);

// Learns the length of every distinct memo of plan.pointers in the
// order of the old blocks, through an index of pointer numbers sorted by
// old block, and holds it in the pointers' places of *new_blocks (0: no
// end mark) until the copy places them. Returns 0, or 15 with *why where
// a page of the mapping cannot be read.
PackStatus learn_lengths_in_block_order(const unsigned char* map,
                                        std::uint64_t map_bytes,
                                        const PointedBlocks& pointed,
                                        const PackPlan& plan,
                                        SpilledList<std::uint32_t>* new_blocks,
                                        std::string* why);

// The first block from byte `from` on whose page cannot be read, or the
// block of `from` where all can: where a guarded read failed.
std::uint64_t first_unreadable_block(const unsigned char* map,
                                     std::uint64_t map_bytes,
                                     std::uint64_t from,
                                     std::uint32_t block_size);

// "record 3, field NOTES: read error at block 9: Input/output error".
std::string describe_mapped_read_failure(const PackPlan& plan,
                                         const MemoPointer& pointer,
                                         std::uint64_t block);

}  // namespace zelvorn

#endif  // ZELVORN_COPY_MAPPED_READS_H_
