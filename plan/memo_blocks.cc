#include "plan/memo_blocks.h"

#include <algorithm>
#include <cstring>

#include "dbase/dbase_format.h"
#include "os/file_text.h"
#include "plan/pack_status.h"

namespace zelvorn {

namespace {

// Reads of the old memo file start small where a memo lies apart from
// the last one read, since a memo is mostly a block or two and a read
// that brings blocks no memo needs costs time of its own; they double
// while the memos follow one another in the file.
constexpr std::size_t kFirstReadAhead = 2048;
constexpr std::size_t kLastReadAhead = 1 << 20;

std::string read_error_at(std::uint64_t block, int error) {
  return "read error at block " + std::to_string(block) + ": " +
         describe_error(error);
}

}  // namespace

bool names_memo_block(std::int64_t value, std::uint64_t memo_size) {
  return value >= 0 && static_cast<std::uint64_t>(value) <= kLastBlockNumber &&
         static_cast<std::uint64_t>(value) * kBlockSize < memo_size;
}

std::string describe_block_outside(std::int64_t value,
                                   std::uint64_t memo_size) {
  return "block " + std::to_string(value) +
         " lies outside the memo file of " +
         std::to_string(memo_size / kBlockSize) + " blocks";
}

OldMemoReader::OldMemoReader(FileOps& ops, int fd)
    : ops_(ops), fd_(fd), buffer_(kLastReadAhead),
      read_ahead_(kFirstReadAhead) {}

int OldMemoReader::block(std::uint64_t block, const unsigned char** data,
                         std::size_t* size) {
  std::uint64_t position = block * kBlockSize;
  std::uint64_t end = start_ + length_;
  if (position < start_ || position >= end) {
    if (at_end_of_file_ && position >= end && position >= start_) {
      *size = 0;
      return 0;
    }
    bool following = length_ > 0 && position >= start_ &&
                     position <= end + read_ahead_;
    read_ahead_ = following ? std::min(read_ahead_ * 2, kLastReadAhead)
                            : kFirstReadAhead;
    std::size_t done = 0;
    int error =
        ops_.read_at(fd_, position, buffer_.data(), read_ahead_, &done);
    if (error != 0) {
      length_ = 0;
      return error;
    }
    start_ = position;
    length_ = done;
    at_end_of_file_ = done < read_ahead_;
    if (done == 0) {
      *size = 0;
      return 0;
    }
  }
  std::size_t offset = static_cast<std::size_t>(position - start_);
  *data = buffer_.data() + offset;
  *size = std::min(kBlockSize, length_ - offset);
  return 0;
}

int walk_memo_blocks(OldMemoReader& reader, std::uint64_t first,
                     const MemoBlockVisitor& visit, std::string* why,
                     MemoEnd* end) {
  MemoEnd ignored;
  if (end == nullptr) end = &ignored;
  for (std::uint64_t block = first;; ++block) {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    int error = reader.block(block, &data, &size);
    if (error != 0) {
      *why = read_error_at(block, error);
      return kMemoReadFailed;
    }
    if (size == 0) {
      *why = "the memo from block " + std::to_string(first) +
             " has no end mark before the end of the memo file";
      return kMemoReadFailed;
    }
    const void* mark = std::memchr(data, kMemoEndMark, size);
    int status = visit(data, size);
    if (status != kPackOk) return status;
    if (mark == nullptr) continue;

    // dBASE ends a memo with two 0x1A bytes. When the first is the last
    // byte of its block, the second opens the next block, which then
    // belongs to the memo too.
    const unsigned char* at = static_cast<const unsigned char*>(mark);
    if (at + 1 < data + size) {
      end->double_mark = at[1] == kMemoEndMark;
      return kPackOk;
    }
    end->double_mark = false;
    if (mark == data + kBlockSize - 1) {
      error = reader.block(block + 1, &data, &size);
      if (error != 0) {
        *why = read_error_at(block + 1, error);
        return kMemoReadFailed;
      }
      if (size > 0 && data[0] == kMemoEndMark) {
        end->double_mark = true;
        return visit(data, size);
      }
    }
    return kPackOk;
  }
}

}  // namespace zelvorn
