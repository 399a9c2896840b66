#include "journal/journal_steps.h"

#include <cerrno>

#include "os/file_text.h"

namespace zelvorn {

int write_all(FileOps& ops, int fd, const std::string& bytes) {
  std::size_t done = 0;
  return ops.write(fd, bytes.data(), bytes.size(), &done);
}

int write_journal_beginning(FileOps& ops, const std::string& memo_path,
                            const JournalBegin& begin) {
  const std::string draft = journal_draft_path_of(memo_path);
  int fd = -1;
  int error = ops.create_new(draft, 0600, &fd);
  if (error != 0) return error;
  error = write_all(ops, fd, encode_journal_begin(begin));
  if (error == 0) error = ops.sync(fd);
  int close_error = ops.close(fd);
  if (error == 0) error = close_error;
  if (error == 0) {
    error = move_without_replacing(ops, draft, journal_path_of(memo_path));
  }
  if (error != 0) {
    ops.unlink(draft);
    return error;
  }
  // Until its directory is synced the journal's name may vanish in a
  // power cut; nothing is changed before that. Should the sync fail, the
  // journal goes again: the run changes nothing without it.
  error = ops.sync_directory(directory_of(memo_path));
  if (error != 0) ops.unlink(journal_path_of(memo_path));
  return error;
}

int append_journal_rewrites(
    FileOps& ops, const std::string& memo_path, const JournalFileId& new_memo,
    std::size_t count,
    const std::function<void(std::size_t, JournalRewrite*)>& field) {
  int fd = -1;
  int error = ops.open_read_write(journal_path_of(memo_path), &fd);
  if (error != 0) return error;
  FileInfo info;
  error = ops.fstat(fd, &info);
  if (error == 0) error = ops.seek(fd, info.size);
  if (error == 0) {
    error = encode_journal_rewrites(
        new_memo, count, field,
        [&](const std::string& piece) { return write_all(ops, fd, piece); });
  }
  if (error == 0) error = ops.sync(fd);
  int close_error = ops.close(fd);
  return error != 0 ? error : close_error;
}

int remove_journal(FileOps& ops, const std::string& memo_path) {
  int error = ops.unlink(journal_path_of(memo_path));
  if (error != 0) return error;
  return ops.sync_directory(directory_of(memo_path));
}

}  // namespace zelvorn
