#include "journal/journal_steps.h"

#include <cerrno>

#include "os/file_text.h"
#include "plan/field_layout.h"
#include "surroundings/pack_names.h"

namespace zelvorn {

namespace {

// Writes all of `bytes` at the descriptor's position. 0 or an errno value.
int write_all(FileOps& ops, int fd, const char* bytes, std::size_t size) {
  std::size_t done = 0;
  return ops.write(fd, bytes, size, &done);
}

int write_all(FileOps& ops, int fd, const std::string& bytes) {
  return write_all(ops, fd, bytes.data(), bytes.size());
}

}  // namespace

int write_journal_beginning(FileOps& ops, const std::string& memo_path,
                            const JournalBegin& begin, TempFile* journal) {
  *journal = TempFile();
  journal->path = journal_draft_path_of(memo_path);
  journal->final_path = journal_path_of(memo_path);
  int error = make_temp_file(ops, journal);
  if (error != 0) return error;
  error = write_all(ops, journal->fd, encode_journal_begin(begin));
  if (error == 0) error = seal_temp_file(ops, journal);
  // Until its directory is synced the journal's name may vanish in a
  // power cut; nothing is changed before that. Should the sync fail, the
  // journal goes again: the run changes nothing without it.
  if (error == 0) error = commit_temp_file(ops, journal);
  if (error != 0) remove_temp_file(ops, journal);
  return error;
}

namespace {

// Opens the journal beside `memo_path` and puts its position at the end.
int open_journal_end(FileOps& ops, const std::string& memo_path, int* fd) {
  int error = ops.open_read_write(journal_path_of(memo_path), fd);
  if (error != 0) return error;
  FileInfo info;
  error = ops.fstat(*fd, &info);
  if (error == 0) error = ops.seek(*fd, info.size);
  if (error != 0) ops.close(*fd);
  return error;
}

// Syncs and closes; the first error counts.
int sync_and_close(FileOps& ops, int fd, int error) {
  if (error == 0) error = ops.sync(fd);
  int close_error = ops.close(fd);
  return error != 0 ? error : close_error;
}

}  // namespace

void journal_field_of(const PackPlan& plan, const MemoPlacement& placement,
                      std::size_t index, JournalRewrite* field) {
  const MemoPointer& pointer = plan.pointers[index];
  field->position = memo_field_position(plan.layout, pointer.record_number,
                                        pointer.memo_index);
  // The usual forms go as the number: the encoder need not read it back
  // from a text.
  field->old_number = pointer.old_block;
  switch (pointer.old_text_form) {
    case kSpacedText:
      field->old_form = OldBytesForm::kSpaced;
      break;
    case kZeroFilledText:
      field->old_form = OldBytesForm::kZeroFilled;
      break;
    case kBinaryText:
      field->old_form = OldBytesForm::kBinary;
      break;
    default:
      field->old_form = OldBytesForm::kText;
      old_memo_field_text(plan, index, field->old_text);
  }
  field->new_block = placement.new_blocks[index];
  field->width = static_cast<std::uint32_t>(plan.layout.pointer_width);
}

int append_journal_rewrites(
    FileOps& ops, const std::string& memo_path, const JournalFileId& new_memo,
    std::size_t count,
    const std::function<void(std::size_t, JournalRewrite*)>& field) {
  int fd = -1;
  int error = open_journal_end(ops, memo_path, &fd);
  if (error != 0) return error;
  error = encode_journal_rewrites(
      new_memo, count, field,
      [&](const char* piece, std::size_t size) {
        return write_all(ops, fd, piece, size);
      },
      ops.usable_processors());
  return sync_and_close(ops, fd, error);
}

int mark_journal_finished(FileOps& ops, const std::string& memo_path) {
  int fd = -1;
  int error = open_journal_end(ops, memo_path, &fd);
  if (error != 0) return error;
  error = write_all(ops, fd, encode_journal_finished_mark());
  return sync_and_close(ops, fd, error);
}

int remove_journal(FileOps& ops, TempFile* journal) {
  int error = ops.unlink(journal->final_path);
  if (error != 0) return error;
  journal->state = TempFileState::kNone;
  return ops.sync_directory(directory_of(journal->final_path));
}

}  // namespace zelvorn
