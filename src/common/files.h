#pragma once
// Small file helpers shared by the parts that keep a file of their own.
#include <string>
#include <string_view>

#include "common/result.h"

namespace velloran {

// "<the system's message> (os error N)"
std::string os_error_text(int error_number);

// Replaces the file whole: the new content goes to a temporary file in the
// same folder that is renamed over the old one, so the file is always either
// the old one or the new one.
Status write_file_atomically(const std::string& path, std::string_view bytes);

}  // namespace velloran
