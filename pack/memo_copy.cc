#include "pack/memo_copy.h"

#include <algorithm>
#include <cstring>

#include "dbase/memo_field_text.h"
#include "pack/memo_blocks.h"
#include "pack/pack_status.h"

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
    return error;
  }

 private:
  FileOps& ops_;
  int fd_;
  std::vector<unsigned char> buffer_;
  std::size_t used_ = 0;
  std::uint64_t written_ = 0;       // bytes behind the header block
  std::uint64_t written_back_ = 0;  // of those, asked to go to disk
};

// The text that `form` gives `block`: right-aligned behind spaces or
// behind zeros.
void form_old_text(std::uint32_t block, std::uint16_t form, char* text) {
  format_memo_block_number(block, text);
  if (form != kZeroFilledText) return;
  for (std::size_t i = 0; i < kMemoFieldWidth && text[i] == ' '; ++i) {
    text[i] = '0';
  }
}

// Notes the old text of the field that pointer `index` (the next one to
// be added) came from, in the least room that gives it back exactly.
void keep_old_text(const char* text, std::uint32_t block, std::size_t index,
                   MemoRewrites* rewrites, MemoPointer* pointer) {
  for (std::uint16_t form : {kSpacedText, kZeroFilledText}) {
    char formed[kMemoFieldWidth];
    form_old_text(block, form, formed);
    if (std::memcmp(formed, text, kMemoFieldWidth) == 0) {
      pointer->old_text_form = form;
      return;
    }
  }
  pointer->old_text_form = kKeptText;
  KeptText kept;
  kept.pointer = static_cast<std::uint32_t>(index);
  std::memcpy(kept.text, text, kMemoFieldWidth);
  rewrites->kept_texts.push_back(kept);
}

}  // namespace

void old_memo_field_text(const MemoRewrites& rewrites, std::size_t index,
                         char* text) {
  const MemoPointer& pointer = rewrites.pointers[index];
  if (pointer.old_text_form != kKeptText) {
    form_old_text(pointer.old_block, pointer.old_text_form, text);
    return;
  }
  auto kept = std::lower_bound(
      rewrites.kept_texts.begin(), rewrites.kept_texts.end(), index,
      [](const KeptText& k, std::size_t i) { return k.pointer < i; });
  std::memcpy(text, kept->text, kMemoFieldWidth);
}

int renumber_and_copy_memos(const CopyFiles& files, const FieldLayout& layout,
                            const volatile std::sig_atomic_t* interrupted,
                            const RecordsDone& records_done,
                            MemoRewrites* rewrites, std::uint32_t* next_block,
                            std::string* why) {
  std::vector<MemoPointer>* pointers = &rewrites->pointers;
  pointers->clear();
  rewrites->kept_texts.clear();
  *next_block = 1;
  if (layout.record_count <= 0 || layout.memo_field_offsets.empty()) {
    return kPackOk;
  }
  FileOps& ops = *files.ops;
  OldMemoReader reader(ops, files.backup_fd);
  NewMemoWriter writer(ops, files.new_memo_fd);
  std::uint64_t next = 1;
  auto copy_block = [&](const unsigned char* data, std::size_t size) {
    if (writer.append_block(data, size) != 0) return int{kNewMemoWriteFailed};
    ++next;
    return int{kPackOk};
  };
  auto copy_memo = [&](const MemoFieldVisit& field) {
    if (!names_memo_block(field.value, files.backup_size)) {
      *why = describe_memo_field(layout, field.record_number,
                                 field.memo_index) +
             ": " + describe_block_outside(field.value, files.backup_size);
      return int{kMemoReadFailed};
    }
    MemoPointer pointer;
    pointer.record_number = static_cast<std::uint32_t>(field.record_number);
    pointer.new_block = static_cast<std::uint32_t>(next);
    pointer.old_block = static_cast<std::uint32_t>(field.value);
    pointer.memo_index = static_cast<std::uint16_t>(field.memo_index);
    std::string cause;
    int status = walk_memo_blocks(
        reader, static_cast<std::uint64_t>(field.value), copy_block, &cause);
    if (status != kPackOk) {
      *why = describe_memo_field(layout, field.record_number,
                                 field.memo_index) +
             ": " + cause;
      return status;
    }
    if (next > kLastBlockNumber) {
      *why = "the new memo file would need more than " +
             std::to_string(kLastBlockNumber) + " blocks";
      return int{kNewMemoWriteFailed};
    }
    keep_old_text(field.text, pointer.old_block, pointers->size(), rewrites,
                  &pointer);
    pointers->push_back(pointer);
    // Later memo fields of this record read the rewritten text, as a
    // single pass that rewrote each field in place would.
    format_memo_block_number(pointer.new_block, field.text);
    if (interrupted != nullptr && *interrupted) return int{kInterrupted};
    return int{kPackOk};
  };
  int status = walk_memo_fields(ops, files.table_fd, layout, copy_memo,
                                records_done, why);
  if (status != kPackOk) return status;
  if (writer.flush() != 0) return kNewMemoWriteFailed;
  *next_block = static_cast<std::uint32_t>(next);
  return kPackOk;
}

