/*
 * Turns a command-line argument into the names of a table and its memo file, and derives the
 * backup names from those. An argument is first split into base and endings, then the names are
 * formed from these parts, and only then is the directory searched for the spelling that exists.
 * The memo file's ending can depend on the table's first byte, so the table's path must be settled
 * before the memo file's name is asked for.
 */
#include "surroundings/table_names.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "dbase/dialect.h"
#include "os/file_text.h"

namespace zelvorn {

const char kBackupName[] = "trovelix.bak";

namespace {

std::string joined(const std::string& dir, const std::string& leaf) {
  // An empty directory adds no slash, since "/" + leaf would point to the root.
  if (dir.empty() || dir.back() == '/') return dir + leaf;
  return dir + "/" + leaf;
}

}  // namespace

std::string backup_path_for(const std::string& backup_dir,
                            const std::string& memo_path,
                            const std::string& leaf) {
  // Without a backup directory, `leaf` and the memo file's own name play no part.
  if (backup_dir.empty()) return kBackupName;
  return joined(backup_dir, leaf.empty() ? split_path(memo_path).leaf : leaf);
}

std::string table_backup_path_for(const std::string& backup_dir,
                                  const std::string& table_path) {
  if (backup_dir.empty()) return std::string();
  return joined(backup_dir, split_path(table_path).leaf);
}

std::string table_copy_draft_path_of(const std::string& table_backup_path) {
  return table_backup_path + "-new";
}

namespace {

char ascii_lower(char c) {
  // Bytes outside A to Z pass unchanged, so accented letters of a code page must match exactly,
  // whatever the locale.
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool equal_ignoring_ascii_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

namespace {

bool ends_with_ignoring_ascii_case(const std::string& text,
                                   const std::string& suffix) {
  // The size test comes first because the subtraction would wrap around for a text shorter than
  // its suffix.
  return text.size() >= suffix.size() &&
         equal_ignoring_ascii_case(text.substr(text.size() - suffix.size()),
                                   suffix);
}

}  // namespace

namespace {

// FoxPro's table files besides .dbf, each with its memo file's ending.
const struct {
  const char* table;
  const char* memo;
} kTableKinds[] = {
    {".scx", ".sct"},  // form (FoxPro 2.x: screen)
    {".vcx", ".vct"},  // class library
    {".frx", ".frt"},  // report
    {".lbx", ".lbt"},  // label
    {".mnx", ".mnt"},  // menu
    {".pjx", ".pjt"},  // project
    {".dbc", ".dct"},  // database container
};

}  // namespace

// The endings come from the tables here in lower case, not from the argument: FORM.SCT gives base
// FORM with .scx and .sct. Finding FORM.SCX on disk is left to resolve_file_name.
TableName table_name_of(const std::string& argument) {
  TableName name;
  // Only the last path component is looked at: a dot in a directory
  // name (data.v2/CUST, ../data/CUST) belongs to the directory.
  std::string::size_type slash = argument.rfind('/');
  std::string::size_type leaf_start =
      slash == std::string::npos ? 0 : slash + 1;
  std::string leaf = argument.substr(leaf_start);
  // Every ending tested below has four characters, so one cut serves them all. A shorter argument
  // leaves this empty, but it cannot match any of them either.
  const std::string without_ending =
      argument.substr(0, argument.size() >= 4 ? argument.size() - 4 : 0);
  for (const auto& kind : kTableKinds) {
    if (leaf.size() >= 4 && (ends_with_ignoring_ascii_case(leaf, kind.table) ||
                             ends_with_ignoring_ascii_case(leaf, kind.memo))) {
      name.base = without_ending;
      name.table_suffix = kind.table;
      name.memo_suffix = kind.memo;
      return name;
    }
  }
  // These endings keep the default .dbf and an empty memo ending, which leaves the memo file's
  // ending to the dialect.
  if (ends_with_ignoring_ascii_case(leaf, ".dbf") ||
      ends_with_ignoring_ascii_case(leaf, ".dbt") ||
      ends_with_ignoring_ascii_case(leaf, ".fpt")) {
    name.base = without_ending;
    return name;
  }
  // `dot` counts from the start of the leaf, so leaf_start is added back: in data.v2/CUST.dbf.old
  // they are 4 and 8, and the first 12 characters give data.v2/CUST.
  std::string::size_type dot = leaf.find('.');
  name.base = dot == std::string::npos ? argument
                                       : argument.substr(0, leaf_start + dot);
  return name;
}

std::string base_name_of(const std::string& argument) {
  return table_name_of(argument).base;
}

std::string table_file_of(const TableName& name) {
  return name.base + name.table_suffix;
}

std::string memo_file_of(const TableName& name, int signature) {
  return name.base + (name.memo_suffix.empty()
                          ? std::string(memo_suffix_of_signature(signature))
                          : name.memo_suffix);
}

int table_signature(FileOps& ops, const std::string& table_path) {
  int signature = -1;
  int fd = -1;
  if (ops.open_read_only(table_path, &fd) == 0) {
    unsigned char byte = 0;
    std::size_t done = 0;
    // An empty file can be read without error yet yield no byte, hence the test of `done`. The
    // byte is unsigned, so 0x83 becomes 131 and can never be mistaken for -1.
    if (ops.read_at(fd, 0, &byte, 1, &done) == 0 && done == 1) {
      signature = byte;
    }
    ops.close(fd);
  }
  return signature;
}

std::string memo_name_of(FileOps& ops, const TableName& name,
                         const std::string& table_path) {
  return resolve_file_name(
      ops, memo_file_of(name, table_signature(ops, table_path)));
}

std::string describe_missing_file(FileOps& ops, const std::string& name,
                                  int error) {
  if (error != ENOENT) return describe_error(error);
  PathParts parts = split_path(name);
  std::vector<std::string> names;
  std::vector<std::string> twins;
  if (ops.list_directory(parts.directory.empty() ? "." : parts.directory,
                         &names) == 0) {
    for (const std::string& entry : names) {
      if (equal_ignoring_ascii_case(entry, parts.leaf)) twins.push_back(entry);
    }
  }
  // With a single twin the case is not ambiguous, so the plain error text is enough.
  if (twins.size() < 2) return describe_error(error);
  // Sorting makes the message independent of the order in which the directory lists its entries.
  std::sort(twins.begin(), twins.end());
  std::string listed;
  for (std::size_t i = 0; i < twins.size(); ++i) {
    // Three twins read "A, B and C", each with its directory part in front.
    listed += (i == 0                  ? ""
               : i + 1 == twins.size() ? " and "
                                       : ", ") +
              parts.directory + twins[i];
  }
  return "it is not there, and " + listed +
         " differ from it only in case: which is meant cannot be told "
         "(rename the one that is not)";
}

std::string resolve_file_name(FileOps& ops, const std::string& formed) {
  FileInfo info;
  const int error = ops.stat(formed, &info);
  // A file system that does not tell case apart (NTFS, FAT) finds the
  // formed name in any case; the file keeps the spelling its directory
  // gives it, in messages and for the new memo file.
  std::string spelled;
  if (error == 0 && ops.spelled_name(formed, &spelled) == 0) return spelled;
  // Reached with error 0 when the file exists but its spelling cannot be had. Only ENOENT leads to
  // the search; after another error the formed name is kept, so that opening it can report the
  // cause.
  if (error != ENOENT) return formed;

  PathParts parts = split_path(formed);
  const std::string& dir_part = parts.directory;
  const std::string& leaf = parts.leaf;
  std::vector<std::string> names;
  // Only the leaf is matched without regard to case; the directory part must already be spelled as
  // it is on disk.
  if (ops.list_directory(dir_part.empty() ? "." : dir_part, &names) != 0) {
    return formed;
  }
  const std::string* match = nullptr;
  for (const std::string& name : names) {
    if (!equal_ignoring_ascii_case(name, leaf)) continue;
    if (match != nullptr) return formed;  // ambiguous: take neither
    // The pointer refers into `names`, which must therefore stay unchanged until the return.
    match = &name;
  }
  return match == nullptr ? formed : dir_part + *match;
}

}  // namespace zelvorn
