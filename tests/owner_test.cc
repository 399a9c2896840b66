// The new memo file belongs as the old one did: owner, group and
// permission bits, given by root exactly, and by another user as far as
// the system lets them, with one line saying what could not be given.
// Real runs of the binary; giving files away needs root, so elsewhere
// the tests say they were skipped.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/pack_status.h"
#include "tests/support/fault_sweep.h"
#include "tests/support/fixture.h"
#include "tests/support/reference_pack.h"
#include "tests/support/test_util.h"

namespace zelvorn {
namespace {

using testing_util::RunResult;
using testing_util::ScopedTempDir;
using testing_util::TableFiles;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
constexpr gid_t kUsers = 100;  // a group "nobody" is not in
const char kSetpriv[] = "/usr/bin/setpriv";

struct Owned {
  uid_t owner;
  gid_t group;
  mode_t mode;
};

Owned owned(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {0, 0, 0};
  return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

std::string describe(const Owned& o) {
  char text[64];
  std::snprintf(text, sizeof text, "%u:%u %04o", static_cast<unsigned>(o.owner),
                static_cast<unsigned>(o.group), static_cast<unsigned>(o.mode));
  return text;
}

void give(const std::string& path, const Owned& o) {
  ASSERT_EQ(::chown(path.c_str(), o.owner, o.group), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), o.mode), 0) << path;
}

// The table and memo file packed as the reference model packs them, the
// old memo file in trovelix.bak.
void expect_packed(const TableFiles& files, const std::string& dir) {
  EXPECT_EQ(testing_util::check_files_after(files, dir, PackStatus::kOk), "");
}

// Root packs tables that belong to others: the new memo file belongs to
// them too, with the old one's bits, read-only and set-group-ID ones
// included.
TEST(Owner, RootGivesTheNewMemoFileTheOldOnesOwnerGroupAndMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  const TableFiles cust = testing_util::cust_table_files();
  static const struct {
    const char* name;
    Owned memo;
  } cases[] = {
      {"another user's table", {kNobody, kNogroup, 0640}},
      {"a table shared by a group", {0, kUsers, 0664}},
      {"a read-only memo file", {kNobody, kUsers, 0444}},
      {"a set-group-ID memo file", {kNobody, kUsers, 02660}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    testing_util::put_table_files(cust, dir.path());
    give(dir.file("CUST.dbf"), c.memo);
    give(dir.file("CUST.dbt"), c.memo);
    RunResult r = testing_util::run_zelvorn({"CUST"}, dir.path());
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(describe(owned(dir.file("CUST.dbt"))), describe(c.memo));
    expect_packed(cust, dir.path());
  }
}

// A user who is not root cannot give a file away: the new memo file
// keeps the owner or group that could not be given, the rest is as the
// old one's, and standard error says once what could not be.
TEST(Owner, AnotherUserKeepsWhatCanBeKeptAndSaysWhatCannot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  if (::access(kSetpriv, X_OK) != 0) {
    GTEST_SKIP() << kSetpriv << " (util-linux) is missing: cannot run the "
                 << "binary as another user";
  }
  const TableFiles cust = testing_util::cust_table_files();
  static const struct {
    const char* name;
    Owned memo;     // the old memo file
    Owned made;     // the new one, made by "nobody"
    bool in_users;  // "nobody" runs with group 100 among its groups
    const char* err;
  } cases[] = {
      {"a table shared by a group of theirs",
       {0, kUsers, 0664},
       {kNobody, kUsers, 0664},
       true,
       "zelvorn: CUST.dbt: the new memo file cannot have the old one's "
       "owner 0: Operation not permitted; it keeps the one it has\n"},
      {"own file, a group not theirs",
       {kNobody, kUsers, 0664},
       {kNobody, kNogroup, 0664},
       false,
       "zelvorn: CUST.dbt: the new memo file cannot have the old one's "
       "group 100: Operation not permitted; it keeps the one it has\n"},
      {"root's file, their group",
       {0, kNogroup, 0666},
       {kNobody, kNogroup, 0666},
       false,
       "zelvorn: CUST.dbt: the new memo file cannot have the old one's "
       "owner 0: Operation not permitted; it keeps the one it has\n"},
      {"root's file, another group",
       {0, kUsers, 0666},
       {kNobody, kNogroup, 0666},
       false,
       "zelvorn: CUST.dbt: the new memo file cannot have the old one's "
       "owner 0 and group 100: Operation not permitted; it keeps the one it "
       "has\n"},
      {"own file, own group",
       {kNobody, kNogroup, 0640},
       {kNobody, kNogroup, 0640},
       false,
       ""},
      // Read-only: the new file is 0444 once its bits are given, and is
      // still locked and made durable through the descriptor it was made
      // with.
      {"own read-only file",
       {kNobody, kNogroup, 0444},
       {kNobody, kNogroup, 0444},
       false,
       ""},
      {"own read-only file, a group of theirs",
       {kNobody, kUsers, 0440},
       {kNobody, kUsers, 0440},
       true,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    // A directory the user may write, on the path to it too.
    ASSERT_EQ(::chown(dir.path().c_str(), kNobody, kNogroup), 0);
    testing_util::put_table_files(cust, dir.path());
    give(dir.file("CUST.dbf"), {kNobody, kNogroup, 0644});
    give(dir.file("CUST.dbt"), c.memo);
    auto run_as_user = [&](const std::vector<std::string>& args) {
      std::vector<std::string> command = {
          "--reuid=65534", "--regid=65534",
          c.in_users ? "--groups=100" : "--clear-groups",
          testing_util::zelvorn_binary()};
      command.insert(command.end(), args.begin(), args.end());
      return testing_util::run_program(kSetpriv, command, dir.path());
    };
    RunResult check = run_as_user({"--check", "CUST"});
    if (check.exit_status == 127 || check.err.find("setpriv:") == 0) {
      GTEST_SKIP() << "setpriv cannot run the binary here: " << check.err;
    }
    // --check and the pack agree.
    EXPECT_EQ(check.exit_status, 0) << check.out;
    RunResult r = run_as_user({"CUST"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // A write lease needs the file's owner: on another's memo file the
    // run says once that it relies on its locks.
    const std::string lease_note =
        "zelvorn: CUST.dbt: cannot take a write lease on it (Permission "
        "denied), relying on the locks, which keep out only programs that "
        "take locks\n";
    std::string err = r.err;
    if (c.memo.owner != kNobody) {
      EXPECT_EQ(err.compare(0, lease_note.size(), lease_note), 0) << err;
      err.erase(0, lease_note.size());
    }
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(describe(owned(dir.file("CUST.dbt"))), describe(c.made));
    expect_packed(cust, dir.path());
  }
}

}  // namespace
}  // namespace zelvorn
