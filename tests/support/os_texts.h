#pragma once
// What differs between the systems the unit tests run on: the system's error
// texts, temporary folders, and fixtures only POSIX has.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/files.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace velloran::test {

// The system's text for an error: the POSIX text as written here, the
// system's own message of the Win32 error on Windows.
inline std::string os_text([[maybe_unused]] std::string_view posix_text, [[maybe_unused]] int win32_error) {
#ifdef _WIN32
  return os_error_text(win32_error);
#else
  return std::string(posix_text);
#endif
}

#ifdef _WIN32
inline constexpr int kWin32FileNotFound = ERROR_FILE_NOT_FOUND;
inline constexpr int kWin32PathNotFound = ERROR_PATH_NOT_FOUND;
inline constexpr int kWin32AccessDenied = ERROR_ACCESS_DENIED;
inline constexpr int kWin32AlreadyExists = ERROR_ALREADY_EXISTS;
inline constexpr int kWin32InvalidParameter = ERROR_INVALID_PARAMETER;
#else
inline constexpr int kWin32FileNotFound = 2;
inline constexpr int kWin32PathNotFound = 3;
inline constexpr int kWin32AccessDenied = 5;
inline constexpr int kWin32AlreadyExists = 183;
inline constexpr int kWin32InvalidParameter = 87;
#endif

// The separator of the system's paths, and a path written with "/" in the
// system's own form, for the paths a test expects.
#ifdef _WIN32
inline constexpr std::string_view kSeparator = "\\";
#else
inline constexpr std::string_view kSeparator = "/";
#endif
inline std::string native(std::string path) {
#ifdef _WIN32
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
#endif
  return path;
}
// `base` and a relative path written with "/", joined the system's way.
inline std::string native_join(const std::string& base, std::string_view relative) {
  return base + std::string(kSeparator) + native(std::string(relative));
}

// A new, empty folder under the system's temporary folder; empty on failure.
std::string make_temp_folder(std::string_view prefix);

}  // namespace velloran::test
