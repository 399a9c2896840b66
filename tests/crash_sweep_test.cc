// The crash sweep of a real pack: the pack runs in-process on the
// in-memory file system, is stopped at each of its file calls in turn,
// the process dies or the power goes, and the next run of the program
// puts everything right by itself. The result must be exactly what one
// uninterrupted run leaves, byte for byte with every permission bit, and
// that next run must end with status 0. Each recovery run is swept the
// same way.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "app/stream_reporter.h"
#include "base/pack_status.h"
#include "check/check_memo_file.h"
#include "pack/pack_memo_file.h"
#include "tests/support/fault_sweep.h"
#include "tests/support/faulty_file_ops.h"
#include "tests/support/memory_stream.h"
#include "tests/support/sim_file_system.h"
#include "tests/support/sim_sweep.h"

namespace zelvorn {
namespace {

using testing_util::CrashKind;
using testing_util::SimFileSystem;
using testing_util::SimSnapshot;
using testing_util::SimSweep;
using testing_util::snapshot_difference;
using testing_util::SweepContext;
using testing_util::SweepFailure;
using testing_util::SweepResult;
using testing_util::TableFiles;

// The table lies in /data; the run starts in `cwd`, naming it by
// `prefix` + the table's argument.
struct Start {
  const char* name;
  const char* cwd;
  const char* prefix;
};

const Start kStarts[] = {
    {"from another directory", "/run", "../data/"},
    {"from the table's directory", "/data", ""},
};

// One pack run: its status and what it said on standard error.
struct SimOutcome {
  PackStatus status = PackStatus::kOk;
  std::string err;
};

// `backup_dir`: the run's --backup-dir, or empty.
SimOutcome pack_on(FileOps& fs, const std::string& argument,
                   bool salvage = false,
                   const std::string& backup_dir = std::string()) {
  testing_util::keep_freed_memory();
  std::FILE* err = testing_util::open_memory_stream();
  StreamReporter reporter(nullptr, err);
  PackEnvironment env;
  env.ops = &fs;
  env.reporter = &reporter;
  env.salvage = salvage;
  env.backup_dir = backup_dir;
  SimOutcome outcome;
  outcome.status = pack_memo_file(argument, env);
  outcome.err = testing_util::close_memory_stream(err);
  return outcome;
}

// The table as it lies before the run, the memo file with permission
// bits of its own; `free_space` (0: no limit) is what the disk has left.
// The backups of a run with --backup-dir go to /old.
void put_scene(SimFileSystem& fs, const TableFiles& table, const Start& start,
               std::uint64_t free_space) {
  fs.make_directory("/data");
  fs.make_directory("/run");
  fs.make_directory("/old");
  fs.put_file("/data/" + table.table_file, table.table, 0644);
  fs.put_file("/data/" + table.memo_file, table.memo, 0640);
  fs.set_current_directory(start.cwd);
  if (free_space != 0) fs.set_free_space(free_space);
}

// What the sweep learns of each recovery run, for its check.
struct NextRun {
  SimOutcome outcome;
  // The files were already those of a finished pack before it ran: a
  // run stopped after its last change. That next run then finds
  // trovelix.bak and no journal, and ends with status 5, changing
  // nothing, as any run after a finished pack does. (With --backup-dir
  // it finds nothing to reclaim and ends with 0.)
  bool already_packed = false;
};

struct CrashCase {
  TableFiles table;
  Start start;
  // For the run that is stopped: the disk's free space (0: no limit),
  // and a call that fails (when `failing` is set) as the run sees it.
  std::uint64_t free_space = 0;
  bool failing = false;
  testing_util::Fault fault;
  // --backup-dir for every run; empty: trovelix.bak.
  std::string backup_dir;
};

// The run that is stopped, with its fault if it has one.
SimOutcome stopped_run(SimFileSystem& fs, const CrashCase& c,
                       const std::string& argument) {
  if (!c.failing) return pack_on(fs, argument, c.table.salvage, c.backup_dir);
  testing_util::FaultyFileOps faulty(fs);
  faulty.add_fault(c.fault);
  return pack_on(faulty, argument, c.table.salvage, c.backup_dir);
}

// The files one uninterrupted pack with room enough leaves.
SimSnapshot packed_scene(const CrashCase& c) {
  SimFileSystem fs;
  put_scene(fs, c.table, c.start, 0);
  fs.begin_run();
  pack_on(fs, std::string(c.start.prefix) + c.table.argument, c.table.salvage,
          c.backup_dir);
  return fs.snapshot();
}

SimSweep crash_sweep(const CrashCase& c, int recovery_depth) {
  const std::string argument = std::string(c.start.prefix) + c.table.argument;
  const SimSnapshot expected = packed_scene(c);
  auto next = std::make_shared<NextRun>();
  SimSweep sweep;
  sweep.setup = [c](SimFileSystem& fs) {
    put_scene(fs, c.table, c.start, c.free_space);
  };
  sweep.run = [argument, c](SimFileSystem& fs) {
    stopped_run(fs, c, argument);
  };
  sweep.recover = [argument, expected, next, c](SimFileSystem& fs) {
    next->already_packed = snapshot_difference(expected, fs.snapshot()).empty();
    if (c.free_space != 0) fs.set_free_space(std::uint64_t{1} << 30);
    next->outcome = pack_on(fs, argument, c.table.salvage, c.backup_dir);
  };
  const PackStatus packed = testing_util::packed_status_of(c.table);
  sweep.check = [expected, next, packed](const SweepContext&,
                                         SimFileSystem& fs) {
    std::string difference = snapshot_difference(expected, fs.snapshot());
    const SimOutcome& o = next->outcome;
    // A salvage ends with 23 whether the next run finishes it or undoes
    // it and salvages again.
    bool status_ok =
        o.status == packed ||
        (o.status == PackStatus::kMemoCannotMoveAside && next->already_packed);
    if (difference.empty() && status_ok) return std::string();
    return "the next run ended with status " +
           std::to_string(exit_status_of(o.status)) + "\n" + difference +
           "its standard error: " + o.err;
  };
  sweep.recovery_depth = recovery_depth;
  sweep.sweep_each_state_once = true;
  return sweep;
}

// The calls of each stopped run of `failure` up to its stop, the runs
// replayed as the sweep made them: what the lead of a failure reads.
std::string replayed_calls(const SimSweep& sweep, const SweepFailure& failure) {
  SimFileSystem fs;
  sweep.setup(fs);
  std::string out;
  for (std::size_t level = 0; level < failure.stops.size(); ++level) {
    const testing_util::StopPoint& stop = failure.stops[level];
    fs.begin_run(stop.call);
    if (level == 0) {
      sweep.run(fs);
      out += "calls of the run:";
    } else {
      sweep.recover(fs);
      out += "calls of the recovery run:";
    }
    for (std::size_t k = 1; k <= fs.calls().size() && k <= stop.call; ++k) {
      out += (k % 4 == 1 ? "\n  " : "; ") + fs.describe_call(k);
    }
    out += "\n";
    crash(fs, stop.kind);
  }
  return out;
}

// The figures of one sweep, and the first failures in full.
std::string summary(const SimSweep& sweep, const SweepResult& result) {
  std::map<std::string, int> by_place;
  for (const SweepFailure& f : result.failures) {
    std::string place = f.stops.size() == 1 ? "pack" : "recovery";
    by_place[place + ", " + crash_kind_name(f.stops.back().kind)]++;
  }
  std::string out = std::to_string(result.calls) + " calls, " +
                    std::to_string(result.points) + " points, " +
                    std::to_string(result.failures.size()) + " failing";
  for (const auto& p : by_place) {
    out += "; " + p.first + ": " + std::to_string(p.second);
  }
  for (std::size_t i = 0; i < result.failures.size() && i < 3; ++i) {
    out += "\n" + describe(result.failures[i]);
  }
  if (!result.failures.empty()) {
    out += "\n" + replayed_calls(sweep, result.failures[0]);
  }
  return out;
}

// The sweeps of each table from each start are tests of their own, so
// that they run side by side.
struct SweepCase {
  TableFiles (*table)();
  int start;                    // into kStarts
  const char* backup_dir = "";  // --backup-dir, as the run names it
};

void PrintTo(const SweepCase& c, std::ostream* os) {
  *os << c.table().name << " " << kStarts[c.start].name;
  if (*c.backup_dir != '\0') *os << " --backup-dir " << c.backup_dir;
}

class CrashSweepOf : public ::testing::TestWithParam<SweepCase> {};

TEST_P(CrashSweepOf, EveryCrashOfAPackAndOfItsRecoveryEndsInThePackedTable) {
  CrashCase c;
  c.table = GetParam().table();
  c.start = kStarts[GetParam().start];
  c.backup_dir = GetParam().backup_dir;
  if (c.table.salvage) {
    // What every crash must end in: the salvage written out by hand, the
    // damaged memo file as the backup byte for byte.
    SimSnapshot packed = packed_scene(c);
    EXPECT_EQ(packed["/data/" + c.table.table_file].bytes,
              c.table.salvaged_table);
    EXPECT_EQ(packed["/data/" + c.table.memo_file].bytes,
              c.table.salvaged_memo);
    EXPECT_EQ(packed[std::string(c.start.cwd) + "/trovelix.bak"].bytes,
              c.table.memo);
  }
  SimSweep sweep = crash_sweep(c, 1);
  SweepResult result = run_sweep(sweep);
  // Each of the pack's calls, and after its last, for each kind.
  std::size_t pack_points = 2 * (result.calls + 1);
  std::printf(
      "crash sweep %s %s: pack %zu calls, %zu points per kind; recovery "
      "%zu points per kind (%zu stops left files already swept); "
      "%zu failing\n",
      c.table.name.c_str(), c.start.name, result.calls, pack_points / 2,
      (result.points - pack_points) / 2, result.repeated_states,
      result.failures.size());
  EXPECT_GT(result.points, pack_points);
  EXPECT_TRUE(result.failures.empty()) << summary(sweep, result);
}

// Damaged tables of each dialect, salvaged.
TableFiles salvage_dbase3() { return testing_util::salvage_table_files(0); }
TableFiles salvage_dbase4() { return testing_util::salvage_table_files(1); }
TableFiles salvage_foxpro() { return testing_util::salvage_table_files(2); }
TableFiles salvage_visual_foxpro() {
  return testing_util::salvage_table_files(3);
}

const char* start_label(int start) {
  return start == 0 ? "FromAnotherDirectory" : "FromTheTablesDirectory";
}

INSTANTIATE_TEST_SUITE_P(
    TablesAndStarts, CrashSweepOf,
    ::testing::Values(
        SweepCase{testing_util::cust_table_files, 0},
        SweepCase{testing_util::cust_table_files, 1},
        SweepCase{testing_util::mixed_table_files, 0},
        SweepCase{testing_util::mixed_table_files, 1},
        SweepCase{testing_util::foxpro_table_files, 0},
        SweepCase{testing_util::visual_foxpro_table_files, 1},
        SweepCase{testing_util::dbase4_table_files, 0},
        SweepCase{salvage_dbase3, 0}, SweepCase{salvage_dbase4, 1},
        SweepCase{salvage_foxpro, 0}, SweepCase{salvage_visual_foxpro, 1},
        // The copy of the table and the backup beside it.
        SweepCase{testing_util::cust_table_files, 0, "../old"},
        SweepCase{testing_util::cust_table_files, 1, "/old"},
        SweepCase{testing_util::visual_foxpro_table_files, 0, "/old"}),
    [](const ::testing::TestParamInfo<SweepCase>& param_info) {
      return param_info.param.table().name +
             start_label(param_info.param.start) +
             (*param_info.param.backup_dir != '\0' ? "WithBackupDir" : "");
    });

// A salvage killed once its journal holds the rewrite, or once it is
// marked finished: the next run, a salvage or a plain pack, finishes it
// (or removes its journal) and ends with 23, as the salvage would have,
// saying how many fields it made blank and how many it cut, and that the
// lines naming them died with the killed run; --check foretells 23.
TEST(CrashSweep, AFinishedSalvageEndsWith23AndCountsItsFields) {
  CrashCase c;
  c.table = testing_util::salvage_table_files(3);  // Visual FoxPro
  c.start = kStarts[0];
  const std::string argument = std::string(c.start.prefix) + c.table.argument;
  const std::string counts =
      "4 of them made blank by the salvage, their memos unreadable in the "
      "old memo file, and 2 with their memos cut to what the old memo file "
      "holds of them";
  int finished = 0;
  int found_finished = 0;
  for (std::size_t stop = 1; stop < 200; ++stop) {
    for (bool salvage_again : {true, false}) {
      SimFileSystem fs;
      put_scene(fs, c.table, c.start, 0);
      fs.begin_run(stop);
      pack_on(fs, argument, true);
      crash(fs, CrashKind::kProcessCrash);
      fs.begin_run();
      MemoFileCheck check;
      const PackStatus foretold =
          check_memo_file(argument, fs, &check, 0, salvage_again);
      SimOutcome next = pack_on(fs, argument, salvage_again);
      SCOPED_TRACE("stop " + std::to_string(stop) +
                   (salvage_again ? " --salvage: " : ": ") + next.err);
      if (next.err.find("finished the interrupted salvage") !=
          std::string::npos) {
        ++finished;
        EXPECT_NE(next.err.find("9 memo fields (" + counts + ") written"),
                  std::string::npos);
        EXPECT_NE(next.err.find("; the interrupted run was to name each of "
                                "those fields once it was done: those names "
                                "are lost with it"),
                  std::string::npos);
      } else if (next.err.find("left by a salvage of") != std::string::npos) {
        ++found_finished;
        EXPECT_NE(next.err.find("that was complete (6 memo fields salvaged: " +
                                counts + ")"),
                  std::string::npos);
      } else {
        continue;
      }
      EXPECT_EQ(next.status, PackStatus::kSalvaged);
      EXPECT_EQ(foretold, PackStatus::kSalvaged) << check.interrupted_pack;
      EXPECT_EQ(next.err.find("finished the interrupted pack"),
                std::string::npos);
    }
  }
  EXPECT_GT(finished, 0);
  EXPECT_GT(found_finished, 0);
}

// A pack with --backup-dir killed at every call: where the next run
// finishes it, --check says first where the table's copy will be and the
// next run where it is; where the next run undoes it, no copy is left,
// under either name, and the run packs the table afresh.
TEST(CrashSweep, ACheckAndTheNextRunSayWhereTheTablesCopyIs) {
  CrashCase c;
  c.table = testing_util::cust_table_files();
  c.start = kStarts[0];
  c.backup_dir = "/old";
  const std::string argument = std::string(c.start.prefix) + c.table.argument;
  const std::string copy = "/old/" + c.table.table_file;
  int finished = 0;
  int undone_with_copy = 0;
  for (std::size_t stop = 1; stop < 200; ++stop) {
    SimFileSystem fs;
    put_scene(fs, c.table, c.start, 0);
    fs.begin_run(stop);
    pack_on(fs, argument, false, c.backup_dir);
    crash(fs, CrashKind::kProcessCrash);
    const bool draft_left = fs.snapshot().count(copy + "-new") != 0;
    fs.begin_run();
    MemoFileCheck check;
    check_memo_file(argument, fs, &check, 0, false);
    fs.begin_run();
    const SimOutcome next = pack_on(fs, argument, false, c.backup_dir);
    SCOPED_TRACE("stop " + std::to_string(stop) + ": " + next.err);
    EXPECT_EQ(next.status, PackStatus::kOk);
    if (next.err.find("finished the interrupted pack") != std::string::npos) {
      ++finished;
      EXPECT_NE(check.interrupted_pack.find("the table as it was is kept"),
                std::string::npos)
          << check.interrupted_pack;
      EXPECT_NE(next.err.find("the table as it was is kept as " + copy),
                std::string::npos);
    } else if (next.err.find("undid the interrupted pack") !=
                   std::string::npos &&
               draft_left) {
      ++undone_with_copy;
      EXPECT_NE(
          next.err.find("the copy of the table " + copy + "-new was removed"),
          std::string::npos);
    }
    const SimSnapshot after = fs.snapshot();
    EXPECT_EQ(after.count(copy + "-new"), 0u);
    EXPECT_EQ(after.count(copy), 1u);
    if (after.count(copy) != 0) {
      EXPECT_EQ(after.at(copy).bytes, c.table.table);
    }
  }
  EXPECT_GT(finished, 0);
  EXPECT_GT(undone_with_copy, 0);
}

// The smallest free space, in steps of 256 bytes, with which the pack
// itself fails while it writes the new memo file; 0 when there is none.
std::uint64_t space_that_fails_the_copy(const CrashCase& c) {
  for (std::uint64_t free = 256; free <= 16384; free += 256) {
    SimFileSystem fs;
    put_scene(fs, c.table, c.start, free);
    fs.begin_run();
    if (pack_on(fs, std::string(c.start.prefix) + c.table.argument).status ==
        PackStatus::kNewMemoWriteFailed) {
      return free;
    }
  }
  return 0;
}

// The largest free space, in steps of 256 bytes, with which the pack
// fails for want of room: its last writes (with --backup-dir the copy of
// the table, then the journal's rewrite) fail; 0 when there is none.
std::uint64_t space_that_fails_late(const CrashCase& c) {
  std::uint64_t failing = 0;
  for (std::uint64_t free = 256; free <= 16384; free += 256) {
    SimFileSystem fs;
    put_scene(fs, c.table, c.start, free);
    fs.begin_run();
    if (pack_on(fs, std::string(c.start.prefix) + c.table.argument, false,
                c.backup_dir)
            .status == PackStatus::kNewMemoWriteFailed) {
      failing = free;
    }
  }
  return failing;
}

// A failure the run sees itself, so that it undoes what it did: a full
// disk partway through the copy, or the table's first write torn (half
// its bytes written, then an error) once the table rewrite has begun. A
// crash at any call of that run, its undo included, and at any call of
// the recovery after it, is put right by the next run, which has room.
class CrashSweepFrom : public ::testing::TestWithParam<int> {};

TEST_P(CrashSweepFrom, ACrashDuringARunsOwnUndoIsPutRight) {
  const Start& start = kStarts[GetParam()];
  CrashCase full;
  full.table = testing_util::cust_table_files();
  full.start = start;
  CrashCase torn = full;
  full.free_space = space_that_fails_the_copy(full);
  ASSERT_NE(full.free_space, 0u) << "no free space fails the copy";
  torn.failing = true;
  torn.fault = testing_util::fault_on(
      testing_util::Op::kWrite,
      std::string(start.prefix) + torn.table.table_file, 1, EIO, true);
  // With --backup-dir the undo removes the copy of the table as well.
  CrashCase torn_with_copy = torn;
  torn_with_copy.backup_dir = "/old";
  CrashCase full_late = full;
  full_late.backup_dir = "/old";
  full_late.free_space = space_that_fails_late(full_late);
  ASSERT_NE(full_late.free_space, 0u) << "no free space fails the pack";
  struct {
    const char* name;
    CrashCase c;
    PackStatus status;
  } cases[] = {
      {"a full disk in the copy", full, PackStatus::kNewMemoWriteFailed},
      {"a torn table write", torn, PackStatus::kTableRewriteFailed},
      {"a torn table write with --backup-dir", torn_with_copy,
       PackStatus::kTableRewriteFailed},
      {"a full disk late in a pack with --backup-dir", full_late,
       PackStatus::kNewMemoWriteFailed}};
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.name) + " " + start.name);
    SimFileSystem fs;
    put_scene(fs, k.c.table, start, k.c.free_space);
    fs.begin_run();
    SimOutcome seen =
        stopped_run(fs, k.c, std::string(start.prefix) + k.c.table.argument);
    ASSERT_EQ(seen.status, k.status) << seen.err;
    SimSweep sweep = crash_sweep(k.c, 1);
    SweepResult result = run_sweep(sweep);
    std::printf(
        "crash sweep of %s and its undo %s: %zu calls, %zu points "
        "per kind with the recovery's (%zu stops left files "
        "already swept); %zu failing\n",
        k.name, start.name, result.calls, result.points / 2,
        result.repeated_states, result.failures.size());
    EXPECT_TRUE(result.failures.empty()) << summary(sweep, result);
  }
}

INSTANTIATE_TEST_SUITE_P(EachStart, CrashSweepFrom, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& param_info) {
                           return std::string(start_label(param_info.param));
                         });

}  // namespace
}  // namespace zelvorn
