#include "pack/mapped_copy.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "dbase/dbase_format.h"
#include "os/file_text.h"
#include "os/guarded_access.h"
#include "pack/mapped_reads.h"
#include "pack/new_memo_writer.h"
#include "plan/memo_blocks.h"
#include "plan/pack_status.h"

namespace zelvorn {

namespace {

// Runs of old bytes that follow one another and reach this length are
// written straight from the mapping; shorter ones are gathered in the
// write buffer, so that there is no write call per memo.
constexpr std::uint64_t kStraightRunBytes = 64 << 10;
// A straight run is written once it is this long, so that the early
// writeback and the look at stop requests keep their pace.
constexpr std::uint64_t kLongestRunBytes = 8 << 20;
// Pointers taken between two looks at progress and stop requests.
constexpr std::size_t kPointersPerBatch = 4096;

// Bytes of the old memo file, [begin, end).
struct ByteRun {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  std::uint64_t size() const { return end - begin; }
};

// Whether no pointer names a block before the one before it, as in a
// table whose memos were written in record order (a memo named twice in
// a row is read twice, from the cache).
bool in_file_order(const std::vector<MemoPointer>& pointers) {
  for (std::size_t i = 1; i < pointers.size(); ++i) {
    if (pointers[i].old_block < pointers[i - 1].old_block) return false;
  }
  return true;
}

// The copy in record order, a batch of pointers at a time. The guarded
// part only scans the mapping and fills the write buffer; the writes are
// made between batches.
struct CopyPass {
  const unsigned char* map = nullptr;
  std::uint64_t map_bytes = 0;
  MemoPointer* pointers = nullptr;
  std::size_t count = 0;
  bool lengths_learned = false;  // new_block holds each memo's length
  NewMemoWriter* writer = nullptr;

