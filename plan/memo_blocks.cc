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

MemoEndScan find_memo_end(const unsigned char* bytes, std::uint64_t size,
                          bool file_ends_there, bool mark_before) {
  MemoEndScan scan;
  if (mark_before) {
    // The second 0x1A of a pair split across two blocks.
    scan.found = MemoEndFound::kEnds;
    scan.double_mark = size > 0 && bytes[0] == kMemoEndMark;
    scan.blocks = scan.double_mark ? 1 : 0;
    return scan;
  }
  const void* found = size == 0 ? nullptr
                                : std::memchr(bytes, kMemoEndMark,
                                              static_cast<std::size_t>(size));
  if (found == nullptr) {
    scan.found = file_ends_there ? MemoEndFound::kNoEnd : MemoEndFound::kReadOn;
    scan.blocks = size / kBlockSize;
    return scan;
  }
  std::uint64_t at =
      static_cast<std::uint64_t>(static_cast<const unsigned char*>(found) - bytes);
  std::uint64_t block = at / kBlockSize;
  std::uint64_t block_end = (block + 1) * kBlockSize;
  scan.found = MemoEndFound::kEnds;
  scan.blocks = block + 1;
  if (at + 1 < std::min(block_end, size)) {
    scan.double_mark = bytes[at + 1] == kMemoEndMark;
    return scan;
  }
  // The 0x1A is the last byte the file holds of its block. dBASE ends a
  // memo with two: when the block is whole, the second may open the next.
  if (at + 1 < block_end) return scan;  // a short last block of the file
  if (at + 1 < size) {
    scan.double_mark = bytes[at + 1] == kMemoEndMark;
    if (scan.double_mark) ++scan.blocks;
    return scan;
  }
  if (!file_ends_there) {
    scan.found = MemoEndFound::kReadOn;
    scan.mark_at_end = true;
  }
  return scan;
}

std::string describe_memo_without_end(std::uint64_t first) {
  return "the memo from block " + std::to_string(first) +
         " has no end mark before the end of the memo file";
}

std::string describe_too_many_blocks() {
  return "the new memo file would need more than " +
         std::to_string(kLastBlockNumber) + " blocks";
}

std::string describe_read_error(std::uint64_t block, int error) {
  return "read error at block " + std::to_string(block) + ": " +
         describe_error(error);
}

PackStatus walk_memo_blocks(OldMemoReader& reader, std::uint64_t first,
                            const MemoBlockVisitor& visit, std::string* why,
                            MemoEnd* end) {
  bool mark_before = false;
  for (std::uint64_t block = first;; ++block) {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    int error = reader.block(block, &data, &size);
    if (error != 0) {
      *why = describe_read_error(block, error);
      return PackStatus::kMemoReadFailed;
    }
    MemoEndScan scan =
        find_memo_end(data, size, size < kBlockSize, mark_before);
    if (scan.found == MemoEndFound::kNoEnd) {
      *why = describe_memo_without_end(first);
      return PackStatus::kMemoReadFailed;
    }
    if (scan.blocks > 0) {
      PackStatus status = visit(data, size);
      if (status != PackStatus::kOk) return status;
    }
    if (scan.found == MemoEndFound::kEnds) {
      if (end != nullptr) end->double_mark = scan.double_mark;
      return PackStatus::kOk;
    }
    mark_before = scan.mark_at_end;
  }
}

}  // namespace zelvorn
