#include "copy/new_memo_writer.h"

#include <cstring>

#include "dbase/dbase_format.h"

namespace zelvorn {

namespace {

// Every so many bytes written, the system is asked to start writing them
// to disk, so that the flush at the end has little left to wait for.
constexpr std::uint64_t kWritebackBytes = 8 << 20;

}  // namespace

NewMemoWriter::NewMemoWriter(FileOps& ops, int fd, std::size_t buffer_bytes)
    : ops_(ops), fd_(fd), buffer_(buffer_bytes) {}

int NewMemoWriter::append_block(const unsigned char* data, std::size_t size) {
  if (buffer_.size() - used_ < kBlockSize) {
    int error = flush();
    if (error != 0) return error;
  }
  unsigned char* room = buffer_.data() + used_;
  std::memcpy(room, data, size);
  std::memset(room + size, 0, kBlockSize - size);
  used_ += kBlockSize;
  return 0;
}

int NewMemoWriter::write_through(const unsigned char* data, std::size_t size) {
  int error = 0;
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
  if (error == 0 && written_ - written_back_ >= kWritebackBytes) {
    error = ops_.start_writeback(fd_, kBlockSize + written_back_,
                                 written_ - written_back_);
    written_back_ = written_;
  }
  if (error != 0) last_error_ = error;
  return error;
}

}  // namespace zelvorn
