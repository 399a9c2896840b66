// The in-memory file system on its own: names, descriptors, limits,
// locks, stops, and what each kind of crash keeps.
#include "tests/support/sim_file_system.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace zelvorn {
namespace {

using testing_util::SimFileSystem;

// The tests drive one simulated file system through calls that return 0 or an errno value and hand
// their results back through pointers. The current directory, user, process, limits and stop are
// state of that object, so a setter between two calls lets it play another user or process. Set-up
// calls and snapshots stay out of its record of calls, which keeps the call numbers in the stop
// and map tests to the operations under test.
SimFileSystem tree() {
  SimFileSystem fs;
  fs.make_directory("/data/sub");
  fs.put_file("/data/a", "alpha");
  fs.set_current_directory("/data/sub");
  return fs;
}

TEST(SimFileSystem, PathsAreNormalisedFromTheCurrentDirectory) {
  SimFileSystem fs = tree();
  FileInfo want;
  ASSERT_EQ(fs.stat("/data/a", &want), 0);
  // All of these start from /data/sub or the root. "../../../data/a" climbs one step more than
  // there are directories; ".." at the root stays at the root, so it still ends at /data/a.
  const char* same[] = {"../a",      "./../a",          "/data/./sub/../a",
                        "//data//a", "../../../data/a", "/../data/a"};
  for (const char* path : same) {
    FileInfo got;
    ASSERT_EQ(fs.stat(path, &got), 0) << path;
    EXPECT_EQ(got.inode, want.inode) << path;
    EXPECT_EQ(got.device, fs.device()) << path;
  }
  FileInfo info;
  // A trailing slash or a further part asks for a directory. /data/a stands but is a file, hence
  // ENOTDIR and not ENOENT.
  EXPECT_EQ(fs.stat("../a/", &info), ENOTDIR);
  EXPECT_EQ(fs.stat("../a/x", &info), ENOTDIR);
  EXPECT_EQ(fs.stat("missing", &info), ENOENT);
  EXPECT_EQ(fs.stat("", &info), ENOENT);
  int fd = -1;
  EXPECT_EQ(fs.create_new("new/", 0644, &fd), EISDIR);
  ASSERT_EQ(fs.stat("..", &info), 0);
  EXPECT_FALSE(info.is_regular);
  std::string dir;
  ASSERT_EQ(fs.current_directory(&dir), 0);
  EXPECT_EQ(dir, "/data/sub");
  // No symbolic links: lstat sees the file itself, read_link refuses.
  ASSERT_EQ(fs.lstat("../a", &info), 0);
  EXPECT_TRUE(info.is_regular);
  EXPECT_FALSE(info.is_symlink);
  EXPECT_EQ(fs.read_link("../a", &dir), EINVAL);
  EXPECT_EQ(fs.read_link("../none", &dir), ENOENT);
}

TEST(SimFileSystem, DescriptorsKeepPositionsAndModes) {
  SimFileSystem fs = tree();
  int ro = -1;
  ASSERT_EQ(fs.open_read_only("/data/a", &ro), 0);
  char buffer[8] = {};
  std::size_t done = 0;
  ASSERT_EQ(fs.read(ro, buffer, 3, &done), 0);
  EXPECT_EQ(std::string(buffer, done), "alp");
  ASSERT_EQ(fs.read(ro, buffer, 8, &done), 0);
  // Eight bytes are asked for and two are left: a read that meets the end comes back short and
  // still returns 0.
  EXPECT_EQ(std::string(buffer, done), "ha");
  // read_at goes by the offset passed in, so it finds "lp" although the reads before it have
  // brought the descriptor to the end.
  ASSERT_EQ(fs.read_at(ro, 1, buffer, 2, &done), 0);
  EXPECT_EQ(std::string(buffer, done), "lp");
  EXPECT_EQ(fs.write(ro, "x", 1, &done), EBADF);
  // done held 2 from the read before; a refused write must set it to 0.
  EXPECT_EQ(done, 0u);

  int rw = -1;
  ASSERT_EQ(fs.open_read_write("/data/a", &rw), 0);
  ASSERT_EQ(fs.seek(rw, 7), 0);
  ASSERT_EQ(fs.write(rw, "Z", 1, &done), 0);
  std::string bytes;
  ASSERT_TRUE(fs.read_file("/data/a", &bytes));
  // The seek went two bytes past the end of "alpha", and the write filled that gap with zeros. The
  // length 8 has to be given, or the string would end at the first zero.
  EXPECT_EQ(bytes, std::string("alpha\0\0Z", 8));
  EXPECT_EQ(fs.close(rw), 0);
  EXPECT_EQ(fs.close(rw), EBADF);

  // create_new refuses any name that stands.
  int fd = -1;
  EXPECT_EQ(fs.create_new("/data/a", 0600, &fd), EEXIST);
}

TEST(SimFileSystem, AnUnlinkedOpenFileLivesUntilItsClose) {
  SimFileSystem fs = tree();
  // This sets what is free from now on, with the five bytes of /data/a already in place. It
  // therefore stays at 100 while the descriptor holds the unlinked file and rises to 105 at the
  // close.
  fs.set_free_space(100);
  int fd = -1;
  ASSERT_EQ(fs.open_read_only("/data/a", &fd), 0);
  ASSERT_EQ(fs.unlink("/data/a"), 0);
  FileInfo info;
  EXPECT_EQ(fs.stat("/data/a", &info), ENOENT);
  ASSERT_EQ(fs.fstat(fd, &info), 0);
  EXPECT_EQ(info.link_count, 0u);
  char buffer[5];
  std::size_t done = 0;
  ASSERT_EQ(fs.read(fd, buffer, 5, &done), 0);
  EXPECT_EQ(std::string(buffer, done), "alpha");
  std::uint64_t free = 0;
  ASSERT_EQ(fs.free_space("/data", &free), 0);
  EXPECT_EQ(free, 100u);
  ASSERT_EQ(fs.close(fd), 0);
  ASSERT_EQ(fs.free_space("/data", &free), 0);
  EXPECT_EQ(free, 105u);
  std::vector<std::string> names;
  ASSERT_EQ(fs.list_directory("/data", &names), 0);
  EXPECT_EQ(names, std::vector<std::string>{"sub"});
}

TEST(SimFileSystem, RenameNeverReplacesAndLinkAddsAName) {
  SimFileSystem fs = tree();
  fs.put_file("/data/b", "beta");
  // Compared after the four refused calls, to show that none of them did half its work, such as
  // dropping the old name before finding the new one taken.
  const testing_util::SimSnapshot before = fs.snapshot();
  EXPECT_EQ(fs.rename_noreplace("/data/a", "/data/b"), EEXIST);
  EXPECT_EQ(fs.link("/data/a", "/data/b"), EEXIST);
  EXPECT_EQ(fs.rename_noreplace("/data/none", "/data/c"), ENOENT);
  EXPECT_EQ(fs.rename_noreplace("/data/sub", "/data/c"), EPERM);
  EXPECT_EQ(testing_util::snapshot_difference(before, fs.snapshot()), "");

  // "c" is taken from /data/sub, so the second name is /data/sub/c. The rename below moves that
  // name alone; /data/a keeps the same inode.
  ASSERT_EQ(fs.link("/data/a", "c"), 0);
  FileInfo a;
  FileInfo c;
  ASSERT_EQ(fs.stat("/data/a", &a), 0);
  ASSERT_EQ(fs.stat("/data/sub/c", &c), 0);
  EXPECT_EQ(a.inode, c.inode);
  EXPECT_EQ(c.link_count, 2u);
  ASSERT_EQ(fs.rename_noreplace("c", "../d"), 0);
  EXPECT_EQ(fs.stat("c", &c), ENOENT);
  ASSERT_EQ(fs.stat("/data/d", &c), 0);
  EXPECT_EQ(c.inode, a.inode);

  fs.set_rename_noreplace_supported(false);
  // /data/e is free, so the refusal comes from the switch alone. Linux gives the same error where
  // a file system lacks the no-replace flag.
  EXPECT_EQ(fs.rename_noreplace("/data/d", "/data/e"), EINVAL);
}

TEST(SimFileSystem, PermissionBitsDecideForEveryoneButRoot) {
  SimFileSystem fs;
  // Set-up calls pass over the permission bits: put_file fills this 0555 directory, while
  // create_new is refused in it.
  fs.make_directory("/ro", 0555);
  fs.put_file("/ro/f", "x", 0444);
  fs.put_file("/ro/g", "x", 0640);
  int fd = -1;
  EXPECT_EQ(fs.open_read_write("/ro/f", &fd), EACCES);
  EXPECT_EQ(fs.create_new("/ro/new", 0644, &fd), EACCES);
  // Removing a name asks for write permission on the directory, not on the file, so even the owner
  // of /ro is refused.
  EXPECT_EQ(fs.unlink("/ro/f"), EACCES);
  struct Case {
    uid_t uid;
    gid_t gid;
    const char* path;
    int mode;
    int want;
  } cases[] = {
      {1000, 1000, "/ro/f", R_OK, 0},
      {1000, 1000, "/ro/f", W_OK, EACCES},
      {1000, 1000, "/ro/g", R_OK | W_OK, 0},
      {2000, 1000, "/ro/g", R_OK, 0},  // by the group bits
      {2000, 1000, "/ro/g", W_OK, EACCES},
      {2000, 2000, "/ro/g", R_OK, EACCES},  // the other bits
      {0, 0, "/ro/f", R_OK | W_OK, 0},      // root reads and writes all
      {0, 0, "/ro/f", X_OK, EACCES},        // but runs only what has an x
      {1000, 1000, "/ro", W_OK, EACCES},
      {1000, 1000, "/ro", X_OK, 0},
  };
  for (const Case& c : cases) {
    fs.set_user(c.uid, c.gid);
    EXPECT_EQ(fs.access(c.path, c.mode), c.want)
        << c.uid << ":" << c.gid << " " << c.path << " " << c.mode;
  }
  // Every directory on the way must be searchable.
  fs.set_user(2000, 2000);
  // Whoever is the user when a directory is made owns it. This one belongs to 2000, and its 0700
  // shuts out 1000.
  fs.make_directory("/private", 0700);
  fs.put_file("/private/p", "x");
  fs.set_user(1000, 1000);
  FileInfo info;
  EXPECT_EQ(fs.stat("/private/p", &info), EACCES);
  EXPECT_EQ(fs.open_read_only("/private/p", &fd), EACCES);
  fs.set_user(0, 0);
  EXPECT_EQ(fs.stat("/private/p", &info), 0);
  ASSERT_EQ(fs.open_read_write("/ro/f", &fd), 0);
  // Root opened the descriptor, but chown and chmod go by the user at the time of the call. User
  // 1000 owns the file and still may not give it away; user 2000 does not own it and may not
  // change its mode.
  fs.set_user(1000, 1000);
  EXPECT_EQ(fs.chown(fd, 0, static_cast<gid_t>(-1)), EPERM);
  fs.set_user(2000, 2000);
  EXPECT_EQ(fs.chmod(fd, 0600), EPERM);
}

TEST(SimFileSystem, WritesStopAtTheFreeSpaceAndTheFileSizeLimit) {
  struct Case {
    std::uint64_t free;
    std::uint64_t size_limit;
    int want;
    std::size_t done;
  } cases[] = {{100, 0, 0, 10}, {7, 0, ENOSPC, 7}, {100, 4, EFBIG, 4}};
  // A size limit of 0 means no limit. A write that runs out keeps what fitted and reports both an
  // error and a count: with 7 bytes free, ten asked for give ENOSPC and a done of 7.
  for (const Case& c : cases) {
    SimFileSystem fs = tree();
    fs.set_free_space(c.free);
    fs.set_file_size_limit(c.size_limit);
    int fd = -1;
    ASSERT_EQ(fs.create_new("/data/n", 0644, &fd), 0);
    // No write here can give 99, so a done that was never set would show.
    std::size_t done = 99;
    EXPECT_EQ(fs.write(fd, "0123456789", 10, &done), c.want) << c.free;
    EXPECT_EQ(done, c.done) << c.free;
    std::string bytes;
    ASSERT_TRUE(fs.read_file("/data/n", &bytes));
    EXPECT_EQ(bytes, std::string("0123456789").substr(0, c.done));
  }
}

TEST(SimFileSystem, LocksConflictBetweenRunsAndVanishAtACrash) {
  SimFileSystem fs = tree();
  fs.set_process(1);
  int first = -1;
  ASSERT_EQ(fs.open_read_write("/data/a", &first), 0);
  // The two kinds of lock do not see each other. Process 1 holds the record lock exclusively but
  // the flock shared, so process 2 is refused a shared record lock and yet gets a shared flock.
  ASSERT_EQ(fs.lock_record_range(first, LockMode::kExclusive), 0);
  ASSERT_EQ(fs.lock_flock(first, LockMode::kShared), 0);

  fs.set_process(2);
  int second = -1;
  ASSERT_EQ(fs.open_read_only("/data/a", &second), 0);
  EXPECT_EQ(fs.lock_record_range(second, LockMode::kShared), EAGAIN);
  EXPECT_EQ(fs.lock_flock(second, LockMode::kExclusive), EAGAIN);
  EXPECT_EQ(fs.lock_flock(second, LockMode::kShared), 0);
  // An exclusive record lock needs a descriptor open for writing.
  EXPECT_EQ(fs.lock_record_range(second, LockMode::kExclusive), EBADF);

  // Process 1 dies; its locks go with it, process 2's stay.
  fs.set_process(1);
  fs.crash_process();
  fs.set_process(2);
  FileInfo info;
  EXPECT_EQ(fs.fstat(first, &info), EBADF);
  EXPECT_EQ(fs.lock_record_range(second, LockMode::kShared), 0);
  int third = -1;
  ASSERT_EQ(fs.open_read_write("/data/a", &third), 0);
  // A flock belongs to the open descriptor, not to the process: second's shared lock stands in the
  // way of third although both are process 2's, until second is closed.
  EXPECT_EQ(fs.lock_flock(third, LockMode::kExclusive), EAGAIN);
  ASSERT_EQ(fs.close(second), 0);
  EXPECT_EQ(fs.lock_flock(third, LockMode::kExclusive), 0);

  fs.set_lock_errors(ENOLCK, EOPNOTSUPP);
  // The set errors come before any look at the holders: third already has the exclusive flock it
  // asks for below and is refused all the same.
  EXPECT_EQ(fs.lock_record_range(third, LockMode::kExclusive), ENOLCK);
  EXPECT_EQ(fs.lock_flock(third, LockMode::kExclusive), EOPNOTSUPP);
}

TEST(SimFileSystem, AStoppedRunFailsEveryCallFromItsStopOn) {
  SimFileSystem fs = tree();
  fs.begin_run(3);
  int fd = -1;
  ASSERT_EQ(fs.create_new("/data/n", 0644, &fd), 0);  // call 1
  std::size_t done = 0;
  ASSERT_EQ(fs.write(fd, "one", 3, &done), 0);  // call 2
  const testing_util::SimSnapshot at_stop = fs.snapshot();
  EXPECT_EQ(fs.write(fd, "two", 3, &done), EIO);  // call 3
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(fs.unlink("/data/a"), EIO);
  EXPECT_EQ(fs.close(fd), EIO);
  EXPECT_EQ(testing_util::snapshot_difference(at_stop, fs.snapshot()), "");
  // Stopped calls are recorded too: two that worked and three that failed make five. A write has
  // only a descriptor, so its text shows the path of the file behind it.
  ASSERT_EQ(fs.calls().size(), 5u);
  EXPECT_EQ(fs.describe_call(3), "#3 write /data/n");
  EXPECT_EQ(fs.describe_call(4), "#4 unlink /data/a");

  fs.crash_process();
  // With no argument the run has no stop, and the record starts afresh. /data/a is still there to
  // unlink because the stopped unlink did nothing.
  fs.begin_run();
  EXPECT_EQ(fs.unlink("/data/a"), 0);
  EXPECT_EQ(fs.calls().size(), 1u);
}

TEST(SimFileSystem, AMapHoldsTheFileBytesUntilUnmapped) {
  SimFileSystem fs = tree();
  int fd = -1;
  ASSERT_EQ(fs.open_read_write("/data/a", &fd), 0);
  const unsigned char* data = nullptr;
  EXPECT_EQ(fs.map_read_only(fd, 6, &data), EINVAL);  // past the end
  EXPECT_EQ(data, nullptr);
  // A length from 1 up to the file's five bytes can be mapped; an empty mapping is refused just
  // like one past the end.
  EXPECT_EQ(fs.map_read_only(fd, 0, &data), EINVAL);
  ASSERT_EQ(fs.map_read_only(fd, 4, &data), 0);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), 4), "alph");
  // A copy taken at the map: it outlives the descriptor and the name.
  std::size_t done = 0;
  ASSERT_EQ(fs.write(fd, "ALPHA", 5, &done), 0);
  ASSERT_EQ(fs.close(fd), 0);
  ASSERT_EQ(fs.unlink("/data/a"), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), 4), "alph");
  // The length must be the one that was mapped. The refusal leaves the mapping in place, as the
  // next call with 4 shows.
  EXPECT_EQ(fs.unmap(data, 5), EINVAL);
  EXPECT_EQ(fs.unmap(data, 4), 0);
  EXPECT_EQ(fs.unmap(data, 4), EINVAL);  // gone
  // One open, three maps, a write, a close, an unlink and three unmaps, the refused ones included.
  // The good unmap is the ninth, and its text still has the path although the file is closed and
  // unlinked.
  ASSERT_EQ(fs.calls().size(), 10u);
  EXPECT_EQ(fs.describe_call(2), "#2 map_read_only /data/a");
  EXPECT_EQ(fs.describe_call(9), "#9 unmap /data/a");

  ASSERT_EQ(fs.open_read_only("..", &fd), 0);
  // A directory can be opened for reading but has no bytes to map.
  EXPECT_EQ(fs.map_read_only(fd, 1, &data), ENODEV);
}

TEST(SimFileSystem, AStoppedMapFailsAndAMapDiesWithItsProcess) {
  SimFileSystem fs = tree();
  fs.begin_run(2);
  int fd = -1;
  ASSERT_EQ(fs.open_read_only("/data/a", &fd), 0);  // call 1
  const unsigned char* data = nullptr;
  EXPECT_EQ(fs.map_read_only(fd, 5, &data), EIO);  // call 2
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(fs.describe_call(2), "#2 map_read_only /data/a");

  fs.crash_process();
  fs.begin_run(3);
  ASSERT_EQ(fs.open_read_only("/data/a", &fd), 0);
  ASSERT_EQ(fs.map_read_only(fd, 5, &data), 0);
  EXPECT_EQ(fs.unmap(data, 5), EIO);  // call 3
  // The stopped unmap changed nothing; the process's death takes the
  // mapping with its descriptors.
  fs.crash_process();
  fs.begin_run();
  // From the crash on, data may only be passed as a value to look up, not read through.
  EXPECT_EQ(fs.unmap(data, 5), EINVAL);
}

}  // namespace
}  // namespace zelvorn
