#pragma once
#include <cstddef>
#include <string_view>

namespace velloran {

struct Utf8Step {
  std::size_t length;  // of the sequence, or of its maximal valid prefix
  bool valid;
};

// One UTF-8 sequence at p, p < end (well-formed per Unicode table 3-7: no
// overlong forms, no surrogates, nothing above U+10FFFF). Inline: the JSON
// reader and writer step through every non-ASCII character with it.
inline Utf8Step utf8_step(const char* p, const char* end) {
  const auto lead = static_cast<unsigned char>(p[0]);
  if (lead < 0x80) return {1, true};
  std::size_t more;
  unsigned lo = 0x80, hi = 0xBF;  // allowed range of the next byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    more = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    more = 2;
    if (lead == 0xE0) lo = 0xA0;  // overlong
    if (lead == 0xED) hi = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    more = 3;
    if (lead == 0xF0) lo = 0x90;  // overlong
    if (lead == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {1, false};
  }
  for (std::size_t i = 1; i <= more; ++i) {
    if (p + i == end) return {i, false};
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < lo || c > hi) return {i, false};
    lo = 0x80;
    hi = 0xBF;
  }
  return {more + 1, true};
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The longest start of well-formed UTF-8 text that fits max_bytes without
// splitting a character.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

}  // namespace velloran
