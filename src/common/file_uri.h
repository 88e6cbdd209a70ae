#pragma once
// Local paths as absolute paths and as file:// URIs, for the desktop's
// openers and the clipboard's and drag's URI lists.
#include <optional>
#include <string>
#include <string_view>

namespace velloran {

// The path taken against the folder when it is relative (the empty path is
// the folder itself); nothing when it is relative and the folder is unknown (empty).
std::optional<std::string> absolute_path(std::string_view path, std::string_view current_dir);

// "file://" and the absolute path with every byte but the unreserved ones
// and "/" percent-encoded, so no opener reads any part of it as an option,
// a query or another scheme.
std::string file_uri(std::string_view absolute_path);

// The local path of a file URI ("file:///p", "file://localhost/p"), its
// escapes decoded; nothing for another scheme or host, a query or fragment,
// a bad escape, or an escaped "/" or NUL.
std::optional<std::string> file_uri_path(std::string_view uri);

}  // namespace velloran
