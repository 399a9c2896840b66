// The names of a table's two files.
#ifndef ZELVORN_SURROUNDINGS_TABLE_NAMES_H_
#define ZELVORN_SURROUNDINGS_TABLE_NAMES_H_

#include <string>

#include "os/file_ops.h"

namespace zelvorn {

// The fixed name the old memo file is moved to. It is relative, so it
// always lies in the current directory.
extern const char kBackupName[];

// Where the old memo file `memo_path` is moved to: kBackupName, or with a
// backup directory (--backup-dir) its own leaf there (`leaf` where given).
std::string backup_path_for(const std::string& backup_dir,
                            const std::string& memo_path,
                            const std::string& leaf = std::string());
// Where the copy of the table `table_path` is kept with a backup
// directory: its leaf there; empty without one.
std::string table_backup_path_for(const std::string& backup_dir,
                                  const std::string& table_path);
// The name the table's copy is written under before it takes its own:
// "-new" behind it, a name that is zelvorn's own.
std::string table_copy_draft_path_of(const std::string& table_backup_path);

// A table as a command-line argument names it: its base name and the
// endings of its two files. Besides NAME.dbf with its dialect's memo file,
// FoxPro and Visual FoxPro keep forms, class libraries, reports, labels,
// menus, projects and database containers as tables under endings of
// their own, each with its memo file:
//   .scx .sct   .vcx .vct   .frx .frt   .lbx .lbt   .mnx .mnt
//   .pjx .pjt   .dbc .dct
struct TableName {
  std::string base;                   // "data/CUST"
  std::string table_suffix = ".dbf";  // or ".scx", ...
  // The memo file's ending where the table's kind fixes it (".sct" beside
  // ".scx"); empty for a .dbf, whose memo file's ending its dialect gives
  // (".dbt" or ".fpt", from its byte 0).
  std::string memo_suffix;
};

// The table an argument names. Only its last path component is reduced:
// one that ends in ".dbf", ".dbt" or ".fpt", or in one of the endings of
// FoxPro's other table files or their memo files (in any case), loses
// just that ending, any other ends at its first ".". So CUST, CUST.DBF,
// CUST.X and CUST.dbf.old all name CUST.dbf, my.table.dbf names
// my.table.dbf, data.v2/CUST names data.v2/CUST.dbf, and FORM.scx,
// FORM.SCT and my.form.scx name the forms FORM.scx and my.form.scx.
TableName table_name_of(const std::string& argument);

// The base name alone of table_name_of.
std::string base_name_of(const std::string& argument);

// The table file's name as formed (base name and ending), before it is
// looked for.
std::string table_file_of(const TableName& name);

// The memo file's name as formed for a table whose byte 0 is `signature`
// (-1: not read): the kind's ending, or that of the table's dialect.
std::string memo_file_of(const TableName& name, int signature);

// Whether `a` and `b` are the same name but for the case of ASCII
// letters, as MS-DOS compares names.
bool equal_ignoring_ascii_case(const std::string& a, const std::string& b);

// The name under which the file `formed` (base name and suffix) is found.
// On a file system that tells case apart, a formed name that does not
// exist falls back to the one entry of its directory that equals it
// ignoring ASCII case, as MS-DOS would find it. With none, or more than
// one, the formed name is returned unchanged. On a file system that does
// not tell case apart, the name is the directory's own spelling of it.
std::string resolve_file_name(FileOps& ops, const std::string& formed);

// Why the file `name` that cannot be opened with `error` is not there:
// for ENOENT where two or more entries of its directory differ from it
// only in case, that which is meant cannot be told (naming them); else
// the error's own text.
std::string describe_missing_file(FileOps& ops, const std::string& name,
                                  int error);

// The table's byte 0, read through a descriptor of its own; -1 where it
// cannot be read.
int table_signature(FileOps& ops, const std::string& table_path);

// The name of the memo file of the table `table_path`: memo_file_of with
// the table's byte 0, found as resolve_file_name finds it. A .dbf that
// cannot be read, or of no dialect zelvorn packs, gets ".dbt".
std::string memo_name_of(FileOps& ops, const TableName& name,
                         const std::string& table_path);

}  // namespace zelvorn

#endif  // ZELVORN_SURROUNDINGS_TABLE_NAMES_H_
