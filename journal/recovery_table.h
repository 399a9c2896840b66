// The table against its journal once the table's own program may have
// written it. From the moment the new memo file holds the memo name the
// pack's locks die with the pack, and the program that opens the table
// then finds the new memo file under its name: what it writes there,
// and the pointers it writes into the table, are its own. A field that
// holds its text from before the pack still gets its new text, one that
// holds its new text stays, and any other text is the program's write
// and stays as it is; records it appended are left as written. The
// finish can go on so only where the table's layout is the one the
// journal's fields lie in and every record they lie in is still there.
#ifndef ZELVORN_JOURNAL_RECOVERY_TABLE_H_
#define ZELVORN_JOURNAL_RECOVERY_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "journal/journal.h"
#include "journal/journal_fields.h"
#include "os/file_ops.h"

namespace zelvorn {

struct TableSincePack {
  bool fits = false;     // the finish can go on
  std::string why;       // else what does not fit, in one phrase
  std::string way_out;   // and the way out, where it is not the usual one
  bool all_old = false;  // every field holds its text from before the pack
  // The fields the table's program wrote since, by their index into the
  // journal's fields: the finish leaves them as they are.
  std::vector<bool> kept;
  std::size_t kept_count = 0;
};

// Compares the table open as `table_fd` (of `table_size` bytes now) with
// the journal, whose new memo file stands under the memo name at
// `memo_path`, `memo_size` bytes long now (a program that appended memos
// to it since made it longer). Makes only reading calls. Returns 0, or
// the errno value of a failed read.
int compare_table_since_pack(FileOps& ops, int table_fd,
                             std::uint64_t table_size,
                             const JournalContents& journal,
                             const std::string& memo_path,
                             std::uint64_t memo_size, TableSincePack* out);

// Why the first field that check_recorded_fields found to fit neither
// its old nor its new text does not fit, in one phrase.
std::string describe_misfit_field(const FieldsCheck& check);

}  // namespace zelvorn

#endif  // ZELVORN_JOURNAL_RECOVERY_TABLE_H_
