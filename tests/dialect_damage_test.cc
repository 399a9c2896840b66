// The hand-made tables of every dialect with random bytes changed, packed
// in the process: each must end as the reference model says, with its
// files, or with the files as they were.
#include <cstdint>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "os/file_ops.h"
#include "pack/pack_memo_file.h"
#include "tests/support/dialect_cases.h"
#include "tests/support/fixture.h"
#include "tests/support/reference_pack.h"
#include "tests/support/test_util.h"

namespace zelvorn {
namespace {

using fixture::read_file;
using fixture::write_file;

struct Random {
  std::uint64_t state;
  std::uint64_t next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 33;
  }
};

unsigned byte_at(const std::string& s, std::size_t i) {
  return static_cast<unsigned char>(s[i]);
}

// Where to change a byte: in the table, its header and descriptors or any
// record byte (the pointers among them); in the memo file, its header or
// the first 8 bytes of a block, where a memo's header lies.
std::size_t damage_at(const fixture::DialectCase& c, const std::string& file,
                      bool in_table, Random& random) {
  if (in_table || random.next() % 4 == 0) {
    std::size_t span = random.next() % 2 == 0
                           ? std::min<std::size_t>(file.size(), 600)
                           : file.size();
    return random.next() % span;
  }
  std::size_t block = 512;
  if (c.memo_extension == ".fpt") {
    block = byte_at(file, 6) << 8 | byte_at(file, 7);
    if (block == 0) block = 1;  // blocks of one byte
  } else if (byte_at(c.table, 0) != 0x83) {
    block = byte_at(file, 20) | byte_at(file, 21) << 8;
    if (block == 0) block = 512;
  }
  std::size_t blocks = file.size() / block;
  std::size_t at = (random.next() % blocks) * block + random.next() % 8;
  return at < file.size() ? at : file.size() - 1;
}

// Mostly what decides: a small number, a space, a digit, 0xFF.
char damage_value(Random& random) {
  switch (random.next() % 4) {
    case 0:
      return static_cast<char>(random.next() % 10);
    case 1: {
      static const char kTelling[] = {'\0', '\xFF', ' ', '0', '1', '9'};
      return kTelling[random.next() % sizeof kTelling];
    }
    default:
      return static_cast<char>(random.next());
  }
}

TEST(DialectDamage, RandomBytesChangedGiveTheModelsOutcome) {
  testing_util::ScopedTempDir dir;
  testing_util::ScopedCurrentDir cwd(dir.path());
  Random random{20261225};
  int differences = 0;
  for (const fixture::DialectCase& c : fixture::dialect_cases()) {
    if (c.status != 0 || c.block_size >= 0 ||
        c.name.find("keeps one copy") != std::string::npos) {
      continue;
    }
    for (int round = 0; round < 60 && differences < 20; ++round) {
      std::string table = c.table, memo = c.memo;
      std::string changed;  // what was done, for the failure message
      int changes = 1 + static_cast<int>(random.next() % 3);
      for (int i = 0; i < changes; ++i) {
        bool in_table = random.next() % 2 == 0;
        std::string& file = in_table ? table : memo;
        std::size_t at = damage_at(c, file, in_table, random);
        // Not the stored field offsets of Visual FoxPro, which zelvorn
        // does not read (DialectPack.DISABLED_TheCasesZelvornDoesOtherwise).
        if (in_table && at >= 32 && at % 32 >= 12 && at % 32 < 16 &&
            at < 32 * 8) {
          continue;
        }
        file[at] = damage_value(random);
        changed += std::string(" ") + (in_table ? "table" : "memo") + "[" +
                   std::to_string(at) +
                   "]=" + std::to_string(static_cast<unsigned char>(file[at]));
      }
      fixture::ReferenceResult want = fixture::reference_pack(table, memo);
      std::string memo_name = "T" + c.memo_extension;
      write_file("T.dbf", table);
      write_file(memo_name, memo);
      testing_util::PackOutcome got =
          testing_util::pack_in_process(posix_file_ops(), "T");
      bool same = static_cast<int>(got.status) == want.status;
      if (same && want.status == 0) {
        same = read_file("T.dbf") == want.table &&
               read_file(memo_name) == want.memo;
      } else if (same) {
        same = read_file("T.dbf") == table && read_file(memo_name) == memo;
      }
      if (!same) {
        ++differences;
        ADD_FAILURE() << c.name << " with" << changed << ": status "
                      << static_cast<int>(got.status) << ", model "
                      << want.status << "\n"
                      << got.err;
      }
      std::remove("T.dbf");
      std::remove(memo_name.c_str());
      std::remove(kBackupName);
    }
  }
}

}  // namespace
}  // namespace zelvorn
