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
  // Kept open until the journal goes: the pack appends to it through
  // this descriptor, and never opens it again (an open another
  // program's lease taken on it since would keep out).
  FileInfo info;
  if (error == 0) error = sync_temp_file(ops, journal, &info);
  // Until its directory is synced the journal's name may vanish in a
  // power cut; nothing is changed before that. Should the sync fail, the
  // journal goes again: the run changes nothing without it.
  if (error == 0) error = commit_temp_file(ops, journal);
  if (error != 0) remove_temp_file(ops, journal);
  return error;
}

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
    FileOps& ops, const TempFile& journal, const JournalFileId& new_memo,
    std::size_t count,
    const std::function<void(std::size_t, JournalRewrite*)>& field) {
  int error = encode_journal_rewrites(
      new_memo, count, field,
      [&](const char* piece, std::size_t size) {
        return write_all(ops, journal.fd, piece, size);
      },
      ops.usable_processors());
  return error != 0 ? error : ops.sync(journal.fd);
}

int mark_journal_finished(FileOps& ops, const TempFile& journal) {
  int error = write_all(ops, journal.fd, encode_journal_finished_mark());
  return error != 0 ? error : ops.sync(journal.fd);
}

void close_journal(FileOps& ops, TempFile* journal) {
  if (journal->fd < 0) return;
  ops.close(journal->fd);
  journal->fd = -1;
}

int remove_journal(FileOps& ops, TempFile* journal) {
  close_journal(ops, journal);
  int error = ops.unlink(journal->final_path);
  if (error != 0) return error;
  journal->state = TempFileState::kNone;
  return ops.sync_directory(directory_of(journal->final_path));
}

}  // namespace zelvorn
