#include "pack/memo_copy.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "dbase/memo_field_text.h"
#include "pack/pack_status.h"

namespace zelvorn {

namespace {

// The table is read in chunks of whole records of about this size.
constexpr std::size_t kTableChunkBytes = 1 << 20;
// Reads of the old memo file start small where a memo lies apart from
// the last one read, since a memo is mostly a block or two and a read
// that brings blocks no memo needs costs time of its own; they double
// while the memos follow one another in the file.
constexpr std::size_t kFirstReadAhead = 2048;
constexpr std::size_t kLastReadAhead = 1 << 20;
// Short runs of blocks are gathered in a buffer and written together;
// a longer run is written straight from the reader's buffer.
constexpr std::size_t kWriteBufferBytes = 1 << 20;
constexpr std::size_t kDirectWriteBytes = 32 << 10;
// Every so many bytes written, the system is asked to start writing them
// to disk, so that the flush at the end has little left to wait for.
constexpr std::uint64_t kWritebackBytes = 8 << 20;
constexpr std::uint64_t kLastBlockNumber = 0xFFFFFFFFu;

// A run of whole records, read and written as one.
struct RecordChunk {
  std::uint64_t first;     // record number, from 1
  std::uint64_t count;     // records
  std::uint64_t position;  // byte of the first record
  std::size_t wanted;      // bytes of `count` whole records
  std::size_t needed;      // bytes up to the end of the last memo field
};

std::uint64_t records_per_chunk(const FieldLayout& layout) {
  return std::max<std::uint64_t>(1, kTableChunkBytes / layout.record_length);
}

std::uint32_t last_memo_field_end(const FieldLayout& layout) {
  return *std::max_element(layout.memo_field_offsets.begin(),
                           layout.memo_field_offsets.end()) +
         static_cast<std::uint32_t>(kMemoFieldWidth);
}

// The chunk that begins at record `first`.
RecordChunk chunk_at(const FieldLayout& layout, std::uint64_t first) {
  RecordChunk chunk;
  chunk.first = first;
  chunk.count = std::min<std::uint64_t>(
      records_per_chunk(layout),
      static_cast<std::uint64_t>(layout.record_count) - first + 1);
  chunk.position = layout.header_length +
                   (first - 1) * static_cast<std::uint64_t>(layout.record_length);
  chunk.wanted = static_cast<std::size_t>(chunk.count * layout.record_length);
  // The last record may end early in a file cut short, as long as its
  // memo fields are all there.
  chunk.needed = static_cast<std::size_t>(
      (chunk.count - 1) * layout.record_length + last_memo_field_end(layout));
  return chunk;
}

// Reads `chunk` into `buffer`; *done is the byte count read. A chunk
// shorter than its memo fields need is a failure (EIO).
int read_chunk(FileOps& ops, int fd, const RecordChunk& chunk,
               std::vector<unsigned char>* buffer, std::size_t* done) {
  buffer->resize(chunk.wanted);
  int error = ops.seek(fd, chunk.position);
  if (error == 0) error = ops.read(fd, buffer->data(), chunk.wanted, done);
  if (error == 0 && *done < chunk.needed) error = EIO;
  return error;
}

std::string describe_error(int error) { return std::strerror(error); }

// Blocks of the old memo file, read through a buffer that holds a run of
// consecutive blocks.
class OldMemoReader {
 public:
  OldMemoReader(FileOps& ops, int fd)
      : ops_(ops), fd_(fd), buffer_(kLastReadAhead) {}

  // Whether block `block` can be had without reading the file, which
  // would replace the bytes that earlier calls pointed to.
  bool holds(std::uint64_t block) const {
    std::uint64_t position = block * kBlockSize;
    return position >= start_ &&
           (position < start_ + length_ || at_end_of_file_);
  }

