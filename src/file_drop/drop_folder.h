#pragma once
// Batch folders for files that arrive without a path of their own (dropped
// virtual files, caught export downloads), and names that are safe to write.
// Plain functions without state; any thread.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace velloran {

// The error when every counter of one second is taken.
inline constexpr std::string_view kDropFolderExhausted = "Could not create a folder for the dropped files.";
inline constexpr int kMaxDropFoldersPerSecond = 1000;
inline constexpr std::string_view kFallbackFileName = "Attachment";

using UtcClock = std::function<std::chrono::system_clock::time_point()>;

// The system clock.
std::chrono::system_clock::time_point system_utc_now();

// "YYYY-MM-DD" and "HHMMSS" of a time, UTC; before 1970 counts as 1970-01-01 00:00:00.
struct DatedName {
  std::string date;
  std::string time;
};
DatedName dated_name(std::chrono::system_clock::time_point now);

// Creates <base>/YYYY-MM-DD/HHMMSS-N, a new empty folder made by this very
// call (N from 1 to 1000), and the base and date folders as needed. The
// error is kDropFolderExhausted or the system's "<message> (os error N)".
Result<std::string> create_drop_folder(const std::string& base, const UtcClock& clock = system_utc_now);

// A name that is one safe path component: no forbidden character, no
// trailing space or dot, no reserved device name, never empty.
std::string sanitize_file_name_component(std::string_view text);

// Takes the next safe component off the front of a relative name (split at
// "\" and "/", empty, "." and ".." parts skipped); nothing when none is left.
std::optional<std::string> next_safe_path_component(std::string_view& rest);

// Every safe component of a relative name, in order.
std::vector<std::string> safe_path_components(std::string_view name);

}  // namespace velloran
