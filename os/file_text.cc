#include "os/file_text.h"

#include <cstring>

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
  if (directory.size() == 1) return directory;  // "/"
  directory.pop_back();
  return directory;
}

}  // namespace zelvorn
