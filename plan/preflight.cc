#include "plan/preflight.h"

#include "surroundings/file_lease.h"
#include "surroundings/pack_names.h"
#include "surroundings/run_limits.h"

namespace zelvorn {

bool preflight_descriptors(FileOps& ops, std::string* why) {
  return enough_descriptors(ops, why);
}

PackStatus preflight_after_read(FileOps& ops, const PackPlan& plan,
                                PlanFiles* files, PreflightUse use,
                                bool look_for_new_memo, PreflightHeld* held,
                                LaterFaults* faults) {
  const bool pack = use == PreflightUse::kPack;
  const struct {
    int fd;
    const std::string& name;
    bool* leased;
  } leased[] = {{files->table_fd, plan.table_path, &held->table_leased},
                {files->memo_fd, plan.memo_path, &held->memo_leased}};
  for (const auto& f : leased) {
    if (f.fd < 0) continue;
    std::string who;
    const int error = pack ? lease_whole_file(ops, f.fd, f.name, &files->locks,
                                              f.leased, &who)
                           : probe_write_lease(ops, f.fd, f.name, &who);
    if (error == 0) continue;
    // A lease of another's keeps out the pack's open() itself, which
    // says so: a check's open for reading is let in by a read lease.
    FileInfo info;
    const std::string lease_holder =
        !pack && ops.fstat(f.fd, &info) == 0
            ? lease_holders(ops, info.device, info.inode)
            : std::string();
    if (!lease_holder.empty()) {
      add_fault(faults, PackStatus::kTableInUse, f.name, kLeaseHeld,
                "held by " + lease_holder);
      break;
    }
    add_fault(faults, PackStatus::kTableInUse, f.name,
              "another program has it open",
              who.empty() ? std::string() : "held by " + who);
    // A second program that has one of the files open is said once.
    break;
  }
  if (pack && faults->status != PackStatus::kOk) return faults->status;
  std::string why;
  // A pack's plan has walked its records; a check's may not have.
  if ((pack || plan.pointers_walked) &&
      !enough_memory(ops, memory_needed(plan), plan.pointers.size(), &why)) {
    add_fault(faults, PackStatus::kOutOfMemory, std::string(), why,
              std::string());
  }
  if (pack && faults->status != PackStatus::kOk) return faults->status;
  std::string file;
  std::string what;
  std::string reason;
  if (!pack_names_free(ops, plan.memo_path, !pack, look_for_new_memo, &file,
                       &what, &reason)) {
    add_fault(faults, PackStatus::kNewMemoCreateFailed, file, what, reason);
  }
  return faults->status;
}

}  // namespace zelvorn
