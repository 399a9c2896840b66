// The table's memo fields as a journal records them: checked against
// what the table holds now, and written to their new texts.
//
// The fields are taken in the order of their byte positions and in
// chunks of nearby fields, one read and one write per chunk, so that a
// million fields cost a few hundred calls rather than two million; the
// bytes between fields in a chunk are written back as they were read
// under the table's lock. Where a damaged layout lets memo fields share
// bytes, a byte's old value is the one the first field covering it
// recorded and its new value the one the last field gives it, as the
// pack applied them.
#ifndef ZELVORN_JOURNAL_JOURNAL_FIELDS_H_
#define ZELVORN_JOURNAL_JOURNAL_FIELDS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "journal/journal.h"
#include "os/file_ops.h"

namespace zelvorn {

// A disk writes a sector of this many bytes whole or not at all, so a
// write torn by a power cut changes a file in whole sectors.
constexpr std::uint64_t kSectorBytes = 512;

// What one recorded field holds now.
enum class FieldNow : unsigned char {
  kOld,    // its old text (also where old and new are the same)
  kNew,    // its new text
  kTorn,   // old in one sector of the file and new in another
  kOther,  // neither: another program's write
};

struct FieldsCheck {
  // Every field holds its old text, its new text, or what a write torn
  // by a power cut leaves: old before a sector boundary of the file and
  // new after it, or the reverse. Any other mix is another program's
  // edit, which is never written over.
  bool fit = false;
  bool all_old = false;  // every field holds its old text
  bool all_new = false;  // every field holds its new text
  // When !fit: the first field that fits neither, and what it holds.
  std::size_t bad_field = 0;  // index into the journal's fields
  std::uint64_t bad_position = 0;
  std::string found_text;  // its 10 characters now (fewer past the end)
  // With FieldsRule::kOthersKept: what each field holds, by its index
  // into the journal's fields; and whether a field that holds another
  // program's write shares bytes with another recorded field, as fields
  // of a damaged layout can (writing the one would change the other).
  std::vector<FieldNow> now;
  bool other_shares_bytes = false;
};

// How a field that holds neither its old nor its new text counts: as a
// misfit that ends the check (before the new memo file holds the memo
// name nothing but the pack writes the table), or as the table's own
// program's write, noted in FieldsCheck::now and kept.
enum class FieldsRule { kOthersMisfit, kOthersKept };

// Reads the recorded fields from the table (which is `table_size` bytes)
// and compares. Returns 0, or the errno value of a failed read.
int check_recorded_fields(FileOps& ops, int table_fd, std::uint64_t table_size,
                          const std::vector<JournalRewrite>& fields,
                          FieldsCheck* check,
                          FieldsRule rule = FieldsRule::kOthersMisfit);

// Which of its texts a write gives a field.
enum class FieldText {
  kNew,  // its new block number; where fields share a byte, the last
         // field's new value
  kOld,  // its text from before the pack; where fields share a byte,
         // the first field's old value, as it was before any of them
};

// How a write of memo fields goes.
struct FieldWrite {
  FieldText text = FieldText::kNew;
  // Fields left as they are, by index (empty: none).
  const std::vector<bool>* kept = nullptr;
  // Past a chunk that fails, on to the next: a put-back after a failed
  // rewrite puts back all it can. The first failure is returned.
  bool go_on = false;
  // The caller knows the fields come in position order: the pass that
  // would find out is skipped.
  bool in_position_order = false;
};

// The one writer of the table's memo fields, for the pack's rewrite, its
// put-back after a failure, and a later run's finish. Gives each of the
// `count` fields that `field(i, f)` fills in (position, width, new
// block, and for FieldText::kOld the old bytes) its text, chunk by
// chunk, and syncs the table. The fields come in the order of their
// positions, as a pack takes them (EINVAL otherwise), and lie within
// the table's `table_size` bytes (EINVAL otherwise). Writes nothing,
// and does not sync, where `count` is 0. *attempted, where given, is the
// count of fields, from the first, whose chunks may have been written.
// Returns 0 or the first errno value met.
int write_memo_fields(
    FileOps& ops, int table_fd, std::uint64_t table_size, std::size_t count,
    const std::function<void(std::size_t, JournalRewrite*)>& field,
    const FieldWrite& how, std::size_t* attempted = nullptr);

// Writes every recorded field's new text and syncs the table; a field
// marked in `kept` (by its index; empty: none) is left as it is. Writing
// a field that holds its new text already does no harm. Returns 0 or an
// errno value.
int write_recorded_fields(FileOps& ops, int table_fd, std::uint64_t table_size,
                          const std::vector<JournalRewrite>& fields,
                          const std::vector<bool>& kept = {});

}  // namespace zelvorn

#endif  // ZELVORN_JOURNAL_JOURNAL_FIELDS_H_
