/*
 * Builds the plan of a pack in memory and answers questions about it. Faults are appended as they
 * are met, and the first whose status is not kOk fixes the status of the plan or list; kOk entries
 * are only information. Memo pointers are appended with their old field text reduced to a form
 * code where that gives it back exactly, else kept whole beside them. Kept texts, new blocks and
 * shared memos refer to a pointer by its index, so the order of the pointer list must not change
 * once they are made. From these lists and a placement, the later functions derive a salvage's
 * merged fields, the live blocks and the sizes needed.
 */
#include "plan/pack_plan.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "base/reporter.h"
#include "dbase/memo_field_text.h"
#include "os/helper_threads.h"
#include "plan/memo_field_walk.h"
#include "surroundings/run_limits.h"

namespace zelvorn {

namespace {

// The text that `form` gives `block`: right-aligned behind spaces or
// behind zeros.
void form_old_text(std::uint32_t block, std::uint16_t form, char* text) {
  // Clears the whole width first, so that the bytes behind the binary number are zero and not what
  // the caller's buffer held.
  if (form == kBinaryText) {
    std::memset(text, 0, kMemoFieldWidth);
    write_pointer(kBinaryPointerWidth, block, text);
    return;
  }
  format_memo_block_number(block, text);
  if (form != kZeroFilledText) return;
  // Only the spaces in front are replaced: block 7 goes from "         7" to "0000000007". The
  // loop stops at the first digit.
  for (std::size_t i = 0; i < kMemoFieldWidth && text[i] == ' '; ++i) {
    text[i] = '0';
  }
}

// A fault of a file, and one of a record's memo field: the plan's own
// and those a check finds later are made alike.
PlanFault file_fault(PackStatus status, const std::string& file,
                     const std::string& what, const std::string& reason) {
  // record_number stays 0, which marks the fault as not of one record.
  PlanFault fault;
  fault.status = status;
  fault.file = file;
  fault.what = what;
  fault.reason = reason;
  return fault;
}

// The field's description is worked out here, while the layout is at hand, so that describe_fault
// later needs nothing but the fault itself.
PlanFault record_fault(const FieldLayout& layout, PackStatus status,
                       const std::string& file, std::uint64_t record_number,
                       std::size_t memo_index, const std::string& reason) {
  PlanFault fault;
  fault.status = status;
  fault.file = file;
  fault.record_number = record_number;
  fault.memo_index = memo_index;
  fault.what = describe_memo_field(layout, record_number, memo_index);
  fault.reason = reason;
  return fault;
}

}  // namespace

void add_fault(PackPlan* plan, PackStatus status, const std::string& file,
               const std::string& what, const std::string& reason) {
  if (plan->status == PackStatus::kOk) plan->status = status;
  plan->faults.push_back(file_fault(status, file, what, reason));
}

RecordPass begin_record_pass(const PackPlan& plan) {
  RecordPass pass;
  // Remembering where this walk starts in the list makes the limit one for each walk: with 20
  // faults kept by an earlier walk, this one may still add 20, up to index 39.
  pass.first_fault = plan.record_faults.size();
  return pass;
}

void add_record_fault(PackPlan* plan, const RecordPass& pass, PackStatus status,
                      const std::string& file, std::uint64_t record_number,
                      std::size_t memo_index, const std::string& reason) {
  // Status and counts are brought up to date before the limit is tested, so a fault too late to be
  // kept still counts and can still decide the status.
  if (plan->status == PackStatus::kOk) plan->status = status;
  ++plan->record_fault_count;
  if (status == PackStatus::kOk) ++plan->record_information_count;
  if (plan->record_faults.size() - pass.first_fault >= kMostRecordFaultsKept) {
    return;
  }
  plan->record_faults.push_back(record_fault(
      plan->layout, status, file, record_number, memo_index, reason));
}

void add_fault(LaterFaults* faults, PackStatus status, const std::string& file,
               const std::string& what, const std::string& reason) {
  if (faults->status == PackStatus::kOk) faults->status = status;
  faults->faults.push_back(file_fault(status, file, what, reason));
}

void add_record_fault(LaterFaults* faults, const PackPlan& plan,
                      PackStatus status, const std::string& file,
                      std::uint64_t record_number, std::size_t memo_index,
                      const std::string& reason) {
  if (faults->status == PackStatus::kOk) faults->status = status;
  ++faults->record_fault_count;
  if (status == PackStatus::kOk) ++faults->record_information_count;
  // Here the limit is on the whole list, not on one walk. The test is >= because add_later_faults
  // joins lists without a limit and may have left more than 20.
  if (faults->record_faults.size() >= kMostRecordFaultsKept) return;
  faults->record_faults.push_back(record_fault(
      plan.layout, status, file, record_number, memo_index, reason));
}

// The status of `more` is taken only where *faults has none yet, which keeps the earlier fault the
// deciding one. Counts are summed apart from the lists, since they include faults that were not
// kept.
void add_later_faults(LaterFaults* faults, const LaterFaults& more) {
  if (faults->status == PackStatus::kOk) faults->status = more.status;
  faults->faults.insert(faults->faults.end(), more.faults.begin(),
                        more.faults.end());
  faults->record_faults.insert(faults->record_faults.end(),
                               more.record_faults.begin(),
                               more.record_faults.end());
  faults->record_fault_count += more.record_fault_count;
  faults->record_information_count += more.record_information_count;
  faults->damaged_pointers += more.damaged_pointers;
}

std::string describe_whole_memo_file_emptied(const std::string& table_path,
                                             const std::string& memo_path,
                                             std::uint64_t memo_bytes,
                                             std::uint64_t header_bytes,
                                             std::uint32_t block_size) {
  // Guards the unsigned subtraction: a memo file no longer than its header gives 0 bytes and 0
  // blocks instead of wrapping round.
  std::uint64_t bytes =
      memo_bytes > header_bytes ? memo_bytes - header_bytes : 0;
  // Rounds up, so a short last block counts: 1300 bytes with a header of 512 leave 788, and with
  // blocks of 512 that is 2 blocks.
  std::uint64_t blocks = (bytes + block_size - 1) / block_size;
  return table_path + " has no memo field: the whole memo file " + memo_path +
         " will be emptied (" + std::to_string(blocks) +
         (blocks == 1 ? " block, " : " blocks, ") + std::to_string(bytes) +
         " bytes behind its header)";
}

std::string describe_fault(const PlanFault& fault) {
  return failure_text(fault.file, fault.what, fault.reason);
}

// File faults are searched before record faults, whichever was met first. With a plan status of
// kOk this finds the first information entry; null means that no kept fault has the status.
const PlanFault* deciding_fault(const PackPlan& plan) {
  for (const std::vector<PlanFault>* list :
       {&plan.faults, &plan.record_faults}) {
    for (const PlanFault& fault : *list) {
      if (fault.status == plan.status) return &fault;
    }
  }
  return nullptr;
}

void add_pointer(PackPlan* plan, std::uint32_t record_number,
                 std::uint16_t memo_index, std::uint32_t old_block,
                 const char* old_text, bool formatted) {
  add_pointer_to(&plan->pointers, &plan->kept_texts, plan->layout.pointer_width,
                 record_number, memo_index, old_block, old_text, formatted);
}

void add_pointer_to(PointerList* pointers, std::vector<KeptText>* kept_texts,
                    std::size_t pointer_width, std::uint32_t record_number,
                    std::uint16_t memo_index, std::uint32_t old_block,
                    const char* old_text, bool formatted) {
  MemoPointer pointer;
  pointer.record_number = record_number;
  pointer.old_block = old_block;
  pointer.memo_index = memo_index;
  pointer.old_text_form = pointer_width == kBinaryPointerWidth ? kBinaryText
                          : formatted                          ? kSpacedText
                                                               : kKeptText;
  // Tries the two usual forms against the full field width. "0000000007" fails as spaced and
  // matches as zero-filled; "7         " matches neither and stays kKeptText. A binary or already
  // formatted pointer leaves the loop at once, its form being settled.
  for (std::uint16_t form : {kSpacedText, kZeroFilledText}) {
    if (pointer.old_text_form != kKeptText) break;
    char formed[kMemoFieldWidth];
    form_old_text(old_block, form, formed);
    if (std::memcmp(formed, old_text, kMemoFieldWidth) == 0) {
      pointer.old_text_form = form;
      break;
    }
  }
  // Must come before the pointer is appended: the list's present size is the index the pointer is
  // about to get. Kept texts thus stay in rising pointer order, which the binary search in
  // old_memo_field_text and the merge depend on.
  if (pointer.old_text_form == kKeptText) {
    KeptText kept;
    kept.pointer = static_cast<std::uint32_t>(pointers->size());
    std::memcpy(kept.text, old_text, kMemoFieldWidth);
    kept_texts->push_back(kept);
  }
  pointers->push_back(pointer);
}

void add_blank_pointer(PackPlan* plan, std::uint32_t record_number,
                       std::uint16_t memo_index, std::int64_t value,
                       const char* old_text, bool formatted,
                       const std::string& reason) {
  // A value outside 32 bits is stored as block 0. `formatted` is then dropped, since it vouches
  // for the text of the real value: 5000000000 must not be given back as the text of block 0.
  const bool fits = value >= 0 && value <= 0xFFFFFFFFll;
  add_pointer_to(&plan->blank_pointers, &plan->blank_kept_texts,
                 plan->layout.pointer_width, record_number, memo_index,
                 fits ? static_cast<std::uint32_t>(value) : 0, old_text,
                 formatted && fits);
  SalvagedField field;
  field.record_number = record_number;
  field.memo_index = memo_index;
  field.made_blank = true;
  field.reason = reason;
  plan->salvaged.push_back(field);
}

// Merges two lists that must each be in record and field order already. With pointers in records 1
// and 3 at new blocks 1 and 4, and a blank field in record 2, the result has new blocks 1, 0, 4.
// The outputs are reset first, so they must not be the inputs.
void merge_blank_pointers(const PackPlan& plan, const MemoPlacement& placement,
                          PackPlan* fields, MemoPlacement* fields_placement) {
  auto before = [](const MemoPointer& a, const MemoPointer& b) {
    return a.record_number != b.record_number
               ? a.record_number < b.record_number
               : a.memo_index < b.memo_index;
  };
  *fields = PackPlan();
  fields->layout = plan.layout;
  *fields_placement = MemoPlacement();
  fields_placement->known = placement.known;
  fields_placement->next_block = placement.next_block;
  PointerList& merged = fields->pointers;
  std::vector<KeptText>& texts = fields->kept_texts;
  SpilledList<std::uint32_t>& new_blocks = fields_placement->new_blocks;
  const std::size_t count = plan.pointers.size() + plan.blank_pointers.size();
  merged.spill_as(plan.pointers);
  new_blocks.spill_as(plan.pointers);
  merged.reserve(count);
  new_blocks.reserve(count);
  // p and b are the next pointer of each list, pk and bk the next kept text of each. One step
  // forward at a time is enough because kept texts follow the order of their pointers.
  std::size_t p = 0, b = 0, pk = 0, bk = 0;
  // Takes pointer `i` of `from`, with its kept text where it has one.
  auto take = [&](const PointerList& from, const std::vector<KeptText>& kept,
                  std::size_t* i, std::size_t* k) {
    if (*k < kept.size() && kept[*k].pointer == *i) {
      KeptText text = kept[(*k)++];
      // The text is renumbered to the place its pointer takes in the merged list, which is the
      // list's size just before the append below.
      text.pointer = static_cast<std::uint32_t>(merged.size());
      texts.push_back(text);
    }
    merged.push_back(from[(*i)++]);
  };
  while (p < plan.pointers.size() || b < plan.blank_pointers.size()) {
    const bool blank_next = b < plan.blank_pointers.size() &&
                            (p == plan.pointers.size() ||
                             before(plan.blank_pointers[b], plan.pointers[p]));
    if (blank_next) {
      take(plan.blank_pointers, plan.blank_kept_texts, &b, &bk);
      new_blocks.push_back(0);
    } else {
      // Read before take() runs, because take() moves p on. A placement shorter than the pointers
      // gives 0 for the rest.
      new_blocks.push_back(
          p < placement.new_blocks.size() ? placement.new_blocks[p] : 0);
      take(plan.pointers, plan.kept_texts, &p, &pk);
    }
  }
}

void sort_salvaged_fields(PackPlan* plan) {
  // A stable sort, so that several entries for one field stay in the order they were added.
  std::stable_sort(plan->salvaged.begin(), plan->salvaged.end(),
                   [](const SalvagedField& a, const SalvagedField& b) {
                     return a.record_number != b.record_number
                                ? a.record_number < b.record_number
                                : a.memo_index < b.memo_index;
                   });
}

PackStatus packed_status(const PackPlan& plan) {
  return plan.salvaged.empty() ? PackStatus::kOk : PackStatus::kSalvaged;
}

void old_memo_field_text(const PackPlan& plan, std::size_t index, char* text) {
  const MemoPointer& pointer = plan.pointers[index];
  if (pointer.old_text_form != kKeptText) {
    form_old_text(pointer.old_block, pointer.old_text_form, text);
    return;
  }
  // Relies on add_pointer_to having stored a text for each kKeptText pointer; the result is used
  // without a test for the end of the list.
  auto kept = std::lower_bound(
      plan.kept_texts.begin(), plan.kept_texts.end(), index,
      [](const KeptText& k, std::size_t i) { return k.pointer < i; });
  std::memcpy(text, kept->text, kMemoFieldWidth);
}

std::uint64_t memo_length_in_blocks(const MemoPlacement& placement,
                                    std::size_t index) {
  const SpilledList<std::uint32_t>& blocks = placement.new_blocks;
  // With new blocks 1, 4, 9 and next_block 10 the lengths are 3, 5 and 1. The subtraction is
  // unsigned, so the following block must not be the lower one.
  std::uint64_t end =
      index + 1 < blocks.size() ? blocks[index + 1] : placement.next_block;
  return end - blocks[index];
}

std::vector<BlockRun> find_live_runs(const PackPlan& plan,
                                     const MemoPlacement& placement) {
  std::vector<BlockRun> memos;
  memos.reserve(plan.pointers.size());
  for (std::size_t i = 0; i < plan.pointers.size(); ++i) {
    // A pointer whose memo was not found has no copy.
    if (placement.new_blocks[i] == 0) continue;
    std::uint64_t first = plan.pointers[i].old_block;
    // Distances between new blocks count in new blocks, which equal old ones only while the block
    // size is unchanged; otherwise old_lengths supplies the length in old blocks.
    std::uint64_t length = placement.old_lengths.empty()
                               ? memo_length_in_blocks(placement, i)
                               : placement.old_lengths[i];
    memos.push_back({first, first + length});
  }
  std::sort(
      memos.begin(), memos.end(),
      [](const BlockRun& a, const BlockRun& b) { return a.first < b.first; });
  std::vector<BlockRun> runs;
  for (const BlockRun& memo : memos) {
    // Runs that merely touch are joined too: [1,3), [3,5) and [8,9) become [1,5) and [8,9).
    if (!runs.empty() && memo.first <= runs.back().end) {
      // The larger end is kept because a memo may lie inside the run before it: [2,4) after [1,6)
      // must not shorten it to 4.
      runs.back().end = std::max(runs.back().end, memo.end);
    } else {
      runs.push_back(memo);
    }
  }
  return runs;
}

std::vector<SharedMemo> find_shared_memos(const PackPlan& plan) {
  const PointerList& pointers = plan.pointers;
  // Pointer indexes by old block; within one block in record order, as
  // the pointers are.
  std::vector<std::size_t> order(pointers.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Sorting indexes leaves the pointers in place, and stability puts the earliest pointer of each
  // block first in its group. Old blocks 5, 2, 5, 5 give the order 1, 0, 2, 3 and so the pairs
  // (2,0) and (3,0).
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) {
                     return pointers[a].old_block < pointers[b].old_block;
                   });
  std::vector<SharedMemo> shared;
  std::size_t first = 0;
  for (std::size_t i = 1; i < order.size(); ++i) {
    if (pointers[order[i]].old_block != pointers[order[first]].old_block) {
      first = i;
      continue;
    }
    shared.push_back({order[i], order[first]});
  }
  // The pairs come out grouped by old block; this brings them back to record order. A pointer is
  // in at most one pair, so there are no ties.
  std::sort(shared.begin(), shared.end(),
            [](const SharedMemo& a, const SharedMemo& b) {
              return a.pointer < b.pointer;
            });
  return shared;
}

