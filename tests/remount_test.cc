// A pack killed on an ext4 image, then the same image attached again as
// another loop device (another device number, the same inodes), as
// disks, LVM volumes and network mounts can come back after a reboot:
// the next run still finishes or undoes the pack. Needs root, mkfs.ext4,
// losetup and strace; skipped with the reason where the machine has not.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/pack_status.h"
#include "tests/support/fault_sweep.h"
#include "tests/support/fixture.h"
#include "tests/support/strace_util.h"
#include "tests/support/test_util.h"

namespace zelvorn {
namespace {

using testing_util::RunResult;
using testing_util::ScopedTempDir;
using testing_util::TableFiles;

// A loop device attached to an image, detached again at the end.
struct Loop {
  std::string device;
  explicit Loop(const std::string& image) {
    RunResult r = testing_util::run_program("/usr/sbin/losetup",
                                            {"-f", "--show", image}, "/");
    if (r.exit_status == 0) device = r.out.substr(0, r.out.find('\n'));
  }
  ~Loop() {
    if (!device.empty()) {
      testing_util::run_program("/usr/sbin/losetup", {"-d", device}, "/");
    }
  }
};

// The image mounted at `dir` through `device`, unmounted at the end.
struct Mount {
  std::string dir;
  bool mounted = false;
  Mount(const std::string& device, const std::string& at) : dir(at) {
    ::mkdir(dir.c_str(), 0755);
    mounted = ::mount(device.c_str(), dir.c_str(), "ext4", 0, nullptr) == 0;
  }
  void unmount() {
    if (mounted) ::umount2(dir.c_str(), 0);
    mounted = false;
  }
  ~Mount() { unmount(); }
};

// The index (from 1) of the first fsync strace logged on a file whose
// name ends in `suffix`; 0 when none.
int first_fsync_of(const std::string& log, const std::string& suffix) {
  std::istringstream lines(log);
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    if (line.find("fsync(") == std::string::npos) continue;
    ++n;
    if (line.find(suffix + ">)") != std::string::npos) return n;
  }
  return 0;
}

TEST(Remount, TheSameDiskAsAnotherDeviceStillRecovers) {
  SKIP_UNLESS_STRACE_WORKS("the pack killed before a remount");
  if (::geteuid() != 0) GTEST_SKIP() << "not root: no loop devices";
  for (const char* tool : {"/usr/sbin/mkfs.ext4", "/usr/sbin/losetup"}) {
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is missing";
  }
  const TableFiles cust = testing_util::cust_table_files();
  // The state a kill leaves: entering the new memo file's sync (the memo
  // file moved, the table untouched: undone), or the table's (its memo
  // fields written, the journal whole: finished).
  for (const char* killed_at : {"CUST.dbt-new", "CUST.dbf"}) {
    SCOPED_TRACE(std::string("killed entering the sync of ") + killed_at);
    ScopedTempDir tmp;
    const std::string image = tmp.file("disk.img");
    fixture::write_file(image, "");
    ASSERT_EQ(::truncate(image.c_str(), 16 << 20), 0);
    RunResult mkfs =
        testing_util::run_program("/usr/sbin/mkfs.ext4", {"-q", image}, "/");
    ASSERT_EQ(mkfs.exit_status, 0) << mkfs.err;
    Loop first(image);
    if (first.device.empty()) GTEST_SKIP() << "losetup cannot attach here";
    Mount one(first.device, tmp.file("one"));
    if (!one.mounted) {
      GTEST_SKIP() << "cannot mount a loop device here: "
                   << std::strerror(errno);
    }
    // A clean run on a copy in the same file system: where to kill, and
    // what the finished pack leaves.
    const std::string clean = one.dir + "/clean";
    const std::string data = one.dir + "/data";
    ASSERT_EQ(::mkdir(clean.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(data.c_str(), 0755), 0);
    testing_util::put_table_files(cust, clean);
    testing_util::put_table_files(cust, data);
    const std::string log = tmp.file("fsync.log");
    RunResult traced = testing_util::run_program(
        testing_util::kStrace,
        {"-f", "-qq", "-y", "-o", log, "-E", testing_util::sanitizer_options(),
         "-e", "trace=fsync", testing_util::zelvorn_binary(), "CUST"},
        clean);
    ASSERT_EQ(traced.exit_status, 0) << traced.err;
    int when = first_fsync_of(fixture::read_file(log), killed_at);
    ASSERT_GT(when, 0);
    RunResult killed = testing_util::run_program(
        testing_util::kStrace,
        {"-f", "-qq", "-o", "/dev/null", "-E",
         testing_util::sanitizer_options(), "-e", "trace=fsync", "-e",
         "inject=fsync:signal=SIGKILL:when=" + std::to_string(when),
         testing_util::zelvorn_binary(), "CUST"},
        data);
    ASSERT_NE(killed.exit_status, 0);
    ASSERT_TRUE(fixture::file_exists(data + "/CUST.dbt-journal"));
    ::sync();
    one.unmount();

    // The first device stays attached, so the image comes back as
    // another one, with another device number.
    Loop second(image);
    ASSERT_FALSE(second.device.empty());
    ASSERT_NE(second.device, first.device);
    Mount two(second.device, tmp.file("two"));
    ASSERT_TRUE(two.mounted) << std::strerror(errno);
    RunResult next =
        testing_util::run_zelvorn({"-q", "CUST"}, two.dir + "/data");
    EXPECT_EQ(next.exit_status, 0) << next.err;
    for (const char* name : {"CUST.dbf", "CUST.dbt", "trovelix.bak"}) {
      EXPECT_EQ(fixture::read_file(two.dir + "/data/" + name),
                fixture::read_file(two.dir + "/clean/" + name))
          << name;
    }
    EXPECT_FALSE(fixture::file_exists(two.dir + "/data/CUST.dbt-journal"));
  }
}

}  // namespace
}  // namespace zelvorn
