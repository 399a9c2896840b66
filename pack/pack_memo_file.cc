#include "pack/pack_memo_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "dbase/dbase_format.h"
#include "pack/field_layout.h"
#include "pack/memo_copy.h"
#include "pack/table_names.h"

namespace zelvorn {

const char kBackupName[] = "trovelix.bak";

namespace {

// Everything one run holds. A descriptor of -1 is not open.
struct PackRun {
  const PackEnvironment* env = nullptr;
  FileOps* ops = nullptr;
  std::string table_name;
  std::string memo_name;
  int table_fd = -1;
  int backup_fd = -1;
  int new_memo_fd = -1;
  bool new_memo_created = false;  // a file of ours stands under memo_name
  bool backup_made = false;       // the old memo file is under kBackupName
  bool table_rewrite_begun = false;
  // The table's memo fields could not all be put back after a failed
  // rewrite: both memo files must then be kept.
  bool table_partly_rewritten = false;
};

void say(const PackRun& run, const std::string& text) {
  if (run.env->err == nullptr) return;
  std::fprintf(run.env->err, "zelvorn: %s\n", text.c_str());
  std::fflush(run.env->err);
}

std::string describe_error(int error) { return std::strerror(error); }

bool stop_requested(const PackRun& run) {
  return run.env->interrupted != nullptr && *run.env->interrupted != 0;
}

void show_banner(std::FILE* out, const std::string& memo_name) {
  if (out == nullptr) return;
  std::fputs("Zelvorn ", out);
  for (int i = 0; i < 24; ++i) std::fputc('\n', out);
  std::fprintf(out, "            Packing %s. Please wait a moment.",
               memo_name.c_str());
  for (int i = 0; i < 11; ++i) std::fputc('\n', out);
  std::fflush(out);
}

void close_file(FileOps& ops, int* fd) {
  if (*fd < 0) return;
  ops.close(*fd);
  *fd = -1;
}

// Moves `from` to `to` unless `to` exists; never replaces a file. Where
// the file system cannot rename without replacing, a hard link and the
// removal of the old name do the same.
int move_without_replacing(FileOps& ops, const std::string& from,
                           const std::string& to) {
  int error = ops.rename_noreplace(from, to);
  if (error != EINVAL && error != ENOSYS) return error;
  error = ops.link(from, to);
  if (error != 0) return error;
  error = ops.unlink(from);
  if (error != 0) ops.unlink(to);
  return error;
}

std::string backup_path() {
  std::vector<char> dir(4096);
  while (::getcwd(dir.data(), dir.size()) == nullptr && errno == ERANGE) {
    dir.resize(dir.size() * 2);
  }
  return std::string(dir.data()) + "/" + kBackupName;
}

// Puts the old memo file back under its own name: the new memo file, if
// one was made, is deleted first. When that cannot be done the user is
// told where the old memo file is, since it is their data.
void restore_memo_backup(PackRun& run) {
  if (run.new_memo_created) {
    int error = run.ops->unlink(run.memo_name);
    if (error != 0 && error != ENOENT) {
      say(run, "cannot remove the new " + run.memo_name + ": " +
                   describe_error(error));
    }
    run.new_memo_created = false;
  }
  run.backup_made = false;
  int error = move_without_replacing(*run.ops, kBackupName, run.memo_name);
  if (error != 0) {
    say(run, "cannot move " + std::string(kBackupName) + " back to " +
                 run.memo_name + ": " + describe_error(error));
    say(run, "the old memo file remains under the name " + backup_path());
  }
}

// Some memo fields of the table hold new block numbers and could not be
// put back. Neither memo file fits the whole table then, so neither is
// removed: the user is told where both are.
void keep_both_memo_files(PackRun& run) {
  say(run, run.table_name + " is partly rewritten: some memo fields point "
           "into the new " + run.memo_name + ", the others into the old "
           "memo file; both are kept, the old one under the name " +
           backup_path());
}

// Memory ran out somewhere in the run. Whatever was made is undone as on
// any other failure. The table rewrite allocates only before its first
// write (its chunk buffer) and after a failed rewrite has been put back,
// so the table holds its old fields unless putting them back failed.
int out_of_memory(PackRun& run) {
  if (run.env->err != nullptr) {
    std::fputs("zelvorn: out of memory\n", run.env->err);
  }
  if (run.table_partly_rewritten) {
    keep_both_memo_files(run);
    return kTableRewriteFailed;
  }
  if (run.backup_made) restore_memo_backup(run);
  return run.table_rewrite_begun ? kTableRewriteFailed : kNewMemoWriteFailed;
}

// Statuses 2 to 9: the working files and the header block.
int start_working_files(PackRun& run) {
  FileOps& ops = *run.ops;
  int error = ops.open_read_write(run.table_name, &run.table_fd);
  if (error != 0) {
    say(run, "cannot open " + run.table_name + ": " + describe_error(error));
    return kTableOpenFailed;
  }
  unsigned char signature = 0;
  std::size_t done = 0;
  error = ops.read(run.table_fd, &signature, 1, &done);
  if (error != 0 || done < 1) return kSignatureReadFailed;
  if (signature != kTableSignature) return kNotMemoTable;
  if (stop_requested(run)) return kInterrupted;

  // The new memo file keeps the old one's permission bits, so that a
  // table shared by a group stays shared.
  FileInfo memo_info;
  mode_t memo_mode = 0600;
  if (ops.stat(run.memo_name, &memo_info) == 0) {
    memo_mode = (memo_info.mode & 0777) | 0600;
  }

  error = move_without_replacing(ops, run.memo_name, kBackupName);
  if (error != 0) {
    say(run, "cannot move " + run.memo_name + " to " + kBackupName + ": " +
                 describe_error(error));
    return kBackupRenameFailed;
  }
  run.backup_made = true;
  error = ops.open_read_only(kBackupName, &run.backup_fd);
  if (error != 0) {
    say(run, "cannot open " + std::string(kBackupName) + ": " +
                 describe_error(error));
    restore_memo_backup(run);
    return kBackupOpenFailed;
  }
  error = ops.create(run.memo_name, 0600, &run.new_memo_fd);
  if (error == 0) {
    run.new_memo_created = true;
    error = ops.chmod(run.new_memo_fd, memo_mode);
  }
  if (error != 0) {
    say(run, "cannot create " + run.memo_name + ": " + describe_error(error));
    restore_memo_backup(run);
    return kNewMemoCreateFailed;
  }

  unsigned char header[kBlockSize];
  error = ops.read(run.backup_fd, header, kBlockSize, &done);
  if (error != 0 || done < kBlockSize) {
    restore_memo_backup(run);
    return kMemoHeaderReadFailed;
  }
  error = ops.write(run.new_memo_fd, header, kBlockSize, &done);
  if (error != 0) {
    restore_memo_backup(run);
    return kMemoHeaderWriteFailed;
  }
  return kPackOk;
}

// Writes the next free block number into the header and makes the new
// memo file durable before the table is touched.
int finish_new_memo_file(PackRun& run, std::uint32_t next_block) {
  FileOps& ops = *run.ops;
  unsigned char value[4];
  encode_u32(next_block, value);
  std::size_t done = 0;
  int error = ops.seek(run.new_memo_fd, 0);
  if (error == 0) error = ops.write(run.new_memo_fd, value, sizeof value, &done);
  if (error == 0) error = ops.sync(run.new_memo_fd);
  if (error == 0) {
    error = ops.close(run.new_memo_fd);
    run.new_memo_fd = -1;
  }
  if (error != 0) {
    say(run, "write error on the new " + run.memo_name + ": " +
                 describe_error(error));
  }
  return error;
}

// Rewrites the memo fields. If that fails part way, every field already
// rewritten gets its old text back, so the table is as it was.
int rewrite_table(PackRun& run, const FieldLayout& layout,
                  const MemoRewrites& rewrites) {
  FileOps& ops = *run.ops;
  std::size_t attempted = 0;
  int error = rewrite_memo_fields(ops, run.table_fd, layout, rewrites,
                                  &attempted);
  int put_back_fd = run.table_fd;
  if (error == 0) {
    error = ops.close(run.table_fd);
    run.table_fd = -1;
    if (error != 0) {
      // The descriptor is gone; the fields are put back through a new one.
      attempted = rewrites.pointers.size();
      put_back_fd = -1;
      if (ops.open_read_write(run.table_name, &put_back_fd) != 0) {
        put_back_fd = -1;
      }
    }
  }
  if (error == 0) return 0;
  // The fields are put back before anything is said: saying allocates,
  // and running out of memory must not come between a rewrite and its
  // undoing.
  int put_back_error =
      put_back_fd < 0 ? EBADF
                      : put_back_memo_fields(ops, put_back_fd, layout,
                                             rewrites, attempted);
  if (put_back_fd >= 0 && put_back_fd != run.table_fd) ops.close(put_back_fd);
  if (put_back_error != 0) run.table_partly_rewritten = true;
  say(run, "write error on " + run.table_name + ": " + describe_error(error));
  if (put_back_error != 0) {
    say(run, "cannot put back the old memo fields of " + run.table_name +
                 ": " + describe_error(put_back_error));
  }
  return error;
}

// Said before a table without memo fields is packed: the pack is then
// no more than emptying the memo file, which the user may not expect.
void say_if_whole_memo_file_emptied(const PackRun& run,
                                    const FieldLayout& layout,
                                    std::uint64_t memo_bytes) {
  if (!layout.memo_field_offsets.empty()) return;
  say(run, describe_whole_memo_file_emptied(run.table_name, run.memo_name,
                                            memo_bytes));
}

int run_pack(PackRun& run) {
  int status = start_working_files(run);
  if (status != kPackOk) return status;

  // From here on every failure restores the old memo file.
  FileOps& ops = *run.ops;
  FieldLayout layout;
  status = scan_field_layout(ops, run.table_fd, &layout);
  if (status != kPackOk) {
    restore_memo_backup(run);
    return status;
  }
  FileInfo table_info;
  std::string why;
  int error = ops.fstat(run.table_fd, &table_info);
  if (error != 0) {
    why = "cannot read the size of " + run.table_name + ": " +
          describe_error(error);
    status = kTableDoesNotFit;
  } else {
    status = check_layout_fits(layout, table_info.size, &why);
  }
  FileInfo backup_info;
  if (status == kPackOk) {
    error = ops.fstat(run.backup_fd, &backup_info);
    if (error != 0) {
      why = "cannot read the size of " + std::string(kBackupName) + ": " +
            describe_error(error);
      status = kMemoReadFailed;
    }
  }
  if (status == kPackOk) {
    say_if_whole_memo_file_emptied(run, layout, backup_info.size);
  }
  MemoRewrites rewrites;
  std::uint32_t next_block = 1;
  if (status == kPackOk && stop_requested(run)) status = kInterrupted;
  if (status == kPackOk) {
    CopyFiles files;
    files.ops = &ops;
    files.table_fd = run.table_fd;
    files.backup_fd = run.backup_fd;
    files.new_memo_fd = run.new_memo_fd;
    files.backup_size = backup_info.size;
    PackProgress progress;
    progress.old_memo_bytes = backup_info.size;
    if (layout.record_count > 0) progress.record_count = layout.record_count;
    RecordsDone records_done;
    if (run.env->progress) {
      records_done = [&](std::uint64_t done, std::uint64_t total) {
        progress.records_done = done;
        progress.record_count = total;
        run.env->progress(progress);
      };
    }
    status = renumber_and_copy_memos(files, layout, run.env->interrupted,
                                     records_done, &rewrites, &next_block,
                                     &why);
    if (run.env->progress) {
      progress.walk_over = true;
      progress.new_memo_bytes =
          status == kPackOk ? std::uint64_t{next_block} * kBlockSize : 0;
      run.env->progress(progress);
    }
  }
  if (status == kPackOk && finish_new_memo_file(run, next_block) != 0) {
    status = kNewMemoWriteFailed;
  }
  // The last point at which a stop is taken: once the table rewrite has
  // begun, the run goes on to its end.
  if (status == kPackOk && stop_requested(run)) status = kInterrupted;
  if (status == kPackOk) {
    run.table_rewrite_begun = true;
    if (rewrite_table(run, layout, rewrites) != 0) status = kTableRewriteFailed;
  }
  if (status != kPackOk) {
    if (!why.empty()) say(run, why);
    if (run.table_partly_rewritten) {
      keep_both_memo_files(run);
    } else {
      restore_memo_backup(run);
    }
    return status;
  }
  // Closed last, as only ever read: its close cannot lose data.
  close_file(ops, &run.backup_fd);
  return kPackOk;
}

}  // namespace

std::string describe_whole_memo_file_emptied(const std::string& table_name,
                                             const std::string& memo_name,
                                             std::uint64_t memo_bytes) {
  std::uint64_t bytes = memo_bytes > kBlockSize ? memo_bytes - kBlockSize : 0;
  std::uint64_t blocks = (bytes + kBlockSize - 1) / kBlockSize;
  return table_name + " has no memo field: the whole memo file " +
         memo_name + " will be emptied (" + std::to_string(blocks) +
         (blocks == 1 ? " block, " : " blocks, ") + std::to_string(bytes) +
         " bytes behind its header)";
}

int pack_memo_file(const std::string& base_name, const PackEnvironment& env) {
  PackRun run;
  run.env = &env;
  run.ops = env.ops;
  run.table_name = resolve_file_name(*env.ops, base_name + ".dbf");
  run.memo_name = resolve_file_name(*env.ops, base_name + ".dbt");
  show_banner(env.out, run.memo_name);
  int status = kPackOk;
  try {
    status = run_pack(run);
  } catch (const std::bad_alloc&) {
    status = out_of_memory(run);
  }
  close_file(*run.ops, &run.new_memo_fd);
  close_file(*run.ops, &run.table_fd);
  close_file(*run.ops, &run.backup_fd);
  return status;
}

}  // namespace zelvorn
