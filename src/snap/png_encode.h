#pragma once
// Snapshots as PNG, made for speed: a tile of a full-page snapshot is
// encoded once and read once, so zlib's fastest level and the cheapest
// filter beat a smaller file. The pixels decode exactly as cairo's own PNG
// writer gives them: opaque pictures as RGB, others as RGBA with the colour
// divided by alpha as cairo divides it.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/result.h"

namespace velloran {

// Rows of 32-bit words in the machine's byte order, 0xAARRGGBB with the
// colour premultiplied by alpha (cairo's ARGB32); with `has_alpha` false the
// top byte is unused (cairo's RGB24).
struct PixelRows {
  const std::uint8_t* data = nullptr;
  int width = 0, height = 0;
  std::size_t stride = 0;  // bytes from one row to the next
  bool has_alpha = true;
};

Result<std::string> encode_png(const PixelRows& pixels);

// Appends the standard base64 form of `bytes` (with padding).
void append_base64(std::string& out, std::span<const std::uint8_t> bytes);

}  // namespace velloran
