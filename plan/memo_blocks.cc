#include "plan/memo_blocks.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/pack_status.h"
#include "dbase/dbase_format.h"
#include "os/file_text.h"

namespace zelvorn {

namespace {

// Reads of the old memo file start small where a memo lies apart from
// the last one read, since a memo is mostly a block or two and a read
// that brings blocks no memo needs costs time of its own; they double
// while the memos follow one another in the file.
constexpr std::size_t kFirstReadAhead = 2048;
// Also the size of the buffer, and so the most that one call of bytes_at() can hand out.
constexpr std::size_t kLastReadAhead = 1 << 20;

}  // namespace

bool names_memo_block(std::int64_t value, std::uint64_t memo_size,
                      const MemoFileShape& shape) {
  // The sign is tested before the casts, since a negative value would turn into a huge one. The
  // last test asks only that the block begins in the file: with blocks of 512 bytes, block 2
  // passes for 1025 bytes and fails for 1024.
  return value >= 0 && static_cast<std::uint64_t>(value) <= kLastBlockNumber &&
         static_cast<std::uint64_t>(value) >= first_old_block(shape) &&
         static_cast<std::uint64_t>(value) * shape.block_size < memo_size;
}

std::string describe_block_outside(std::int64_t value, std::uint64_t memo_size,
                                   const MemoFileShape& shape) {
  if (value >= 0 &&
      static_cast<std::uint64_t>(value) < first_old_block(shape)) {
    return "block " + std::to_string(value) +
           " lies within the header of the memo file (memos begin at block " +
           std::to_string(first_old_block(shape)) + ")";
  }
  return "block " + std::to_string(value) + " lies outside the memo file of " +
         std::to_string(memo_size / shape.block_size) + " blocks";
}

OldMemoReader::OldMemoReader(FileOps& ops, int fd)
    : ops_(ops),
      fd_(fd),
      buffer_(kLastReadAhead),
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
    bool following =
        length_ > 0 && position >= start_ && position <= end + read_ahead_;
    read_ahead_ =
        following ? std::min(read_ahead_ * 2, kLastReadAhead) : kFirstReadAhead;
    std::size_t done = 0;
    int error = ops_.read_at(fd_, position, buffer_.data(), read_ahead_, &done);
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

int OldMemoReader::bytes_at(std::uint64_t position, std::size_t want,
                            const unsigned char** data, std::size_t* size) {
  want = std::min(want, buffer_.size());
  std::uint64_t end = start_ + length_;
  bool held = position >= start_ && position <= end &&
              (end - position >= want || at_end_of_file_);
  if (!held) {
    // As block() reads: a little where the memos lie apart, doubling
    // while they follow one another.
    bool following =
        length_ > 0 && position >= start_ && position <= end + read_ahead_;
    read_ahead_ =
        following ? std::min(read_ahead_ * 2, kLastReadAhead) : kFirstReadAhead;
    const std::size_t asked = std::max(want, read_ahead_);
    std::size_t done = 0;
    int error = ops_.read_at(fd_, position, buffer_.data(), asked, &done);
    if (error != 0) {
      length_ = 0;
      return error;
    }
    start_ = position;
    length_ = done;
    at_end_of_file_ = done < asked;
  }
  std::size_t offset = static_cast<std::size_t>(position - start_);
  *data = buffer_.data() + offset;
  *size = std::min(want, length_ - offset);
  return 0;
}

PointedBlocks::PointedBlocks(const MemoPointer* pointers, std::size_t count,
                             std::uint64_t file_blocks)
    : pointers_(pointers), count_(count), file_blocks_(file_blocks) {}

std::uint64_t PointedBlocks::after(std::uint64_t block) const {
  // With this limit the search behind a lone mark cannot leave the memo's first block.
  if (pointers_ == nullptr) return block + 1;
  // The first caller sorts while others wait; afterwards the list no longer changes, so threads
  // read it without a lock.
  std::call_once(sorted_once_, [this] {
    sorted_.reserve(count_);
    for (std::size_t i = 0; i < count_; ++i) {
      sorted_.push_back(pointers_[i].old_block);
    }
    std::sort(sorted_.begin(), sorted_.end());
    sorted_.erase(std::unique(sorted_.begin(), sorted_.end()), sorted_.end());
  });
  // upper_bound skips `block` itself: with 3, 7 and 9 pointed to, after(3) is 7 and after(9) is
  // the file's block count.
  auto next = std::upper_bound(sorted_.begin(), sorted_.end(), block);
  return next == sorted_.end() ? file_blocks_ : *next;
}

PointedBlocks::PointedBlocks(const PackPlan& plan)
    : PointedBlocks(
          plan.lengths_learned_in_walk ? nullptr : plan.pointers.data(),
          plan.pointers.size(), blocks_of(plan.memo_bytes)) {}

std::string describe_too_many_blocks() {
  return "the new memo file would need more than " +
         std::to_string(kLastBlockNumber) + " blocks";
}

std::string describe_read_error(std::uint64_t block, int error) {
  return "read error at block " + std::to_string(block) + ": " +
         describe_error(error);
}

namespace {

// The memo from block `first` ended at block `block` with a lone 0x1A:
// in it at byte `lone` where `in_block`, else as the last byte of the
// block before. Looks for the first 0x1A 0x1A pair behind it, up to the
// next pointed-to block, and hands the blocks up to the pair's second
// 0x1A to `visit`. Sets *found where there is such a pair.
PackStatus walk_on_to_pair(OldMemoReader& reader, std::uint64_t first,
                           std::uint64_t block, bool in_block,
                           std::uint64_t lone, const PointedBlocks& pointed,
                           const MemoBlockVisitor& visit, std::string* why,
                           bool* found) {
  *found = false;
  const std::uint64_t limit = pointed.after(first);
  std::uint64_t offset = in_block ? lone + 1 : 0;
  bool mark_before = true;
  std::uint64_t pair_block = 0;
  for (std::uint64_t b = block; b < limit; ++b) {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    int error = reader.block(b, &data, &size);
    if (error != 0) {
      *why = describe_read_error(b, error);
      return PackStatus::kMemoReadFailed;
    }
    if (offset < size && find_mark_pair(data + offset, size - offset,
                                        mark_before) < size - offset) {
      *found = true;
      pair_block = b;
      break;
    }
    if (size < kBlockSize) break;  // the end of the file
    mark_before = data[size - 1] == kMemoEndMark;
    offset = 0;
  }
  if (!*found) return PackStatus::kOk;
  for (std::uint64_t b = in_block ? block + 1 : block; b <= pair_block; ++b) {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    int error = reader.block(b, &data, &size);
    if (error != 0) {
      *why = describe_read_error(b, error);
      return PackStatus::kMemoReadFailed;
    }
    PackStatus status = visit(data, size);
    if (status != PackStatus::kOk) return status;
  }
  return PackStatus::kOk;
}

// walk_memo_blocks; with `ran_to_end` (a salvage), a memo that the file
// ends before its end mark is handed on to the end of the file, and
// *ran_to_end set, instead of failing.
PackStatus walk_end_marked_memo(OldMemoReader& reader, std::uint64_t first,
                                const PointedBlocks& pointed,
                                const MemoBlockVisitor& visit, std::string* why,
                                MemoEnd* end, bool* ran_to_end) {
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
      if (ran_to_end == nullptr) {
        *why = describe_memo_without_end(first);
        return PackStatus::kMemoReadFailed;
      }
      *ran_to_end = true;
      return size > 0 ? visit(data, size) : PackStatus::kOk;
    }
    if (scan.blocks > 0) {
      PackStatus status = visit(data, size);
      if (status != PackStatus::kOk) return status;
    }
    if (scan.found == MemoEndFound::kEnds) {
      MemoEnd found;
      found.double_mark = scan.double_mark;
      if (!scan.double_mark) {
        bool later_pair = false;
        PackStatus status =
            walk_on_to_pair(reader, first, block, scan.blocks > 0,
                            scan.first_mark, pointed, visit, why, &later_pair);
        if (status != PackStatus::kOk) return status;
        found.double_mark = later_pair;
        found.through_later_pair = later_pair;
      }
      if (end != nullptr) *end = found;
      return PackStatus::kOk;
    }
    mark_before = scan.mark_at_end;
  }
}

}  // namespace