bool pointers_share_a_memo(const PackPlan& plan) {
  const PointerList& pointers = plan.pointers;
  const std::uint64_t blocks =
      blocks_of(plan.memo_bytes, plan.shape.block_size);
  // The limit is 268435456 blocks, for which one bit each comes to 32 MiB.
  if (blocks <= (std::uint64_t{256} << 20)) {
    std::vector<bool> seen(static_cast<std::size_t>(blocks) + 1, false);
    for (const MemoPointer& pointer : pointers) {
      // A block number beyond the end of the file has no bit, so it is passed over to stay within
      // the vector.
      if (pointer.old_block >= seen.size()) continue;
      if (seen[pointer.old_block]) return true;
      seen[pointer.old_block] = true;
    }
    return false;
  }
  // Sorts a copy of the block numbers, as the plan's pointers must keep their record order.
  SpilledList<std::uint32_t> old_blocks;
  old_blocks.spill_as(pointers);
  old_blocks.resize(pointers.size());
  for (std::size_t i = 0; i < pointers.size(); ++i) {
    old_blocks[i] = pointers[i].old_block;
  }
  std::sort(old_blocks.begin(), old_blocks.end());
  return std::adjacent_find(old_blocks.begin(), old_blocks.end()) !=
         old_blocks.end();
}

