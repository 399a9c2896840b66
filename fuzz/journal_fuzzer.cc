// libFuzzer target: a journal read back from hostile bytes. Each input
// chooses a crash of a pack on the in-memory file system (journal_scene.h:
// a table of 10-character pointers or one of 4-byte ones)
// and gives the bytes that then lie as the journal beside the memo file.
// The next run must end either with status 21 and every file as it was,
// or with status 0 and the files of a correct recovery: exactly those of
// one uninterrupted pack, or those where the table holds the new texts
// the journal records and everything else is as the pack leaves it, or,
// for a journal marked finished, every file as it was but the journal.
// Anything else aborts, which the fuzzer reports.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/pack_status.h"
#include "dbase/dbase_format.h"
#include "dbase/dialect.h"
#include "fuzz/journal_scene.h"
#include "surroundings/pack_names.h"

namespace {

using zelvorn::fuzz::CrashChoice;
using zelvorn::testing_util::SimFileSystem;
using zelvorn::testing_util::SimSnapshot;
using zelvorn::testing_util::snapshot_difference;

// The calls of an uninterrupted pack and the files it leaves, by start.
struct Clean {
  std::size_t calls = 0;
  SimSnapshot packed;
};

const Clean& clean(bool from_table_dir, bool visual_foxpro) {
  static Clean runs[4];
  Clean& c = runs[(from_table_dir ? 1 : 0) + (visual_foxpro ? 2 : 0)];
  if (c.calls == 0) {
    SimFileSystem fs;
    zelvorn::fuzz::put_journal_scene(fs, from_table_dir, visual_foxpro);
    fs.begin_run();
    zelvorn::fuzz::pack_scene(fs, from_table_dir);
    c.calls = fs.calls().size();
    c.packed = fs.snapshot();
  }
  return c;
}

[[noreturn]] void fail(const std::string& what, int status) {
  std::fprintf(stderr, "zelvorn journal fuzz: %s (status %d)\n", what.c_str(),
               status);
  std::abort();
}

// The packed files with the table as `before` with every new text the
// journal records written; empty when the journal records no rewrite.
SimSnapshot recorded_finish(const std::string& journal,
                            const SimSnapshot& before,
                            const SimSnapshot& packed) {
  zelvorn::JournalContents c = zelvorn::decode_journal(journal);
  if (c.begin_state != zelvorn::BeginState::kWhole ||
      c.rewrite_state != zelvorn::RewriteState::kWhole ||
      before.count("/data/T.dbf") == 0) {
    return {};
  }
  SimSnapshot finished = packed;
  std::string& table = finished["/data/T.dbf"].bytes;
  table = before.at("/data/T.dbf").bytes;
  for (const zelvorn::JournalRewrite& f : c.rewrites.fields) {
    if (f.position + f.width > table.size()) return {};
    char text[zelvorn::kMemoFieldWidth];
    zelvorn::write_pointer(f.width, f.new_block, text);
    table.replace(static_cast<std::size_t>(f.position), f.width, text, f.width);
  }
  return finished;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 2) return 0;
  CrashChoice choice;
  choice.power_cut = (data[1] & 1) != 0;
  choice.from_table_dir = (data[1] & 2) != 0;
  choice.visual_foxpro = (data[1] & 4) != 0;
  const Clean& c = clean(choice.from_table_dir, choice.visual_foxpro);
  const std::string memo = zelvorn::fuzz::scene_memo(choice.visual_foxpro);
  choice.stop_at = data[0] % (c.calls + 1) + 1;
  const std::string journal(reinterpret_cast<const char*>(data) + 2, size - 2);

  SimFileSystem fs;
  zelvorn::fuzz::crash_scene(fs, choice);
  fs.put_file(zelvorn::journal_path_of(memo), journal, 0600);
  const SimSnapshot before = fs.snapshot();
  fs.begin_run();
  zelvorn::PackStatus packed =
      zelvorn::fuzz::pack_scene(fs, choice.from_table_dir);
  int status = zelvorn::exit_status_of(packed);
  const SimSnapshot after = fs.snapshot();

  if (packed == zelvorn::PackStatus::kCannotRecover) {
    std::string changed = snapshot_difference(before, after);
    if (!changed.empty())
      fail("status 21 but files changed:\n" + changed, status);
    return 0;
  }
  if (packed != zelvorn::PackStatus::kOk)
    fail("neither status 0 nor 21", status);
  std::string difference = snapshot_difference(c.packed, after);
  if (difference.empty()) return 0;
  SimSnapshot recorded = recorded_finish(journal, before, c.packed);
  if (!recorded.empty() && snapshot_difference(recorded, after).empty()) {
    return 0;
  }
  if (zelvorn::decode_journal(journal).finished ==
      zelvorn::FinishedMark::kWhole) {
    SimSnapshot left = before;
    left.erase(zelvorn::journal_path_of(memo));
    left.erase(zelvorn::journal_draft_path_of(memo));
    if (snapshot_difference(left, after).empty()) return 0;
  }
  fail("status 0 but the files are not a recovery's:\n" + difference, status);
}
