#include "copy/mapped_copy.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/pack_status.h"
#include "copy/copy_jobs.h"
#include "copy/mapped_reads.h"
#include "copy/new_memo_writer.h"
#include "dbase/dbase_format.h"
#include "os/helper_threads.h"
#include "plan/memo_blocks.h"

namespace zelvorn {

namespace {

// Pointers a copy job takes, and the room it gathers short runs in: a
// job's share of the new file mostly fits its buffer, and jobs are long
// enough that handing them over costs little beside the copy. Where the
// memos are short a job takes more of them (see pointers_per_job).
constexpr std::size_t kPointersPerJob = 256;
constexpr std::size_t kMostPointersPerJob = 4096;
constexpr std::size_t kJobBufferBytes = 1 << 20;
// The old bytes a job takes on average: in file order the memos of a
// job follow one another and are written straight from the mapping, so
// its share may pass its buffer; out of file order each memo is gathered,
// and the share stays within the buffer.
constexpr std::uint64_t kFileOrderJobBytes = 2 << 20;
constexpr std::uint64_t kGatheredJobBytes = kJobBufferBytes / 4 * 3;
// Bytes written straight from the mapping in one write call at most.
// Less than the jobs handed over ahead of the writes hold (a few MiB
// where the memos follow one another): a job is handed over only when
// one before it is taken, and taking jobs whose bytes wait for a longer
// write would leave the threads without work and the writes waiting on
// them.
constexpr std::uint64_t kLongestWriteBytes = 2 << 20;
// Threads that run copy jobs ahead of the writes: a few keep ahead even
// where every memo lies apart from the last.
constexpr int kMostHelpers = 4;
// Memos shorter than this on average are short (see helper_threads).
constexpr std::uint64_t kShortMemoBytes = 512;

// Whether no pointer names a block before the one before it, as in a
// table whose memos were written in record order (a memo named twice in
// a row is read twice, from the cache).
bool in_file_order(const PointerList& pointers) {
  for (std::size_t i = 1; i < pointers.size(); ++i) {
    if (pointers[i].old_block < pointers[i - 1].old_block) return false;
  }
  return true;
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

// Pointers per job, from the mean memo length the old file gives: a job
// of 256 one-block memos is 128 KiB, and handing over a job every
// 128 KiB made the copy with threads slower than the copy without them,
// on two processors as on fifteen.
std::size_t pointers_per_job(std::uint64_t map_bytes, std::size_t pointers,
                             bool file_order) {
  if (pointers == 0) return kPointersPerJob;
  const std::uint64_t mean =
      std::max<std::uint64_t>(kBlockSize, map_bytes / pointers);
  const std::uint64_t share =
      file_order ? kFileOrderJobBytes : kGatheredJobBytes;
  return static_cast<std::size_t>(std::min<std::uint64_t>(
      kMostPointersPerJob,
      std::max<std::uint64_t>(kPointersPerJob, share / mean)));
}

int helper_threads(const CopyFiles& files, const MemoFileShape& shape,
                   std::uint64_t map_bytes, std::size_t pointers,
                   bool file_order) {
  if (files.copy_helpers >= 0) return files.copy_helpers;
  int processors = files.ops->usable_processors();
  // Where short memos follow one another and each one's head gives its
  // length, a job reads little more than the heads, which the write
  // reads again right after: on two processors one helper then slowed
  // the copy (the 10.6 million memos of 64 to 128 bytes of a Visual
  // FoxPro table by a tenth), while with more processors several speed
  // it up. Longer memos (and memos found by their end marks) gain from
  // a helper even on two.
  if (file_order && memo_has_head(*shape.dialect) && pointers > 0 &&
      map_bytes / pointers < kShortMemoBytes) {
    --processors;
  }
  // A copy of a few jobs of the smallest size starts none.
  return helpers_for(pointers / kPointersPerJob, processors, kMostHelpers);
}

// Bytes of the mapping [begin, end) to be written from it in one call,
// gathered from the pieces of one job or more; the memo of pointer
// `first` begins them.
struct MapRange {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  std::size_t first = 0;
  std::uint64_t size() const { return end - begin; }
};

// What the writing thread holds while it takes the jobs in order.
struct Writing {
  const CopyFiles* files = nullptr;
  const unsigned char* map = nullptr;
  std::uint64_t map_bytes = 0;
  const PackPlan* plan = nullptr;
  std::uint32_t* new_blocks = nullptr;  // the placement's, one a pointer
  NewMemoWriter* writer = nullptr;
  CopyOutcome* outcome = nullptr;
  std::uint64_t page = 0;  // the size of a page of memory
  MapRange pending;
  std::size_t placed = 0;  // pointers before this have their new block
  std::uint64_t next = 0;  // the new block of the next memo
};

// The pointer among [first, w.placed) whose old blocks hold `block`;
// `first` where none does.
std::size_t pointer_holding(const Writing& w, std::size_t first,
                            std::uint64_t block) {
  const MemoPointer* pointers = w.plan->pointers.data();
  for (std::size_t i = first; i < w.placed; ++i) {
    const std::uint64_t end_of_copy =
        i + 1 < w.placed ? w.new_blocks[i + 1] : w.next;
    const std::uint64_t blocks = end_of_copy - w.new_blocks[i];
    if (block >= pointers[i].old_block &&
        block < pointers[i].old_block + blocks) {
      return i;
    }
  }
  return first;
}

// Status 15 for the memo of a pointer from `first` on, read from byte
// `from` of the mapping, which met a page that could not be read.
PackStatus unreadable(Writing& w, std::size_t first, std::uint64_t from) {
  const std::uint64_t block = first_unreadable_block(w.map, w.map_bytes, from,
                                                     w.plan->shape.block_size);
  w.outcome->why = describe_mapped_read_failure(
      *w.plan, w.plan->pointers[pointer_holding(w, first, block)], block);
  return PackStatus::kMemoReadFailed;
}

PackStatus write_bytes(Writing& w, const unsigned char* data,
                       std::uint64_t size) {
  const int error =
      w.writer->write_through(data, static_cast<std::size_t>(size));
  if (error == 0) return PackStatus::kOk;
  return write_failed(error, w.outcome);
}

PackStatus write_zeros(Writing& w, std::uint64_t count) {
  static const unsigned char kZeros[64 << 10] = {};
  PackStatus status = PackStatus::kOk;
  while (status == PackStatus::kOk && count > 0) {
    const std::uint64_t n = std::min<std::uint64_t>(count, sizeof kZeros);
    status = write_bytes(w, kZeros, n);
    count -= n;
  }
  return status;
}

PackStatus write_pending(Writing& w) {
  if (w.pending.size() == 0) return PackStatus::kOk;
  const MapRange range = w.pending;
  w.pending = MapRange();
  const int error = w.writer->write_through(
      w.map + range.begin, static_cast<std::size_t>(range.size()));
  // EFAULT: the kernel could not read a page of the mapping to write it.
  if (error == EFAULT) return unreadable(w, range.first, range.begin);
  if (error == 0) return PackStatus::kOk;
  return write_failed(error, w.outcome);
}

PackStatus write_piece(Writing& w, const CopyJob& job, const CopyPiece& piece) {
  PackStatus status = PackStatus::kOk;
  if (!piece.from_map) {
    status = write_pending(w);
    if (status != PackStatus::kOk) return status;
    return write_bytes(w, job.buffer.get() + piece.begin,
                       piece.end - piece.begin);
  }
  if (w.pending.size() > 0 && w.pending.end == piece.begin &&
      w.pending.size() < kLongestWriteBytes) {
    w.pending.end = piece.end;
  } else {
    status = write_pending(w);
    w.pending = {piece.begin, piece.end, piece.first_pointer};
  }
  if (status == PackStatus::kOk && piece.zeros > 0) {
    status = write_pending(w);
    if (status == PackStatus::kOk) status = write_zeros(w, piece.zeros);
  }
  return status;
}

// Gives the job's pointers their new blocks, in record order, and writes
// its pieces; or ends the copy with what the job met.
PackStatus take_job(Writing& w, const CopyJob& job) {
  const MemoPointer* pointers = w.plan->pointers.data();
  for (std::size_t i = job.begin; i < job.at; ++i) {
    const std::uint64_t blocks = w.new_blocks[i];
    w.new_blocks[i] = static_cast<std::uint32_t>(w.next);
    w.next += blocks;
    w.placed = i + 1;
    if (w.next > kLastBlockNumber) {
      return too_many_blocks(w.outcome);
    }
  }
  if (job.ended == CopyJobEnd::kNoEndMark) {
    const MemoPointer& pointer = pointers[job.at];
    w.outcome->why = describe_memo_field(w.plan->layout, pointer.record_number,
                                         pointer.memo_index) +
                     ": " +
                     describe_no_memo_in_map(w.plan->shape, w.map, w.map_bytes,
                                             pointer.old_block);
    return PackStatus::kMemoReadFailed;
  }
  if (job.ended == CopyJobEnd::kUnreadable) {
    return unreadable(w, job.touching, job.touching_byte);
  }
  for (std::size_t i = 0; i < job.piece_count; ++i) {
    const PackStatus status = write_piece(w, job, job.pieces[i]);
    if (status != PackStatus::kOk) return status;
  }
  return PackStatus::kOk;
}

// Where the memos lie in file order, the mapping's pages before the
// first byte a memo still to be written needs can be released while the
// copy goes on: up to the start of the memo of the first pointer not yet
// placed, or of the bytes waiting to be written from the mapping.
std::uint64_t needed_from(const Writing& w) {
  std::uint64_t from =
      w.placed < w.plan->pointers.size()
          ? std::uint64_t{w.plan->pointers[w.placed].old_block} *
                w.plan->shape.block_size
          : w.map_bytes;
  if (w.pending.size() > 0) from = std::min(from, w.pending.begin);
  return from / w.page * w.page;
}

// Has each helper thread take its share of the mapping from byte `from`
// on out of the page tables, as jobs numbered on from `jobs_done`. The
// writing thread goes on meanwhile.
void release_mapping(CopyHelpers& runner, std::vector<CopyJob>* jobs,
                     std::size_t jobs_done, std::uint64_t from,
                     std::uint64_t map_bytes, std::uint64_t page) {
  const std::uint64_t shares = static_cast<std::uint64_t>(runner.threads());
  if (shares == 0 || from >= map_bytes) return;
  const std::uint64_t first = from / page;
  const std::uint64_t pages = (map_bytes + page - 1) / page - first;
  for (std::uint64_t i = 0; i < shares; ++i) {
    prepare_release_job(
        &(*jobs)[(jobs_done + i) % jobs->size()],
        (first + pages * i / shares) * page,
        std::min((first + pages * (i + 1) / shares) * page, map_bytes));
    runner.hand_over(jobs_done + i);
  }
}

}  // namespace

PackStatus copy_memos_from_map(const CopyFiles& files, const unsigned char* map,
                               std::uint64_t map_bytes, const PackPlan& plan,
                               MemoPlacement* placement,
                               const volatile std::sig_atomic_t* interrupted,
                               const RecordsDone& records_done,
                               CopyOutcome* outcome, CopyCrew* crew) {
  FileOps& ops = *files.ops;
  placement->new_blocks.spill_as(plan.pointers);
  placement->new_blocks.assign(plan.pointers.size(), 0);
  const std::size_t count = plan.pointers.size();
  const bool file_order = in_file_order(plan.pointers);
  const bool lengths_learned =
      !file_order && !mostly_in_memory(ops, map, map_bytes);
  if (file_order || lengths_learned) {
    // The old file is read from its start to its end once: in the copy
    // itself, or in the pass that learns the lengths.
    ops.advise_map(map, map_bytes, FileOps::MapUse::kSequential);
  } else {
    // Out of order from memory: nothing to read ahead. Said so, the
    // system also takes the copy's reads for no sign that the pages are
    // in use, and releasing them does not move each one on the page
    // cache's lists.
    ops.advise_map(map, map_bytes, FileOps::MapUse::kRandom);
  }
  // Kept with the crew: the helper threads ask it until they end.
  crew->pointed = std::make_unique<PointedBlocks>(plan);
  if (lengths_learned) {
    PackStatus status =
        learn_lengths_in_block_order(map, map_bytes, *crew->pointed, plan,
                                     &placement->new_blocks, &outcome->why);
    if (status != PackStatus::kOk) return status;
    if (interrupted != nullptr && *interrupted) return PackStatus::kInterrupted;
  }
  const int helpers =
      helper_threads(files, plan.shape, map_bytes, count, file_order);
  crew->jobs.resize(helpers > 0 ? 2 * static_cast<std::size_t>(helpers) : 1);
  std::vector<CopyJob>& jobs = crew->jobs;
  for (CopyJob& job : jobs) {
    job.ops = &ops;
    job.map = map;
    job.map_bytes = map_bytes;
    job.shape = plan.shape;
    job.pointers = plan.pointers.data();
    job.new_blocks = placement->new_blocks.data();
    job.pointed = crew->pointed.get();
    job.lengths_learned = lengths_learned;
    job.buffer_size = static_cast<std::size_t>(
        std::min<std::uint64_t>(kJobBufferBytes, map_bytes + kBlockSize));
    job.buffer.reset(new unsigned char[job.buffer_size]);
  }
  const std::size_t per_job = pointers_per_job(map_bytes, count, file_order);
  const std::size_t job_count = (count + per_job - 1) / per_job;
  NewMemoWriter writer(ops, files.new_memo_fd, 0,
                       new_memo_header_bytes(plan.shape));
  Writing w;
  w.next = first_new_block(plan.shape);
  w.files = &files;
  w.map = map;
  w.map_bytes = map_bytes;
  w.plan = &plan;
  w.new_blocks = placement->new_blocks.data();
  w.writer = &writer;
  w.outcome = outcome;
  w.page = ops.page_size();
  const std::uint64_t record_count =
      plan.layout.record_count > 0
          ? static_cast<std::uint64_t>(plan.layout.record_count)
          : 0;
  crew->helpers = std::make_unique<CopyHelpers>(&jobs, helpers);
  CopyHelpers& runner = *crew->helpers;
  const bool release_as_it_goes = file_order && runner.threads() > 0;
  std::uint64_t released = 0;  // the mapping's pages before this byte
  auto hand_over = [&](std::size_t number) {
    if (number >= job_count) return;
    const std::size_t begin = number * per_job;
    CopyJob& job = jobs[number % jobs.size()];
    prepare_copy_job(&job, begin, std::min(begin + per_job, count));
    if (release_as_it_goes && number >= jobs.size()) {
      const std::uint64_t needed = needed_from(w);
      if (needed > released) {
        job.release_begin = released;
        job.release_end = needed;
        released = needed;
      }
    }
    runner.hand_over(number);
  };
  for (std::size_t number = 0; number < jobs.size(); ++number) {
    hand_over(number);
  }
  for (std::size_t number = 0; number < job_count; ++number) {
    runner.wait_for(number);
    CopyJob& job = jobs[number % jobs.size()];
    PackStatus status = take_job(w, job);
    if (status != PackStatus::kOk) return status;
    // The job's buffer is written: it takes the job after the last one
    // handed over.
    hand_over(number + jobs.size());
    if (records_done) {
      records_done(plan.pointers[job.end - 1].record_number, record_count);
    }
    if (interrupted != nullptr && *interrupted) return PackStatus::kInterrupted;
  }
  PackStatus status = write_pending(w);
  if (status != PackStatus::kOk) return status;
  release_mapping(runner, &jobs, job_count, released, map_bytes, w.page);
  if (records_done) records_done(record_count, record_count);
  placement->next_block = static_cast<std::uint32_t>(w.next);
  placement->known = true;
  return PackStatus::kOk;
}

}  // namespace zelvorn
