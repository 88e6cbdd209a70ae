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
#else
inline constexpr int kWin32FileNotFound = 2;
inline constexpr int kWin32PathNotFound = 3;
inline constexpr int kWin32AccessDenied = 5;
#endif

// A new, empty folder under the system's temporary folder; empty on failure.
std::string make_temp_folder(std::string_view prefix);

}  // namespace velloran::test
