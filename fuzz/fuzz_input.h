// How one fuzz input holds a table file and a memo file: two bytes, the
// table's length (little-endian, cut to what follows), then the table's
// bytes, then the memo file's bytes.
#ifndef ZELVORN_FUZZ_FUZZ_INPUT_H_
#define ZELVORN_FUZZ_FUZZ_INPUT_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace zelvorn {
namespace fuzz {

struct TableAndMemo {
  std::string table;
  std::string memo;
};

inline TableAndMemo split_input(const std::uint8_t* data, std::size_t size) {
  TableAndMemo files;
  if (size < 2) return files;
  std::size_t table_size = data[0] | (data[1] << 8);
  if (table_size > size - 2) table_size = size - 2;
  const char* bytes = reinterpret_cast<const char*>(data) + 2;
  files.table.assign(bytes, table_size);
  files.memo.assign(bytes + table_size, size - 2 - table_size);
  return files;
}

inline std::string join_input(const std::string& table,
                              const std::string& memo) {
  std::string input;
  input += static_cast<char>(table.size() & 0xFF);
  input += static_cast<char>((table.size() >> 8) & 0xFF);
  return input + table + memo;
}

}  // namespace fuzz
}  // namespace zelvorn

#endif  // ZELVORN_FUZZ_FUZZ_INPUT_H_
