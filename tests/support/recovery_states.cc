/*
 * Lays out on real files what a pack leaves when it stops at a given step. uninterrupted_pack runs
 * the real pack to get the finished bytes, changed_fields finds what that run altered in the
 * table, and make_phase replays the steps by hand from both, returning at the phase asked for. The
 * journal records inodes and sizes read from the files themselves, so each step must come in
 * order, on a scene not yet touched. A failed system call throws.
 */
#include "tests/support/recovery_states.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "dbase/memo_field_text.h"
#include "pack/pack_memo_file.h"
#include "tests/support/fixture.h"

namespace zelvorn {
namespace testing_util {

namespace {

using fixture::read_file;
using fixture::write_file;

void must(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("cannot " + what);
}

// Records the file as it stands at this moment, size included, so it must be called after the last
// write to it. lstat does not follow a symbolic link.
JournalFileId id_of(const std::string& path) {
  struct stat st;
  must(::lstat(path.c_str(), &st) == 0, "stat " + path);
  return {static_cast<std::uint64_t>(st.st_dev),
          static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size)};
}

// Low byte first: 0x41 0x01 gives 0x0141, 321. The casts keep bytes above 0x7F from turning
// negative.
unsigned u16_at(const std::string& s, std::size_t at) {
  return static_cast<unsigned char>(s[at]) |
         static_cast<unsigned char>(s[at + 1]) << 8;
}

void append(const std::string& path, const std::string& bytes) {
  write_file(path, read_file(path) + bytes);
}

// Rewrites the first `count` fields in place and leaves the rest old; `count` must not exceed the
// size of `fields`.
void write_fields(const std::string& path,
                  const std::vector<JournalRewrite>& fields,
                  std::size_t count) {
  std::string table = read_file(path);
  for (std::size_t i = 0; i < count; ++i) {
    format_memo_block_number(fields[i].new_block, &table[fields[i].position]);
  }
  write_file(path, table);
}

// The table as a write of every new text torn at byte 512 leaves it:
// the sector before the boundary old, everything after it new.
void tear_at_a_sector(const std::string& path, const std::string& old_table,
                      const std::vector<JournalRewrite>& fields) {
  write_fields(path, fields, fields.size());
  std::string table = read_file(path);
  // A field starting at 508 thus keeps its old bytes 508 to 511 and has new ones from 512 on.
  table.replace(0, 512, old_table, 0, 512);
  write_file(path, table);
}

}  // namespace

const char* phase_name(Phase phase) {
  switch (phase) {
    case Phase::kAfterJournal:
      return "after the journal";
    case Phase::kMovedBothNames:
      return "moved, under both names";
    case Phase::kMoved:
      return "moved";
    case Phase::kNewPartial:
      return "new memo file begun";
    case Phase::kNewComplete:
      return "new memo file complete";
    case Phase::kRewriteTorn:
      return "rewrite section torn";
    case Phase::kRewriteAltered:
      return "rewrite section altered";
    case Phase::kRewriteWhole:
      return "rewrite section whole";
    case Phase::kRenamedBothNames:
      return "renamed, under both names";
    case Phase::kRenamed:
      return "renamed";
    case Phase::kHalfTable:
      return "half the table rewritten";
    case Phase::kTornField:
      return "a field torn";
    case Phase::kTableDone:
      return "table rewritten";
    case Phase::kMarkedFinished:
      return "marked finished";
    case Phase::kSelfUndone:
      return "own undo, memo back";
    case Phase::kSelfUndoneBackup:
      return "own undo, new memo removed";
  }
  return "?";
}

// Rests on the order of the enumerators: a new phase must be placed inside or outside this range
// by its outcome. The two undone phases come after the range and so count as undoing.
bool phase_finishes(Phase phase) {
  return phase >= Phase::kRewriteWhole && phase <= Phase::kMarkedFinished;
}

Scene::Scene(const TableFiles& t) : table(t) {
  data = root.file("data");
  run = root.file("run");
  must(::mkdir(data.c_str(), 0755) == 0 && ::mkdir(run.c_str(), 0755) == 0,
       "make the scene's directories");
  put_table_files(table, data);
  // Set outright, so that the umask has no say and the mode agrees with the one scene_begin
  // records.
  must(::chmod(memo_path().c_str(), kMemoMode) == 0, "chmod the memo file");
}

std::string Scene::backup_path() const { return run + "/" + kBackupName; }

Packed uninterrupted_pack(const TableFiles& table) {
  Scene scene(table);
  PackOutcome outcome;
  {
    // The argument is relative to the run directory, so the pack has to start there.
    ScopedCurrentDir cwd(scene.run);
    outcome = pack_in_process(posix_file_ops(), "../data/" + table.argument);
  }
  must(outcome.status == PackStatus::kOk, "pack the table: " + outcome.err);
  Packed p;
  p.data = snapshot_dir(scene.data);
  p.run = snapshot_dir(scene.run);
  struct stat st;
  must(::stat(scene.memo_path().c_str(), &st) == 0, "stat the new memo file");
  // Drops the file type bits; make_phase gives -new this same mode.
  p.memo_mode = st.st_mode & 07777;
  p.table = read_file(scene.table_path());
  p.memo = read_file(scene.memo_path());
  return p;
}

// Takes the layout from `before` alone, so both tables must have the same header and record sizes.
// The result is in record order, then field order.
std::vector<JournalRewrite> changed_fields(const std::string& before,
                                           const std::string& after) {
  std::vector<std::size_t> offsets;
  // Byte 0 of a record is the deletion flag. After a first field of 20 bytes, a memo field lies at
  // 21.
  std::size_t within = 1;
  for (std::size_t at = 32; at < before.size() && before[at] != '\x0D';
       at += 32) {
    if (before[at + 11] == 'M') offsets.push_back(within);
    within += static_cast<unsigned char>(before[at + 16]);
  }
  std::uint32_t records = 0;
  std::memcpy(&records, before.data() + 4, 4);
  std::vector<JournalRewrite> fields;
  for (std::uint32_t r = 0; r < records; ++r) {
    for (std::size_t offset : offsets) {
      // With a header of 97 bytes, records of 31 and a memo field at 21, record index 2 gives 97 +
      // 62 + 21 = 180.
      std::size_t at = u16_at(before, 8) + r * u16_at(before, 10) + offset;
      // A memo that keeps its block number leaves the same text, and the field is not listed.
      if (before.compare(at, kMemoFieldWidth, after, at, kMemoFieldWidth) ==
          0) {
        continue;
      }
      JournalRewrite f;
      f.position = at;
      // The old text is kept byte for byte, the new one only as a number that write_fields formats
      // again.
      std::memcpy(f.old_text, before.data() + at, kMemoFieldWidth);
      f.new_block = static_cast<std::uint32_t>(
          parse_memo_block_number(after.data() + at));
      fields.push_back(f);
    }
  }
  return fields;
}

bool phase_fits(Phase phase, const TableFiles& table, const Packed& packed) {
  if (phase != Phase::kTornField) return true;
  for (const JournalRewrite& f : changed_fields(table.table, packed.table)) {
    // The field must differ on both sides of the boundary, or the tear leaves it wholly old or
    // wholly new. A right-aligned ten-byte field at 506 going from 10 to 9 changes only bytes 514
    // and 515, so it does not fit.
    if (f.position < 512 && f.position + kMemoFieldWidth > 512 &&
        table.table.compare(f.position, 512 - f.position, packed.table,
                            f.position, 512 - f.position) != 0 &&
        table.table.compare(512, f.position + kMemoFieldWidth - 512,
                            packed.table, 512,
                            f.position + kMemoFieldWidth - 512) != 0) {
      return true;
    }
  }
  return false;
}

// Call it while the old memo file still has its own name; after the move id_of would throw, or
// take the new file's inode once that is renamed.
JournalBegin scene_begin(const Scene& scene) {
  JournalBegin b;
  b.table_path = scene.table_path();
  b.memo_path = scene.memo_path();
  b.backup_path = scene.backup_path();
  b.memo_leaf = scene.table.memo_file;
  b.table = id_of(scene.table_path());
  b.old_memo = id_of(scene.memo_path());
  b.memo_mode = kMemoMode;
  b.memo_owner = ::getuid();
  b.memo_group = ::getgid();
  return b;
}

// The steps add up: each phase keeps what the earlier ones did, and `packed` must come from the
// same table as the scene.
void make_phase(Scene& s, Phase phase, const Packed& packed) {
  const std::string M = s.memo_path(), B = s.backup_path(),
                    N = s.new_memo_path(), J = s.journal_path();
  write_file(J, encode_journal_begin(scene_begin(s)));
  if (phase == Phase::kAfterJournal) return;
  if (phase == Phase::kMovedBothNames) {
    must(::link(M.c_str(), B.c_str()) == 0, "link the backup");
    return;
  }
  // A rename keeps the inode, so the identity already in the journal still fits the file under the
  // backup's name.
  must(::rename(M.c_str(), B.c_str()) == 0, "move the memo file");
  if (phase == Phase::kMoved) return;
  if (phase == Phase::kNewPartial) {
    write_file(N, packed.memo.substr(0, 512));
    must(::chmod(N.c_str(), 0600) == 0, "chmod -new");
    return;
  }
  write_file(N, packed.memo);
  must(::chmod(N.c_str(), packed.memo_mode) == 0, "chmod -new");
  if (phase == Phase::kNewComplete) return;

  JournalRewrites rewrites;
  // Taken once -new has all its bytes, so the size is final; the later link or rename does not
  // change the inode.
  rewrites.new_memo = id_of(N);
  rewrites.fields = changed_fields(s.table.table, packed.table);
  std::string section = encode_journal_rewrites(rewrites);
  if (phase == Phase::kRewriteTorn) {
    append(J, section.substr(0, section.size() - 7));
    return;
  }
  if (phase == Phase::kRewriteAltered) {
    // Flips one bit and keeps the length, so only the content can give the damage away.
    section[section.size() / 2] ^= 0x04;
    append(J, section);
    return;
  }
  append(J, section);
  // Handled after the section is appended, as both undone phases have a whole journal.
  // kSelfUndoneBackup stops with the old memo file still under the backup's name only.
  if (phase == Phase::kSelfUndone || phase == Phase::kSelfUndoneBackup) {
    must(::unlink(N.c_str()) == 0, "remove -new");
    if (phase == Phase::kSelfUndone) {
      must(::rename(B.c_str(), M.c_str()) == 0, "move the memo file back");
    }
    return;
  }
  if (phase == Phase::kRewriteWhole) return;
  if (phase == Phase::kRenamedBothNames) {
    must(::link(N.c_str(), M.c_str()) == 0, "link the new memo file");
    return;
  }
  must(::rename(N.c_str(), M.c_str()) == 0, "rename -new");
  const std::vector<JournalRewrite>& fields = rewrites.fields;
  // kRenamed matches no branch below and ends with the table still old.
  if (phase == Phase::kHalfTable) {
    // Rounds down: of five fields two are rewritten, and of a single one none, which leaves the
    // same files as kRenamed.
    write_fields(s.table_path(), fields, fields.size() / 2);
  } else if (phase == Phase::kTornField) {
    tear_at_a_sector(s.table_path(), s.table.table, fields);
  } else if (phase == Phase::kTableDone || phase == Phase::kMarkedFinished) {
    write_fields(s.table_path(), fields, fields.size());
  }
  if (phase == Phase::kMarkedFinished)
    append(J, encode_journal_finished_mark());
}

// The directory prefix keeps files of the same name in both directories apart.
std::map<std::string, std::string> scene_files(const Scene& scene) {
  std::map<std::string, std::string> files;
  for (const auto& f : snapshot_dir(scene.data))
    files["data/" + f.first] = f.second;
  for (const auto& f : snapshot_dir(scene.run))
    files["run/" + f.first] = f.second;
  return files;
}

}  // namespace testing_util
}  // namespace zelvorn
