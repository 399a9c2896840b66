// The reporter of a run on the process's streams: the banner on one,
// every line a run says on the other, each "zelvorn: " and one line.
#ifndef ZELVORN_APP_STREAM_REPORTER_H_
#define ZELVORN_APP_STREAM_REPORTER_H_

#include <cstdio>
#include <functional>
#include <string>

#include "base/reporter.h"

namespace zelvorn {

class StreamReporter : public Reporter {
 public:
  // The banner goes to `out`, the rest to `err`; either may be null, and
  // then what would go there is not said.
  StreamReporter(std::FILE* out, std::FILE* err) : out_(out), err_(err) {}

  // Told the progress of a pack where set.
  std::function<void(const PackProgress&)> on_progress;

  void banner(const std::string& memo_path) override;
  void failure(const std::string& file, const std::string& what,
               const std::string& reason) override;
  void recovery_note(const std::string& line) override;
  void lock_note(const std::string& line) override;
  bool wants_progress() const override { return bool(on_progress); }
  void progress(const PackProgress& progress) override;

 private:
  // The one writer of a run's lines on standard error.
  void say(const std::string& line);

  std::FILE* out_;
  std::FILE* err_;
};

}  // namespace zelvorn

#endif  // ZELVORN_APP_STREAM_REPORTER_H_
