/*
 * Stops an operation at each of its calls in turn, crashes the file system there, runs the
 * recovery and checks the tree that results. run_sweep first does an unstopped run to learn the
 * expected tree, then sweep_level replays everything on a fresh file system for each stop point
 * and crash kind. With depth left, it sweeps the recovery the same way, one level down. Start
 * states are replayed, not stored, so setup, run and recovery must make the same calls every time.
 */
#include "tests/support/sim_sweep.h"

#include <set>

namespace zelvorn {
namespace testing_util {

const char* crash_kind_name(CrashKind kind) {
  return kind == CrashKind::kPowerCut ? "power cut" : "process crash";
}

void crash(SimFileSystem& fs, CrashKind kind) {
  if (kind == CrashKind::kPowerCut) {
    fs.cut_power();
  } else {
    fs.crash_process();
  }
}

namespace {

struct Level {
  SimRun prepare;  // the files before this level's run
  SimRun run;
  std::vector<StopPoint> stops;  // of the levels above
  int depth = 0;                 // levels still to sweep below this one
};

// The files as they are and as a power cut would leave them, each name
// with its inode number (a pack tells files apart by it), in one string
// that tells any two such states apart.
std::string state_key(const SimFileSystem& fs) {
  // Works on copies, because cut_power and the logged lstat calls would otherwise change the file
  // system under test. The stop must already have ended, which crash sees to, or lstat would fail.
  SimFileSystem durable = fs;
  durable.cut_power();
  std::string key;
  SimFileSystem live = fs;
  for (SimFileSystem* state : {&live, &durable}) {
    for (const auto& entry : state->snapshot()) {
      const SimEntry& e = entry.second;
      FileInfo info;
      state->lstat(entry.first, &info);
      // The byte count stands before the bytes, so content that holds a separator can't make two
      // different states look alike.
      key += entry.first + '\0' + std::to_string(info.inode) + ':' +
             (e.is_directory ? 'd' : 'f') + std::to_string(e.mode) + ':' +
             std::to_string(e.owner) + ':' + std::to_string(e.group) + ':' +
             std::to_string(e.bytes.size()) + ':' + e.bytes + '\0';
    }
    key += '\1';
  }
  return key;
}

std::string check_result(const SimSweep& sweep, const SweepContext& context,
                         SimFileSystem& fs) {
  if (sweep.check) return sweep.check(context, fs);
  return snapshot_difference(context.expected, fs.snapshot());
}

void sweep_level(const SimSweep& sweep, const Level& level,
                 SweepContext context, SweepResult* result) {
  SimFileSystem clean;
  level.prepare(clean);
  clean.begin_run();
  level.run(clean);
  const std::size_t count = clean.calls().size();
  // Only the top level has no stops above it, so the result counts the calls of the operation
  // itself.
  if (level.stops.empty()) result->calls = count;

  std::set<std::string> swept_states;
  // The extra round is a crash after the run has finished: with 3 calls, k goes from 1 to 4 and
  // the stop at 4 is never reached.
  for (std::size_t k = 1; k <= count + 1; ++k) {
    for (CrashKind kind : sweep.kinds) {
      SimFileSystem fs;
      level.prepare(fs);
      fs.begin_run(k);
      level.run(fs);
      StopPoint stop;
      stop.call = k;
      stop.kind = kind;
      stop.after_last_call = k > count;
      // Taken now because the begin_run before the recovery clears the log.
      stop.call_text = k > count ? "after the last call" : fs.describe_call(k);
      crash(fs, kind);
      bool sweep_below = level.depth > 0;
      // The key is taken before the recovery, since that state is where the level below starts. A
      // repeated state is still recovered and checked here; only the deeper sweep is skipped.
      if (sweep_below && sweep.sweep_each_state_once &&
          !swept_states.insert(state_key(fs)).second) {
        sweep_below = false;
        ++result->repeated_states;
      }
      fs.begin_run();
      sweep.recover(fs);

      context.stops = level.stops;
      context.stops.push_back(stop);
      ++result->points;
      std::string difference = check_result(sweep, context, fs);
      if (!difference.empty()) {
        result->failures.push_back({context.stops, difference});
      }
      if (sweep_below) {
        Level below;
        SimRun prepare = level.prepare;
        SimRun run = level.run;
        // Captures copies and replays this level up to the same crash, which gives the level below
        // its starting tree.
        below.prepare = [prepare, run, k, kind](SimFileSystem& f) {
          prepare(f);
          f.begin_run(k);
          run(f);
          crash(f, kind);
        };
        below.run = sweep.recover;
        below.stops = context.stops;
        below.depth = level.depth - 1;
        sweep_level(sweep, below, context, result);
      }
    }
  }
}

}  // namespace

SweepResult run_sweep(const SimSweep& sweep) {
  SweepContext context;
  SimFileSystem reference;
  sweep.setup(reference);
  context.before = reference.snapshot();
  reference.begin_run();
  sweep.run(reference);
  context.expected = reference.snapshot();

  Level top;
  top.prepare = sweep.setup;
  top.run = sweep.run;
  top.depth = sweep.recovery_depth;
  SweepResult result;
  sweep_level(sweep, top, context, &result);
  return result;
}

std::string describe(const SweepFailure& failure) {
  std::string out;
  for (std::size_t i = 0; i < failure.stops.size(); ++i) {
    const StopPoint& s = failure.stops[i];
    out += i == 0 ? "run stopped at " : "  recovery run stopped at ";
    out += s.call_text + ", then " + crash_kind_name(s.kind) + "\n";
  }
  return out + failure.difference;
}

std::string describe(const SweepResult& result) {
  if (result.failures.empty()) return "no failure";
  std::string out;
  for (const SweepFailure& f : result.failures) out += describe(f) + "\n";
  return out;
}

}  // namespace testing_util
}  // namespace zelvorn
