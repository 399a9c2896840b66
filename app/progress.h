// The progress of a pack on a terminal: one line with the share of
// records done, redrawn in place, and a summary once the pack is done.
#ifndef ZELVORN_APP_PROGRESS_H_
#define ZELVORN_APP_PROGRESS_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace zelvorn {

// Drawings come at least this far apart.
constexpr std::int64_t kProgressIntervalMs = 100;

// Milliseconds on a clock that never goes back.
using ClockMs = std::int64_t (*)();

struct ProgressLine {
  std::FILE* out = nullptr;
  bool drawn = false;
  std::uint64_t next_look = 0;  // the record count at which to look again
  std::int64_t last_draw_ms = 0;
  std::size_t width = 0;  // characters on the line now
  int percent = -1;       // the share shown now
};

// Shows `done` of `total` records, unless the last drawing is less than
// kProgressIntervalMs old by `clock` or showed the same share. Called
// for every record, it looks at the share and the clock only about a
// thousand times in all, so that a large table is not slowed down.
void show_progress(ProgressLine* line, std::uint64_t done, std::uint64_t total,
                   ClockMs clock);

// Blanks the line and puts the cursor back at its start.
void erase_progress(ProgressLine* line);

// The line after a pack: the memo file's size before and after, in
// blocks of each file's own size (said where it is not 512 bytes), and
// the space freed.
void show_pack_summary(std::FILE* out, std::uint64_t old_bytes,
                       std::uint64_t new_bytes, std::uint32_t old_block_size,
                       std::uint32_t new_block_size);

// Milliseconds on the system's monotonic clock.
std::int64_t monotonic_ms();

}  // namespace zelvorn

#endif  // ZELVORN_APP_PROGRESS_H_
