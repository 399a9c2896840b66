// The blocks of the old memo file, and where a memo in it ends.
#ifndef ZELVORN_PLAN_MEMO_BLOCKS_H_
#define ZELVORN_PLAN_MEMO_BLOCKS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/pack_status.h"
#include "dbase/dialect.h"
#include "dbase/end_mark.h"
#include "os/file_ops.h"
#include "plan/pack_plan.h"

namespace zelvorn {

// The highest block number a memo field can name.
constexpr std::uint64_t kLastBlockNumber = 0xFFFFFFFFu;

// Whether the value of a memo field names a block of a memo file of
// `memo_size` bytes and that shape: it is not negative, fits 32 bits, the
// block lies behind the header and begins before the end of the file.
bool names_memo_block(std::int64_t value, std::uint64_t memo_size,
                      const MemoFileShape& shape = MemoFileShape());

// Says that the block `value` lies outside a memo file of `memo_size`
// bytes, or within its header.
std::string describe_block_outside(
    std::int64_t value, std::uint64_t memo_size,
    const MemoFileShape& shape = MemoFileShape());

// Blocks of the old memo file, read through a buffer that holds a run of
// consecutive blocks.
class OldMemoReader {
 public:
  OldMemoReader(FileOps& ops, int fd);

  // Points *data at block `block` and stores in *size how many of its
  // bytes the file holds: 512, fewer for a short last block, 0 past the
  // end of the file.
  int block(std::uint64_t block, const unsigned char** data, std::size_t* size);

  // Points *data at byte `position` and stores in *size how many bytes
  // from there the file holds, `want` at most (and at most 1 MiB).
  int bytes_at(std::uint64_t position, std::size_t want,
               const unsigned char** data, std::size_t* size);

 private:
  FileOps& ops_;
  int fd_;
  std::vector<unsigned char> buffer_;
  std::uint64_t start_ = 0;  // byte of buffer_[0] in the file
  std::size_t length_ = 0;   // bytes held
  bool at_end_of_file_ = false;
  std::size_t read_ahead_;
};

// Receives one block of a memo: `size` bytes, 512 but for a short last
// block of the file. Returns 0 to go on, or a status that ends the walk.
using MemoBlockVisitor =
    std::function<PackStatus(const unsigned char* data, std::size_t size)>;

// How a memo ended.
struct MemoEnd {
  // It ends with a 0x1A 0x1A pair, as dBASE writes it: right behind its
  // first 0x1A or, where that stands alone, further on.
  bool double_mark = true;
  // Its first 0x1A stands alone and the pair further on: the memo keeps
  // more blocks than the first 0x1A alone would give it.
  bool through_later_pair = false;
};

// Where a memo whose first 0x1A stands alone may end at the latest: the
// next block that any record points to. A reader that ends a memo at a
// 0x1A 0x1A pair (as dBASE writes it) reads on past a lone 0x1A to the
// next pair; the memo keeps the blocks up to that pair where it comes
// before the next pointed-to block, so that such a reader reads after a
// pack what it read before, and one that stops at the first 0x1A does
// too. The blocks are sorted when first asked for, which only a memo
// with a lone 0x1A does; safe to ask from several threads at once.
class PointedBlocks {
 public:
  // Over the old blocks of `count` pointers from `pointers` in a memo
  // file of `file_blocks` blocks (a short last block counted). With no
  // pointers given (null), a memo never reaches past the block of its
  // first 0x1A: the rule where the pointers are learned only as the
  // memos' lengths are (memo fields that overlap).
  PointedBlocks(const MemoPointer* pointers, std::size_t count,
                std::uint64_t file_blocks);
  // Those of the plan's pointers; without pointers where the plan
  // learned its memos' lengths as it walked the records.
  explicit PointedBlocks(const PackPlan& plan);
  PointedBlocks(const PointedBlocks&) = delete;
  PointedBlocks& operator=(const PointedBlocks&) = delete;

  // The first block behind `block` that a pointer names, or the file's
  // block count where none does; without pointers, block + 1.
  std::uint64_t after(std::uint64_t block) const;

 private:
  const MemoPointer* pointers_;
  std::size_t count_;
  std::uint64_t file_blocks_;
  mutable std::once_flag sorted_once_;
  mutable std::vector<std::uint32_t> sorted_;
};

// Says that the new memo file would need more blocks than a memo field
// can name.
std::string describe_too_many_blocks();

// Says that block `block` cannot be read, with errno value `error`.
std::string describe_read_error(std::uint64_t block, int error);

// How much of the old file a memo takes, from its first block on, and
// how many blocks its copy takes.
struct MemoSpan {
  std::uint64_t old_bytes = 0;
  std::uint64_t new_blocks = 0;
};

// What a salvage makes of a memo that cannot be read whole. A read error
// is never one of these: it still fails the walk.
enum class MemoRepairKind : std::uint8_t {
  kWhole,     // the memo is sound
  kNotAMemo,  // its block begins no memo: the fields that name it go blank
  kCut,       // it runs past the end of the file: what the file holds is
              // kept, ended as its dialect ends a memo
};

struct MemoRepair {
  MemoRepairKind kind = MemoRepairKind::kWhole;
  // With kNotAMemo and kCut: what is wrong with it.
  std::string why;
};

// Hands the bytes of the memo at old block `first` of a memo file of
// `memo_size` bytes and `shape` to `visit` (which may be empty: then only
// its span is learned), in pieces, in order, as the file holds them; the
// copy is that and zero bytes up to its new_blocks. The end-mark rule is
// walk_memo_blocks's; a memo with a header ends where its header says.
// Returns 0, kMemoReadFailed with the cause in *why (a read error, no end
// mark, a block that begins no memo, a memo past the end of the file), or
// the first nonzero status `visit` returns.
// With `repair` (a salvage), a block that begins no memo and a memo that
// runs past the end of the file are no failure: *repair says which, and
// the first is handed on as nothing (an empty span), the second as its
// cut copy: the bytes the file holds, behind a head that gives their
// length (dBASE IV, FoxPro) or followed by 0x1A 0x1A (dBASE III).
PackStatus walk_memo(OldMemoReader& reader, const MemoFileShape& shape,
                     std::uint64_t memo_size, std::uint64_t first,
                     const PointedBlocks& pointed,
                     const MemoBlockVisitor& visit, std::string* why,
                     MemoSpan* span, MemoEnd* end = nullptr,
                     MemoRepair* repair = nullptr);

// The one memo walker: hands the blocks of the memo that begins at old
// block `first` to `visit`, in order, ended as find_memo_end says, and
// where its first 0x1A stands alone, through the first 0x1A 0x1A pair
// before the next block `pointed` names. Returns 0,
// PackStatus::kMemoReadFailed
// with the cause in *why (a read error, or no end mark before the end of
// the file), or the first nonzero status `visit` returns. With `end`,
// tells there how the memo ended.
PackStatus walk_memo_blocks(OldMemoReader& reader, std::uint64_t first,
                            const PointedBlocks& pointed,
                            const MemoBlockVisitor& visit, std::string* why,
                            MemoEnd* end = nullptr);

}  // namespace zelvorn

#endif  // ZELVORN_PLAN_MEMO_BLOCKS_H_
