#include "pack/memo_copy.h"

#include <cstring>
#include <vector>

#include "os/file_text.h"
#include "plan/memo_blocks.h"
#include "plan/memo_field_walk.h"
#include "plan/pack_status.h"

namespace zelvorn {

namespace {

constexpr std::size_t kWriteBufferBytes = 1 << 20;
// Every so many bytes written, the system is asked to start writing them
// to disk, so that the flush at the end has little left to wait for.
constexpr std::uint64_t kWritebackBytes = 8 << 20;

// The new memo file behind its header block, written through a buffer.
class NewMemoWriter {
 public:
  NewMemoWriter(FileOps& ops, int fd)
      : ops_(ops), fd_(fd), buffer_(kWriteBufferBytes) {}

  // Appends one block of `size` bytes; a short last block of the old
  // file is filled up with zero bytes.
  int append_block(const unsigned char* data, std::size_t size) {
    if (used_ + kBlockSize > buffer_.size()) {
      int error = flush();
      if (error != 0) return error;
    }
    std::memcpy(buffer_.data() + used_, data, size);
    std::memset(buffer_.data() + used_ + size, 0, kBlockSize - size);
    used_ += kBlockSize;
    return 0;
  }

  int flush() {
    std::size_t done = 0;
    int error = ops_.write(fd_, buffer_.data(), used_, &done);
    written_ += used_;
    used_ = 0;
    if (error == 0 && written_ - written_back_ >= kWritebackBytes) {
      error = ops_.start_writeback(fd_, kBlockSize + written_back_,
                                   written_ - written_back_);
      written_back_ = written_;
    }
    if (error != 0) last_error_ = error;
    return error;
  }

  // The errno value of the last failed write; 0 while none failed.
  int last_error() const { return last_error_; }

 private:
  FileOps& ops_;
  int fd_;
  std::vector<unsigned char> buffer_;
  std::size_t used_ = 0;
  std::uint64_t written_ = 0;       // bytes behind the header block
  std::uint64_t written_back_ = 0;  // of those, asked to go to disk
  int last_error_ = 0;
};

std::string write_failure(const CopyFiles& files, int error) {
  if (files.write_error != nullptr) *files.write_error = error;
  return "cannot write the new memo file: " + describe_error(error);
}

}  // namespace

int copy_memos(const CopyFiles& files, PackPlan* plan,
               const volatile std::sig_atomic_t* interrupted,
               const RecordsDone& records_done, std::string* why) {
  FileOps& ops = *files.ops;
  OldMemoReader reader(ops, files.backup_fd);
  NewMemoWriter writer(ops, files.new_memo_fd);
  std::uint64_t next = 1;
  auto copy_block = [&](const unsigned char* data, std::size_t size) {
    if (writer.append_block(data, size) != 0) return int{kNewMemoWriteFailed};
    ++next;
    return int{kPackOk};
  };
  const std::uint64_t record_count =
      plan->layout.record_count > 0
          ? static_cast<std::uint64_t>(plan->layout.record_count)
          : 0;
  for (MemoPointer& pointer : plan->pointers) {
    // The copy learns the memo's length and new block as it goes.
    pointer.new_block = static_cast<std::uint32_t>(next);
    std::string cause;
    int status = walk_memo_blocks(reader, pointer.old_block, copy_block,
                                  &cause);
    if (status != kPackOk) {
      if (status == kNewMemoWriteFailed) *why = write_failure(files, writer.last_error());
      if (status == kMemoReadFailed) {
        *why = describe_memo_field(plan->layout, pointer.record_number,
                                   pointer.memo_index) +
               ": " + cause;
      }
      return status;
    }
    if (next > kLastBlockNumber) {
      *why = "the new memo file would need more than " +
             std::to_string(kLastBlockNumber) + " blocks";
      return kNewMemoWriteFailed;
    }
    if (records_done) records_done(pointer.record_number, record_count);
    if (interrupted != nullptr && *interrupted) return kInterrupted;
  }
  if (records_done) records_done(record_count, record_count);
  if (writer.flush() != 0) {
    *why = write_failure(files, writer.last_error());
    return kNewMemoWriteFailed;
  }
  plan->next_block = static_cast<std::uint32_t>(next);
  plan->lengths_known = true;
  return kPackOk;
}

}  // namespace zelvorn
