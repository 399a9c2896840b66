// Reading the pages of a mapped file without dying of it.
//
// A page of a mapped file that the system cannot read (an I/O error, or
// a file cut short under the mapping) raises SIGBUS at the instruction
// that touches it. The packer must end such a run the way it ends any
// failed read, with everything put back, so its reads of mapped memory
// run inside run_guarded(): a SIGBUS there ends the work early and is
// reported as EIO instead of killing the process.
#ifndef ZELVORN_OS_GUARDED_ACCESS_H_
#define ZELVORN_OS_GUARDED_ACCESS_H_

namespace zelvorn {

// Runs work(context) with SIGBUS caught. Returns 0 when it ran to its
// end, EIO when a mapped page could not be read (the work stopped at
// that access; what it did before stays done). The work must touch no
// locks or heap memory of its own that a jump out of it would leave in
// a bad state: plain copies and scans of mapped memory only. Threads may
// run guarded work at the same time, each its own.
int run_guarded(void (*work)(void* context), void* context);

}  // namespace zelvorn

#endif  // ZELVORN_OS_GUARDED_ACCESS_H_
