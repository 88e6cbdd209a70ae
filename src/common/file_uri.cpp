#include "common/file_uri.h"

#include "common/native_paths.h"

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
    // Only the text is lowered, so the prefix must be given in lower case.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::string file_uri(std::string_view absolute_path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const UriPath path = uri_path_of(absolute_path);
  std::string uri = "file://" + path.head;
  for (unsigned char c : path.rest) {
    if (is_unreserved(c) || c == '/') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      // High nibble, then low, in upper case: a space (0x20) becomes "%20".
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
  // With the prefix test above, the host is either empty or "localhost" in any case; "localhostx"
  // fails here.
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
    // An escape needs two more characters, so a trailing "%4" is refused while a trailing "%41" is
    // read.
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
