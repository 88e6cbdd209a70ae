/*
 * Formats COM failure codes as "0x" and eight upper-case hex digits, alone, after a description,
 * or inside "HRESULT(...)".
 */
#include "common/com_error.h"

#include <cstdio>

namespace velloran {
namespace {

std::string hex_code(std::uint32_t code) {
  // 11 bytes: "0x", eight digits and the closing NUL.
  char text[11];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
  return text;
}

}  // namespace

std::string com_error_text(std::uint32_t code, std::string_view description) {
  if (description.empty()) return hex_code(code);
  std::string text(description);
  text += " (" + hex_code(code) + ")";
  return text;
}

std::string hresult_text(std::int32_t result) {
  return "HRESULT(" + hex_code(static_cast<std::uint32_t>(result)) + ")";
}

}  // namespace velloran