PackStatus walk_memo_blocks(OldMemoReader& reader, std::uint64_t first,
                            const PointedBlocks& pointed,
                            const MemoBlockVisitor& visit, std::string* why,
                            MemoEnd* end) {
  return walk_end_marked_memo(reader, first, pointed, visit, why, end, nullptr);
}

namespace {

// Hands `left` bytes of the old file from byte `at` on to `visit`.
PackStatus hand_on_bytes(OldMemoReader& reader, const MemoFileShape& shape,
                         std::uint64_t at, std::uint64_t left,
                         const MemoBlockVisitor& visit, std::string* why) {
  while (left > 0) {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    int error = reader.bytes_at(
        at,
        static_cast<std::size_t>(std::min<std::uint64_t>(left, kLastReadAhead)),
        &data, &size);
    if (error == 0 && size == 0) error = EIO;
    if (error != 0) {
      *why = describe_read_error(at / shape.block_size, error);
      return PackStatus::kMemoReadFailed;
    }
    PackStatus status = visit(data, size);
    if (status != PackStatus::kOk) return status;
    at += size;
    left -= size;
  }
  return PackStatus::kOk;
}

}  // namespace

PackStatus walk_memo(OldMemoReader& reader, const MemoFileShape& shape,
                     std::uint64_t memo_size, std::uint64_t first,
                     const PointedBlocks& pointed,
                     const MemoBlockVisitor& visit, std::string* why,
                     MemoSpan* span, MemoEnd* end, MemoRepair* repair) {
  *span = MemoSpan();
  if (repair != nullptr) *repair = MemoRepair();
  if (!memo_has_head(*shape.dialect)) {
    std::uint64_t blocks = 0;
    std::uint64_t bytes = 0;
    auto count_block = [&](const unsigned char* data, std::size_t size) {
      ++blocks;
      bytes += size;
      return visit ? visit(data, size) : PackStatus::kOk;
    };
    bool ran_to_end = false;
    PackStatus status =
        walk_end_marked_memo(reader, first, pointed, count_block, why, end,
                             repair != nullptr ? &ran_to_end : nullptr);
    if (status == PackStatus::kOk && ran_to_end &&
        first * kBlockSize + bytes != memo_size) {
      // Reads that ended before the file's size did are a read error,
      // never a memo cut short.
      *why = describe_read_error(first + blocks, EIO);
      return PackStatus::kMemoReadFailed;
    }
    if (status == PackStatus::kOk && ran_to_end) {
      // What the file holds of it, ended as dBASE ends a memo.
      repair->kind = MemoRepairKind::kCut;
      repair->why = describe_memo_without_end(first) + ", which holds " +
                    std::to_string(bytes) +
                    " bytes of it: kept those, ended by 0x1A 0x1A";
      span->old_bytes = bytes;
      span->new_blocks = blocks_of(bytes + 2);
      static const unsigned char kPair[2] = {kMemoEndMark, kMemoEndMark};
      return visit ? visit(kPair, sizeof kPair) : PackStatus::kOk;
    }
    span->old_bytes = blocks * kBlockSize;
    span->new_blocks = blocks;
    return status;
  }
  const std::uint64_t position = first * shape.block_size;
  const std::uint64_t available =
      memo_size > position ? memo_size - position : 0;
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  int error = reader.bytes_at(position, kMemoHeadBytes, &data, &size);
  if (error != 0) {
    *why = describe_read_error(first, error);
    return PackStatus::kMemoReadFailed;
  }
  // A file cut shorter than its size said reads as a read error.
  if (size < std::min<std::uint64_t>(available, kMemoHeadBytes)) {
    *why = describe_read_error(first, EIO);
    return PackStatus::kMemoReadFailed;
  }
  MemoExtent extent = memo_extent_at(shape, data, available);
  if (extent.found != MemoFound::kMemo && repair == nullptr) {
    *why = describe_no_memo_at(shape, data, available, first);
    return PackStatus::kMemoReadFailed;
  }
  if (extent.found == MemoFound::kPastEnd && available >= kMemoHeadBytes) {
    // A head that says more than the file holds: the bytes it holds are
    // kept, behind a head that says so.
    const Dialect& dialect = *shape.dialect;
    const MemoHead head = read_memo_head(dialect, data);
    repair->kind = MemoRepairKind::kCut;
    repair->why = "the memo's length is " +
                  std::to_string(memo_length_said(dialect, head.bytes)) +
                  " bytes, the file holds " +
                  std::to_string(memo_length_said(dialect, available)) +
                  " of them: kept those";
    span->old_bytes = available;
    span->new_blocks = blocks_of(available, shape.new_block_size);
    if (!visit) return PackStatus::kOk;
    unsigned char cut_head[kMemoHeadBytes];
    put_cut_memo_head(dialect, data, available, cut_head);
    PackStatus status = visit(cut_head, sizeof cut_head);
    if (status != PackStatus::kOk) return status;
    return hand_on_bytes(reader, shape, position + kMemoHeadBytes,
                         available - kMemoHeadBytes, visit, why);
  }
  if (extent.found != MemoFound::kMemo) {
    repair->kind = MemoRepairKind::kNotAMemo;
    repair->why =
        describe_no_memo_at(shape, data, available, first) + ": made blank";
    return PackStatus::kOk;
  }
  span->old_bytes = extent.old_bytes;
  span->new_blocks = extent.new_blocks;
  if (!visit) return PackStatus::kOk;
  // The bytes the file holds of the memo's blocks; the rest are zeros.
  return hand_on_bytes(reader, shape, position,
                       std::min(extent.old_bytes, available), visit, why);
}

}  // namespace zelvorn
