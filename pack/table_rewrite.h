// The table rewrite: each memo field of the plan gets its new block
// number, and, should that fail part way, its old text back.
#ifndef ZELVORN_PACK_TABLE_REWRITE_H_
#define ZELVORN_PACK_TABLE_REWRITE_H_

#include <cstddef>

#include "os/file_ops.h"
#include "plan/field_layout.h"
#include "plan/pack_plan.h"

namespace zelvorn {

// Writes the new block numbers `placement` gives plan.pointers into the
// table's memo fields, chunk by chunk, through the one writer of memo
// fields (journal/journal_fields.h), and syncs the table. Returns 0,
// or an errno value with *attempted set to the count of pointers, from
// the first, whose fields may have been written.
int rewrite_memo_fields(FileOps& ops, int table_fd, const FieldLayout& layout,
                        const PackPlan& plan, const MemoPlacement& placement,
                        std::size_t* attempted);

// Puts back the old text of the first `count` pointers' fields (where
// fields share bytes, the first field's old value) and flushes the
// table to disk. Returns 0 or the first errno
// value met; it goes on past a failure to put back all it can.
int put_back_memo_fields(FileOps& ops, int table_fd, const FieldLayout& layout,
                         const PackPlan& plan, std::size_t count);

}  // namespace zelvorn

#endif  // ZELVORN_PACK_TABLE_REWRITE_H_
