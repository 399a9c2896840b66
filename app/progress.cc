/*
 * Draws a pack's progress in place on one terminal line, blanks it, and prints the closing
 * summary. The caller's ProgressLine carries the state between calls: show_progress records what
 * it drew and when, and erase_progress uses the width and resets it.
 */
#include "app/progress.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "app/size_text.h"
#include "plan/pack_plan.h"

namespace zelvorn {

void show_progress(ProgressLine* line, std::uint64_t done, std::uint64_t total,
                   ClockMs clock) {
  // Until something is drawn, each call passes this test. Afterwards the step is a thousandth of
  // the total: 50 records for 50000, and 1 below 2000.
  if (line->drawn && done < line->next_look) return;
  line->next_look = done + std::max<std::uint64_t>(1, total / 1000);
  // An empty table counts as done, which also avoids dividing by zero. The share rounds down, so
  // 199 of 200 gives 99.
  int percent = total == 0 ? 100 : static_cast<int>(done * 100 / total);
  if (percent == line->percent) return;
  std::int64_t now_ms = clock();
  // Returning here leaves the stored percent as it was, so a later look still sees the change and
  // draws it.
  if (line->drawn && now_ms - line->last_draw_ms < kProgressIntervalMs) {
    return;
  }
  std::string text = "zelvorn: packing, " + std::to_string(percent) + "% of " +
                     std::to_string(total) + " records";
  // The new text is never shorter than the old, as the share and the
  // record count only grow or stay.
  std::fprintf(line->out, "\r%s", text.c_str());
  // The text has no line break, so a buffered stream could hold it back without this.
  std::fflush(line->out);
  line->drawn = true;
  line->last_draw_ms = now_ms;
  line->width = text.size();
  line->percent = percent;
}

void erase_progress(ProgressLine* line) {
  if (!line->drawn) return;
  std::fprintf(line->out, "\r%s\r", std::string(line->width, ' ').c_str());
  std::fflush(line->out);
  // Clearing this lets the next show_progress draw at once, whatever next_look and last_draw_ms
  // still hold.
  line->drawn = false;
  line->width = 0;
  line->percent = -1;
}

void show_pack_summary(std::FILE* out, std::uint64_t old_bytes,
                       std::uint64_t new_bytes, std::uint32_t old_block_size,
                       std::uint32_t new_block_size) {
  if (old_block_size == 0) old_block_size = 512;
  if (new_block_size == 0) new_block_size = 512;
  const bool reblocked = old_block_size != new_block_size;
  std::string before = count_blocks(blocks_of(old_bytes, old_block_size));
  std::string after = std::to_string(blocks_of(new_bytes, new_block_size));
  if (reblocked || old_block_size != 512) {
    before += " of " + std::to_string(old_block_size) + " bytes";
  }
  // With one shared size other than 512, only the first count names it, and it holds for both.
  if (reblocked) after += " of " + std::to_string(new_block_size) + " bytes";
  // Blocks of two sizes are not counted against each other: the bytes are.
  bool grows = false;
  std::string change = describe_size_change(old_bytes, new_bytes, &grows,
                                            reblocked ? 0 : old_block_size);
  std::fprintf(out, "zelvorn: %s before, %s after; %s %s\n", before.c_str(),
               after.c_str(), change.c_str(), grows ? "more" : "freed");
  std::fflush(out);
}

std::int64_t monotonic_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace zelvorn
