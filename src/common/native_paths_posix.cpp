/*
 * POSIX path rules: "/" is the only separator, absolute paths need no rewriting, and the document
 * opener gets a file URI.
 */
#include "common/native_paths.h"

#include "common/file_uri.h"

namespace velloran {

std::string_view path_separators() { return "/"; }

std::optional<std::string> absolute_path(std::string_view path, std::string_view current_dir) {
  // A path starting with "/" is already absolute. Any other path is joined to current_dir with one
  // "/": "a/b" under "/home" gives "/home/a/b". Without a current folder it fails.
  if (path.starts_with('/')) return std::string(path);
  if (current_dir.empty()) return std::nullopt;
  std::string absolute(current_dir);
  if (path.empty()) return absolute;
  if (!absolute.ends_with('/')) absolute += '/';
  absolute.append(path);
  return absolute;
}

UriPath uri_path_of(std::string_view absolute_path) { return {{}, std::string(absolute_path)}; }

std::string without_long_path_prefix(std::string absolute_path) { return absolute_path; }

std::string document_target(const std::string& absolute_path) { return file_uri(absolute_path); }

std::string log_folder_for_users(std::string_view, const std::optional<std::string>& log_dir) {
  // Without a known folder, users are shown words in place of a path.
  return log_dir ? *log_dir : "the log folder";
}

}  // namespace velloran
