// Writes the hand-made tables of every dialect (tests/support/dialect_cases.h)
// into DIR, one directory per case, for the check of the Windows build
// (tests/windows/wine_check.py):
//
//   DIR/NN/T.dbf, DIR/NN/T.dbt or T.fpt   the table and its memo file
//   DIR/NN/args                           the pack's arguments, a line each
//   DIR/NN/name                           what the case is
//
//   write_cases DIR
#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/support/dialect_cases.h"
#include "tests/support/fixture.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: write_cases DIR\n", stderr);
    return 2;
  }
  const std::string dir = argv[1];
  int number = 0;
  try {
    for (const zelvorn::fixture::DialectCase& c :
         zelvorn::fixture::dialect_cases()) {
      char name[16];
      std::snprintf(name, sizeof name, "%02d", number++);
      const std::string at = dir + "/" + name;
      std::filesystem::create_directories(at);
      zelvorn::fixture::write_file(at + "/T.dbf", c.table);
      zelvorn::fixture::write_file(at + "/T" + c.memo_extension, c.memo);
      std::string args;
      if (c.block_size >= 0) {
        args += "--block-size\n" + std::to_string(c.block_size) + "\n";
      }
      args += "T\n";
      zelvorn::fixture::write_file(at + "/args", args);
      zelvorn::fixture::write_file(at + "/name", c.name + "\n");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "write_cases: %s\n", e.what());
    return 1;
  }
  return 0;
}
