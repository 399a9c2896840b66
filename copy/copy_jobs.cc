#include "copy/copy_jobs.h"

#include <algorithm>
#include <cstring>

#include "copy/mapped_reads.h"
#include "dbase/dbase_format.h"
#include "os/guarded_access.h"
#include "plan/memo_blocks.h"

namespace zelvorn {

namespace {

// Runs of old bytes that follow one another and reach this length are
// written straight from the mapping; shorter ones are gathered, so that
// there is no write call per memo.
constexpr std::uint64_t kStraightRunBytes = 64 << 10;

// Old bytes [begin, end) that follow one another, taken from pointer
// `first` on and not yet laid out, with `zeros` due behind them.
struct Run {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  std::uint64_t zeros = 0;
  std::size_t first = 0;
  std::uint64_t size() const { return end - begin; }
};

// Adds the run to the job's pieces: gathered into the buffer where it is
// short and there is room, else to be written from the mapping.
void lay_out(CopyJob& job, const Run& run) {
  if (run.size() == 0 && run.zeros == 0) return;
  const std::uint64_t gathered = run.size() + run.zeros;
  if (run.size() >= kStraightRunBytes ||
      gathered > job.buffer_size - job.buffer_used) {
    job.pieces[job.piece_count++] = {true, run.begin, run.end, run.zeros,
                                     run.first};
    return;
  }
  job.touching = run.first;
  job.touching_byte = run.begin;
  unsigned char* to = job.buffer.get() + job.buffer_used;
  std::memcpy(to, job.map + run.begin, static_cast<std::size_t>(run.size()));
  std::memset(to + run.size(), 0, static_cast<std::size_t>(run.zeros));
  if (job.piece_count > 0 && !job.pieces[job.piece_count - 1].from_map &&
      job.pieces[job.piece_count - 1].zeros == 0) {
    job.pieces[job.piece_count - 1].end += gathered;
  } else {
    job.pieces[job.piece_count++] = {false, job.buffer_used,
                                     job.buffer_used + gathered, 0, run.first};
  }
  job.buffer_used += static_cast<std::size_t>(gathered);
}

// How many memos ahead a job asks for the first bytes of a memo.
constexpr std::size_t kMemosAhead = 16;

void copy_job(void* context) {
  CopyJob& job = *static_cast<CopyJob*>(context);
  Run run;
  for (; job.at < job.end; ++job.at) {
    // Out of file order each memo's first bytes are a miss of the
    // processor's caches (and its address translation): asked for a few
    // memos ahead, they arrive while the memos before are laid out.
    if (job.at + kMemosAhead < job.end) {
      const std::uint64_t ahead =
          std::uint64_t{job.pointers[job.at + kMemosAhead].old_block} *
          job.shape.block_size;
      if (ahead < job.map_bytes) __builtin_prefetch(job.map + ahead);
    }
    const MemoPointer& pointer = job.pointers[job.at];
    const std::uint64_t begin =
        std::uint64_t{pointer.old_block} * job.shape.block_size;
    job.touching = job.at;
    job.touching_byte = begin;
    MemoSpan span;
    if (job.lengths_learned &&
        job.shape.block_size == job.shape.new_block_size) {
      span.new_blocks = job.new_blocks[job.at];
      span.old_bytes = span.new_blocks * job.shape.block_size;
    } else if (!memo_span_in_map(job.shape, job.map, job.map_bytes,
                                 pointer.old_block, *job.pointed, &span)) {
      span.new_blocks = 0;
    }
    const std::uint64_t blocks = span.new_blocks;
    if (blocks == 0) {
      job.ended = CopyJobEnd::kNoEndMark;
      return;
    }
    job.new_blocks[job.at] = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(blocks, kLastBlockNumber));
    const std::uint64_t end = begin + span.old_bytes;
    const std::uint64_t held_end = std::min(end, job.map_bytes);
    if (run.size() == 0 || run.zeros > 0 || begin != run.end) {
      lay_out(job, run);
      run = Run();
      run.begin = begin;
      run.first = job.at;
    }
    run.end = held_end;
    // What the old file lacks of the memo's blocks, and where the block
    // size changes, what the new blocks hold beyond the memo's bytes.
    run.zeros = blocks * job.shape.new_block_size - (held_end - begin);
  }
  lay_out(job, run);
}

}  // namespace

void prepare_copy_job(CopyJob* job, std::size_t begin, std::size_t end) {
  job->begin = begin;
  job->end = end;
  job->release_begin = 0;
  job->release_end = 0;
  // A job has at most one piece per pointer: a run begins with one.
  if (job->pieces.size() < end - begin) job->pieces.resize(end - begin);
  job->at = begin;
  job->piece_count = 0;
  job->buffer_used = 0;
  job->ended = CopyJobEnd::kDone;
  job->touching = begin;
  job->touching_byte = 0;
}

void prepare_release_job(CopyJob* job, std::uint64_t begin, std::uint64_t end) {
  prepare_copy_job(job, 0, 0);
  job->release_begin = begin;
  job->release_end = end;
}

void run_copy_job(CopyJob* job) {
  if (job->release_end > job->release_begin) {
    // The mapping is read only and its file's pages stay cached: a
    // failure here only leaves the work to the unmapping, and a page
    // released too early is only read in again.
    job->ops->advise_map(job->map + job->release_begin,
                         job->release_end - job->release_begin,
                         FileOps::MapUse::kDone);
  }
  if (job->end > job->begin && run_guarded(copy_job, job) != 0) {
    job->ended = CopyJobEnd::kUnreadable;
  }
}

}  // namespace zelvorn
