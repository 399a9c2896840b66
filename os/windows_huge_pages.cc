#include "os/huge_pages.h"

namespace zelvorn {

// Windows gives large pages only to a process with the right to lock
// pages in memory, and only to memory allocated as such from the start;
// the advice is not taken.
void advise_huge_pages(void* begin, std::size_t bytes) {
  (void)begin;
  (void)bytes;
}

}  // namespace zelvorn
