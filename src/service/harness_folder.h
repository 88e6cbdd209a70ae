#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/app.h"

namespace velloran {

inline constexpr std::string_view kHarnessFolderFile = "harness-folder.json";
inline constexpr std::string_view kHarnessPickerTitle = "Choose your harness folder (where Claude Code should start)";
inline constexpr std::string_view kNoHarnessFolder = "No harness folder selected";

// Event-loop thread. The folder from "--folder", the saved file or the picker
// (always the picker when forced), saved back to the file when the file can
// hold its name unchanged.
Result<std::string> resolve_harness_folder(const App& app, bool force);

// The value after the first "--folder", if there is one.
std::optional<std::string> folder_argument(const std::vector<std::string>& args);
// The saved folder: the file's bytes as exactly one JSON string.
std::optional<std::string> parse_harness_file(std::string_view bytes);
// An existing folder, links followed; any failure counts as no folder.
bool is_existing_folder(const std::string& path);

}  // namespace velloran
