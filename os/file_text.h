// What every part of the program says about files: the system's text for
// an errno value, a path cut into its directory and its leaf, and a path
// made absolute.
#ifndef ZELVORN_OS_FILE_TEXT_H_
#define ZELVORN_OS_FILE_TEXT_H_

#include <string>

#include "os/file_ops.h"

namespace zelvorn {

// The system's text for errno value `error`: "No such file or directory".
std::string describe_error(int error);

// A path cut at its last '/': "data/CUST.dbf" gives "data/" and
// "CUST.dbf"; a path without '/' gives "" and itself.
struct PathParts {
  std::string directory;  // with its trailing '/', or empty
  std::string leaf;
};
PathParts split_path(const std::string& path);

// Where the '/' that begins an absolute path's root lies: 0 on POSIX
// ("/data/T.dbf"); on Windows also 2 for a drive ("C:/DATA/T.DBF") and
// the end of the share for a UNC name ("//server/share/DATA/T.DBF").
// std::string::npos for a relative path. Each system's file of os/
// defines it.
std::string::size_type path_root_at(const std::string& path);
bool is_absolute_path(const std::string& path);

// The directory a path names its file in, for a file call: "." for a
// bare leaf, "/" for a file in the root.
std::string directory_of(const std::string& path);

// `name` as an absolute path from the directory `dir` (absolute): a name
// that is absolute already is kept, a leading "./" dropped.
std::string absolute_path_in(const std::string& dir, const std::string& name);

// `name` as an absolute path from the current directory; left as it is
// when that cannot be had.
std::string absolute_path_of(FileOps& ops, const std::string& name);

// The absolute `path` with "." and ".." worked out as written, for a
// message: "/a/run/../data/T.dbf" gives "/a/data/T.dbf". Right where the
// directories on the way are no symbolic links, as those of a path made
// from the current directory are not.
std::string lexically_normal(const std::string& path);

}  // namespace zelvorn

#endif  // ZELVORN_OS_FILE_TEXT_H_
