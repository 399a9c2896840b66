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

struct ProgressLine {
  std::FILE* out = nullptr;
  bool drawn = false;
  std::int64_t last_draw_ms = 0;
  std::size_t width = 0;  // characters on the line now
  int percent = -1;       // the share shown now
};

// Shows `done` of `total` records, unless the last drawing is less than
// kProgressIntervalMs old or showed the same share. `now_ms` is read
// from a clock that never goes back.
void show_progress(ProgressLine* line, std::uint64_t done,
                   std::uint64_t total, std::int64_t now_ms);

// Blanks the line and puts the cursor back at its start.
void erase_progress(ProgressLine* line);

// The line after a pack: the memo file's size before and after, and the
// space freed.
void show_pack_summary(std::FILE* out, std::uint64_t old_bytes,
                       std::uint64_t new_bytes);

// Milliseconds on the system's monotonic clock.
std::int64_t monotonic_ms();

}  // namespace zelvorn

#endif  // ZELVORN_APP_PROGRESS_H_
