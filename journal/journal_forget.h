// The one way out of a journal that can be neither finished nor undone:
// where every memo field of the table fits the memo file under its name
// as it is now, the table's own program has gone on with the files since
// the pack died, and the journal only stands in the way. Removing it is
// never done on a guess: the user asks for it (--forget-journal), and
// the run checks it all again under the table's lock first.
#ifndef ZELVORN_JOURNAL_JOURNAL_FORGET_H_
#define ZELVORN_JOURNAL_JOURNAL_FORGET_H_

#include <string>

#include "base/reporter.h"
#include "journal/recovery_plan.h"
#include "os/file_ops.h"
#include "plan/read_plan.h"

namespace zelvorn {

// The state and the one safe way out, for the line of a journal that
// can be neither finished nor undone (`plan` is kCannot): empty where
// the files cannot be read as a table and its memo file now.
std::string way_out_of(FileOps& ops, const RecoveryPlan& plan, int table_fd,
                       const std::string& table_path, PlanAccess access);

// --forget-journal: removes the journal beside `memo_path` (with its
// draft, and a -new file the table cannot point into) where it can be
// neither finished nor undone and every memo field fits the memo file as
// it is now; says what it did or why not. Returns kOk when it was
// removed or there was none, kCannotRecover (nothing changed) otherwise.
PackStatus forget_interrupted_pack(FileOps& ops, const std::string& memo_path,
                                   int table_fd, const std::string& table_path,
                                   Reporter& report);

}  // namespace zelvorn

#endif  // ZELVORN_JOURNAL_JOURNAL_FORGET_H_
