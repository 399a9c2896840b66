// Tables reached through symbolic links, and memo files that a pack must
// refuse: real runs of the binary on real links in scratch directories.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/pack_status.h"
#include "os/file_ops.h"
#include "surroundings/file_links.h"
#include "tests/support/fault_sweep.h"
#include "tests/support/fixture.h"
#include "tests/support/reference_pack.h"
#include "tests/support/test_util.h"

namespace zelvorn {
namespace {

using fixture::read_file;
using fixture::write_file;
using testing_util::RunResult;
using testing_util::ScopedTempDir;
using testing_util::TableFiles;

void make_dir(const ScopedTempDir& root, const std::string& dir) {
  ASSERT_EQ(::mkdir(root.file(dir).c_str(), 0755), 0) << dir;
}

void make_link(const ScopedTempDir& root, const std::string& target,
               const std::string& link) {
  ASSERT_EQ(::symlink(target.c_str(), root.file(link).c_str()), 0) << link;
}

// The text of link `path`, or "" when it is no link.
std::string link_text(const std::string& path) {
  char text[4096];
  ssize_t n = ::readlink(path.c_str(), text, sizeof text);
  return n < 0 ? std::string() : std::string(text, static_cast<size_t>(n));
}

// A short stand-in for a file's bytes, so that a difference reads well.
std::string bytes_label(const std::string& bytes) {
  return std::to_string(bytes.size()) + " bytes #" +
         std::to_string(std::hash<std::string>()(bytes) % 1000000);
}

// What stands under each name of the scratch tree: a link's text, or a
// regular file's bytes; directories and devices by their kind.
std::map<std::string, std::string> tree(const ScopedTempDir& root,
                                        const std::vector<std::string>& names) {
  std::map<std::string, std::string> found;
  for (const std::string& name : names) {
    struct stat st;
    std::string path = root.file(name);
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      found[name] = "link to " + link_text(path);
    } else if (S_ISREG(st.st_mode)) {
      found[name] = bytes_label(read_file(path));
    } else {
      found[name] = "not a regular file";
    }
  }
  return found;
}

const std::vector<std::string> kNames = {
    "work/CUST.dbf", "work/CUST.dbt", "work/trovelix.bak", "mid/CUST.dbt",
    "real/CUST.dbf", "real/CUST.dbt", "real/other.dbt",    "trovelix.bak",
    "CUST.dbf",      "CUST.dbt"};

// A chain of links is followed to its end, each relative text from its
// own link's directory, up to kMostLinkHops links; one more is a loop.
TEST(Links, FollowingAChainEndsAtTheFileOrAfterTheMostHops) {
  static const struct {
    int links;
    int error;
  } cases[] = {{0, 0}, {1, 0}, {kMostLinkHops, 0}, {kMostLinkHops + 1, ELOOP}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.links) + " links");
    ScopedTempDir root;
    make_dir(root, "a");
    make_dir(root, "b");
    write_file(root.file("b/file"), "x");
    // Every link lies in the other directory than the next one.
    std::string next = "file";  // the name in b/ the last link leads to
    std::string next_dir = "b";
    for (int i = c.links; i >= 1; --i) {
      std::string dir = i % 2 == 0 ? "b" : "a";
      std::string name = "l" + std::to_string(i);
      make_link(root, "../" + next_dir + "/" + next, dir + "/" + name);
      next = name;
      next_dir = dir;
    }
    std::string target;
    FileInfo info;
    int error = follow_links(posix_file_ops(), root.file(next_dir + "/" + next),
                             &target, &info);
    EXPECT_EQ(error, c.error);
    if (c.error == 0) {
      EXPECT_TRUE(info.is_regular);
      EXPECT_EQ(read_file(target), "x") << target;
    }
  }
}

