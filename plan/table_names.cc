/*
 * Settles which directory entry a formed file name stands for: a name that stat does not report as
 * ENOENT is kept without listing the directory, else a sole entry equal but for ASCII case
 * replaces its leaf.
 */
#include "plan/table_names.h"

#include <cerrno>
#include <vector>

#include "os/file_text.h"

namespace zelvorn {

const char kBackupName[] = "trovelix.bak";

namespace {

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_ignoring_ascii_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string base_name_of(const std::string& argument) {
  return argument.substr(0, argument.find('.'));
}

std::string resolve_file_name(FileOps& ops, const std::string& formed) {
  FileInfo info;
  if (ops.stat(formed, &info) != ENOENT) return formed;

  PathParts parts = split_path(formed);
  const std::string& dir_part = parts.directory;
  const std::string& leaf = parts.leaf;
  std::vector<std::string> names;
  if (ops.list_directory(dir_part.empty() ? "." : dir_part, &names) != 0) {
    return formed;
  }
  const std::string* match = nullptr;
  for (const std::string& name : names) {
    if (!equal_ignoring_ascii_case(name, leaf)) continue;
    if (match != nullptr) return formed;  // ambiguous: take neither
    match = &name;
  }
  // The two parts are joined with nothing between, so dir_part must end in its own separator:
  // data/CUST.dbt with the one entry cust.dbt gives data/cust.dbt.
  return match == nullptr ? formed : dir_part + *match;
}

}  // namespace zelvorn
