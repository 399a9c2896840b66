// The limits of the process that a run must fit: how many files it may
// hold open at once (ulimit -n), and how much memory it may take
// (ulimit -v, ulimit -d).
#ifndef ZELVORN_SURROUNDINGS_RUN_LIMITS_H_
#define ZELVORN_SURROUNDINGS_RUN_LIMITS_H_

#include <cstdint>
#include <string>

#include "os/file_ops.h"

namespace zelvorn {

// The descriptors a pack holds open at once at most beside those open
// when it starts (the standard streams): the table, the old memo file
// (under its name and as the backup), the journal (open from its making
// to its removal), the new memo file or the table's copy, and a
// directory being synced or read.
constexpr std::uint64_t kDescriptorsAtOnce = 5;

// Whether the process may open kDescriptorsAtOnce more descriptors;
// where not, says why in *why. Asked before anything is opened, so that
// a run never stops part way for want of a descriptor.
bool enough_descriptors(FileOps& ops, std::string* why);

// What a pack takes beside its plan's pointers, at most: the program and
// its libraries, the buffers of the table and the memo files, the chunks
// of records in hand for the walk's helper threads and the parts of the
// journal in hand (a few MiB each).
constexpr std::uint64_t kMemoryBesideThePlan = std::uint64_t{32} << 20;
// What the copy from a mapping takes beside the mapping itself: the
// stacks of its helper threads and their buffers.
constexpr std::uint64_t kMemoryBesideTheMapping = std::uint64_t{48} << 20;

// Whether the memory limit lets a pack of `fields` memo fields that
// needs `needed` bytes (memory_needed) run, with a margin; where not,
// says why in *why (the run then ends with status 22 before anything
// changes). Once the records are read.
bool enough_memory(FileOps& ops, std::uint64_t needed, std::uint64_t fields,
                   std::string* why);

// Whether the memory limit leaves room to map an old memo file of
// `map_bytes` bytes beside the `needed` bytes of the pack: else the copy
// reads it.
bool mapping_fits_memory(FileOps& ops, std::uint64_t needed,
                         std::uint64_t map_bytes);

}  // namespace zelvorn

#endif  // ZELVORN_SURROUNDINGS_RUN_LIMITS_H_
