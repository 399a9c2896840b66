/*
 * Keeps the buffer of each open stream in a map guarded by a mutex, so that closing needs only the
 * stream pointer.
 */
#include "tests/support/memory_stream.h"

#include <malloc.h>

#include <cstdlib>
#include <map>
#include <mutex>

namespace zelvorn {
namespace testing_util {

namespace {

// open_memstream's buffer and size, until the stream is closed.
struct Buffer {
  char* text = nullptr;
  std::size_t size = 0;
};

std::mutex buffers_mutex;
std::map<std::FILE*, Buffer*> buffers;

}  // namespace

std::FILE* open_memory_stream() {
  Buffer* buffer = new Buffer;
  std::FILE* stream = ::open_memstream(&buffer->text, &buffer->size);
  if (stream == nullptr) {
    delete buffer;
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(buffers_mutex);
  buffers[stream] = buffer;
  return stream;
}

std::string close_memory_stream(std::FILE* stream) {
  Buffer* buffer = nullptr;
  {
    std::lock_guard<std::mutex> lock(buffers_mutex);
    buffer = buffers.at(stream);
    // Erased before fclose: once closed, the same FILE address may come back to another thread's
    // open.
    buffers.erase(stream);
  }
  std::fclose(stream);
  // Read only after fclose, which flushes and brings text and size up to date.
  std::string text(buffer->text, buffer->size);
  std::free(buffer->text);
  delete buffer;
  return text;
}

void keep_freed_memory() {
  // Being static, the initializer runs once per process.
  static const bool kept = ::mallopt(M_TRIM_THRESHOLD, 256 << 20) != 0 &&
                           ::mallopt(M_MMAP_THRESHOLD, 64 << 20) != 0;
  (void)kept;
}

}  // namespace testing_util
}  // namespace zelvorn
