// The pack's own journal steps, each made durable before the next change:
// the beginning is written under a draft name, synced, and renamed into
// place, so the journal exists whole or not at all; the rewrite section
// is appended and synced before the table changes; the journal goes last.
#ifndef ZELVORN_JOURNAL_JOURNAL_STEPS_H_
#define ZELVORN_JOURNAL_JOURNAL_STEPS_H_

#include <cstddef>
#include <functional>
#include <string>

#include "journal/journal.h"
#include "os/file_ops.h"
#include "os/move_file.h"
#include "os/temp_file.h"
#include "plan/pack_plan.h"

namespace zelvorn {

// Writes `begin` to the draft beside `memo_path`, syncs it, commits it
// under the journal's name (never replacing one) and syncs the
// directory, all as *journal, which then stands committed and open in
// journal->fd, positioned at its end, until close_journal(). Returns 0
// or the errno value of the failed call; on failure the draft or the
// journal is removed again and no journal was made.
int write_journal_beginning(FileOps& ops, const std::string& memo_path,
                            const JournalBegin& begin, TempFile* journal);

// Field `index` of the rewrite section a pack of `plan` writes: where
// its pointer's memo field lies in the table, what it held, and the new
// block `placement` gives it.
void journal_field_of(const PackPlan& plan, const MemoPlacement& placement,
                      std::size_t index, JournalRewrite* field);

// Appends the rewrite section of `count` fields (filled in by `field`,
// as encode_journal_rewrites takes them) to the open `journal`, and
// syncs it. Returns 0 or an errno value; after a
// failure the section may be torn, which a later run undoes.
int append_journal_rewrites(
    FileOps& ops, const TempFile& journal, const JournalFileId& new_memo,
    std::size_t count,
    const std::function<void(std::size_t, JournalRewrite*)>& field);

// Appends the finished mark to the open `journal` and syncs it, once the table is synced: from then on a run that finds the
// journal removes it, whatever the table holds by then. Returns 0 or an
// errno value; a mark cut short is read as no mark.
int mark_journal_finished(FileOps& ops, const TempFile& journal);

// Closes the journal's descriptor, where it is open; its name stays.
void close_journal(FileOps& ops, TempFile* journal);

// Closes and removes the journal written as *journal and syncs its
// directory: the last step of a pack, once the table is synced. Returns
// 0 or an errno value.
int remove_journal(FileOps& ops, TempFile* journal);

}  // namespace zelvorn

#endif  // ZELVORN_JOURNAL_JOURNAL_STEPS_H_
