/*
 * Turns a run's events into text on two streams or a callback: failures and notes meet in say,
 * which adds the prefix and line end, while the banner writes to its own stream and progress goes
 * to on_progress.
 */
#include "app/stream_reporter.h"

namespace zelvorn {

void StreamReporter::banner(const std::string& memo_path) {
  if (out_ == nullptr) return;
  std::fputs("Zelvorn ", out_);
  for (int i = 0; i < 24; ++i) std::fputc('\n', out_);
  std::fprintf(out_, "            Packing %s. Please wait a moment.",
               memo_path.c_str());
  for (int i = 0; i < 11; ++i) std::fputc('\n', out_);
  // Flushed so that a buffered stream shows the banner at once.
  std::fflush(out_);
}

void StreamReporter::failure(const std::string& file, const std::string& what,
                             const std::string& reason) {
  say(failure_text(file, what, reason));
}

void StreamReporter::recovery_note(const std::string& line) { say(line); }

void StreamReporter::lock_note(const std::string& line) { say(line); }

void StreamReporter::progress(const PackProgress& progress) {
  // Calling an empty std::function throws, so an unset callback is skipped.
  if (on_progress) on_progress(progress);
}

void StreamReporter::say(const std::string& line) {
  if (err_ == nullptr) return;
  std::fprintf(err_, "zelvorn: %s\n", line.c_str());
  std::fflush(err_);
}

}  // namespace zelvorn
