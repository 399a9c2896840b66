// A pack of a table reached through symbolic links, killed at a rename:
// --check must then find the interrupted pack where the pack itself
// finds it (beside the file the memo name leads to) and predict what
// the next pack does, and that pack must do it.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fault_sweep.h"
#include "tests/support/fixture.h"
#include "tests/support/strace_util.h"
#include "tests/support/test_util.h"

namespace zelvorn {
namespace {

using fixture::read_file;
using fixture::write_file;
using testing_util::RunResult;
using testing_util::ScopedTempDir;
using testing_util::TableFiles;

// real/CUST.DBF and real/CUST.DBT, with work/CUST.dbf and work/CUST.dbt
// linking to them; the runs start in work/.
struct LinkedTable {
  ScopedTempDir root;
  std::string work;
  std::string real;

  explicit LinkedTable(const TableFiles& table) {
    work = root.file("work");
    real = root.file("real");
    ::mkdir(work.c_str(), 0755);
    ::mkdir(real.c_str(), 0755);
    write_file(real + "/CUST.DBF", table.table);
    write_file(real + "/CUST.DBT", table.memo);
    ::symlink("../real/CUST.DBF", (work + "/CUST.dbf").c_str());
    ::symlink("../real/CUST.DBT", (work + "/CUST.dbt").c_str());
  }
};

// A pack of the linked table under strace: killed as it enters its
// renameat2 number `when` (0: not killed, its renameat2 calls logged in
// `log_path`).
RunResult pack_under_strace(const LinkedTable& t, int when,
                            const std::string& log_path) {
  std::vector<std::string> args = {
      "-f", "-qq",
      "-E", testing_util::sanitizer_options(),
      "-o", log_path.empty() ? "/dev/null" : log_path,
      "-e", "trace=renameat2"};
  if (when > 0) {
    args.push_back("-e");
    args.push_back("inject=renameat2:signal=KILL:when=" + std::to_string(when));
  }
  args.push_back(testing_util::zelvorn_binary());
  args.push_back("-q");
  args.push_back("CUST");
  return testing_util::run_program(testing_util::kStrace, args, t.work);
}

// What --check foresees and what the pack after it does.
struct CheckThenPack {
  std::string interrupted;  // the check's "Interrupted:" line, or empty
  int predicted = -1;
  RunResult packed;
};

CheckThenPack check_then_pack(const LinkedTable& t) {
  CheckThenPack r;
  RunResult checked = testing_util::run_zelvorn({"--check", "CUST"}, t.work);
  r.predicted = checked.exit_status;
  std::string::size_type at = checked.out.find("Interrupted:");
  if (at != std::string::npos) {
    r.interrupted = checked.out.substr(at, checked.out.find('\n', at) - at);
  }
  r.packed = testing_util::run_zelvorn({"-q", "CUST"}, t.work);
  return r;
}

// The recovery the check's line foresees, and the one the pack's note
// says it did: "finish", "undo", "draft", or "" for none.
std::string foreseen(const std::string& line) {
  if (line.empty()) return "";
  if (line.find("the next run finishes it") != std::string::npos) {
    return "finish";
  }
  if (line.find("puts the old memo file back") != std::string::npos) {
    return "undo";
  }
  if (line.find("stopped before it changed anything") != std::string::npos) {
    return "draft";
  }
  return "unknown: " + line;
}

std::string done(const std::string& err) {
  if (err.find("finished the interrupted pack") != std::string::npos) {
    return "finish";
  }
  if (err.find("undid the interrupted pack") != std::string::npos) {
    return "undo";
  }
  if (err.find("that had changed nothing") != std::string::npos) {
    return "draft";
  }
  return "";
}

// The files a clean pack through the links leaves in real/.
struct Packed {
  std::string table;
  std::string memo;
};

Packed clean_pack(const TableFiles& table) {
  LinkedTable t(table);
  RunResult r = testing_util::run_zelvorn({"-q", "CUST"}, t.work);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  return {read_file(t.real + "/CUST.DBF"), read_file(t.real + "/CUST.DBT")};
}

// The case as a user met it: killed at the third rename (the new memo
// file taking the memo name), the check must show the interrupted pack
// and predict 0, and the pack then finishes it.
TEST(LinksKill, TheCheckFindsAPackKilledThroughLinksAsThePackDoes) {
  SKIP_UNLESS_STRACE_WORKS("the kill through links");
  const TableFiles table = testing_util::cust_table_files();
  const Packed packed = clean_pack(table);
  LinkedTable t(table);
  RunResult killed = pack_under_strace(t, 3, "");
  ASSERT_EQ(killed.signal, SIGKILL) << killed.err;
  CheckThenPack r = check_then_pack(t);
  EXPECT_EQ(foreseen(r.interrupted), "finish") << r.interrupted;
  EXPECT_EQ(r.predicted, 0);
  EXPECT_EQ(r.packed.exit_status, 0) << r.packed.err;
  EXPECT_EQ(done(r.packed.err), "finish") << r.packed.err;
  EXPECT_EQ(read_file(t.real + "/CUST.DBF"), packed.table);
  EXPECT_EQ(read_file(t.real + "/CUST.DBT"), packed.memo);
}

// A kill at every rename of a pack through links: the check and the
// pack after it agree on the recovery and on the status, and the pack
// leaves the packed table.
TEST(LinksKill, AtEveryRenameTheCheckAndTheNextPackAgree) {
  SKIP_UNLESS_STRACE_WORKS("the kill through links");
  const TableFiles table = testing_util::cust_table_files();
  const Packed packed = clean_pack(table);
  int renames = 0;
  {
    LinkedTable t(table);
    const std::string log = t.root.file("renames.log");
    RunResult clean = pack_under_strace(t, 0, log);
    ASSERT_EQ(clean.exit_status, 0) << clean.err;
    for (const testing_util::LoggedCall& call : testing_util::read_calls(log)) {
      if (call.name == "renameat2") ++renames;
    }
  }
  ASSERT_GT(renames, 0) << "a pack renames with renameat2";
  for (int when = 1; when <= renames; ++when) {
    SCOPED_TRACE("killed at renameat2 number " + std::to_string(when));
    LinkedTable t(table);
    RunResult killed = pack_under_strace(t, when, "");
    ASSERT_EQ(killed.signal, SIGKILL) << killed.err;
    CheckThenPack r = check_then_pack(t);
    EXPECT_NE(foreseen(r.interrupted), "") << "no Interrupted: line";
    EXPECT_EQ(foreseen(r.interrupted), done(r.packed.err))
        << r.interrupted << "\n"
        << r.packed.err;
    EXPECT_EQ(r.predicted, r.packed.exit_status) << r.packed.err;
    EXPECT_EQ(read_file(t.real + "/CUST.DBF"), packed.table);
    EXPECT_EQ(read_file(t.real + "/CUST.DBT"), packed.memo);
  }
}

}  // namespace
}  // namespace zelvorn
