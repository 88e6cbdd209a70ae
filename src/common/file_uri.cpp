#include "common/file_uri.h"

namespace velloran {
namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool starts_with_no_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

#ifdef _WIN32

namespace {
bool is_separator(char c) { return c == '\\' || c == '/'; }
bool is_drive_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
}  // namespace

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

#else

std::optional<std::string> absolute_path(std::string_view path, std::string_view current_dir) {
  if (path.starts_with('/')) return std::string(path);
  if (current_dir.empty()) return std::nullopt;
  std::string absolute(current_dir);
  if (path.empty()) return absolute;
  if (!absolute.ends_with('/')) absolute += '/';
  absolute.append(path);
  return absolute;
}

#endif

std::string file_uri(std::string_view absolute_path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
#ifdef _WIN32
  // "file:///C:/dir/name": the drive after a slash, forward slashes throughout.
  std::string forward(absolute_path);
  for (char& c : forward) {
    if (c == '\\') c = '/';
  }
  if (forward.size() >= 2 && forward[1] == ':') {
    uri += '/';
    uri += forward[0];
    uri += ':';
    forward.erase(0, 2);
  }
  for (unsigned char c : forward) {
#else
  for (unsigned char c : absolute_path) {
#endif
    if (is_unreserved(c) || c == '/') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xF];
    }
  }
  return uri;
}

std::optional<std::string> file_uri_path(std::string_view uri) {
  if (!starts_with_no_case(uri, "file://")) return std::nullopt;
  std::string_view rest = uri.substr(7);
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view host = rest.substr(0, slash);
  if (!host.empty() && !starts_with_no_case(host, "localhost")) return std::nullopt;
  if (host.size() > 0 && host.size() != 9) return std::nullopt;
  rest.remove_prefix(slash);
  std::string path;
  path.reserve(rest.size());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '?' || c == '#') return std::nullopt;
    if (c != '%') {
      path += c;
      continue;
    }
    if (i + 2 >= rest.size()) return std::nullopt;
    const int high = hex_value(rest[i + 1]), low = hex_value(rest[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    const char decoded = static_cast<char>(high * 16 + low);
    if (decoded == '/' || decoded == '\0') return std::nullopt;
    path += decoded;
    i += 2;
  }
  return path;
}

}  // namespace velloran