int rewrite_memo_fields(FileOps& ops, int table_fd, const FieldLayout& layout,
                        const MemoRewrites& rewrites, std::size_t* attempted) {
  const std::vector<MemoPointer>& pointers = rewrites.pointers;
  *attempted = 0;
  if (pointers.empty()) return 0;  // the table is not touched at all
  std::vector<unsigned char> buffer;
  std::size_t p = 0;
  while (p < pointers.size()) {
    std::uint64_t per_chunk = records_per_chunk(layout);
    std::uint64_t first =
        1 + (pointers[p].record_number - 1) / per_chunk * per_chunk;
    RecordChunk chunk = chunk_at(layout, first);
    std::size_t end = p;
    while (end < pointers.size() &&
           pointers[end].record_number < first + chunk.count) {
      ++end;
    }
    *attempted = end;
    std::size_t done = 0;
    int error = read_chunk(ops, table_fd, chunk, &buffer, &done);
    if (error != 0) return error;
    for (std::size_t q = p; q < end; ++q) {
      unsigned char* record =
          buffer.data() + (pointers[q].record_number - first) *
                              static_cast<std::uint64_t>(layout.record_length);
      format_memo_block_number(
          pointers[q].new_block,
          reinterpret_cast<char*>(
              record + layout.memo_field_offsets[pointers[q].memo_index]));
    }
    std::size_t written = 0;
    error = ops.seek(table_fd, chunk.position);
    if (error == 0) error = ops.write(table_fd, buffer.data(), done, &written);
    if (error != 0) return error;
    p = end;
  }
  return ops.sync(table_fd);
}

int put_back_memo_fields(FileOps& ops, int table_fd, const FieldLayout& layout,
                         const MemoRewrites& rewrites, std::size_t count) {
  // Last first: where memo fields overlap (a damaged descriptor length),
  // each field then gets back the bytes it had before its own rewrite,
  // and the earliest rewrite of a byte decides it, as it was before.
  int first_error = 0;
  for (std::size_t i = count; i-- > 0;) {
    const MemoPointer& pointer = rewrites.pointers[i];
    char text[kMemoFieldWidth];
    old_memo_field_text(rewrites, i, text);
    std::size_t done = 0;
    int error = ops.seek(table_fd, memo_field_position(layout,
                                                       pointer.record_number,
                                                       pointer.memo_index));
    if (error == 0) error = ops.write(table_fd, text, kMemoFieldWidth, &done);
    if (error != 0 && first_error == 0) first_error = error;
  }
  int error = ops.sync(table_fd);
  return first_error != 0 ? first_error : error;
}

}  // namespace zelvorn
