// The names of a table's two files.
#ifndef ZELVORN_PLAN_TABLE_NAMES_H_
#define ZELVORN_PLAN_TABLE_NAMES_H_

#include <string>

#include "os/file_ops.h"

namespace zelvorn {

// The fixed name the old memo file is moved to. It is relative, so it
// always lies in the current directory.
extern const char kBackupName[];

// The base name of a command-line argument. Only its last path component
// is reduced: one that ends in ".dbf", ".dbt" or ".fpt" (in any case) loses just
// that ending, any other ends at its first ".". So CUST, CUST.DBF, CUST.X
// and CUST.dbf.old all give CUST, my.table.dbf gives my.table, and
// data.v2/CUST stays data.v2/CUST.
std::string base_name_of(const std::string& argument);

// Whether `a` and `b` are the same name but for the case of ASCII
// letters, as MS-DOS compares names.
bool equal_ignoring_ascii_case(const std::string& a, const std::string& b);

// The name under which the file `formed` (base name and suffix) is found.
// On a file system that tells case apart, a formed name that does not
// exist falls back to the one entry of its directory that equals it
// ignoring ASCII case, as MS-DOS would find it. With none, or more than
// one, the formed name is returned unchanged.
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

// The name of the memo file of the table `table_path`: the base name
// with the memo suffix of the table's dialect (".dbt" or ".fpt", from its
// byte 0), found as resolve_file_name finds it. A table that cannot be
// read, or of no dialect zelvorn packs, gets ".dbt".
std::string memo_name_of(FileOps& ops, const std::string& base_name,
                         const std::string& table_path);

}  // namespace zelvorn

#endif  // ZELVORN_PLAN_TABLE_NAMES_H_
