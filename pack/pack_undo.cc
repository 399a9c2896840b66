#include <cerrno>
#include <cstdio>

#include "os/file_text.h"
#include "pack/pack_run.h"
#include "plan/pack_status.h"
#include "plan/table_names.h"

namespace zelvorn {

namespace {

// The full path of the backup, for a user who must find it.
std::string backup_path(FileOps& ops) {
  std::string dir;
  if (ops.current_directory(&dir) != 0) return kBackupName;
  return dir + "/" + kBackupName;
}

}  // namespace

void say_failure(const PackRun& run, const std::string& file,
                 const std::string& what, const std::string& reason) {
  if (run.env->err == nullptr) return;
  std::string text;
  for (const std::string* part : {&file, &what, &reason}) {
    if (part->empty()) continue;
    if (!text.empty()) text += ": ";
    text += *part;
  }
  std::fprintf(run.env->err, "zelvorn: %s\n", text.c_str());
  std::fflush(run.env->err);
}

void restore_memo_backup(PackRun& run) {
  const std::string& memo_name = run.plan.memo_name;
  if (run.new_memo_created) {
    int error = run.ops->unlink(memo_name);
    if (error != 0 && error != ENOENT) {
      say_failure(run, memo_name, "cannot remove the new memo file",
                  describe_error(error));
    }
    run.new_memo_created = false;
  }
  run.backup_made = false;
  int error = move_without_replacing(*run.ops, kBackupName, memo_name);
  if (error != 0) {
    say_failure(run, kBackupName, "cannot move it back to " + memo_name,
                describe_error(error));
    say_failure(run, "", "the old memo file remains under the name " +
                             backup_path(*run.ops), "");
  }
}

void keep_both_memo_files(PackRun& run) {
  say_failure(run, run.plan.table_name,
              "partly rewritten: some memo fields point into the new " +
                  run.plan.memo_name + ", the others into the old memo "
                  "file; both are kept, the old one under the name " +
                  backup_path(*run.ops), "");
}

void undo_run(PackRun& run) {
  if (run.table_partly_rewritten) {
    keep_both_memo_files(run);
  } else if (run.backup_made) {
    restore_memo_backup(run);
  }
}

// The table rewrite allocates only before its first write (its chunk
// buffer) and after a failed rewrite has been put back, so the table
// holds its old fields unless putting them back failed.
int out_of_memory(PackRun& run) {
  if (run.env->err != nullptr) {
    std::fputs("zelvorn: out of memory\n", run.env->err);
  }
  undo_run(run);
  return run.table_rewrite_begun ? kTableRewriteFailed : kNewMemoWriteFailed;
}

}  // namespace zelvorn
