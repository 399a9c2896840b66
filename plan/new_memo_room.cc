/*
 * Sets the size a plan's new memo file will have against the free space of its file system and the
 * file-size limit, and words the errors that a lack of room gives. The check and the error texts
 * share the same phrases.
 */
#include "plan/new_memo_room.h"

#include <cerrno>

#include "os/file_text.h"
#include "plan/pack_status.h"

namespace zelvorn {

namespace {

std::string needs(std::uint64_t bytes) {
  return "the new memo file needs " + std::to_string(bytes) + " bytes";
}

std::string limit_text(std::uint64_t limit) {
  return "the file-size limit (ulimit -f) allows " + std::to_string(limit);
}

}  // namespace

// The block number is widened before it is multiplied, so that sizes over 4 GiB do not wrap:
// 10,000,000 blocks of 512 bytes give 5,120,000,000.
std::uint64_t new_memo_bytes(const PackPlan& plan) {
  return std::uint64_t{plan.next_block} * plan.shape.new_block_size;
}

void check_room_for_new_memo(FileOps& ops, PackPlan* plan) {
  if (!plan->lengths_known) return;
  const std::uint64_t needed = new_memo_bytes(*plan);
  std::uint64_t free_bytes = 0;
  // Where the free space cannot be had, this test is passed over without a fault.
  if (ops.free_space(directory_of(plan->memo_path), &free_bytes) == 0 &&
      free_bytes < needed) {
    add_fault(plan, PackStatus::kNewMemoWriteFailed, plan->memo_path,
              needs(needed),
              "its file system has " + std::to_string(free_bytes) +
                  " free (ENOSPC: " + describe_error(ENOSPC) + ")");
  }
  // A limit of 0 is taken as none. Both tests run, so one plan can get both faults.
  const std::uint64_t limit = ops.file_size_limit();
  if (limit != 0 && limit < needed) {
    add_fault(plan, PackStatus::kNewMemoWriteFailed, plan->memo_path,
              needs(needed),
              limit_text(limit) + " (EFBIG: " + describe_error(EFBIG) + ")");
  }
}

// Keep these in step with the cases of describe_want_of_room, which returns an empty text for any
// other error.
bool is_want_of_room(int error) {
  return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

std::string describe_want_of_room(FileOps& ops, int error,
                                  std::uint64_t needed) {
  switch (error) {
    case ENOSPC:
      return needs(needed) + " (ENOSPC: " + describe_error(ENOSPC) + ")";
    case EDQUOT:
      return needs(needed) + " (EDQUOT: " + describe_error(EDQUOT) + ")";
    case EFBIG: {
      std::string limit;
      const std::uint64_t bytes = ops.file_size_limit();
      if (bytes != 0) limit = "; " + limit_text(bytes);
      return needs(needed) + " (EFBIG: " + describe_error(EFBIG) + ")" + limit;
    }
    default:
      return std::string();
  }
}

}  // namespace zelvorn
