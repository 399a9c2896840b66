// Memory for a long list of plain items that a run holds from its start
// to its end (a plan's memo pointers): where it can be, the pages of an
// unnamed file in a directory of the caller's choosing, which the kernel
// may write out and drop under pressure instead of keeping them in the
// process's own memory; else the process's own (anonymous) memory.
//
// The file has no name from the start (O_TMPFILE): nothing is left
// behind by a crash, a kill or a power cut, and no other program sees
// it. Its room is taken whole when it is made (fallocate), so that a
// full disk refuses the file then, and falls back to anonymous memory,
// instead of failing a later write into the mapping (SIGBUS).
#ifndef ZELVORN_OS_SPILL_MEMORY_H_
#define ZELVORN_OS_SPILL_MEMORY_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace zelvorn {

// Smaller regions are not worth a file: anonymous memory always. Making,
// filling and freeing the file's pages costs a pack of a million memo
// pointers (16 MB of lists) some 10 ms more than anonymous memory (8 to
// 12 % of a Visual FoxPro pack of 97 MiB, measured), and ten million
// 60 to 170 ms less.
constexpr std::size_t kLeastSpilledBytes = std::size_t{16} << 20;

struct SpillRegion {
  void* data = nullptr;
  std::size_t bytes = 0;  // mapped, a whole number of pages
  bool in_file = false;   // pages of an unnamed file, not anonymous memory
};

// Maps a zero-filled region of at least `bytes` bytes (not 0): pages of
// an unnamed file in directory `dir` where `dir` is not empty, `bytes`
// is at least `least_spilled`, the file system has `keep_free` bytes
// free beside the file's, and the file can be made and given its room;
// else anonymous memory. Returns false, *region untouched, where neither
// can be had.
bool map_spill_region(const std::string& dir, std::size_t bytes,
                      std::size_t least_spilled, std::uint64_t keep_free,
                      SpillRegion* region);

// Puts pages behind bytes [from, from + bytes) of the region at once, as
// writing them would one fault at a time: a few calls for a list that
// grows instead of a fault for each page. Only a hint: where the system
// cannot, the writes fault the pages in as before.
void populate_spill_region(const SpillRegion& region, std::size_t from,
                           std::size_t bytes);

// Unmaps a region (its file goes with it); nothing for an empty one.
void unmap_spill_region(SpillRegion* region);

}  // namespace zelvorn

#endif  // ZELVORN_OS_SPILL_MEMORY_H_
