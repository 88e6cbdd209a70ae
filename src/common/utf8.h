#pragma once
#include <cstddef>
#include <string_view>

namespace velloran {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The longest start of well-formed UTF-8 text that fits max_bytes without
// splitting a character.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

}  // namespace velloran