  // Points *data at block `block` and stores in *size how many of its
  // bytes the file holds: 512, fewer for a short last block, 0 past the
  // end of the file.
  int block(std::uint64_t block, const unsigned char** data,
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
      int error = ops_.read_at(fd_, position, buffer_.data(), read_ahead_,
                               &done);
      if (error != 0) {
        length_ = 0;
        at_end_of_file_ = false;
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

 private:
  FileOps& ops_;
  int fd_;
  std::vector<unsigned char> buffer_;
  std::uint64_t start_ = 0;  // byte of buffer_[0] in the file
  std::size_t length_ = 0;   // bytes held
  bool at_end_of_file_ = false;
  std::size_t read_ahead_ = kFirstReadAhead;
};

// The new memo file behind its header block. Consecutive whole blocks
// are taken as a run that points into the reader's buffer; settle()
// must be called before that buffer changes. A long run is written as
// it stands, a short one is gathered with others in a buffer first.
class NewMemoWriter {
 public:
  NewMemoWriter(FileOps& ops, int fd)
      : ops_(ops), fd_(fd), buffer_(kWriteBufferBytes) {}

  // Appends one block of `size` bytes; a short last block of the old
  // file is filled up with zero bytes.
  int append_block(const unsigned char* data, std::size_t size) {
    if (size == kBlockSize && run_length_ > 0 && data == run_ + run_length_) {
      run_length_ += kBlockSize;
      return 0;
    }
    int error = settle();
    if (error != 0) return error;
    if (size == kBlockSize) {
      run_ = data;
      run_length_ = kBlockSize;
      return 0;
    }
    if (used_ + kBlockSize > buffer_.size()) error = flush_buffer();
    if (error != 0) return error;
    std::memcpy(buffer_.data() + used_, data, size);
    std::memset(buffer_.data() + used_ + size, 0, kBlockSize - size);
    used_ += kBlockSize;
    return 0;
  }

  // Takes the run out of the reader's buffer: writes it, or copies it
  // into the buffer when it is short.
  int settle() {
    if (run_length_ == 0) return 0;
    int error = 0;
    if (run_length_ >= kDirectWriteBytes) {
      error = flush_buffer();
      if (error == 0) error = write_out(run_, run_length_);
    } else {
      if (used_ + run_length_ > buffer_.size()) error = flush_buffer();
      if (error == 0) {
        std::memcpy(buffer_.data() + used_, run_, run_length_);
        used_ += run_length_;
      }
    }
    run_length_ = 0;
    return error;
  }

  // Writes out everything appended so far.
  int flush() {
    int error = settle();
    if (error == 0) error = flush_buffer();
    return error;
  }

 private:
  int flush_buffer() {
    if (used_ == 0) return 0;
    int error = write_out(buffer_.data(), used_);
    used_ = 0;
    return error;
  }

  int write_out(const unsigned char* data, std::size_t size) {
    std::size_t done = 0;
    int error = ops_.write(fd_, data, size, &done);
    if (error != 0) return error;
    written_ += size;
    if (written_ - written_back_ >= kWritebackBytes) {
      error = ops_.start_writeback(fd_, kBlockSize + written_back_,
                                   written_ - written_back_);
      written_back_ = written_;
    }
    return error;
  }

  FileOps& ops_;
  int fd_;
  std::vector<unsigned char> buffer_;
  std::size_t used_ = 0;
  const unsigned char* run_ = nullptr;  // in the reader's buffer
  std::size_t run_length_ = 0;
  std::uint64_t written_ = 0;       // bytes behind the header block
  std::uint64_t written_back_ = 0;  // of those, asked to go to disk
};

// Points *data at block `block` of the old memo file, as
// OldMemoReader::block() does. The writer's run is taken out of the
// reader's buffer first when the reader must read the file to get there.
// Returns 0, kMemoReadFailed with the cause in *why, or
// kNewMemoWriteFailed.
int fetch_block(OldMemoReader& reader, NewMemoWriter& writer,
                std::uint64_t block, const unsigned char** data,
                std::size_t* size, std::string* why) {
  if (!reader.holds(block) && writer.settle() != 0) return kNewMemoWriteFailed;
  int error = reader.block(block, data, size);
  if (error != 0) {
    *why = "read error at block " + std::to_string(block) + ": " +
           describe_error(error);
    return kMemoReadFailed;
  }
  return kPackOk;
}

// Copies the memo that begins at old block `first` to the end of the new
// memo file and stores in *blocks how many blocks it took.
int copy_memo(OldMemoReader& reader, NewMemoWriter& writer,
              std::uint64_t first, std::uint32_t* blocks, std::string* why) {
  *blocks = 0;
  for (std::uint64_t block = first;; ++block) {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    int status = fetch_block(reader, writer, block, &data, &size, why);
    if (status != kPackOk) return status;
    if (size == 0) {
      *why = "the memo from block " + std::to_string(first) +
             " has no end mark before the end of the memo file";
      return kMemoReadFailed;
    }
    const void* mark = std::memchr(data, kMemoEndMark, size);
    if (writer.append_block(data, size) != 0) return kNewMemoWriteFailed;
    ++*blocks;
    if (mark == nullptr) continue;

    // dBASE ends a memo with two 0x1A bytes. When the first is the last
    // byte of its block, the second opens the next block, which then
    // belongs to the memo too.
    if (mark == data + kBlockSize - 1) {
      status = fetch_block(reader, writer, block + 1, &data, &size, why);
      if (status != kPackOk) return status;
      if (size > 0 && data[0] == kMemoEndMark) {
        if (writer.append_block(data, size) != 0) return kNewMemoWriteFailed;
        ++*blocks;
      }
    }
    return kPackOk;
  }
}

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

std::string field_place(const FieldLayout& layout, std::uint64_t record_number,
                        std::size_t memo_index) {
  return "record " + std::to_string(record_number) + ", field " +
         layout.memo_field_names[memo_index] + ": ";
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
  std::vector<unsigned char> buffer;
  const std::uint64_t record_count =
      static_cast<std::uint64_t>(layout.record_count);
  for (std::uint64_t first = 1; first <= record_count;
       first += records_per_chunk(layout)) {
    RecordChunk chunk = chunk_at(layout, first);
    std::size_t done = 0;
    int error = read_chunk(ops, files.table_fd, chunk, &buffer, &done);
    if (error != 0) {
      *why = "read error on the table at byte " +
             std::to_string(chunk.position) + ": " + describe_error(error);
      return kTableDoesNotFit;
    }
    for (std::uint64_t r = 0; r < chunk.count; ++r) {
      unsigned char* record = buffer.data() + r * layout.record_length;
      for (std::size_t m = 0; m < layout.memo_field_offsets.size(); ++m) {
        char* text =
            reinterpret_cast<char*>(record + layout.memo_field_offsets[m]);
        std::int64_t old_block = parse_memo_block_number(text);
        if (old_block == 0) continue;
        std::uint64_t record_number = first + r;
        if (old_block < 0 ||
            static_cast<std::uint64_t>(old_block) > kLastBlockNumber ||
            static_cast<std::uint64_t>(old_block) * kBlockSize >=
                files.backup_size) {
          *why = field_place(layout, record_number, m) + "block " +
                 std::to_string(old_block) +
                 " lies outside the memo file of " +
                 std::to_string(files.backup_size / kBlockSize) + " blocks";
          return kMemoReadFailed;
        }
        MemoPointer pointer;
        pointer.record_number = static_cast<std::uint32_t>(record_number);
        pointer.new_block = static_cast<std::uint32_t>(next);
        pointer.old_block = static_cast<std::uint32_t>(old_block);
        pointer.memo_index = static_cast<std::uint16_t>(m);
        std::uint32_t blocks = 0;
        std::string cause;
        int status = copy_memo(reader, writer,
                               static_cast<std::uint64_t>(old_block), &blocks,
                               &cause);
        if (status != kPackOk) {
          *why = field_place(layout, record_number, m) + cause;
          return status;
        }
        next += blocks;
        if (next > kLastBlockNumber) {
          *why = "the new memo file would need more than " +
                 std::to_string(kLastBlockNumber) + " blocks";
          return kNewMemoWriteFailed;
        }
        keep_old_text(text, pointer.old_block, pointers->size(), rewrites,
                      &pointer);
        pointers->push_back(pointer);
        // Later memo fields of this record read the rewritten text, as a
        // single pass that rewrote each field in place would.
        format_memo_block_number(pointer.new_block, text);
        if (interrupted != nullptr && *interrupted) return kInterrupted;
      }
    }
  }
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
