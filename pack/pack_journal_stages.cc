#include "pack/pack_journal_stages.h"

#include "dbase/dialect.h"
#include "journal/journal_forget.h"
#include "journal/journal_steps.h"
#include "journal/recovery.h"
#include "os/file_text.h"
#include "pack/pack_undo.h"
#include "plan/field_layout.h"
#include "surroundings/file_lease.h"
#include "surroundings/file_links.h"
#include "surroundings/file_locks.h"
#include "surroundings/new_memo_room.h"
#include "surroundings/pack_names.h"
#include "surroundings/table_names.h"

namespace zelvorn {

namespace {

JournalFileId id_of(const FileInfo& info) {
  JournalFileId id;
  id.device = info.device;
  id.inode = info.inode;
  id.size = info.size;
  return id;
}

PackStatus journal_failure(PackRun& run, const std::string& what, int error,
                           PackStatus status) {
  run.report->failure(journal_path_of(run.plan.memo_path), what,
                      describe_error(error));
  return status;
}

}  // namespace

void say_lock_notes(PackRun& run, std::size_t* said) {
  const std::vector<std::string>& lines = run.files.locks.lines;
  for (; *said < lines.size(); ++*said) run.report->lock_note(lines[*said]);
}

// Statuses 2, 3 and 20: the table open for reading and writing, its
// byte 0 read, which tells the memo file's name, and locked for this run
// alone, before anything else of it is read.
PackStatus open_table_stage(PackRun& run) {
  // The table's name is followed through its links first, so that what
  // is opened, locked and named in messages is the file itself.
  FileFault fault;
  const std::string given = run.plan.table_path;
  if (!resolve_table_links(*run.ops, given, &run.plan.table_path, &fault)) {
    show_banner(run);
    run.report->failure(fault.file, fault.what, fault.reason);
    return fault.status;
  }
  const std::string& name = run.plan.table_path;
  int error = run.ops->open_read_write(name, &run.files.table_fd);
  if (error == EAGAIN) {
    run.files.table_fd = -1;
    show_banner(run);
    run.report->failure(name, kLeaseHeld, lease_held_by(*run.ops, name));
    return PackStatus::kTableInUse;
  }
  if (error == EBUSY) {
    run.files.table_fd = -1;
    show_banner(run);
    run.report->failure(name, kOpenElsewhere, open_held_by(*run.ops, name));
    return PackStatus::kTableInUse;
  }
  if (error != 0) {
    run.files.table_fd = -1;
    show_banner(run);
    run.report->failure(name, "cannot open",
                        describe_missing_file(*run.ops, name, error));
    return PackStatus::kTableOpenFailed;
  }
  unsigned char signature = 0;
  std::size_t done = 0;
  error = run.ops->read_at(run.files.table_fd, 0, &signature, 1, &done);
  if (error != 0 || done < 1) {
    show_banner(run);
    run.report->failure(
        name, "cannot read the signature",
        error != 0 ? describe_error(error) : "the file is empty");
    return PackStatus::kSignatureReadFailed;
  }
  run.files.signature = signature;
  // A table of another dialect has its memo file under another suffix.
  const std::string memo = memo_file_of(run.name, signature);
  if (memo != memo_file_of(run.name, -1)) {
    run.plan.memo_path = resolve_file_name(*run.ops, memo);
  }
  show_banner(run);
  std::string what;
  error =
      lock_whole_file(*run.ops, run.files.table_fd, name, LockMode::kExclusive,
                      LockMode::kExclusive, &run.files.locks, &what);
  if (error != 0) {
    run.report->failure(name, what, describe_lock_failure(error));
    return PackStatus::kTableInUse;
  }
  // Without any lock (ENOLCK of both kinds, as on a network mount whose
  // lock service is down) nothing keeps a second run out: refused unless
  // the user asks for it.
  if (run.files.locks.record_range_unsupported &&
      run.files.locks.flock_unsupported && !run.env->without_locks) {
    run.report->failure(name, "cannot lock it at all",
                        "the file system offers neither kind of lock, so "
                        "nothing would keep another run or program out; "
                        "--without-locks packs all the same");
    return PackStatus::kTableInUse;
  }
  return PackStatus::kOk;
}

// Status 21; or with *finished 0, or 23 where the pack finished was a
// salvage that changed fields: a journal beside the memo file is put
// right under the table's lock, before the plan is read, since an undo
// puts the old memo file back under its name.
PackStatus recovery_stage(PackRun& run, bool* finished) {
  *finished = false;
  RecoveryResult result;
  if (run.env->forget_journal) {
    *finished = true;
    return forget_interrupted_pack(
        *run.ops, interrupted_pack_memo_path(*run.ops, run.plan.memo_path),
        run.files.table_fd, absolute_path_of(*run.ops, run.plan.table_path),
        *run.report);
  }
  PackStatus status = recover_interrupted_pack(
      *run.ops, run.plan.memo_path, run.files.table_fd,
      absolute_path_of(*run.ops, run.plan.table_path), *run.report, &result);
  *finished = result.outcome == RecoveryOutcome::kFinished ||
              result.outcome == RecoveryOutcome::kFoundFinished;
  if (status != PackStatus::kOk) return status;
  // The old memo file is back under the name the journal gave it, which
  // the run may not have found before.
  if (result.outcome == RecoveryOutcome::kUndone) {
    run.plan.memo_path = resolve_file_name(
        *run.ops, memo_file_of(run.name, run.files.signature));
  }
  return PackStatus::kOk;
}

// Status 7 (17 for want of room): the journal's beginning, durable before
// the first change; the names it takes were found free by the preflight.
// Nothing is changed when it cannot be made.
PackStatus journal_beginning_stage(PackRun& run) {
  FileOps& ops = *run.ops;
  JournalBegin& begin = run.journal_begin;
  const std::string& memo = run.plan.memo_path;
  run.memo_dir = directory_of(memo);
  FileInfo table;
  FileInfo old_memo;
  std::string here;
  int error = ops.fstat(run.files.table_fd, &table);
  if (error == 0) error = ops.fstat(run.files.memo_fd, &old_memo);
  if (error == 0) error = ops.current_directory(&here);
  if (error != 0) {
    return journal_failure(run, "cannot make the journal", error,
                           PackStatus::kNewMemoCreateFailed);
  }
  begin.table_path = absolute_path_in(here, run.plan.table_path);
  begin.memo_path = absolute_path_in(here, memo);
  begin.backup_path = absolute_path_in(here, run.plan.backup_path);
  if (!run.plan.table_backup_path.empty()) {
    begin.table_backup_path =
        absolute_path_in(here, run.plan.table_backup_path);
  }
  begin.memo_leaf = split_path(memo).leaf;
  begin.table = id_of(table);
  begin.old_memo = id_of(old_memo);
  begin.memo_mode = old_memo.mode & 07777;
  begin.memo_owner = old_memo.owner;
  begin.memo_group = old_memo.group;
  begin.pointer_width =
      static_cast<std::uint32_t>(run.plan.layout.pointer_width);
  for (const SalvagedField& field : run.plan.salvaged) {
    ++(field.made_blank ? begin.salvage_blank_fields
                        : begin.salvage_cut_fields);
  }
  error = write_journal_beginning(ops, memo, begin, &run.journal);
  if (error != 0) {
    // A disk too full for the journal is too full for the pack: the same
    // status as a new memo file without room.
    return journal_failure(run, "cannot write the journal", error,
                           is_want_of_room(error)
                               ? PackStatus::kNewMemoWriteFailed
                               : PackStatus::kNewMemoCreateFailed);
  }
  return PackStatus::kOk;
}

// Status 17: every memo field the table rewrite changes, with its old
// text and its new block, streamed from the plan into the journal and
// synced before the table's first byte changes.
PackStatus journal_rewrites_stage(PackRun& run) {
  const PackPlan& fields = rewritten_fields(run);
  const MemoPlacement& placement = rewritten_placement(run);
  int error = append_journal_rewrites(
      *run.ops, run.journal, run.new_memo_id, fields.pointers.size(),
      [&fields, &placement](std::size_t i, JournalRewrite* field) {
        journal_field_of(fields, placement, i, field);
      });
  if (error != 0) {
    return journal_failure(run, "cannot write the journal", error,
                           PackStatus::kNewMemoWriteFailed);
  }
  return PackStatus::kOk;
}

// Status 17: the complete new memo file takes the memo name, durably,
// before the table is touched.
PackStatus new_memo_in_place_stage(PackRun& run) {
  TempFile& new_memo = run.new_memo;
  // The memo lock moves with the memo name: the new memo file is locked
  // as the old one was before it takes the name, so that no other
  // program can lock it under that name during the table rewrite. The
  // lock goes through the descriptor the file was made with, still open
  // for writing whatever permission bits it has been given since.
  std::string what;
  run.new_memo_lock_fd = new_memo.fd;
  new_memo.fd = -1;
  int error = lock_whole_file(*run.ops, run.new_memo_lock_fd, new_memo.path,
                              LockMode::kExclusive, LockMode::kExclusive,
                              &run.files.locks, &what);
  if (error != 0) {
    run.report->failure(new_memo.path, what, describe_lock_failure(error));
    return PackStatus::kNewMemoWriteFailed;
  }
  error = commit_temp_file(*run.ops, &new_memo);
  if (error == 0) return PackStatus::kOk;
  if (new_memo.state == TempFileState::kCommitted) {
    run.report->failure(run.memo_dir, "cannot sync the directory",
                        describe_error(error));
  } else {
    run.report->failure(new_memo.path,
                        "cannot rename it to " + new_memo.final_path,
                        describe_error(error));
  }
  return PackStatus::kNewMemoWriteFailed;
}

void remove_journal_stage(PackRun& run) {
  // Marked finished first: should the journal outlive this run (a kill,
  // a failed removal), the next run removes it whatever another program
  // has done to the table by then, instead of writing over its edits.
  int mark_error = mark_journal_finished(*run.ops, run.journal);
  int error = end_run_journal(run);
  if (error == 0) return;
  run.report->failure(
      run.journal.final_path, "cannot remove the journal",
      describe_error(error) + "; the pack is complete, and " +
          (mark_error == 0 ? std::string("the journal says so: the next "
                                         "run removes it")
                           : std::string("the next run finds it so and "
                                         "removes the journal, unless the "
                                         "table has been changed since")));
}

}  // namespace zelvorn
