// The files an interrupted pack leaves at each step of its order of
// work, laid out by hand on real files, and the files an uninterrupted
// pack of the same table gives, for the recovery tests to compare.
//
// The table lies in <root>/data and the pack is run from <root>/run, so
// the backup lies in another directory than the memo file.
#ifndef ZELVORN_TESTS_SUPPORT_RECOVERY_STATES_H_
#define ZELVORN_TESTS_SUPPORT_RECOVERY_STATES_H_

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "journal/journal.h"
#include "tests/support/fault_sweep.h"
#include "tests/support/test_util.h"

namespace zelvorn {
namespace testing_util {

// Where a pack died, in the order of its work.
enum class Phase {
  kAfterJournal,      // the journal's beginning is durable
  kMovedBothNames,    // the old memo file under its name and the backup's
  kMoved,             // the old memo file only under the backup's name
  kNewPartial,        // -new holds the header block only
  kNewComplete,       // -new complete, no rewrite section yet
  kRewriteTorn,       // the rewrite section cut short
  kRewriteAltered,    // the rewrite section whole in length, bytes wrong
  kRewriteWhole,      // the rewrite section durable
  kRenamedBothNames,  // the new memo file under -new and the memo name
  kRenamed,           // the new memo file under the memo name
  kHalfTable,         // the first half of the fields rewritten
  kTornField,         // the table's write torn at byte 512, a field
                      // across it old before and new after
  kTableDone,         // every field rewritten, the journal still there
  kMarkedFinished,    // ... and marked finished
  kSelfUndone,        // the run's own undo put the old memo file back
  kSelfUndoneBackup,  // the run's own undo had removed the new memo file
};

const char* phase_name(Phase phase);

// Whether the next run finishes the pack from `phase` (else it undoes).
bool phase_finishes(Phase phase);

// The directories of one table and the names in them.
struct Scene {
  ScopedTempDir root;
  std::string data;  // the table and memo file
  std::string run;   // the current directory of the pack
  TableFiles table;
  explicit Scene(const TableFiles& t);
  std::string table_path() const { return data + "/" + table.table_file; }
  std::string memo_path() const { return data + "/" + table.memo_file; }
  std::string backup_path() const;
  std::string journal_path() const { return memo_path() + "-journal"; }
  std::string new_memo_path() const { return memo_path() + "-new"; }
};

// The permission bits the old memo file is given in every scene.
constexpr mode_t kMemoMode = 0640;

struct Packed {
  std::map<std::string, std::string> data, run;  // files by name
  mode_t memo_mode = 0;
  std::string table;  // the rewritten table
  std::string memo;   // the new memo file
};

// The real pack of `table` in a scene of its own, uninterrupted.
Packed uninterrupted_pack(const TableFiles& table);

// The memo fields whose text the pack changes, from the table before
// and after, as the journal records them.
std::vector<JournalRewrite> changed_fields(const std::string& before,
                                           const std::string& after);

// Whether `phase` can be laid out for the table: a field torn at a
// sector boundary needs a changed field that spans one.
bool phase_fits(Phase phase, const TableFiles& table, const Packed& packed);

// Lays out the files of `phase` in `scene`, whose files are as
// put_table_files left them; the journal records the real inodes.
void make_phase(Scene& scene, Phase phase, const Packed& packed);

// What the journal of a scene records at its beginning.
JournalBegin scene_begin(const Scene& scene);

// Both directories' files, for telling that nothing changed.
std::map<std::string, std::string> scene_files(const Scene& scene);

}  // namespace testing_util
}  // namespace zelvorn

#endif  // ZELVORN_TESTS_SUPPORT_RECOVERY_STATES_H_
