/*
 * Copies the open table into a draft file in one stage and gives that draft its final name in a
 * later one. The two stages share run.table_copy: the first fills in its paths and descriptor, the
 * second acts on its state. Failures of the first stage come back as a status that ends the stage
 * early, while those of the second go only to the reporter.
 */
#include "pack/table_backup.h"

#include <algorithm>
#include <vector>

#include "os/file_text.h"
#include "surroundings/new_memo_room.h"
#include "surroundings/table_names.h"

namespace zelvorn {

namespace {

// The table is read and its copy written in pieces of this size.
constexpr std::size_t kCopyPieceBytes = 1 << 20;

bool stop_requested(const PackRun& run) {
  return run.env->interrupted != nullptr && *run.env->interrupted != 0;
}

// Copies the `size` bytes of the table into the copy's descriptor.
// Returns 0, or the errno value (EIO where the table ends early).
int copy_bytes(PackRun& run, std::uint64_t size, int to_fd) {
  // An empty table gives an empty buffer, which is harmless because the loop below then never
  // runs.
  std::vector<char> piece(
      static_cast<std::size_t>(std::min<std::uint64_t>(size, kCopyPieceBytes)));
  for (std::uint64_t at = 0; at < size;) {
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(size - at, piece.size()));
    std::size_t done = 0;
    int error =
        run.ops->read_at(run.files.table_fd, at, piece.data(), want, &done);
    if (error != 0) return error;
    if (done == 0) return EIO;
    std::size_t written = 0;
    error = run.ops->write(to_fd, piece.data(), done, &written);
    if (error != 0) return error;
    // Advancing by what was read, not by what was wanted, lets a short read continue at the right
    // byte. With full reads, a table of 2621440 bytes goes in pieces of 1048576, 1048576 and
    // 524288.
    at += done;
  }
  return 0;
}

}  // namespace

PackStatus copy_table_stage(PackRun& run) {
  const std::string& kept = run.plan.table_backup_path;
  if (kept.empty()) return PackStatus::kOk;
  FileOps& ops = *run.ops;
  TempFile& copy = run.table_copy;
  copy.path = table_copy_draft_path_of(kept);
  copy.final_path = kept;
  int error = make_temp_file(ops, &copy);
  if (error != 0) {
    run.report->failure(copy.path, "cannot create the copy of the table",
                        describe_error(error));
    return PackStatus::kNewMemoCreateFailed;
  }
  FileInfo table;
  error = ops.fstat(run.files.table_fd, &table);
  // The size is taken once, so bytes appended to the table later are not copied.
  if (error == 0) error = copy_bytes(run, table.size, copy.fd);
  // The copy is the table as it was, its permission bits too.
  if (error == 0) error = ops.chmod(copy.fd, table.mode & 0777);
  if (error == 0) error = seal_temp_file(ops, &copy);
  if (error == 0) error = ops.sync_directory(directory_of(copy.path));
  if (error != 0) {
    run.report->failure(
        copy.path, "cannot write the copy of the table",
        describe_error(error) +
            (is_want_of_room(error)
                 ? "; it needs " + std::to_string(table.size) + " bytes"
                 : std::string()));
    return PackStatus::kNewMemoWriteFailed;
  }
  // A stop request is looked at only here, after the draft is whole and synced, so it does not cut
  // the copying short.
  return stop_requested(run) ? PackStatus::kInterrupted : PackStatus::kOk;
}

void commit_table_copy_stage(PackRun& run) {
  TempFile& copy = run.table_copy;
  if (copy.state != TempFileState::kMade) return;
  int error = commit_temp_file(*run.ops, &copy);
  if (error == 0) return;
  // The state tells which step failed: kCommitted means the rename was done and the directory sync
  // was not, so the directory is named instead of the draft.
  run.report->failure(
      copy.state == TempFileState::kCommitted ? directory_of(copy.final_path)
                                              : copy.path,
      copy.state == TempFileState::kCommitted
          ? "cannot sync the directory"
          : "cannot rename the copy of the table to " + copy.final_path,
      describe_error(error) +
          "; the pack is complete, and the table as it "
          "was is kept as " +
          absolute_path_of(*run.ops, current_path(copy)));
}

}  // namespace zelvorn
