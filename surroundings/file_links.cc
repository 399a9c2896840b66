#include "surroundings/file_links.h"

#include <cerrno>

#include "base/pack_status.h"
#include "os/file_text.h"
#include "surroundings/table_names.h"

namespace zelvorn {

namespace {

// The path a link's text names: an absolute text as it is, a relative
// one from the directory that holds the link.
std::string link_target_path(const std::string& link, const std::string& text) {
  if (is_absolute_path(text)) return text;
  return split_path(link).directory + text;
}

// "a link to ../real/CUST.dbt", or nothing when `name` is no link.
std::string through_links(const std::string& name, const std::string& target) {
  return target == name ? std::string() : " (a link to " + target + ")";
}

}  // namespace

int follow_links(FileOps& ops, const std::string& name, std::string* target,
                 FileInfo* info) {
  std::string path = name;
  for (int hops = 0;; ++hops) {
    int error = ops.lstat(path, info);
    if (error != 0) {
      *target = path;
      return error;
    }
    if (!info->is_symlink) break;
    if (hops == kMostLinkHops) {
      *target = path;
      return ELOOP;
    }
    std::string text;
    error = ops.read_link(path, &text);
    if (error != 0) {
      *target = path;
      return error;
    }
    path = link_target_path(path, text);
  }
  *target = path;
  return 0;
}

bool resolve_table_links(FileOps& ops, const std::string& name,
                         std::string* target, FileFault* fault) {
  FileInfo info;
  int error = follow_links(ops, name, target, &info);
  // A name under which nothing stands is left for the open to tell, as
  // it always was; a link that leads nowhere is told with its end.
  if (error == ENOENT && *target == name) return true;
  if (error == 0 && info.is_directory) error = EISDIR;
  if (error != 0) {
    *fault = {PackStatus::kTableOpenFailed, name + through_links(name, *target),
              "cannot open", describe_error(error)};
    *target = name;
    return false;
  }
  return true;
}

bool resolve_memo_links(FileOps& ops, const std::string& name,
                        std::string* target, FileInfo* info, FileFault* fault) {
  std::string followed;
  int error = follow_links(ops, name, &followed, info);
  const std::string shown = name + through_links(name, followed);
  *target = name;
  if (error != 0) {
    const bool missing = error == ENOENT && followed == name;
    *fault = {PackStatus::kMemoCannotMoveAside, shown,
              missing ? "cannot find it" : "cannot follow the link",
              missing ? describe_missing_file(ops, name, error)
                      : describe_error(error)};
    return false;
  }
  if (!info->is_regular) {
    *fault = {PackStatus::kMemoCannotMoveAside, shown,
              "cannot move it to " + std::string(kBackupName),
              "not a regular file"};
    return false;
  }
  if (info->link_count > 1) {
    *fault = {PackStatus::kMemoCannotMoveAside, shown,
              "cannot move it to " + std::string(kBackupName),
              "the file has " + std::to_string(info->link_count) +
                  " names (hard links); a pack would leave the others "
                  "holding the old memos"};
    return false;
  }
  *target = followed;
  return true;
}

}  // namespace zelvorn