  std::size_t index = 0;       // the next pointer to take
  std::size_t batch_end = 0;   // the batch stops before this pointer
  std::uint64_t next = 1;      // the new block of the next memo
  ByteRun run;                 // taken, not yet placed
  std::size_t run_pointer = 0;  // the pointer whose memo `run` begins with
  std::uint64_t zeros = 0;     // due behind `run`: a short last block
  ByteRun straight;            // to write from the mapping, behind the buffer
  std::size_t straight_pointer = 0;
  int status = kPackOk;        // 15 (no end) at `index`, or 17
  std::size_t touching = 0;    // the pointer whose memo is being read,
  std::uint64_t touching_byte = 0;  // from this byte on
};

// Places the run taken so far: as a straight run, or into the write
// buffer with the zeros behind it. Returns false while a write must come
// first.
bool place_run(CopyPass& c) {
  if (c.straight.size() > 0) return false;
  if (c.run.size() >= kStraightRunBytes) {
    c.straight = c.run;
    c.straight_pointer = c.run_pointer;
    c.run.begin = c.run.end;
    return false;
  }
  NewMemoWriter& writer = *c.writer;
  c.touching = c.run_pointer;
  c.touching_byte = c.run.begin;
  std::size_t bytes = static_cast<std::size_t>(
      std::min<std::uint64_t>(c.run.size(), writer.room_size()));
  std::memcpy(writer.room(), c.map + c.run.begin, bytes);
  writer.filled(bytes);
  c.run.begin += bytes;
  if (c.run.size() > 0) return false;
  bytes = static_cast<std::size_t>(
      std::min<std::uint64_t>(c.zeros, writer.room_size()));
  std::memset(writer.room(), 0, bytes);
  writer.filled(bytes);
  c.zeros -= bytes;
  return c.zeros == 0;
}

// Whether the memo from byte `begin` can be added to the run taken.
bool joins_run(const CopyPass& c, std::uint64_t begin) {
  if (c.zeros > 0) return false;
  if (c.run.size() == 0) return true;
  return begin == c.run.end && c.run.size() < kLongestRunBytes;
}

// Takes the memo of pointer c.index: its length, its new block, its old
// bytes added to the run. Returns false, with c.status, where it fails.
bool take_memo(CopyPass& c) {
  MemoPointer& pointer = c.pointers[c.index];
  c.touching = c.index;
  c.touching_byte = std::uint64_t{pointer.old_block} * kBlockSize;
  std::uint64_t blocks =
      c.lengths_learned
          ? pointer.new_block
          : memo_blocks_in_map(c.map, c.map_bytes, pointer.old_block);
  if (blocks == 0) {
    c.status = kMemoReadFailed;
    return false;
  }
  pointer.new_block = static_cast<std::uint32_t>(c.next);
  c.next += blocks;
  std::uint64_t begin = std::uint64_t{pointer.old_block} * kBlockSize;
  std::uint64_t end = begin + blocks * kBlockSize;
  std::uint64_t held_end = std::min(end, c.map_bytes);
  if (c.run.size() == 0) {
    c.run.begin = begin;
    c.run_pointer = c.index;
  }
  c.run.end = held_end;
  c.zeros = end - held_end;
  ++c.index;
  if (c.next > kLastBlockNumber) {
    c.status = kNewMemoWriteFailed;
    return false;
  }
  return true;
}

// Memos lying apart are fetched from memory this many pointers ahead of
// their copy, so that the wait for one overlaps the copy of others.
constexpr std::size_t kPrefetchDistance = 8;
constexpr std::uint64_t kPrefetchBytes = 256;

// Asks the processor to fetch the first bytes of pointer `index`'s memo.
// A prefetch never faults, so it needs no guard of its own.
void prefetch_memo(const CopyPass& c, std::size_t index) {
  if (index >= c.count) return;
  const unsigned char* start =
      c.map + std::uint64_t{c.pointers[index].old_block} * kBlockSize;
  for (std::uint64_t at = 0; at < kPrefetchBytes; at += 64) {
    __builtin_prefetch(start + at);
  }
}

void copy_batch(void* context) {
  CopyPass& c = *static_cast<CopyPass*>(context);
  for (;;) {
    if (c.index == c.batch_end) {
      // After the last pointer, what is left is placed too.
      if (c.index == c.count) place_run(c);
      return;
    }
    std::uint64_t begin =
        std::uint64_t{c.pointers[c.index].old_block} * kBlockSize;
    if (c.lengths_learned) prefetch_memo(c, c.index + kPrefetchDistance);
    if (!joins_run(c, begin) && !place_run(c)) return;
    if (!take_memo(c)) return;
  }
}

// The pointer among those taken from `first` on whose old blocks hold
// `block`; `first` where none does.
std::size_t pointer_holding(const CopyPass& c, std::size_t first,
                            std::uint64_t block) {
  for (std::size_t i = first; i < c.index; ++i) {
    std::uint64_t end_of_copy = i + 1 < c.index ? c.pointers[i + 1].new_block
                                                : c.next;
    std::uint64_t blocks = end_of_copy - c.pointers[i].new_block;
    if (block >= c.pointers[i].old_block &&
        block < c.pointers[i].old_block + blocks) {
      return i;
    }
  }
  return first;
}

// Whether nearly all of the mapping lies in memory. Then a memo read out
// of file order costs no more than one read in order, and the copy finds
// each memo's end as it goes. Else each such read would wait on the disk,
// and the lengths are first learned in one pass in file order.
bool mostly_in_memory(FileOps& ops, const unsigned char* map,
                      std::uint64_t map_bytes) {
  std::uint64_t resident = 0;
  if (ops.resident_bytes(map, map_bytes, &resident) != 0) return false;
  return resident >= map_bytes - map_bytes / 8;
}

std::string write_failure(const CopyFiles& files, int error) {
  if (files.write_error != nullptr) *files.write_error = error;
  return "cannot write the new memo file: " + describe_error(error);
}

}  // namespace

int copy_memos_from_map(const CopyFiles& files, const unsigned char* map,
                        std::uint64_t map_bytes, PackPlan* plan,
                        const volatile std::sig_atomic_t* interrupted,
                        const RecordsDone& records_done, std::string* why) {
  FileOps& ops = *files.ops;
  NewMemoWriter writer(ops, files.new_memo_fd);
  CopyPass c;
  c.map = map;
  c.map_bytes = map_bytes;
  c.pointers = plan->pointers.data();
  c.count = plan->pointers.size();
  c.writer = &writer;
  const bool file_order = in_file_order(plan->pointers);
  c.lengths_learned = !file_order && !mostly_in_memory(ops, map, map_bytes);
  if (file_order || c.lengths_learned) {
    // The old file is read from its start to its end once: in the copy
    // itself, or in the pass that learns the lengths.
    ops.advise_map(map, map_bytes, FileOps::MapUse::kSequential);
  }
  if (c.lengths_learned) {
    int status = learn_lengths_in_block_order(map, map_bytes, plan, why);
    if (status != kPackOk) return status;
    if (interrupted != nullptr && *interrupted) return kInterrupted;
  }
  const std::uint64_t record_count =
      plan->layout.record_count > 0
          ? static_cast<std::uint64_t>(plan->layout.record_count)
          : 0;
  for (;;) {
    c.batch_end = std::min(c.index + kPointersPerBatch, c.count);
    if (run_guarded(copy_batch, &c) != 0) {
      std::uint64_t block =
          first_unreadable_block(map, map_bytes, c.touching_byte);
      *why = describe_mapped_read_failure(
          *plan, c.pointers[pointer_holding(c, c.touching, block)], block);
      return kMemoReadFailed;
    }
    if (c.status == kMemoReadFailed) {
      const MemoPointer& pointer = c.pointers[c.index];
      *why = describe_memo_field(plan->layout, pointer.record_number,
                                 pointer.memo_index) +
             ": " + describe_memo_without_end(pointer.old_block);
      return kMemoReadFailed;
    }
    if (c.status == kNewMemoWriteFailed) {
      *why = "the new memo file would need more than " +
             std::to_string(kLastBlockNumber) + " blocks";
      return kNewMemoWriteFailed;
    }
    const bool placed = c.index == c.count && c.run.size() == 0 && c.zeros == 0;
    if (c.straight.size() > 0 || writer.room_size() == 0 || placed) {
      int error = writer.write_through(
          map + c.straight.begin, static_cast<std::size_t>(c.straight.size()));
      if (error == EFAULT) {
        // The kernel could not read a page of the mapping to write it.
        std::uint64_t block =
            first_unreadable_block(map, map_bytes, c.straight.begin);
        *why = describe_mapped_read_failure(
            *plan, c.pointers[pointer_holding(c, c.straight_pointer, block)],
            block);
        return kMemoReadFailed;
      }
      if (error != 0) {
        *why = write_failure(files, error);
        return kNewMemoWriteFailed;
      }
      c.straight = ByteRun();
    }
    if (records_done && c.index > 0) {
      records_done(c.pointers[c.index - 1].record_number, record_count);
    }
    if (placed) break;
    if (interrupted != nullptr && *interrupted) return kInterrupted;
  }
  if (records_done) records_done(record_count, record_count);
  plan->next_block = static_cast<std::uint32_t>(c.next);
  plan->lengths_known = true;
  return kPackOk;
}

}  // namespace zelvorn
