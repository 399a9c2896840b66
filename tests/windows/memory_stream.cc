#include "tests/support/memory_stream.h"

namespace zelvorn {
namespace testing_util {

// Windows' C library has no stream kept in memory: a temporary file,
// read back, stands for it.
std::FILE* open_memory_stream() { return std::tmpfile(); }

std::string close_memory_stream(std::FILE* stream) {
  std::string text;
  std::fflush(stream);
  std::rewind(stream);
  char buffer[4096];
  for (;;) {
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, stream);
    if (got == 0) break;
    text.append(buffer, got);
  }
  std::fclose(stream);
  return text;
}

// Its allocator takes no advice of the kind.
void keep_freed_memory() {}

}  // namespace testing_util
}  // namespace zelvorn
