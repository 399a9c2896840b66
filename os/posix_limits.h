// What the system allows a run on Linux: the room on a file system, the
// longest file and name, the processors, descriptors and memory the
// process may use. PosixFileOps answers FileOps' questions about limits
// with these.
#ifndef ZELVORN_OS_POSIX_LIMITS_H_
#define ZELVORN_OS_POSIX_LIMITS_H_

#include <cstdint>
#include <string>

namespace zelvorn {

int posix_free_space(const std::string& path, std::uint64_t* bytes);
std::uint64_t posix_file_size_limit();
int posix_usable_processors();
bool posix_descriptors_free(std::uint64_t* free, std::uint64_t* limit);
std::uint64_t posix_memory_limit();
int posix_name_limit(const std::string& dir, std::uint64_t* bytes);
int posix_allocation_unit(const std::string& path, std::uint64_t* bytes);

}  // namespace zelvorn

#endif  // ZELVORN_OS_POSIX_LIMITS_H_
