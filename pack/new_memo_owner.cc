#include "pack/new_memo_owner.h"

#include <cerrno>
#include <string>

#include "base/pack_status.h"
#include "os/file_text.h"

namespace zelvorn {

namespace {

constexpr uid_t kKeepOwner = static_cast<uid_t>(-1);

// "owner 65534 and group 100": what the new memo file should have had
// and has not, as its fstat tells; empty when it has it all.
std::string not_given(const PackRun& run) {
  FileInfo info;
  if (run.ops->fstat(run.new_memo.fd, &info) != 0) return "owner and group";
  std::string owner = "owner " + std::to_string(run.plan.memo_owner);
  std::string group = "group " + std::to_string(run.plan.memo_group);
  bool owner_kept = info.owner == run.plan.memo_owner;
  bool group_kept = info.group == run.plan.memo_group;
  if (owner_kept && group_kept) return std::string();
  if (owner_kept) return group;
  if (group_kept) return owner;
  return owner + " and " + group;
}

}  // namespace

PackStatus give_old_owner_and_mode(PackRun& run) {
  FileOps& ops = *run.ops;
  const PackPlan& plan = run.plan;
  const int fd = run.new_memo.fd;
  // The owner first: a change of owner clears the set-user-ID and
  // set-group-ID bits, which the permission bits then put back.
  int error = ops.chown(fd, plan.memo_owner, plan.memo_group);
  if (error == EPERM) {
    // A user who is not root may still give the file a group of theirs.
    error = ops.chown(fd, kKeepOwner, plan.memo_group);
    if (error == EPERM) error = 0;
    std::string missing = error == 0 ? not_given(run) : std::string();
    if (!missing.empty()) {
      run.report->failure(
          plan.memo_path,
          "the new memo file cannot have the old one's " + missing,
          describe_error(EPERM) + "; it keeps the one it has");
    }
  }
  if (error != 0) {
    run.report->failure(plan.memo_path,
                        "cannot give the new memo file the old one's owner",
                        describe_error(error));
    return PackStatus::kNewMemoCreateFailed;
  }
  // What else the system keeps of a file (Windows' attributes and
  // access control list); the read-only bit goes with the permissions.
  std::string not_kept;
  error = ops.copy_traits(run.files.memo_fd, fd, &not_kept);
  if (error == 0 && !not_kept.empty()) {
    run.report->failure(
        plan.memo_path,
        "the new memo file cannot have the old one's " + not_kept,
        "it keeps the one it has");
  }
  if (error != 0) {
    run.report->failure(
        plan.memo_path,
        "cannot give the new memo file the old one's attributes",
        describe_error(error));
    return PackStatus::kNewMemoCreateFailed;
  }
  error = ops.chmod(fd, plan.memo_mode);
  if (error != 0) {
    run.report->failure(
        plan.memo_path,
        "cannot give the new memo file the old one's permissions",
        describe_error(error));
    return PackStatus::kNewMemoCreateFailed;
  }
  return PackStatus::kOk;
}

}  // namespace zelvorn