// The links of the table's files lead elsewhere, directly, through a
// chain, or by an absolute path; the pack rewrites the files where they
// lie, the old memo file goes to trovelix.bak in the current directory,
// and every link stays as it was, leading to the packed files.
TEST(Links, APackWorksOnTheFilesTheLinksLeadTo) {
  const TableFiles cust = testing_util::cust_table_files();
  const fixture::ReferenceResult packed =
      fixture::reference_pack(cust.table, cust.memo);
  ASSERT_EQ(packed.status, 0);
  static const struct {
    const char* name;
    const char* cwd;  // where the run starts
    const char* argument;
    bool absolute;  // the links name the absolute path of real/
    bool chained;   // CUST.dbt leads through mid/ first
  } cases[] = {
      {"relative links, run beside them", "work", "CUST", false, false},
      {"relative links, run from above", "", "work/CUST", false, false},
      {"absolute links", "work", "CUST", true, false},
      {"a chain of two links", "work", "CUST", false, true},
      {"a chain of two links, run from above", "", "work/CUST.DBF", false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir root;
    make_dir(root, "work");
    make_dir(root, "mid");
    make_dir(root, "real");
    write_file(root.file("real/CUST.dbf"), cust.table);
    write_file(root.file("real/CUST.dbt"), cust.memo);
    std::string real = c.absolute ? root.file("real/") : "../real/";
    make_link(root, real + "CUST.dbf", "work/CUST.dbf");
    if (c.chained) {
      make_link(root, "../mid/CUST.dbt", "work/CUST.dbt");
      make_link(root, real + "CUST.dbt", "mid/CUST.dbt");
    } else {
      make_link(root, real + "CUST.dbt", "work/CUST.dbt");
    }
    std::map<std::string, std::string> expected = tree(root, kNames);
    expected["real/CUST.dbf"] = bytes_label(packed.table);
    expected["real/CUST.dbt"] = bytes_label(packed.memo);
    std::string cwd = c.cwd;
    expected[cwd.empty() ? "trovelix.bak" : cwd + "/trovelix.bak"] =
        bytes_label(cust.memo);

    RunResult r = testing_util::run_zelvorn({c.argument}, root.file(c.cwd));
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(tree(root, kNames), expected);

    // The check afterwards looks at the packed files, through the links.
    ASSERT_EQ(
        ::unlink(root.file(cwd.empty() ? "trovelix.bak" : cwd + "/trovelix.bak")
                     .c_str()),
        0);
    RunResult checked =
        testing_util::run_zelvorn({"--check", c.argument}, root.file(c.cwd));
    EXPECT_EQ(checked.exit_status, 0) << checked.out;
    EXPECT_NE(checked.out.find("Space freed:    0 blocks"), std::string::npos)
        << checked.out;
  }
}

// A memo file a pack cannot move and make anew as it is: status 5 from
// the check and from the pack, the reason on standard error, and nothing
// changed. A table name that leads nowhere or to a directory cannot be
// opened: status 2.
TEST(Links, WhatCannotBePackedThroughItsNameIsRefusedBeforeAnythingChanges) {
  const TableFiles cust = testing_util::cust_table_files();
  static const struct {
    const char* name;
    const char* memo_link;   // work/CUST.dbt is a link to it, or null
    const char* table_link;  // work/CUST.dbf is a link to it, or null
    bool hard_link;          // real/other.dbt is another name of the memo file
    PackStatus status;
    const char* reason;  // on standard error
  } cases[] = {
      {"memo link leading nowhere", "../real/gone.dbt", nullptr, false,
       PackStatus::kMemoCannotMoveAside,
       "zelvorn: CUST.dbt (a link to ../real/gone.dbt): cannot follow the "
       "link: No such file or directory\n"},
      {"memo link to a directory", "../real", nullptr, false,
       PackStatus::kMemoCannotMoveAside,
       "zelvorn: CUST.dbt (a link to ../real): cannot move it to "
       "trovelix.bak: not a regular file\n"},
      {"memo link to a device", "/dev/null", nullptr, false,
       PackStatus::kMemoCannotMoveAside,
       "zelvorn: CUST.dbt (a link to /dev/null): cannot move it to "
       "trovelix.bak: not a regular file\n"},
      {"memo link to itself", "CUST.dbt", nullptr, false,
       PackStatus::kMemoCannotMoveAside,
       "zelvorn: CUST.dbt: cannot follow the link: Too many levels of "
       "symbolic links\n"},
      {"memo file with two names", nullptr, nullptr, true,
       PackStatus::kMemoCannotMoveAside,
       "zelvorn: CUST.dbt: cannot move it to trovelix.bak: the file has 2 "
       "names (hard links); a pack would leave the others holding the old "
       "memos\n"},
      {"memo file with two names, through a link", "../real/CUST.dbt", nullptr,
       true, PackStatus::kMemoCannotMoveAside,
       "zelvorn: CUST.dbt (a link to ../real/CUST.dbt): cannot move it to "
       "trovelix.bak: the file has 2 names (hard links); a pack would leave "
       "the others holding the old memos\n"},
      {"table link leading nowhere", nullptr, "../real/gone.dbf", false,
       PackStatus::kTableOpenFailed,
       "zelvorn: CUST.dbf (a link to ../real/gone.dbf): cannot open: No such "
       "file or directory\n"},
      {"table link to a directory", nullptr, "../real", false,
       PackStatus::kTableOpenFailed,
       "zelvorn: CUST.dbf (a link to ../real): cannot open: Is a directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir root;
    make_dir(root, "work");
    make_dir(root, "real");
    write_file(root.file("real/CUST.dbf"), cust.table);
    write_file(root.file("real/CUST.dbt"), cust.memo);
    for (const char* file : {"CUST.dbf", "CUST.dbt"}) {
      const char* link =
          std::string(file) == "CUST.dbf" ? c.table_link : c.memo_link;
      std::string in_work = std::string("work/") + file;
      if (link != nullptr) {
        make_link(root, link, in_work);
      } else {
        write_file(root.file(in_work),
                   file == std::string("CUST.dbf") ? cust.table : cust.memo);
      }
    }
    if (c.hard_link) {
      std::string memo =
          c.memo_link != nullptr ? "real/CUST.dbt" : "work/CUST.dbt";
      ASSERT_EQ(
          ::link(root.file(memo).c_str(), root.file("real/other.dbt").c_str()),
          0);
    }
    const std::map<std::string, std::string> before = tree(root, kNames);

    RunResult checked =
        testing_util::run_zelvorn({"--check", "CUST"}, root.file("work"));
    RunResult packed = testing_util::run_zelvorn({"CUST"}, root.file("work"));
    EXPECT_EQ(checked.exit_status, exit_status_of(c.status)) << checked.out;
    EXPECT_EQ(packed.exit_status, exit_status_of(c.status)) << packed.err;
    EXPECT_EQ(packed.err, c.reason);
    // The check lists the same reason among its problems.
    std::string reason = std::string(c.reason).substr(9);  // no "zelvorn: "
    EXPECT_NE(checked.out.find("  " + reason), std::string::npos)
        << checked.out;
    EXPECT_EQ(tree(root, kNames), before);
  }
}

}  // namespace
}  // namespace zelvorn
