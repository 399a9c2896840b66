/*
 * Collects appended bytes in a buffer and writes them to the file in order. Full buffers, flushes
 * and direct writes all pass through write_out, which counts the bytes, requests writeback and
 * records errors. The last buffered bytes reach the file only if the caller flushes, as
 * destruction does not write them.
 */
#include "copy/new_memo_writer.h"

#include <algorithm>
#include <cstring>

namespace zelvorn {

namespace {

// Every so many bytes written, the system is asked to start writing them
// to disk, so that the flush at the end has little left to wait for.
constexpr std::uint64_t kWritebackBytes = 8 << 20;

}  // namespace

NewMemoWriter::NewMemoWriter(FileOps& ops, int fd, std::size_t buffer_bytes,
                             std::uint64_t start)
    : ops_(ops), fd_(fd), buffer_(buffer_bytes), start_(start) {}

int NewMemoWriter::append(const unsigned char* data, std::size_t size) {
  while (size > 0) {
    // A buffer just filled waits for the next byte or flush; one of size 0 could never take a
    // byte.
    if (used_ == buffer_.size()) {
      int error = flush();
      if (error != 0) return error;
    }
    std::size_t n = std::min(size, buffer_.size() - used_);
    std::memcpy(buffer_.data() + used_, data, n);
    used_ += n;
    data += n;
    size -= n;
  }
  return 0;
}

int NewMemoWriter::append_zeros(std::uint64_t count) {
  while (count > 0) {
    if (used_ == buffer_.size()) {
      int error = flush();
      if (error != 0) return error;
    }
    std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>(count, buffer_.size() - used_));
    std::memset(buffer_.data() + used_, 0, n);
    used_ += n;
    count -= n;
  }
  return 0;
}

int NewMemoWriter::write_through(const unsigned char* data, std::size_t size) {
  int error = 0;
  // Buffered bytes precede `data` in the file, so they go first.
  if (used_ > 0) {
    error = write_out(buffer_.data(), used_);
    used_ = 0;
  }
  if (error == 0 && size > 0) error = write_out(data, size);
  return error;
}

int NewMemoWriter::write_out(const unsigned char* data, std::size_t size) {
  std::size_t done = 0;
  int error = ops_.write(fd_, data, size, &done);
  written_ += size;
  // With 1 MiB writes and start 512, the eighth requests 8388608 bytes from offset 512; the next
  // range begins at 8389120.
  if (error == 0 && written_ - written_back_ >= kWritebackBytes) {
    error = ops_.start_writeback(fd_, start_ + written_back_,
                                 written_ - written_back_);
    written_back_ = written_;
  }
  if (error != 0) last_error_ = error;
  return error;
}

}  // namespace zelvorn
