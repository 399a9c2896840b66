// What a run has to say as it goes, and the one form of a failure line.
// The layers below the command line say nothing themselves: they tell a
// Reporter, which the command line implements (app/stream_reporter.h).
#ifndef ZELVORN_BASE_REPORTER_H_
#define ZELVORN_BASE_REPORTER_H_

#include <cstdint>
#include <string>

namespace zelvorn {

// How far a pack has come, for a display of its progress.
struct PackProgress {
  std::uint64_t records_done = 0;
  std::uint64_t record_count = 0;
  // Set on the last call, made once the record walk is over whatever its
  // outcome, before any failure of it is told. The sizes are those of
  // the old memo file and of the new one as the walk left it; they are
  // the final sizes when the run then ends with status 0.
  bool walk_over = false;
  std::uint64_t old_memo_bytes = 0;
  std::uint64_t new_memo_bytes = 0;
  // The block sizes of the two files (they differ with --block-size).
  std::uint32_t old_block_size = 512;
  std::uint32_t new_block_size = 512;
};

// The base says nothing: a run told nothing is silent.
class Reporter {
 public:
  virtual ~Reporter() = default;

  // Before a pack: the memo file it packs.
  virtual void banner(const std::string& /*memo_path*/) {}
  // What failed, one cause a call: "FILE: what failed: reason", an
  // empty part left out (failure_text).
  virtual void failure(const std::string& /*file*/, const std::string& /*what*/,
                       const std::string& /*reason*/) {}
  // What the recovery of an interrupted pack did or found, in one line.
  virtual void recovery_note(const std::string& /*line*/) {}
  // A kind of lock the system does not offer, said once for each.
  virtual void lock_note(const std::string& /*line*/) {}
  // Whether progress() is wanted: when not, a pack does not count.
  virtual bool wants_progress() const { return false; }
  // After each record of the walk, and once more when it is over.
  virtual void progress(const PackProgress& /*progress*/) {}
};

// "FILE: what: reason", the parts that are not empty joined by ": ".
std::string failure_text(const std::string& file, const std::string& what,
                         const std::string& reason);

}  // namespace zelvorn

#endif  // ZELVORN_BASE_REPORTER_H_
