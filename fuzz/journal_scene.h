// The scene of the journal fuzzer, shared with its seed maker so that
// both see the same files and inode numbers: a small table in /data on
// the in-memory file system (dBASE III with 10-character pointers, or
// Visual FoxPro with 4-byte ones), packed from /run or from /data,
// stopped at one of its calls and crashed.
#ifndef ZELVORN_FUZZ_JOURNAL_SCENE_H_
#define ZELVORN_FUZZ_JOURNAL_SCENE_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "journal/journal.h"
#include "pack/pack_memo_file.h"
#include "tests/support/fixture.h"
#include "tests/support/sim_file_system.h"

namespace zelvorn {
namespace fuzz {

using testing_util::SimFileSystem;

const char kSceneMemo[] = "/data/T.dbt";
const char kSceneFoxMemo[] = "/data/T.fpt";

inline const char* scene_memo(bool visual_foxpro) {
  return visual_foxpro ? kSceneFoxMemo : kSceneMemo;
}

// A memo field at each record, garbage between the memos, a memo over
// two blocks, a record without a memo.
inline void put_journal_scene(SimFileSystem& fs, bool from_table_dir,
                              bool visual_foxpro = false) {
  std::string table;
  std::string memo_bytes;
  if (visual_foxpro) {
    using fixture::memo_ref4;
    fixture::FptMemoFile memo(64);
    memo.add_garbage(3);
    std::uint32_t a = memo.add_memo(std::string(700, 'a'));
    memo.add_garbage(2);
    std::uint32_t b = memo.add_memo("short note");
    fixture::TableOptions vfp;
    vfp.signature = 0x30;
    vfp.flags = 0x02;
    table = fixture::table_bytes(
        {{"NAME", 'C', 8}, {"NOTES", 'M', 4}},
        {{{"Ada", memo_ref4(a)}}, {{"Grace", ""}}, {{"Charles", memo_ref4(b)}}},
        vfp);
    memo_bytes = memo.bytes();
  } else {
    using fixture::memo_ref;
    fixture::MemoFile memo;
    memo.add_garbage(3);
    std::uint32_t a = memo.add_memo(std::string(700, 'a'));
    memo.add_garbage(2);
    std::uint32_t b = memo.add_memo("short note");
    table = fixture::table_bytes(
        {{"NAME", 'C', 8}, {"NOTES", 'M', 10}},
        {{{"Ada", memo_ref(a)}}, {{"Grace", ""}}, {{"Charles", memo_ref(b)}}});
    memo_bytes = memo.bytes();
  }
  fs.make_directory("/data");
  fs.make_directory("/run");
  fs.put_file("/data/T.dbf", table, 0644);
  fs.put_file(scene_memo(visual_foxpro), memo_bytes, 0640);
  fs.set_current_directory(from_table_dir ? "/data" : "/run");
}

inline PackStatus pack_scene(SimFileSystem& fs, bool from_table_dir) {
  PackEnvironment env;
  env.ops = &fs;
  return pack_memo_file(from_table_dir ? "T" : "../data/T", env);
}

// How an input names its crash: the call the pack is stopped at (from
// 1; past the last call means it was not stopped), the kind of crash,
// and where the run started.
struct CrashChoice {
  std::size_t stop_at = 1;
  bool power_cut = false;
  bool from_table_dir = false;
  bool visual_foxpro = false;  // the scene of 4-byte pointers
};

// The scene after the pack was stopped and crashed as `choice` says.
inline void crash_scene(SimFileSystem& fs, const CrashChoice& choice) {
  put_journal_scene(fs, choice.from_table_dir, choice.visual_foxpro);
  fs.begin_run(choice.stop_at);
  pack_scene(fs, choice.from_table_dir);
  if (choice.power_cut) {
    fs.cut_power();
  } else {
    fs.crash_process();
  }
}

// An input: two bytes of choice (the second: power cut 1, from the
// table's directory 2, Visual FoxPro 4) (the first one less than the call
// stopped at, taken modulo one more than the pack's calls), then the
// journal's bytes.
inline std::string crash_input(const CrashChoice& c,
                               const std::string& journal) {
  std::string input;
  input += static_cast<char>((c.stop_at - 1) & 0xFF);
  input +=
      static_cast<char>((c.power_cut ? 1 : 0) | (c.from_table_dir ? 2 : 0) |
                        (c.visual_foxpro ? 4 : 0));
  return input + journal;
}

}  // namespace fuzz
}  // namespace zelvorn

#endif  // ZELVORN_FUZZ_JOURNAL_SCENE_H_
