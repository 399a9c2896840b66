/*
 * Compares what a pack needs with the limits that FileOps reports, before the resource is taken. A
 * limit that is unknown or unset counts as enough, so only a known shortage answers false.
 */
#include "surroundings/run_limits.h"

namespace zelvorn {

bool enough_descriptors(FileOps& ops, std::string* why) {
  std::uint64_t free = 0;
  std::uint64_t limit = 0;
  if (!ops.descriptors_free(&free, &limit) || free >= kDescriptorsAtOnce) {
    return true;
  }
  *why = "Not enough file descriptors: a pack holds up to " +
         std::to_string(kDescriptorsAtOnce) +
         " open at once beside those open when it starts; the limit "
         "(ulimit -n) of " +
         std::to_string(limit) + " leaves " + std::to_string(free);
  return false;
}

bool enough_memory(FileOps& ops, std::uint64_t needed, std::uint64_t fields,
                   std::string* why) {
  const std::uint64_t limit = ops.memory_limit();
  // 0 stands for no limit. The message shifts bytes right by 10, which rounds down to whole KiB.
  if (limit == 0 || limit >= needed) return true;
  *why = "Not enough memory: a pack of these " + std::to_string(fields) +
         " memo fields needs about " + std::to_string(needed >> 10) +
         " KiB, the limit (ulimit -v or -d) allows " +
         std::to_string(limit >> 10) +
         " KiB: the margin is too small to be sure it fits";
  return false;
}

bool mapping_fits_memory(FileOps& ops, std::uint64_t needed,
                         std::uint64_t map_bytes) {
  const std::uint64_t limit = ops.memory_limit();
  // With 40 MiB needed and a 100 MiB memo file, the limit must be at least 40 + 48 + 100 = 188
  // MiB.
  return limit == 0 || limit >= needed + kMemoryBesideTheMapping + map_bytes;
}

}  // namespace zelvorn
