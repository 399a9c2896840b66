#include "plan/read_plan.h"

#include <cerrno>
#include <cstdio>

#include "base/pack_status.h"
#include "os/file_text.h"
#include "plan/memo_pointers.h"
#include "surroundings/file_lease.h"
#include "surroundings/file_links.h"
#include "surroundings/table_names.h"

namespace zelvorn {

namespace {

// Statuses 2 to 4: the table file can be opened for reading and writing,
// and it begins with the signature of a table with a memo file.
void read_table_file(FileOps& ops, PlanAccess access, PlanFiles* files,
                     PackPlan* plan) {
  const std::string& name = plan->table_path;
  int error = 0;
  if (files->table_fd < 0) {
    error = access == PlanAccess::kForPack
                ? ops.open_read_write(name, &files->table_fd)
                : ops.open_read_only(name, &files->table_fd);
  }
  if (error == EAGAIN) {
    files->table_fd = -1;
    add_fault(plan, PackStatus::kTableInUse, name, kLeaseHeld,
              lease_held_by(ops, name));
    return;
  }
  if (error == EBUSY) {
    files->table_fd = -1;
    add_fault(plan, PackStatus::kTableInUse, name, kOpenElsewhere,
              open_held_by(ops, name));
    return;
  }
  if (error != 0) {
    files->table_fd = -1;
    add_fault(plan, PackStatus::kTableOpenFailed, name, "cannot open",
              describe_missing_file(ops, name, error));
    return;
  }
  if (access == PlanAccess::kForCheck) {
    error = ops.access(name, kMayRead | kMayWrite);
    if (error != 0) {
      add_fault(plan, PackStatus::kTableOpenFailed, name,
                "cannot open for writing", describe_error(error));
    }
  }
  unsigned char signature = static_cast<unsigned char>(files->signature);
  std::size_t done = 1;
  // Read at its place: a table opened earlier may have been read since.
  if (files->signature < 0) {
    error = ops.read_at(files->table_fd, 0, &signature, 1, &done);
  }
  if (error != 0 || done < 1) {
    add_fault(plan, PackStatus::kSignatureReadFailed, name,
              "cannot read the signature",
              error != 0 ? describe_error(error) : "the file is empty");
    return;
  }
  plan->table_readable = true;
  const Dialect* dialect = dialect_of_signature(signature);
  if (dialect == nullptr) {
    add_fault(plan, PackStatus::kNotMemoTable, name,
              "not a table with a memo file",
              describe_unpacked_signature(signature));
    return;
  }
  plan->dialect_known = true;
  plan->shape.dialect = dialect;
  if (!dialect->memo_flag_or_field) return;
  // Without the flag, only a memo field tells that there is a memo file.
  FieldLayout layout;
  if (scan_field_layout(ops, files->table_fd, &layout, *dialect) ==
          PackStatus::kOk &&
      (layout.table_flags & kTableHasMemoFlag) == 0 &&
      layout.memo_field_offsets.empty()) {
    add_fault(plan, PackStatus::kNotMemoTable, name,
              "not a table with a memo file",
              std::string("a ") + dialect->name +
                  " table with neither the memo flag in byte 28 nor a memo "
                  "field");
  }
}

// Statuses 5 and 7 with a backup directory (--backup-dir): it is a
// directory on the memo file's file system (the old memo file is moved
// there, not copied) that can be written, and neither backup's name nor
// the name the table's copy is made under is taken there. Returns
// whether a memo file that can be read stands under the memo name.
bool check_backup_dir(FileOps& ops, PackPlan* plan) {
  const std::string& dir = plan->backup_dir;
  FileInfo memo_info;
  FileFault fault;
  if (!resolve_memo_links(ops, plan->memo_path, &plan->memo_path, &memo_info,
                          &fault)) {
    // Said of the backup this run makes.
    if (fault.what.compare(0, 18, "cannot move it to ") == 0) {
      fault.what = "cannot move it to " +
                   backup_path_for(dir, plan->memo_path, plan->backup_leaf);
    }
    add_fault(plan, fault.status, fault.file, fault.what, fault.reason);
    return false;
  }
  plan->backup_path = backup_path_for(dir, plan->memo_path, plan->backup_leaf);
  plan->table_backup_path = table_backup_path_for(dir, plan->table_path);
  FileInfo info;
  int error = ops.stat(dir, &info);
  if (error == 0 && !info.is_directory) error = ENOTDIR;
  if (error != 0) {
    add_fault(plan, PackStatus::kMemoCannotMoveAside, dir,
              "cannot keep the backups there", describe_error(error));
    return true;
  }
  if (info.device != memo_info.device) {
    add_fault(plan, PackStatus::kMemoCannotMoveAside, plan->memo_path,
              "cannot move it to " + plan->backup_path,
              "it lies on another file system than the backup directory " +
                  dir + " (the old memo file is moved there, not copied)");
  }
  for (const std::string* name :
       {&plan->backup_path, &plan->table_backup_path}) {
    error = ops.lstat(*name, &info);
    if (error == 0) {
      add_fault(plan, PackStatus::kMemoCannotMoveAside, *name,
                "cannot keep the backup of " +
                    (name == &plan->backup_path ? plan->memo_path
                                                : plan->table_path) +
                    " here",
                "the file exists (it may hold the only copy of an earlier "
                "one: keep it, and move it elsewhere before packing)");
    } else if (error != ENOENT) {
      add_fault(plan, PackStatus::kMemoCannotMoveAside, *name,
                "cannot look for it", describe_error(error));
    }
  }
  error = ops.access(dir, kMayWrite | kMaySearch);
  if (error != 0) {
    add_fault(plan, PackStatus::kMemoCannotMoveAside, dir,
              "cannot write the directory", describe_error(error));
  }
  const std::string draft = table_copy_draft_path_of(plan->table_backup_path);
  error = ops.lstat(draft, &info);
  if (error != ENOENT) {
    add_fault(plan, PackStatus::kNewMemoCreateFailed, draft,
              "cannot make the copy of " + plan->table_path + " under it",
              error == 0 ? "a file stands under this name, which is "
                           "zelvorn's own for the copy, and no interrupted "
                           "pack made it: move it away"
                         : describe_error(error));
  }
  return true;
}

// Status 5: the memo file can be moved to the backup name. The backup
// name is looked at without following links: a link under it, even a
// dangling one, blocks the rename. The memo name is followed to the file
// it leads to, which is the one moved. Returns whether a memo file that
// can be read stands there.
bool check_backup_move(FileOps& ops, PackPlan* plan) {
  if (!plan->backup_dir.empty()) return check_backup_dir(ops, plan);
  plan->backup_path = kBackupName;
  FileInfo info;
  int error = ops.lstat(kBackupName, &info);
  if (error == 0) {
    add_fault(plan, PackStatus::kMemoCannotMoveAside, kBackupName,
              "cannot move " + plan->memo_path + " here",
              "the file exists in the current directory (it may hold the "
              "only copy of an earlier memo file: keep it, and move it "
              "elsewhere before packing)");
  } else if (error != ENOENT) {
    add_fault(plan, PackStatus::kMemoCannotMoveAside, kBackupName,
              "cannot look for it", describe_error(error));
  }
  FileInfo memo_info;
  FileFault fault;
  if (!resolve_memo_links(ops, plan->memo_path, &plan->memo_path, &memo_info,
                          &fault)) {
    add_fault(plan, fault.status, fault.file, fault.what, fault.reason);
    return false;
  }
  const std::string& name = plan->memo_path;
  FileInfo here;
  if (ops.stat(".", &here) == 0 && here.device != memo_info.device) {
    add_fault(plan, PackStatus::kMemoCannotMoveAside, name,
              "cannot move it to " + std::string(kBackupName),
              "it lies on another file system "
              "than the current directory");
  }
  std::string memo_dir = directory_of(name);
  for (const std::string& dir : {memo_dir, std::string(".")}) {
    error = ops.access(dir, kMayWrite | kMaySearch);
    if (error != 0) {
      add_fault(plan, PackStatus::kMemoCannotMoveAside,
                dir == "." ? std::string("the current directory") : dir,
                "cannot write the directory", describe_error(error));
    }
    if (memo_dir == ".") break;
  }
  return true;
}

// Status 6 when the memo file cannot be opened, 20 when it cannot be
// locked. A pack locks it for writing where its permission bits let it
// open the file so, else with a shared record lock, which still keeps
// out every writer; a check takes shared locks. Returns kOk or the status.
PackStatus open_memo_locked(FileOps& ops, const std::string& name,
                            PlanAccess access, PlanFiles* files,
                            PackPlan* plan) {
  bool writable = false;
  int error = EACCES;
  if (access == PlanAccess::kForPack) {
    error = ops.open_read_write(name, &files->memo_fd);
    writable = error == 0;
  }
  if (error == EACCES || error == EROFS || error == EPERM) {
    error = ops.open_read_only(name, &files->memo_fd);
  }
  if (error == EAGAIN) {
    files->memo_fd = -1;
    add_fault(plan, PackStatus::kTableInUse, name, kLeaseHeld,
              lease_held_by(ops, name));
    return PackStatus::kTableInUse;
  }
  if (error == EBUSY) {
    files->memo_fd = -1;
    add_fault(plan, PackStatus::kTableInUse, name, kOpenElsewhere,
              open_held_by(ops, name));
    return PackStatus::kTableInUse;
  }
  if (error != 0) {
    files->memo_fd = -1;
    add_fault(plan, PackStatus::kBackupOpenFailed, name,
              "cannot open for reading", describe_error(error));
    return PackStatus::kBackupOpenFailed;
  }
  const LockMode flock_mode =
      access == PlanAccess::kForPack ? LockMode::kExclusive : LockMode::kShared;
  std::string what;
  error = lock_whole_file(ops, files->memo_fd, name,
                          writable ? LockMode::kExclusive : LockMode::kShared,
                          flock_mode, &files->locks, &what);
  // A check holds shared locks, which a reader's shared lock lets in; a
  // pack's would not be. It asks for what a pack would take: the record
  // lock exclusive where the memo file can be written.
  if (error == 0 && access == PlanAccess::kForCheck) {
    const bool pack_writes = ops.access(name, kMayRead | kMayWrite) == 0;
    error =
        probe_pack_locks(ops, files->memo_fd,
                         pack_writes ? LockMode::kExclusive : LockMode::kShared,
                         files->locks, &what);
  }
  if (error != 0) {
    add_fault(plan, PackStatus::kTableInUse, name, what,
              describe_lock_failure(error));
    return PackStatus::kTableInUse;
  }
  return PackStatus::kOk;
}

// Whether the memo file's header fits its dialect and the file: a block
// size the dialect can have and the file can hold, and, where memos have
// heads, a next free block within the file. A header that does not fit
// is kept in memo_header_why, told as status 15 once the table's layout
// is read, as a damaged memo is. Sets the block sizes of the old and the
// new memo file, and reads the rest of the header where it is longer
// than 512 bytes (status 8 where that read fails).
bool read_memo_shape(FileOps& ops, const PlanFiles& files,
                     std::uint64_t memo_bytes, PackPlan* plan) {
  const Dialect& dialect = *plan->shape.dialect;
  std::vector<unsigned char>& header = plan->memo_header;
  const std::uint32_t block_size = header_block_size(dialect, header.data());
  std::string why;
  bool fits = block_size_fits(dialect, block_size, &why);
  if (fits && dialect.header_is_block_zero && block_size > memo_bytes) {
    why = "its block size " + std::to_string(block_size) +
          " is larger than the file of " + std::to_string(memo_bytes) +
          " bytes";
    fits = false;
  }
  const std::uint64_t next_free = header_next_free(dialect, header.data());
  if (fits && dialect.next_free_checked &&
      next_free > blocks_of(memo_bytes, block_size)) {
    why = "its next free block " + std::to_string(next_free) +
          " lies behind the end of the file of " +
          std::to_string(blocks_of(memo_bytes, block_size)) + " blocks of " +
          std::to_string(block_size) + " bytes";
    // A file cut short says so first; a salvage reads what it holds, and
    // the pack writes the number anew.
    if (plan->salvage) {
      add_fault(plan, PackStatus::kOk, plan->memo_path, why,
                "the file may have been cut short; a salvage writes it anew");
    } else {
      fits = false;
    }
  }
  if (!fits) {
    // Told once the table's layout is read, as a damaged memo is.
    plan->memo_header_why = std::string("the header does not fit a ") +
                            dialect.name + " memo file: " + why;
    return false;
  }
  plan->shape.block_size = block_size;
  plan->shape.new_block_size = block_size;
  if (plan->asked_block_size != 0 && dialect.block_size_choosable) {
    plan->shape.new_block_size = plan->asked_block_size;
    plan->shape.new_size_asked = true;
  }
  // All the file holds before the first memo's block; zeros where it
  // ends before.
  const std::uint64_t header_bytes = first_old_block(plan->shape) * block_size;
  if (header_bytes > kMemoHeaderBytes) {
    header.resize(static_cast<std::size_t>(header_bytes), 0);
    std::size_t done = 0;
    int error = ops.read_at(files.memo_fd, kMemoHeaderBytes,
                            header.data() + kMemoHeaderBytes,
                            header.size() - kMemoHeaderBytes, &done);
    if (error != 0) {
      add_fault(plan, PackStatus::kMemoHeaderReadFailed, plan->memo_path,
                "cannot read the header", describe_error(error));
      return false;
    }
  }
  return true;
}

// Statuses 6, 8 and 20: the old memo file can be read, header and all,
// and is locked before it is read. It stays open, and locked, for the
// whole run: renamed to the backup name it is still this file.
void read_memo_file(FileOps& ops, PlanAccess access, PlanFiles* files,
                    PackPlan* plan) {
  const std::string& name = plan->memo_path;
  if (open_memo_locked(ops, name, access, files, plan) != PackStatus::kOk) {
    return;
  }
  FileInfo info;
  int error = ops.fstat(files->memo_fd, &info);
  if (error != 0) {
    add_fault(plan, PackStatus::kNewMemoCreateFailed, name,
              "cannot read its size, owner and permissions",
              describe_error(error));
    return;
  }
  if (!info.is_regular) {
    add_fault(plan, PackStatus::kMemoHeaderReadFailed, name,
              "cannot read the header", "not a regular file");
    return;
  }
  plan->memo_size_known = true;
  plan->memo_bytes = info.size;
  // The new memo file gets the old one's owner, group and permission
  // bits, so that a table shared by a group stays shared and one owned
  // by another user stays theirs.
  plan->memo_mode = info.mode & 07777;
  plan->memo_owner = info.owner;
  plan->memo_group = info.group;
  if (info.size < kMemoHeaderBytes) {
    add_fault(plan, PackStatus::kMemoHeaderReadFailed, name,
              "cannot read the header",
              "the file holds " + std::to_string(info.size) +
                  " bytes, fewer than its 512-byte header");
    return;
  }
  std::vector<unsigned char>& header = plan->memo_header;
  header.assign(kMemoHeaderBytes, 0);
  std::size_t done = 0;
  error =
      ops.read_at(files->memo_fd, 0, header.data(), kMemoHeaderBytes, &done);
  if (error != 0 || done < kMemoHeaderBytes) {
    add_fault(plan, PackStatus::kMemoHeaderReadFailed, name,
              "cannot read the header",
              error != 0 ? describe_error(error) : "the file is cut short");
    return;
  }
  if (!read_memo_shape(ops, *files, info.size, plan)) return;
  plan->memo_readable = true;
}

std::string describe_scan_failure(PackStatus status) {
  switch (status) {
    case PackStatus::kTableSeekFailed:
      return "cannot move to the start of the file";
    case PackStatus::kTableHeaderReadFailed:
      return "the 32-byte header is cut short";
    case PackStatus::kDescriptorSeekFailed:
      return "cannot move to the field descriptors";
    case PackStatus::kFirstDescriptorReadFailed:
      return "the first field descriptor is cut short";
    default:
      return "a field descriptor is cut short, or the descriptors have no "
             "end mark";
  }
}

// Statuses 10 to 14 and 16: the header and the descriptors, and whether
// the records fit them.
void read_layout(FileOps& ops, const PlanFiles& files, PackPlan* plan) {
  const std::string& name = plan->table_path;
  FileInfo info;
  int error = ops.fstat(files.table_fd, &info);
  if (error != 0) {
    add_fault(plan, PackStatus::kTableDoesNotFit, name, "cannot read its size",
              describe_error(error));
    return;
  }
  // A device has no end to read its descriptors up to.
  if (!info.is_regular) return;
  PackStatus status = scan_field_layout(ops, files.table_fd, &plan->layout,
                                        *plan->shape.dialect);
  if (status != PackStatus::kOk) {
    add_fault(plan, status, name, "cannot read the field layout",
              describe_scan_failure(status));
    return;
  }
  plan->layout_read = true;
  std::string why;
  if (choose_pointer_width(*plan->shape.dialect, &plan->layout, &why) !=
          PackStatus::kOk ||
      check_layout_fits(plan->layout, info.size, &why) != PackStatus::kOk ||
      check_records_beyond_count(ops, files.table_fd, plan->layout, info.size,
                                 &why) != PackStatus::kOk) {
    add_fault(plan, PackStatus::kTableDoesNotFit, name,
              "the records do not fit", why);
    return;
  }
  plan->layout_fits = true;
  if (plan->layout.lengths.rule == FieldLengthRule::kOneByteShort) {
    add_fault(plan, PackStatus::kOk, name,
              "the fields account for " +
                  std::to_string(plan->layout.fields_bytes) + " of the " +
                  std::to_string(plan->layout.record_length) +
                  " bytes of each record",
              std::string());
  }
}

}  // namespace

PackStatus read_pack_plan(FileOps& ops, const std::string& table_path,
                          const std::string& memo_path, PlanAccess access,
                          PlanFiles* files, PackPlan* plan) {
  // The names may be the plan's own: copied before it is emptied.
  std::string table = table_path;
  std::string memo = memo_path;
  const std::uint32_t asked_block_size = plan->asked_block_size;
  const bool salvage = plan->salvage;
  const std::string backup_dir = plan->backup_dir;
  const std::string backup_leaf = plan->backup_leaf;
  *plan = PackPlan();
  plan->table_path = table;
  plan->memo_path = memo;
  plan->asked_block_size = asked_block_size;
  plan->salvage = salvage;
  plan->backup_dir = backup_dir;
  plan->backup_leaf = backup_leaf;
  FileFault fault;
  if (resolve_table_links(ops, table, &plan->table_path, &fault)) {
    read_table_file(ops, access, files, plan);
  } else {
    add_fault(plan, fault.status, fault.file, fault.what, fault.reason);
  }
  if (check_backup_move(ops, plan)) read_memo_file(ops, access, files, plan);
  if (plan->table_readable) read_layout(ops, *files, plan);
  if (!plan->memo_header_why.empty()) {
    add_fault(plan, PackStatus::kMemoReadFailed, plan->memo_path,
              "cannot read the memos", plan->memo_header_why);
  }
  if (plan->layout_fits && plan->memo_readable) {
    walk_memo_pointers(ops, *files, plan);
    salvage_memos(ops, *files, plan);
  }
  // A pack of a table without memo fields only empties its memo file,
  // which the user may not expect: said as information.
  if (plan->layout_fits && plan->memo_readable &&
      plan->status != PackStatus::kNotMemoTable &&
      plan->layout.memo_field_offsets.empty()) {
    add_fault(plan, PackStatus::kOk, std::string(),
              describe_whole_memo_file_emptied(table, memo, plan->memo_bytes,
                                               plan->memo_header.size(),
                                               plan->shape.block_size),
              std::string());
  }
  return plan->status;
}

void close_plan_files(FileOps& ops, PlanFiles* files) {
  for (int* fd : {&files->table_fd, &files->memo_fd}) {
    if (*fd >= 0) ops.close(*fd);
    *fd = -1;
  }
}

}  // namespace zelvorn
