// Asking the system to back a large block of the process's own memory
// with huge pages where it can: one fault then fills 2 MiB instead of
// 4 KiB, and a plan of millions of pointers is faulted in a few hundred
// times instead of tens of thousands. Only advice: where the system does
// not take it, nothing changes.
#ifndef ZELVORN_OS_HUGE_PAGES_H_
#define ZELVORN_OS_HUGE_PAGES_H_

#include <cstddef>

namespace zelvorn {

// Advises the whole huge pages within [begin, begin + bytes), which the
// process has allocated and not yet touched.
void advise_huge_pages(void* begin, std::size_t bytes);

}  // namespace zelvorn

#endif  // ZELVORN_OS_HUGE_PAGES_H_
