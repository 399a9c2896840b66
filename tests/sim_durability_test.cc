// What each kind of crash keeps of the in-memory file system: a process
// crash keeps everything, a power cut only what a sync of the file or of
// its directory made durable.
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/sim_file_system.h"
#include "tests/support/sim_sweep.h"

namespace zelvorn {
namespace {

using testing_util::CrashKind;
using testing_util::SimFileSystem;

// Each test starts from this tree, changes it through descriptors or names, crashes it, and
// compares what a path then reads as with the expected bytes. What the tree holds counts as
// durable from the start: a power cut brings /a/old back without any sync of its own. The file
// system is a plain value, so two tests copy it before the crash and take the copy down a second
// course from the same state, with the same descriptor numbers.
SimFileSystem tree() {
  SimFileSystem fs;
  fs.make_directory("/a");
  fs.make_directory("/b");
  fs.put_file("/a/old", "old bytes", 0640);
  return fs;
}

// What stands under `path` after everything: "-" for nothing.
std::string bytes_or_dash(const SimFileSystem& fs, const std::string& path) {
  std::string bytes;
  // A file that stands but is empty gives "" and not "-", so the cases can tell lost bytes from a
  // lost name.
  return fs.read_file(path, &bytes) ? bytes : "-";
}

// The file's sync keeps its bytes, the directory's sync its name. With only the first, no name
// leads to the bytes after a power cut and the answer is "-"; with only the second, the name
// stands over an empty file and the answer is "".
TEST(SimDurability, ANewFileNeedsBothItsOwnSyncAndItsDirectorys) {
  struct Case {
    bool sync_file;
    bool writeback;
    bool sync_dir;
    CrashKind crash;
    const char* want;
  } cases[] = {
      {false, false, false, CrashKind::kProcessCrash, "new"},
      {false, false, false, CrashKind::kPowerCut, "-"},
      {true, false, false, CrashKind::kPowerCut, "-"},
      {false, false, true, CrashKind::kPowerCut, ""},
      {false, true, true, CrashKind::kPowerCut, ""},  // writeback is no sync
      {true, false, true, CrashKind::kPowerCut, "new"},
  };
  for (const Case& c : cases) {
    SimFileSystem fs = tree();
    int fd = -1;
    ASSERT_EQ(fs.create_new("/a/f", 0644, &fd), 0);
    std::size_t done = 0;
    ASSERT_EQ(fs.write(fd, "new", 3, &done), 0);
    if (c.writeback) {
      ASSERT_EQ(fs.start_writeback(fd, 0, 3), 0);
    }
    if (c.sync_file) {
      ASSERT_EQ(fs.sync(fd), 0);
    }
    if (c.sync_dir) {
      ASSERT_EQ(fs.sync_directory("/a"), 0);
    }
    testing_util::crash(fs, c.crash);
    EXPECT_EQ(bytes_or_dash(fs, "/a/f"), c.want)
        << c.sync_file << c.writeback << c.sync_dir << " "
        << crash_kind_name(c.crash);
    EXPECT_EQ(bytes_or_dash(fs, "/a/old"), "old bytes");
  }
}

TEST(SimDurability, APowerCutUndoesUnsyncedWritesAndMetadata) {
  SimFileSystem fs = tree();
  int fd = -1;
  ASSERT_EQ(fs.open_read_write("/a/old", &fd), 0);
  std::size_t done = 0;
  ASSERT_EQ(fs.write(fd, "NEW", 3, &done), 0);
  ASSERT_EQ(fs.chmod(fd, 0600), 0);
  ASSERT_EQ(fs.chown(fd, static_cast<uid_t>(-1), 1000), 0);
  // Copied while the write and both metadata changes are still pending, so the sync is the one
  // difference between the two courses.
  SimFileSystem synced = fs;
  ASSERT_EQ(synced.sync(fd), 0);

  fs.cut_power();
  FileInfo info;
  ASSERT_EQ(fs.stat("/a/old", &info), 0);
  EXPECT_EQ(bytes_or_dash(fs, "/a/old"), "old bytes");
  EXPECT_EQ(info.mode, 0640u);

  synced.cut_power();
  ASSERT_EQ(synced.stat("/a/old", &info), 0);
  // The write began at position 0 and covered three of the nine bytes; the one sync made the new
  // mode durable along with them.
  EXPECT_EQ(bytes_or_dash(synced, "/a/old"), "NEW bytes");
  EXPECT_EQ(info.mode, 0600u);
}

TEST(SimDurability, AnUnsyncedUnlinkComesBackWithItsSyncedBytes) {
  SimFileSystem fs = tree();
  int fd = -1;
  ASSERT_EQ(fs.open_read_write("/a/old", &fd), 0);
  std::size_t done = 0;
  ASSERT_EQ(fs.write(fd, "xx", 2, &done), 0);
  ASSERT_EQ(fs.close(fd), 0);
  ASSERT_EQ(fs.unlink("/a/old"), 0);
  SimFileSystem crashed = fs;
  crashed.crash_process();
  EXPECT_EQ(bytes_or_dash(crashed, "/a/old"), "-");
  // Two changes are undone at once: the name returns because /a was not synced, and "xx" is lost
  // because a close is no sync.
  fs.cut_power();
  EXPECT_EQ(bytes_or_dash(fs, "/a/old"), "old bytes");
  FileInfo info;
  ASSERT_EQ(fs.stat("/a/old", &info), 0);
  EXPECT_EQ(info.link_count, 1u);
}

// A rename from /a to /b: each directory's side is durable with its own
// sync, so a power cut can leave the file under both names or neither.
TEST(SimDurability, ARenameAcrossDirectoriesIsDurableSideBySide) {
  struct Case {
    bool sync_from;
    bool sync_to;
    const char* old_name;
    const char* new_name;
  } cases[] = {
      {false, false, "old bytes", "-"},
      {false, true, "old bytes", "old bytes"},  // under both
      {true, false, "-", "-"},                  // under neither
      {true, true, "-", "old bytes"},
  };
  // No case syncs the file itself: its bytes were durable before the rename, so only the two names
  // are in question.
  for (const Case& c : cases) {
    SimFileSystem fs = tree();
    ASSERT_EQ(fs.rename_noreplace("/a/old", "/b/new"), 0);
    if (c.sync_from) {
      ASSERT_EQ(fs.sync_directory("/a"), 0);
    }
    if (c.sync_to) {
      ASSERT_EQ(fs.sync_directory("/b"), 0);
    }
    fs.cut_power();
    EXPECT_EQ(bytes_or_dash(fs, "/a/old"), c.old_name)
        << c.sync_from << c.sync_to;
    EXPECT_EQ(bytes_or_dash(fs, "/b/new"), c.new_name)
        << c.sync_from << c.sync_to;
  }
}

TEST(SimDurability, ACrashDropsEveryDescriptorAndFreesUnnamedFiles) {
  SimFileSystem fs = tree();
  fs.set_free_space(50);
  int fd = -1;
  ASSERT_EQ(fs.create_new("/a/tmp", 0644, &fd), 0);
  std::size_t done = 0;
  ASSERT_EQ(fs.write(fd, "0123456789", 10, &done), 0);
  ASSERT_EQ(fs.unlink("/a/tmp"), 0);
  std::uint64_t free = 0;
  ASSERT_EQ(fs.free_space("/", &free), 0);
  // The open descriptor still holds the ten bytes after the unlink, so 50 - 10 = 40 are free. The
  // crash drops that last hold and gives them back.
  EXPECT_EQ(free, 40u);
  fs.crash_process();
  ASSERT_EQ(fs.free_space("/", &free), 0);
  EXPECT_EQ(free, 50u);
  FileInfo info;
  EXPECT_EQ(fs.fstat(fd, &info), EBADF);
}

}  // namespace
}  // namespace zelvorn
