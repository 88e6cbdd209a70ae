#include "common/native_paths.h"

#include "common/file_uri.h"

namespace velloran {
namespace {
bool is_separator(char c) { return c == '\\' || c == '/'; }
bool is_drive_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
}  // namespace

std::string_view path_separators() { return "\\/"; }

// Absolute: C:\x and C:/x, \\server\share and \\?\C:\x. A path from the root
// of the current drive (\x) takes the current folder's drive.
std::optional<std::string> absolute_path(std::string_view path, std::string_view current_dir) {
  if (path.size() >= 3 && is_drive_letter(path[0]) && path[1] == ':' && is_separator(path[2])) {
    return std::string(path);
  }
  if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) return std::string(path);
  if (current_dir.empty()) return std::nullopt;
  if (!path.empty() && is_separator(path[0])) {
    if (current_dir.size() < 2 || current_dir[1] != ':') return std::nullopt;
    return std::string(current_dir.substr(0, 2)) + std::string(path);
  }
  std::string absolute(current_dir);
  if (path.empty()) return absolute;
  if (!is_separator(absolute.back())) absolute += '\\';
  absolute.append(path);
  return absolute;
}

// "file:///C:/dir/name": the drive after a slash, forward slashes throughout.
UriPath uri_path_of(std::string_view absolute_path) {
  std::string forward(absolute_path);
  for (char& c : forward) {
    if (c == '\\') c = '/';
  }
  if (forward.size() < 2 || forward[1] != ':') return {{}, std::move(forward)};
  return {"/" + forward.substr(0, 2), forward.substr(2)};
}

// The C++ library reads "\\?\C:\x" as a share named "?".
std::string without_long_path_prefix(std::string absolute_path) {
  if (absolute_path.starts_with("\\\\?\\UNC\\")) {
    absolute_path.erase(2, 6);
  } else if (absolute_path.starts_with("\\\\?\\")) {
    absolute_path.erase(0, 4);
  }
  return absolute_path;
}

// ShellExecuteW takes the path itself: no command line reads it, and a
// missing file then fails instead of going to a browser as a URL would.
std::string document_target(const std::string& absolute_path) { return absolute_path; }

std::string log_folder_for_users(std::string_view identifier, const std::optional<std::string>&) {
  return "%LOCALAPPDATA%\\" + std::string(identifier) + "\\logs";
}

}  // namespace velloran