std::uint64_t memory_needed(const PackPlan& plan) {
  // A record count that is not positive counts as 0, so that a negative one does not become a huge
  // unsigned number.
  const std::uint64_t records =
      plan.layout.record_count > 0
          ? static_cast<std::uint64_t>(plan.layout.record_count)
          : 0;
  // Each pointer with its new block beside it (MemoPlacement), and the
  // stacks of the helper threads of the walk, the journal or the copy.
  return kMemoryBesideThePlan + kHelperThreadsMemory +
         records * plan.layout.memo_field_offsets.size() *
             (sizeof(MemoPointer) + sizeof(std::uint32_t)) +
         plan.kept_texts.size() * sizeof(KeptText);
}

std::uint64_t new_memo_bytes(const PackPlan& plan,
                             const MemoPlacement& placement) {
  // Widened before multiplying, as the product can pass 32 bits: 10000000 blocks of 512 bytes are
  // 5120000000 bytes. Block numbers count from the start of the file, so the header is included.
  return std::uint64_t{placement.next_block} * plan.shape.new_block_size;
}

std::uint64_t blocks_of(std::uint64_t bytes, std::uint32_t block_size) {
  // Rounds up: 1025 bytes in blocks of 512 are 3 blocks, and 0 bytes are 0. block_size must not be
  // 0.
  return (bytes + block_size - 1) / block_size;
}

}  // namespace zelvorn
