// Arbitrary bytes through the JSON writer and reader: a text of any bytes is
// written the same whole and in pieces of a size the input picks, always
// reads back (as the bytes themselves where they are UTF-8, as nlohmann-json
// writes it too), and whatever the reader takes is written and read back the
// same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] * 3;
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  const velloran::Json text = bytes;
  const std::string whole = velloran::to_json(text);
  std::string joined;
  if (!velloran::write_json_pieces(text, "", piece, [&](std::string_view p) {
        if (p.size() > piece) __builtin_trap();
        joined.append(p);
        return true;
      })) {
    __builtin_trap();
  }
  if (joined != whole) __builtin_trap();
  auto back = velloran::parse_json_text(whole);
  if (!back || !back->is_string()) __builtin_trap();
  if (velloran::is_valid_utf8(bytes)) {
    if (back->get_ref<const std::string&>() != bytes) __builtin_trap();
    if (whole != text.dump()) __builtin_trap();
  }

  if (auto value = velloran::parse_json_text(bytes)) {
    auto again = velloran::parse_json_text(velloran::to_json(*value));
    if (!again || velloran::to_json(*again) != velloran::to_json(*value)) __builtin_trap();
  }
  return 0;
}
