#pragma once
// The desktop's own programs: the default browser and document opener
// (ShellExecuteW), and Explorer to show a file in its folder.
#include <optional>
#include <string>

#include "common/result.h"

namespace velloran::win32 {

// ShellExecuteW "open" with COM set up (apartment-threaded) on the calling
// worker thread around it: nothing on success, else the value it returned.
std::optional<long> shell_open(const std::string& target);

// The argument of explorer.exe: "/select,<path>" for a file, the path for a
// folder, as one argument.
std::wstring reveal_argument(const std::string& absolute_path, bool is_folder);
// explorer.exe with "/select,<path>" for a file, the folder itself for a
// folder. Returns at once.
Status reveal_in_explorer(const std::string& absolute_path, bool is_folder);

}  // namespace velloran::win32
