// What a test that runs the pack in its own process many times over asks
// of the C library: a stream whose bytes stay in memory, and memory kept
// by the allocator between runs. One file per system:
// tests/support/memory_stream_posix.cc, tests/windows/memory_stream.cc.
#ifndef ZELVORN_TESTS_SUPPORT_MEMORY_STREAM_H_
#define ZELVORN_TESTS_SUPPORT_MEMORY_STREAM_H_

#include <cstdio>
#include <string>

namespace zelvorn {
namespace testing_util {

// A stream to write to; close_memory_stream() ends it and gives what was
// written.
std::FILE* open_memory_stream();
std::string close_memory_stream(std::FILE* stream);

// A pack takes buffers of a mebibyte; the sweeps run it many thousand
// times. Kept by the allocator between runs rather than given back to
// the system each time, they cost a pass over memory, not page faults.
// Where the allocator takes no such advice, nothing changes.
void keep_freed_memory();

}  // namespace testing_util
}  // namespace zelvorn

#endif  // ZELVORN_TESTS_SUPPORT_MEMORY_STREAM_H_
