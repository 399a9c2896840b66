// The memo copy from a mapping of the old memo file, cut into jobs of a
// few hundred pointers each. A job finds where each of its memos ends
// (or takes the lengths learned before) and lays out its share of the
// new memo file: long runs of old bytes to be written straight from the
// mapping, short ones gathered into a buffer of its own. Jobs only read
// the mapping and write their own pointers and buffer, so they may run
// on other threads ahead of the copy, which takes them in order, gives
// the pointers their new blocks and makes every file call itself.
#ifndef ZELVORN_COPY_COPY_JOBS_H_
#define ZELVORN_COPY_COPY_JOBS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "dbase/dialect.h"
#include "os/file_ops.h"
#include "os/helper_threads.h"
#include "plan/memo_blocks.h"
#include "plan/pack_plan.h"

namespace zelvorn {

// A piece of a job's share of the new memo file, in the order written:
// bytes [begin, end) of the mapping or of the job's buffer, then `zeros`
// zero bytes (what a short last block of the old file lacks).
struct CopyPiece {
  bool from_map = false;
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  std::uint64_t zeros = 0;
  std::size_t first_pointer = 0;  // whose memo the piece begins with
};

enum class CopyJobEnd {
  kDone,
  kNoEndMark,   // no memo is found at the block of pointer `at`
  kUnreadable,  // a page of the mapping could not be read
};

struct CopyJob {
  // Given.
  FileOps* ops = nullptr;  // for releasing pages of the mapping only
  const unsigned char* map = nullptr;
  std::uint64_t map_bytes = 0;
  MemoFileShape shape;
  const MemoPointer* pointers = nullptr;
  // One for each pointer: where the job leaves each memo's length in
  // blocks, for the writing thread to place it.
  std::uint32_t* new_blocks = nullptr;
  const PointedBlocks* pointed = nullptr;  // where lone 0x1A memos may end
  std::size_t begin = 0;                   // the job's pointers, [begin, end)
  std::size_t end = 0;
  bool lengths_learned = false;  // new_blocks holds each memo's length
  // Before its copy the job takes the pages of the mapping's bytes
  // [release_begin, release_end), which no later memo needs, out of the
  // page tables (they stay in the page cache), so that this costly part
  // of unmapping is shared out among the threads. The range begins a
  // page; it is empty where there is none.
  std::uint64_t release_begin = 0;
  std::uint64_t release_end = 0;
  // The room to gather in, left uninitialized: only the pages a job
  // gathers into become the process's memory.
  std::unique_ptr<unsigned char[]> buffer;
  std::size_t buffer_size = 0;
  std::vector<CopyPiece> pieces;  // room for end - begin pieces

  // Found. Each pointer before `at` has its memo's length in blocks in
  // new_blocks, and its bytes are in pieces[0, piece_count).
  std::size_t at = 0;
  std::size_t piece_count = 0;
  std::size_t buffer_used = 0;
  CopyJobEnd ended = CopyJobEnd::kDone;
  // Where a page could not be read: the pointer whose memo (or the run
  // of memos from it on) was being read, and the byte of the mapping
  // that read began at.
  std::size_t touching = 0;
  std::uint64_t touching_byte = 0;
};

// Sets up `job` for pointers [begin, end), with nothing to release: room
// for their pieces, its buffer kept as it is.
void prepare_copy_job(CopyJob* job, std::size_t begin, std::size_t end);

// Sets up `job` to release the mapping's bytes [begin, end) and copy
// nothing.
void prepare_release_job(CopyJob* job, std::uint64_t begin, std::uint64_t end);

// Runs the job: a page of the mapping that cannot be read ends it with
// kUnreadable instead of killing the process.
void run_copy_job(CopyJob* job);

// Threads that run copy jobs in the order they are handed over. With no
// threads, a job runs when it is waited for. Job `number` is
// (*jobs)[number % jobs->size()], set up with prepare_copy_job.
class CopyHelpers : public HelperThreads {
 public:
  CopyHelpers(std::vector<CopyJob>* jobs, int threads)
      : HelperThreads(jobs->size(), threads, [jobs](std::size_t slot) {
          run_copy_job(&(*jobs)[slot]);
        }) {}
};

// Copy jobs and the threads that run them, kept together, as the threads
// work on the jobs. Ending the threads (helpers.reset()) waits for every
// job handed over.
struct CopyCrew {
  std::unique_ptr<PointedBlocks> pointed;
  std::vector<CopyJob> jobs;
  std::unique_ptr<CopyHelpers> helpers;
};

}  // namespace zelvorn

#endif  // ZELVORN_COPY_COPY_JOBS_H_
