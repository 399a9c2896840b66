// The memo copy from a read-only mapping of the old memo file: the same
// job as copy_memos, without a read call per memo and without copying a
// byte twice in the process's own memory.
#ifndef ZELVORN_COPY_MAPPED_COPY_H_
#define ZELVORN_COPY_MAPPED_COPY_H_

#include <csignal>
#include <cstdint>
#include <string>

#include "base/pack_status.h"
#include "copy/memo_copy.h"
#include "plan/memo_field_walk.h"
#include "plan/pack_plan.h"

namespace zelvorn {

// Copies the memo of every pointer of `plan` as copy_memos does (the same
// statuses, messages and new blocks), reading the old memo file through
// `map`, a mapping of all its `map_bytes` bytes. Where the pointers name
// memos in file order, or where the old file lies in memory, each memo's
// end is found as it is copied. Else first the length of every distinct
// memo is learned in one pass in the order of the old blocks, which reads
// the file from the disk in order. The copy is cut into jobs of a few
// hundred pointers (copy/copy_jobs.h), which helper threads, where the
// copy is large enough and the machine has processors to spare, run
// ahead of the writes; the new file is written in record order by the
// calling thread alone.
// A page of the mapping that cannot be read ends the copy with 15.
// The jobs and threads are made in *crew, which is empty before; once
// the copy is over the threads take the mapping's pages out of the page
// tables, which the end of their crew waits for.
PackStatus copy_memos_from_map(const CopyFiles& files, const unsigned char* map,
                               std::uint64_t map_bytes, const PackPlan& plan,
                               MemoPlacement* placement,
                               const volatile std::sig_atomic_t* interrupted,
                               const RecordsDone& records_done,
                               CopyOutcome* outcome, CopyCrew* crew);

}  // namespace zelvorn

#endif  // ZELVORN_COPY_MAPPED_COPY_H_
