// The memo copy: every memo the plan's pointers name is copied to the
// new memo file from block 1 on, in the plan's order, and the placement
// learns each pointer's new block.
#ifndef ZELVORN_COPY_MEMO_COPY_H_
#define ZELVORN_COPY_MEMO_COPY_H_

#include <csignal>
#include <string>

#include "base/pack_status.h"
#include "copy/copy_jobs.h"
#include "os/file_ops.h"
#include "plan/memo_field_walk.h"
#include "plan/pack_plan.h"

namespace zelvorn {

// The mapping of the old memo file, kept past the copy together with the
// copy's threads, which go on taking the mapping's pages out of the page
// tables while the pack goes on; release() (or the end of the object)
// waits for them and unmaps.
struct OldMemoMap {
  FileOps* ops = nullptr;
  const unsigned char* data = nullptr;  // null: not mapped
  std::uint64_t size = 0;
  CopyCrew crew;

  OldMemoMap() = default;
  OldMemoMap(const OldMemoMap&) = delete;
  OldMemoMap& operator=(const OldMemoMap&) = delete;
  ~OldMemoMap() { release(); }
  void release();
};

struct CopyFiles {
  FileOps* ops = nullptr;
  int backup_fd = -1;    // the old memo file, read only
  int new_memo_fd = -1;  // stands at byte 512, behind the header block
  // Threads that run the jobs of a mapped copy ahead of its writes; -1:
  // as many as the copy's size and the machine's processors make worth.
  int copy_helpers = -1;
  // Where the mapping is kept after the copy; null: it is released before
  // copy_memos returns.
  OldMemoMap* old_map = nullptr;
};

// How a copy ended.
struct CopyOutcome {
  PackStatus status = PackStatus::kOk;
  std::string why;      // with 15 and 17: what failed and why
  int write_error = 0;  // with 17 from a failed write: its errno value
};

// Notes in *outcome that a write of the new memo file failed with errno
// value `error`; returns 17.
PackStatus write_failed(int error, CopyOutcome* outcome);

// Notes in *outcome that the new memo file would need more blocks than
// a memo field can name; returns 17.
PackStatus too_many_blocks(CopyOutcome* outcome);

// Copies the memo of every pointer of `plan`, reading each live block of
// the old memo file once (through a mapping of it where it can be
// mapped, else through reads), and fills in *placement: the pointers' new
// blocks and the block behind the last one written. Returns 0,
// 15 (a memo without end mark, or a read error), 17 (a
// write error on the new memo file, or more blocks than a memo field can
// name) or 19 (stopped by *interrupted); for 15 and 17 its `why` says
// what failed and why. A salvage's cut memos (plan.memos_cut) are copied
// as cut, through reads; the fields it makes blank are none of the
// pointers (see merge_blank_pointers). `records_done`, which may be
// empty, is told the record of the pointers copied as the copy goes.
CopyOutcome copy_memos(const CopyFiles& files, const PackPlan& plan,
                       MemoPlacement* placement,
                       const volatile std::sig_atomic_t* interrupted,
                       const RecordsDone& records_done);

}  // namespace zelvorn

#endif  // ZELVORN_COPY_MEMO_COPY_H_
