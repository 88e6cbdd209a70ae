#pragma once
#include <string>
#include <string_view>

namespace velloran {

// The path in the form that is not held to MAX_PATH (260 units):
// \\?\C:\... or \\?\UNC\server\share\..., made absolute with its "." and ".."
// resolved and its slashes turned first, as the system does nothing of that
// in this form. A path already in a device form, or one that cannot be made
// absolute, goes as it is. Any thread.
std::wstring file_path(std::string_view utf8);

}  // namespace velloran
