// The reference model run on files, as zelvorn is run: packs NAME.dbf
// and NAME.dbt or NAME.fpt in the current directory, keeps the old memo
// file as trovelix.bak, and prints the message of success; otherwise
// ends with the status the model gives and changes nothing. The
// interop check runs it in zelvorn's place, so that the model is tried
// on the files of real writers and read back by real readers.
//
//   reference_run [--check] [--block-size N] NAME
//
// --check: only ends with the status, changing nothing.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/fixture.h"
#include "tests/support/reference_pack.h"

int main(int argc, char** argv) {
  int block_size = -1;
  bool check = false;
  std::string name;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--check") == 0) {
      check = true;
    } else if (std::strcmp(argv[i], "--block-size") == 0 && i + 1 < argc) {
      block_size = std::atoi(argv[++i]);
    } else {
      name = argv[i];
    }
  }
  if (name.empty()) {
    std::fputs("usage: reference_run [--check] [--block-size N] NAME\n",
               stderr);
    return 1;
  }
  namespace fx = zelvorn::fixture;
  std::string table_path = name + ".dbf";
  std::string memo_path = name + ".dbt";
  if (!fx::file_exists(memo_path)) memo_path = name + ".fpt";
  if (!fx::file_exists(table_path) || !fx::file_exists(memo_path)) return 2;
  std::string table = fx::read_file(table_path);
  std::string memo = fx::read_file(memo_path);
  fx::ReferenceResult r =
      block_size < 0 ? fx::reference_pack(table, memo)
                     : fx::reference_pack_block_size(
                           table, memo, static_cast<unsigned>(block_size));
  if (r.status != 0 || check) return r.status;
  if (std::rename(memo_path.c_str(), "trovelix.bak") != 0) return 5;
  fx::write_file(memo_path, r.memo);
  fx::write_file(table_path, r.table);
  std::fputs("The memo pack was successfully accomplished!!!", stdout);
  return 0;
}
