#include "os/windows_calls.h"

#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace zelvorn {

int windows_free_space(const std::string& path, std::uint64_t* bytes) {
  std::wstring dir;
  if (!directory_of(path, &dir)) return ENOENT;
  ULARGE_INTEGER available = {};
  if (!::GetDiskFreeSpaceExW(dir.c_str(), &available, nullptr, nullptr)) {
    return last_errno();
  }
  *bytes = available.QuadPart;
  return 0;
}

std::uint64_t windows_page_size() {
  SYSTEM_INFO system;
  ::GetSystemInfo(&system);
  return system.dwPageSize;
}

int windows_usable_processors() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) &&
      process != 0) {
    int count = 0;
    for (DWORD_PTR bits = process; bits != 0; bits &= bits - 1) ++count;
    return count;
  }
  SYSTEM_INFO info;
  ::GetSystemInfo(&info);
  return static_cast<int>(info.dwNumberOfProcessors);
}

// A job the process runs in (a service's, a scheduler's) may cap the
// memory of each process or of the whole job: the lower cap, as
// ulimit -v on POSIX. None where the process is in no job that caps.
std::uint64_t windows_memory_limit() {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION job = {};
  if (!::QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation,
                                   &job, sizeof job, nullptr)) {
    return 0;
  }
  const DWORD flags = job.BasicLimitInformation.LimitFlags;
  std::uint64_t lowest = 0;
  if ((flags & JOB_OBJECT_LIMIT_PROCESS_MEMORY) != 0) {
    lowest = job.ProcessMemoryLimit;
  }
  if ((flags & JOB_OBJECT_LIMIT_JOB_MEMORY) != 0 &&
      (lowest == 0 || job.JobMemoryLimit < lowest)) {
    lowest = job.JobMemoryLimit;
  }
  return lowest;
}

// Asked of the directory's own handle, for the longest name alone: a
// volume's label and serial are not read.
int windows_name_limit(const std::string& dir, std::uint64_t* bytes) {
  std::wstring wide;
  if (!widen(dir.empty() ? std::string(".") : dir, &wide)) return ENOENT;
  HANDLE handle =
      ::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return last_errno();
  DWORD longest = 0;
  const BOOL told = ::GetVolumeInformationByHandleW(
      handle, nullptr, 0, nullptr, &longest, nullptr, nullptr, 0);
  const DWORD error = ::GetLastError();
  ::CloseHandle(handle);
  if (!told) return errno_of(error);
  *bytes = longest;
  return 0;
}

// The cluster: the unit NTFS and FAT give room to files in.
int windows_allocation_unit(const std::string& path, std::uint64_t* bytes) {
  std::wstring root;
  if (!volume_of(path, &root)) return ENOENT;
  DWORD sectors_per_cluster = 0;
  DWORD bytes_per_sector = 0;
  DWORD free_clusters = 0;
  DWORD clusters = 0;
  if (!::GetDiskFreeSpaceW(root.c_str(), &sectors_per_cluster,
                           &bytes_per_sector, &free_clusters, &clusters)) {
    return last_errno();
  }
  *bytes = static_cast<std::uint64_t>(sectors_per_cluster) * bytes_per_sector;
  if (*bytes == 0) *bytes = 512;
  return 0;
}

}  // namespace zelvorn
