#pragma once
// How the system writes local paths and names them to its programs and its
// users. One file per platform implements these, the build choosing it:
// native_paths_posix.cpp or native_paths_win32.cpp.
#include <optional>
#include <string>
#include <string_view>

namespace velloran {

// The characters that separate the components of a path: "/", or either
// slash on Windows.
std::string_view path_separators();

// The path of a file URI for an absolute path: a head written as it is
// ("/C:" for a Windows drive, else nothing) and the rest, to be escaped,
// with forward slashes throughout.
struct UriPath {
  std::string head;
  std::string rest;
};
UriPath uri_path_of(std::string_view absolute_path);

// The plain form of an absolute path that the C++ library reads as the
// system does: Windows' "\\?\C:\x" and "\\?\UNC\server\share" lose their
// prefix; elsewhere the path as it is.
std::string without_long_path_prefix(std::string absolute_path);

// What the opener of documents is handed for an absolute path: its file URI,
// or on Windows the path itself.
std::string document_target(const std::string& absolute_path);

// The log folder as the users are told of it: on Windows as they know it,
// %LOCALAPPDATA%\<identifier>\logs; elsewhere the folder itself, or words
// for it when it is not known.
std::string log_folder_for_users(std::string_view identifier, const std::optional<std::string>& log_dir);

}  // namespace velloran
