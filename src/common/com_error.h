#pragma once
// How COM failures read where they reach the user.
#include <cstdint>
#include <string>
#include <string_view>

namespace velloran {

// "<description> (0x80004005)", or the code alone ("0x80004005") when there
// is no description.
std::string com_error_text(std::uint32_t code, std::string_view description);

// "HRESULT(0x80004005)"
std::string hresult_text(std::int32_t result);

}  // namespace velloran
