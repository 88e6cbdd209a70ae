#pragma once
// UTF-16 text as Windows keeps file names, and back.
#include <string>
#include <string_view>

namespace velloran {

// Ill-formed input (not expected from valid UTF-8 text) gives U+FFFD for each bad sequence.
std::u16string utf8_to_utf16(std::string_view text);
// Every unpaired surrogate becomes U+FFFD; nothing is dropped.
std::string utf16_to_utf8(std::u16string_view text);

}  // namespace velloran
