/*
 * Cuts and joins paths as plain text; only absolute_path_of asks the system, for the current
 * directory. What counts as absolute rests with path_root_at, which the absolute and normalizing
 * functions consult first.
 */
#include "os/file_text.h"

#include <cstring>
#include <vector>

namespace zelvorn {

std::string describe_error(int error) { return std::strerror(error); }

PathParts split_path(const std::string& path) {
  std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return {std::string(), path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

std::string directory_of(const std::string& path) {
  std::string directory = split_path(path).directory;
  if (directory.empty()) return ".";
  // Popping the slash here would leave an empty name instead of the root.
  if (directory.size() == 1) return directory;  // "/"
  directory.pop_back();
  return directory;
}

bool is_absolute_path(const std::string& path) {
  return path_root_at(path) != std::string::npos;
}

std::string absolute_path_in(const std::string& dir, const std::string& name) {
  if (is_absolute_path(name)) return name;
  std::string rest = name;
  while (rest.compare(0, 2, "./") == 0) rest.erase(0, 2);
  // A directory of "/" already ends in the separator, so "x" gives "/x", not "//x".
  if (!dir.empty() && dir.back() == '/') return dir + rest;
  return dir + "/" + rest;
}

std::string absolute_path_of(FileOps& ops, const std::string& name) {
  if (is_absolute_path(name)) return name;
  std::string dir;
  // The error code is dropped, so a caller may get a relative path back.
  if (ops.current_directory(&dir) != 0) return name;
  return absolute_path_in(dir, name);
}

std::string lexically_normal(const std::string& path) {
  const std::string::size_type root = path_root_at(path);
  if (root == std::string::npos) return path;
  std::vector<std::string> parts;
  std::size_t at = root + 1;
  while (at <= path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(at, slash - at);
    if (part == "..") {
      // A ".." at the root has nothing to remove: "/../a" gives "/a".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = slash + 1;
  }
  // Keeps what stands before the root slash, such as "C:" with root 2.
  std::string out = path.substr(0, root);
  for (const std::string& part : parts) out += "/" + part;
  // With no parts left, as from "/a/..", the root slash is put back.
  return out.size() == root ? out + "/" : out;
}

}  // namespace zelvorn
