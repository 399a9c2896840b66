// The manual: its sections, its exit statuses, its version, and that it
// renders without a warning.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/fixture.h"
#include "tests/support/test_util.h"

namespace zelvorn {
namespace {

using fixture::read_file;
using testing_util::RunResult;

// The manual renders without a warning and has every section and exit
// status.
TEST(ManPage, RendersCleanlyWithEverySectionAndStatus) {
  std::string page = read_file(ZELVORN_MAN_PAGE);
  for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS",
                              "EXIT STATUS", "FILES", "EXAMPLES"}) {
    EXPECT_NE(page.find(std::string("\n.SH ") + section + "\n"),
              std::string::npos)
        << section;
  }
  for (int status = 0; status <= 23; ++status) {
    EXPECT_NE(page.find("\n.TP\n.B " + std::to_string(status) + "\n"),
              std::string::npos)
        << status;
  }
  EXPECT_NE(page.find(std::string("\"zelvorn ") + ZELVORN_VERSION + "\""),
            std::string::npos);
  EXPECT_NE(page.find("trovelix.bak"), std::string::npos);

  if (::access("/usr/bin/groff", X_OK) != 0) {
    if (std::getenv("ZELVORN_REQUIRE_GROFF") != nullptr) {
      FAIL() << "groff is not installed";
    }
    GTEST_SKIP() << "groff is not installed";
  }
  RunResult r = testing_util::run_program(
      "/usr/bin/groff", {"-man", "-ww", "-z", ZELVORN_MAN_PAGE}, ".");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace zelvorn
