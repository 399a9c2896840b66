#include "pack/pack_memo_file.h"

#include <algorithm>
#include <cerrno>
#include <new>

#include "copy/memo_copy.h"
#include "dbase/dialect.h"
#include "os/file_text.h"
#include "os/move_file.h"
#include "pack/new_memo_owner.h"
#include "pack/pack_journal_stages.h"
#include "pack/pack_run.h"
#include "pack/pack_undo.h"
#include "pack/table_backup.h"
#include "pack/table_rewrite.h"
#include "plan/memo_field_walk.h"
#include "plan/memo_pointers.h"
#include "plan/nothing_to_reclaim.h"
#include "plan/preflight.h"
#include "plan/read_plan.h"
#include "surroundings/file_lease.h"
#include "surroundings/new_memo_room.h"
#include "surroundings/pack_names.h"
#include "surroundings/table_names.h"

namespace zelvorn {

namespace {

bool stop_requested(const PackRun& run) {
  return run.env->interrupted != nullptr && *run.env->interrupted != 0;
}

// A write of the new memo file failed with `error`: when for want of
// room, says which want it was and how many bytes the file needs, its
// memos' lengths learned to the end where the copy did not get there.
void say_want_of_room(PackRun& run, int error) {
  if (!is_want_of_room(error)) return;
  const MemoPlacement* placement = &run.placement;
  MemoPlacement learned;
  if (!run.placement.known) {
    LaterFaults unsaid;  // the run has failed already, for want of room
    learn_memo_lengths(*run.ops, run.files, run.plan, &learned, &unsaid);
    placement = &learned;
  }
  if (!placement->known) return;
  run.report->failure(
      run.plan.memo_path,
      describe_want_of_room(*run.ops, error,
                            new_memo_bytes(run.plan, *placement)),
      "");
}

// A new memo file larger than the old one (larger blocks asked for, or
// dBASE III's copy of a memo for each field that points to it) is said,
// since a pack is expected to shrink the file.
void say_larger_new_memo(PackRun& run) {
  const PackPlan& plan = run.plan;
  const std::uint64_t new_bytes = new_memo_bytes(plan, run.placement);
  if (new_bytes <= plan.memo_bytes) return;
  std::string why = std::to_string(new_bytes) + " bytes against " +
                    std::to_string(plan.memo_bytes);
  if (plan.shape.new_block_size != plan.shape.block_size) {
    why += " (blocks of " + std::to_string(plan.shape.new_block_size) +
           " bytes against " + std::to_string(plan.shape.block_size) + ")";
  }
  run.report->failure(plan.memo_path,
                      "the new memo file is larger than the old one", why);
}

// Each stage returns 0 or the status the run ends with, having said why
// on standard error; what it changed is undone by undo_run.

// Statuses 2 to 16 and 20 that reading decides, before anything changes.
// The table is open and locked already.
// With a backup directory, a table that a pack would write again byte
// for byte is left as it is (*unchanged): no backup names are taken.
PackStatus read_plan_stage(PackRun& run, bool* unchanged) {
  std::size_t notes_said = run.files.locks.lines.size();
  PackStatus status =
      read_pack_plan(*run.ops, run.plan.table_path, run.plan.memo_path,
                     PlanAccess::kForPack, &run.files, &run.plan);
  say_lock_notes(run, &notes_said);
  if (!run.plan.backup_dir.empty() &&
      nothing_to_reclaim(*run.ops, run.files, run.plan)) {
    *unchanged = true;
    run.report->failure(run.plan.table_path, "nothing to reclaim",
                        run.plan.memo_path +
                            " holds only the memos the records point to, "
                            "each in its place: left as it is, no backup "
                            "made");
    return PackStatus::kOk;
  }
  if (status == PackStatus::kOk) {
    for (const PlanFault& fault : run.plan.faults) {
      run.report->failure(fault.file, fault.what, fault.reason);
    }
    return stop_requested(run) ? PackStatus::kInterrupted : PackStatus::kOk;
  }
  const PlanFault* fault = deciding_fault(run.plan);
  if (fault != nullptr) {
    run.report->failure(fault->file, fault->what, fault->reason);
    // Every other cause of the same status too, as --check lists them:
    // a backup in the way and a missing memo file are two things to mend.
    for (const PlanFault& other : run.plan.faults) {
      if (&other != fault && other.status == fault->status) {
        run.report->failure(other.file, other.what, other.reason);
      }
    }
  }
  return status;
}

// Status 5: the old memo file moves to the backup name, and the memos are
// read from there through the descriptor it was read and locked by: a
// second open of it would break the run's own write lease. The backup's
// directory is synced before the memo file's: a power cut between the
// two can leave the file under both names, never under none.
PackStatus move_to_backup_stage(PackRun& run) {
  const std::string& backup = run.plan.backup_path;
  int error = move_without_replacing(*run.ops, run.plan.memo_path, backup);
  if (error != 0) {
    run.report->failure(run.plan.memo_path, "cannot move it to " + backup,
                        describe_error(error));
    return PackStatus::kMemoCannotMoveAside;
  }
  run.backup.moved = true;
  const std::string backup_dir = directory_of(backup);
  for (const std::string& dir : {backup_dir, run.memo_dir}) {
    error = run.ops->sync_directory(dir);
    if (error != 0) {
      run.report->failure(dir, "cannot sync the directory",
                          describe_error(error));
      return PackStatus::kMemoCannotMoveAside;
    }
    if (run.memo_dir == backup_dir) break;
  }
  run.backup.fd = run.files.memo_fd;
  return PackStatus::kOk;
}

// Statuses 7, 9, 15, 17 and 19: the new memo file, made under its -new
// name (never over anything), owned as the old one, its header block and
// every memo copied behind it.
PackStatus write_new_memo_stage(PackRun& run) {
  FileOps& ops = *run.ops;
  TempFile& new_memo = run.new_memo;
  new_memo.path = new_memo_path_of(run.plan.memo_path);
  new_memo.final_path = run.plan.memo_path;
  const std::string& name = new_memo.path;
  int error = make_temp_file(ops, &new_memo);
  if (error != 0) {
    run.report->failure(name, "cannot create the new memo file",
                        describe_error(error));
    return PackStatus::kNewMemoCreateFailed;
  }
  const std::vector<unsigned char> header =
      new_memo_header(run.plan.shape, run.plan.memo_header);
  std::size_t done = 0;
  error = ops.write(new_memo.fd, header.data(), header.size(), &done);
  if (error != 0) {
    run.report->failure(name, "cannot write the header of the new memo file",
                        describe_error(error));
    return PackStatus::kMemoHeaderWriteFailed;
  }

  CopyFiles files;
  files.ops = &ops;
  files.backup_fd = run.backup.fd;
  files.new_memo_fd = new_memo.fd;
  files.copy_helpers = run.env->copy_helpers;
  files.old_map = &run.old_memo_map;
  PackProgress progress;
  progress.old_memo_bytes = run.plan.memo_bytes;
  progress.old_block_size = run.plan.shape.block_size;
  progress.new_block_size = run.plan.shape.new_block_size;
  if (run.plan.layout.record_count > 0) {
    progress.record_count = run.plan.layout.record_count;
  }
  RecordsDone records_done;
  const bool counted = run.report->wants_progress();
  if (counted) {
    records_done = [&](std::uint64_t records, std::uint64_t total) {
      progress.records_done = records;
      progress.record_count = total;
      run.report->progress(progress);
    };
  }
  CopyOutcome copied = copy_memos(files, run.plan, &run.placement,
                                  run.env->interrupted, records_done);
  if (copied.status == PackStatus::kOk && !run.plan.blank_pointers.empty()) {
    merge_blank_pointers(run.plan, run.placement, &run.with_blanks,
                         &run.with_blanks_placement);
  }
  if (counted) {
    progress.walk_over = true;
    progress.new_memo_bytes = copied.status == PackStatus::kOk
                                  ? new_memo_bytes(run.plan, run.placement)
                                  : 0;
    run.report->progress(progress);
  }
  // A memo that cannot be read is the old memo file's, under the name
  // the user knows it by; a write failure is the new file's.
  if (!copied.why.empty()) {
    run.report->failure(copied.status == PackStatus::kMemoReadFailed
                            ? run.plan.memo_path
                            : name,
                        copied.why, "");
  }
  if (copied.write_error != 0) say_want_of_room(run, copied.write_error);
  if (copied.status == PackStatus::kOk) say_larger_new_memo(run);
  return copied.status;
}

// Status 17: the next free block number goes into the header, the file
// gets the old one's owner and permissions (status 7), and the new memo
// file and its -new name are made durable before the table is touched:
// the journal's rewrite section, written next, names that file. It stays
// open: permission bits such as 0444 would not let it be opened for
// writing again, and its lock is taken through this descriptor.
PackStatus finish_new_memo_stage(PackRun& run) {
  FileOps& ops = *run.ops;
  TempFile& new_memo = run.new_memo;
  unsigned char value[4];
  put_next_free(*run.plan.shape.dialect, run.placement.next_block, value);
  std::size_t done = 0;
  FileInfo info;
  int error = ops.seek(new_memo.fd, 0);
  if (error == 0) error = ops.write(new_memo.fd, value, sizeof value, &done);
  if (error == 0) {
    PackStatus status = give_old_owner_and_mode(run);
    if (status != PackStatus::kOk) return status;
    error = sync_temp_file(ops, &new_memo, &info);
  }
  if (error == 0) {
    run.new_memo_id.device = info.device;
    run.new_memo_id.inode = info.inode;
    run.new_memo_id.size = info.size;
  }
  if (error != 0) {
    run.report->failure(new_memo.path, "cannot write the new memo file",
                        describe_error(error));
    say_want_of_room(run, error);
    return PackStatus::kNewMemoWriteFailed;
  }
  error = ops.sync_directory(run.memo_dir);
  if (error != 0) {
    run.report->failure(run.memo_dir, "cannot sync the directory",
                        describe_error(error));
    return PackStatus::kNewMemoWriteFailed;
  }
  return PackStatus::kOk;
}

// Status 18: the memo fields get their new block numbers. If that fails
// part way, every field already rewritten gets its old text back, so the
// table is as it was.
PackStatus rewrite_table_stage(PackRun& run) {
  FileOps& ops = *run.ops;
  const std::string& name = run.plan.table_path;
  run.table = TableRewrite::kBegun;
  const int table_fd = run.files.table_fd;
  std::size_t attempted = 0;
  // The table stays open, and locked, until the journal is gone.
  const PackPlan& fields = rewritten_fields(run);
  int error = rewrite_memo_fields(ops, table_fd, run.plan.layout, fields,
                                  rewritten_placement(run), &attempted);
  if (error == 0) return PackStatus::kOk;
  // The fields are put back, and the table synced, before anything is
  // said: saying allocates, and running out of memory must not come
  // between a rewrite and its undoing.
  int put_back_error =
      put_back_memo_fields(ops, table_fd, run.plan.layout, fields, attempted);
  if (put_back_error != 0) run.table = TableRewrite::kPartlyRewritten;
  run.report->failure(name, "cannot rewrite the memo fields",
                      describe_error(error));
  if (put_back_error != 0) {
    run.report->failure(name, "cannot put back the old memo fields",
                        describe_error(put_back_error));
  }
  return PackStatus::kTableRewriteFailed;
}

// Statuses 20 and 22, and the write leases: the preflight list a check
// asks too (plan/preflight.h). A file in use is said as the leases are
// taken, before their notes; want of memory after them.
PackStatus preflight_stage(PackRun& run, std::size_t* notes_said) {
  PreflightHeld held;
  LaterFaults faults;
  PackStatus status =
      preflight_after_read(*run.ops, run.plan, &run.files, PreflightUse::kPack,
                           true, &held, &faults);
  run.table_leased = held.table_leased;
  run.memo_leased = held.memo_leased;
  for (const PlanFault& f : faults.faults) {
    if (f.status == PackStatus::kTableInUse) {
      run.report->failure(f.file, f.what, f.reason);
    }
  }
  say_lock_notes(run, notes_said);
  for (const PlanFault& f : faults.faults) {
    if (f.status != PackStatus::kTableInUse) {
      run.report->failure(f.file, f.what, f.reason);
    }
  }
  return status;
}

// Status 20 at a safe point before the table rewrite: another program
// has opened the table or the old memo file since the leases were
// taken. The run stops and puts everything back, as for a stop request.
PackStatus lease_kept_stage(PackRun& run) {
  const struct {
    bool leased;
    int fd;
    const std::string& name;
  } files[] = {{run.table_leased, run.files.table_fd, run.plan.table_path},
               {run.memo_leased, run.files.memo_fd, run.plan.memo_path}};
  for (const auto& f : files) {
    if (!f.leased || !lease_was_broken(*run.ops, f.fd)) continue;
    run.report->failure(f.name, "another program opened it during the pack",
                        "stopped, and everything is put back");
    return PackStatus::kTableInUse;
  }
  return PackStatus::kOk;
}

// Once the table rewrite has begun the run finishes: where another
// program opened the table meanwhile, that is said.
void say_opened_during_rewrite(PackRun& run) {
  if (!run.table_leased || !lease_was_broken(*run.ops, run.files.table_fd)) {
    return;
  }
  run.report->failure(run.plan.table_path,
                      "another program opened it while its memo fields "
                      "were rewritten",
                      "the pack was finished; that program may hold "
                      "records read before the pack");
}

// Once a salvage is done: each field made blank or memo cut, in record
// order, under the memo file's name.
void say_salvaged(PackRun& run) {
  for (const SalvagedField& field : run.plan.salvaged) {
    run.report->failure(
        run.plan.memo_path,
        describe_memo_field(run.plan.layout, field.record_number,
                            field.memo_index),
        field.reason);
  }
}

// The journal goes once the table is synced. The old memo file, only
// ever read as the backup, is closed last: its close cannot lose data.
PackStatus finish_stage(PackRun& run) {
  remove_journal_stage(run);
  run.ops->close(run.files.memo_fd);
  run.files.memo_fd = -1;
  run.backup.fd = -1;
  return PackStatus::kOk;
}

// The stages in order, each step durable before the next (the order of
// doc/crash-safety.md): the table locked and any interrupted pack put
// right first; the journal's beginning before the move; its rewrite
// section once the new memo file is durable, before the table changes;
// its removal once the table is synced.
PackStatus run_pack(PackRun& run) {
  bool finished = false;
  std::size_t notes_said = 0;
  std::string why;
  if (!preflight_descriptors(*run.ops, &why)) {
    run.report->failure("", why, "");
    return PackStatus::kNewMemoCreateFailed;
  }
  PackStatus status = open_table_stage(run);
  say_lock_notes(run, &notes_said);
  if (status != PackStatus::kOk) return status;
  status = recovery_stage(run, &finished);
  if (status != PackStatus::kOk || finished) return status;
  bool unchanged = false;
  status = read_plan_stage(run, &unchanged);
  if (unchanged) return PackStatus::kOk;
  if (status == PackStatus::kOk) status = preflight_stage(run, &notes_said);
  say_lock_notes(run, &notes_said);
  if (status == PackStatus::kOk) status = journal_beginning_stage(run);
  if (status == PackStatus::kOk) status = move_to_backup_stage(run);
  if (status == PackStatus::kOk) status = lease_kept_stage(run);
  if (status == PackStatus::kOk) status = write_new_memo_stage(run);
  if (status == PackStatus::kOk) status = lease_kept_stage(run);
  if (status == PackStatus::kOk) status = finish_new_memo_stage(run);
  if (status == PackStatus::kOk) status = copy_table_stage(run);
  // The last point at which a stop is taken: once the table rewrite is
  // prepared, the run goes on to its end.
  if (status == PackStatus::kOk) status = lease_kept_stage(run);
  if (status == PackStatus::kOk && stop_requested(run))
    status = PackStatus::kInterrupted;
  if (status == PackStatus::kOk) status = journal_rewrites_stage(run);
  if (status == PackStatus::kOk) status = new_memo_in_place_stage(run);
  if (status == PackStatus::kOk) status = rewrite_table_stage(run);
  if (status == PackStatus::kOk) {
    say_opened_during_rewrite(run);
    commit_table_copy_stage(run);
    status = finish_stage(run);
    say_salvaged(run);
    return status == PackStatus::kOk ? packed_status(run.plan) : status;
  }
  undo_run(run);
  return status;
}

}  // namespace

void show_banner(PackRun& run) {
  if (run.banner_shown) return;
  run.banner_shown = true;
  run.report->banner(run.plan.memo_path);
}

PackStatus pack_memo_file(const std::string& base_name,
                          const PackEnvironment& env) {
  TableName name;
  name.base = base_name;
  return pack_memo_file(name, env);
}

PackStatus pack_memo_file(const TableName& name, const PackEnvironment& env) {
  PackRun run;
  run.env = &env;
  run.ops = env.ops;
  Reporter silent;
  run.report = env.reporter != nullptr ? env.reporter : &silent;
  run.name = name;
  run.plan.table_path = resolve_file_name(*env.ops, table_file_of(name));
  // The memo file of a dBASE III table until the table's byte 0 says
  // otherwise; the banner names it once that is read.
  run.plan.memo_path = resolve_file_name(*env.ops, memo_file_of(name, -1));
  run.plan.asked_block_size = env.block_size;
  run.plan.salvage = env.salvage;
  run.plan.backup_dir = env.backup_dir;
  PackStatus status = PackStatus::kOk;
  try {
    status = run_pack(run);
  } catch (const std::bad_alloc&) {
    status = out_of_memory(run);
  }
  if (run.new_memo.fd >= 0) run.ops->close(run.new_memo.fd);
  if (run.table_copy.fd >= 0) run.ops->close(run.table_copy.fd);
  if (run.journal.fd >= 0) run.ops->close(run.journal.fd);
  if (run.new_memo_lock_fd >= 0) run.ops->close(run.new_memo_lock_fd);
  close_plan_files(*run.ops, &run.files);
  return status;
}

}  // namespace zelvorn
