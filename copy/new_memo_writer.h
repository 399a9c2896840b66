// The new memo file behind its header block, written in order: through a
// buffer of about 1 MiB that callers may fill themselves, or straight
// from the caller's memory for long runs.
#ifndef ZELVORN_COPY_NEW_MEMO_WRITER_H_
#define ZELVORN_COPY_NEW_MEMO_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "os/file_ops.h"

namespace zelvorn {

class NewMemoWriter {
 public:
  // A writer with a buffer of `buffer_bytes` (0: none, for a caller that
  // only writes through) for the file `fd`, which stands at byte `start`,
  // the end of its header.
  NewMemoWriter(FileOps& ops, int fd, std::size_t buffer_bytes = 1 << 20,
                std::uint64_t start = 512);

  // Appends `size` bytes, or `count` zero bytes.
  int append(const unsigned char* data, std::size_t size);
  int append_zeros(std::uint64_t count);

  // Writes what the buffer holds, then `size` bytes straight from `data`
  // (the caller's memory, not copied again). Returns 0 or the errno
  // value of the failed write: EFAULT where `data` could not be read.
  int write_through(const unsigned char* data, std::size_t size);

  // Writes what the buffer holds.
  int flush() { return write_through(nullptr, 0); }

  // The errno value of the last failed write; 0 while none failed.
  int last_error() const { return last_error_; }

 private:
  int write_out(const unsigned char* data, std::size_t size);

  FileOps& ops_;
  int fd_;
  std::vector<unsigned char> buffer_;
  std::size_t used_ = 0;
  std::uint64_t start_;             // the header's bytes
  std::uint64_t written_ = 0;       // bytes behind the header
  std::uint64_t written_back_ = 0;  // of those, asked to go to disk
  int last_error_ = 0;
};

}  // namespace zelvorn

#endif  // ZELVORN_COPY_NEW_MEMO_WRITER_H_
