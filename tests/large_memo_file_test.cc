// Memo files past 4 GiB: a dBASE .dbt of 512-byte blocks reaches 2 TiB
// with the block numbers a memo field can name, so its memos lie at byte
// offsets beyond 32 bits. Made sparse: the blocks before the memos are a
// hole, which the file system holds without room.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fixture.h"
#include "tests/support/reference_pack.h"
#include "tests/support/test_util.h"

namespace zelvorn {
namespace {

using fixture::Dbase4MemoFile;
using fixture::memo_ref;
using fixture::MemoFile;
using fixture::read_file;
using fixture::Record;
using testing_util::RunResult;
using testing_util::ScopedTempDir;

constexpr std::uint64_t kBlock = 512;

// Writes `bytes` (a memo file whose header is block 0) to `path` with
// every block from 1 on moved `gap` blocks further, the hole left
// sparse, and the header's next free block (bytes 0-3) moved with them.
void write_moved(const std::string& path, const std::string& bytes,
                 std::uint64_t gap) {
  std::string header = bytes.substr(0, kBlock);
  std::uint32_t next = 0;
  for (int i = 3; i >= 0; --i) {
    next = next << 8 | static_cast<unsigned char>(header[i]);
  }
  next += static_cast<std::uint32_t>(gap);
  for (int i = 0; i < 4; ++i) header[i] = static_cast<char>(next >> (8 * i));
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  const std::string body = bytes.substr(kBlock);
  ASSERT_EQ(pwrite(fd, header.data(), header.size(), 0),
            static_cast<ssize_t>(header.size()));
  ASSERT_EQ(pwrite(fd, body.data(), body.size(),
                   static_cast<off_t>((1 + gap) * kBlock)),
            static_cast<ssize_t>(body.size()));
  ASSERT_EQ(close(fd), 0);
}

// Memos of one to several blocks with garbage between them, named by the
// records out of their order in the file; `add` appends a memo and
// returns its block, `garbage` appends blocks of no memo.
template <typename Memo>
std::vector<std::uint32_t> some_memos(Memo* memo) {
  std::vector<std::uint32_t> blocks;
  for (int i = 0; i < 12; ++i) {
    if (i % 3 == 1) memo->add_garbage(1 + i % 4);
    blocks.push_back(memo->add_memo(
        std::string(40 + 377 * static_cast<std::size_t>(i), 'a' + i)));
  }
  std::swap(blocks[0], blocks[7]);
  std::swap(blocks[3], blocks[10]);
  return blocks;
}

std::string table_naming(const std::vector<std::uint32_t>& blocks,
                         std::uint64_t gap, unsigned char signature) {
  std::vector<Record> records;
  for (std::uint32_t block : blocks) {
    records.push_back({{"r" + std::to_string(records.size()),
                        memo_ref(static_cast<std::uint32_t>(block + gap))}});
  }
  fixture::TableOptions options;
  options.signature = signature;
  return fixture::table_bytes(fixture::name_and_notes(), records, options);
}

// The memos of a table lie past 4 GiB of their memo file (9 million
// blocks of 512 bytes in): the pack gives exactly what it gives the same
// memos at the front of the file, which is what the reference model says.
TEST(LargeMemoFile, MemosPastFourGiBPackExactly) {
  const std::uint64_t gap = 9000000;  // 4.6 GB of hole
  struct Dialect {
    const char* name;
    unsigned char signature;
    std::string memo;
    std::vector<std::uint32_t> blocks;
  };
  MemoFile dbase3;
  Dbase4MemoFile dbase4;
  std::vector<Dialect> dialects;
  dialects.push_back({"dBASE III", 0x83, "", some_memos(&dbase3)});
  dialects.back().memo = dbase3.bytes();
  dialects.push_back({"dBASE IV", 0x8B, "", some_memos(&dbase4)});
  dialects.back().memo = dbase4.bytes();
  for (const Dialect& d : dialects) {
    SCOPED_TRACE(d.name);
    ScopedTempDir front, far;
    const std::string table = table_naming(d.blocks, 0, d.signature);
    fixture::write_file(front.file("T.dbf"), table);
    fixture::write_file(front.file("T.dbt"), d.memo);
    fixture::write_file(far.file("T.dbf"),
                        table_naming(d.blocks, gap, d.signature));
    write_moved(far.file("T.dbt"), d.memo, gap);

    const fixture::ReferenceResult expected =
        fixture::reference_pack(table, d.memo);
    ASSERT_EQ(expected.status, 0);
    for (const ScopedTempDir* dir : {&front, &far}) {
      const RunResult check =
          testing_util::run_zelvorn({"--check", "T"}, dir->path());
      EXPECT_EQ(check.exit_status, 0) << check.out << check.err;
      const RunResult run = testing_util::run_zelvorn({"T"}, dir->path());
      ASSERT_EQ(run.exit_status, 0) << run.err;
      EXPECT_TRUE(read_file(dir->file("T.dbf")) == expected.table);
      EXPECT_TRUE(read_file(dir->file("T.dbt")) == expected.memo);
    }
  }
}

// A memo field naming block 2^32 of a memo file that holds it (2 TiB and
// more, sparse) names a block that no pointer of the new file could
// reach: refused before anything changes, as any block outside the file.
TEST(LargeMemoFile, ABlockPastTheLastNumberIsRefused) {
  ScopedTempDir dir;
  MemoFile memo;
  const std::uint32_t block = memo.add_memo("kept");
  std::vector<Record> records = {{{"a", memo_ref(block)}},
                                 {{"b", "4294967296"}}};
  const std::string table =
      fixture::table_bytes(fixture::name_and_notes(), records);
  fixture::write_file(dir.file("T.dbf"), table);
  fixture::write_file(dir.file("T.dbt"), memo.bytes());
  ASSERT_EQ(truncate(dir.file("T.dbt").c_str(),
                     static_cast<off_t>((std::uint64_t{1} << 32) + 2) * kBlock),
            0);
  for (const char* option : {"--check", ""}) {
    SCOPED_TRACE(option);
    std::vector<std::string> args = {"T"};
    if (*option) args.insert(args.begin(), option);
    const RunResult run = testing_util::run_zelvorn(args, dir.path());
    EXPECT_EQ(run.exit_status, 15) << run.out << run.err;
    EXPECT_NE((run.out + run.err).find("4294967296"), std::string::npos)
        << run.out << run.err;
    EXPECT_TRUE(read_file(dir.file("T.dbf")) == table);
    EXPECT_FALSE(fixture::file_exists(dir.file("trovelix.bak")));
  }
}

}  // namespace
}  // namespace zelvorn
