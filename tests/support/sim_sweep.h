// A crash sweep over the in-memory file system: a run is stopped at each
// of its file calls in turn (and once after its last), the machine then
// crashes (the process dies, or the power goes), the next run recovers,
// and the result is checked against what one uninterrupted run leaves.
// A sweep can nest: each recovery run is swept the same way.
#ifndef ZELVORN_TESTS_SUPPORT_SIM_SWEEP_H_
#define ZELVORN_TESTS_SUPPORT_SIM_SWEEP_H_

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/sim_file_system.h"

namespace zelvorn {
namespace testing_util {

enum class CrashKind { kProcessCrash, kPowerCut };

const char* crash_kind_name(CrashKind kind);

// Applies crash_process() or cut_power().
void crash(SimFileSystem& fs, CrashKind kind);

// Where one run was stopped: before call `call` (from 1; one more than
// the run's calls means after its last call), then crashed.
struct StopPoint {
  std::size_t call = 0;
  CrashKind kind = CrashKind::kProcessCrash;
  bool after_last_call = false;
  std::string call_text;  // "#k op path", or "after the last call"
};

// What a check is told besides the files.
struct SweepContext {
  SimSnapshot before;    // after the setup, before the run
  SimSnapshot expected;  // after one uninterrupted run (and no recovery)
  std::vector<StopPoint> stops;  // the run's stop first, then each
                                 // recovery run's
};

struct SweepFailure {
  std::vector<StopPoint> stops;
  std::string difference;
};

struct SweepResult {
  std::size_t calls = 0;   // calls of the uninterrupted run
  std::size_t points = 0;  // stopped runs checked, at every level
  // Recovery runs not swept again, their files the same as those of a
  // recovery run swept before (sweep_each_state_once).
  std::size_t repeated_states = 0;
  std::vector<SweepFailure> failures;
};

using SimRun = std::function<void(SimFileSystem&)>;

struct SimSweep {
  // Puts the files on a fresh instance and sets its current directory.
  SimRun setup;
  // The work that is stopped. It must do the same calls each time from
  // the same files.
  SimRun run;
  // The next run after the crash (also run after a run that finished).
  SimRun recover;
  // Empty when the files after the recovery are right, else what is
  // wrong. When not given: the snapshot must equal `expected` byte for
  // byte, permission bits and owners included.
  std::function<std::string(const SweepContext&, SimFileSystem&)> check;
  std::vector<CrashKind> kinds = {CrashKind::kProcessCrash,
                                  CrashKind::kPowerCut};
  // How many levels of recovery runs are swept too: 1 stops each
  // recovery run at each of its calls, crashes it and recovers again.
  int recovery_depth = 0;
  // When set, a recovery run is swept only for the first stop that
  // leaves its files as they are (both what the files hold and what a
  // power cut would leave of them): the stops before a run's first
  // change all leave the same files, and their recovery runs would
  // repeat the same points.
  bool sweep_each_state_once = false;
};

SweepResult run_sweep(const SimSweep& sweep);

// One line per stop, then the difference.
std::string describe(const SweepFailure& failure);
// Every failure, or "no failure".
std::string describe(const SweepResult& result);

}  // namespace testing_util
}  // namespace zelvorn

#endif  // ZELVORN_TESTS_SUPPORT_SIM_SWEEP_H_
