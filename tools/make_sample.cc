// Writes the sample table CUST (CUST.DBF and CUST.DBT) into a directory:
// three customers with notes, and the blocks that earlier edits of the
// notes left behind, so that packing has something to free.
//
//   make_sample DIR
#include <cstdio>
#include <string>

#include "tests/support/fixture.h"

using zelvorn::fixture::Field;
using zelvorn::fixture::MemoFile;
using zelvorn::fixture::Record;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: make_sample DIR\n", stderr);
    return 2;
  }
  std::string dir = argv[1];
  MemoFile memo;
  memo.add_memo("First draft of the notes on Ada Lovelace.");
  memo.add_garbage(4);
  std::uint32_t ada = memo.add_memo(std::string("Prefers letters to calls. ") +
                                    std::string(600, '.') + " Pays on time.");
  memo.add_memo("Old note on Charles Babbage, since rewritten.");
  memo.add_garbage(2);
  std::uint32_t charles = memo.add_memo("Ordered the difference engine.");

  std::vector<Field> fields = {{"NAME", 'C', 20}, {"NOTES", 'M', 10}};
  std::vector<Record> records = {
      {{"Ada Lovelace", zelvorn::fixture::memo_ref(ada)}},
      {{"Grace Hopper", ""}},
      {{"Charles Babbage", zelvorn::fixture::memo_ref(charles)}},
  };
  try {
    zelvorn::fixture::write_file(
        dir + "/CUST.DBF", zelvorn::fixture::table_bytes(fields, records));
    zelvorn::fixture::write_file(dir + "/CUST.DBT", memo.bytes());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_sample: %s\n", e.what());
    return 1;
  }
  return 0;
}
