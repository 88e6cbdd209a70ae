/*
 * Turns cairo-style premultiplied 32-bit pixel rows into a PNG held in memory, using libpng.
 * encode_png checks the input and picks RGB or RGBA by scanning for a non-opaque pixel. It then
 * hands the work to write_png, which converts each row into one reused buffer and writes it out;
 * libpng sends its output to the string through write_bytes. A libpng error jumps back to
 * write_png's setjmp and the result becomes an error, and the libpng structs are destroyed on
 * every path. append_base64 stands apart: it encodes any bytes as base64 text.
 */
#include "snap/png_encode.h"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <vector>

namespace velloran {

namespace {

// memcpy reads the word at any alignment and in the machine's byte order, which is the order the
// pixel words are defined in.
std::uint32_t word_at(const std::uint8_t* at) {
  std::uint32_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

// True only if every alpha byte is 0xff; returns at the first translucent pixel. Called only with
// has_alpha, since RGB24's top byte means nothing.
bool is_opaque(const PixelRows& p) {
  for (int y = 0; y < p.height; ++y) {
    const std::uint8_t* row = p.data + y * p.stride;
    for (int x = 0; x < p.width; ++x) {
      if ((word_at(row + 4 * x) >> 24) != 0xff) return false;
    }
  }
  return true;
}

// Drops the top byte and writes R, G, B from bits 16 to 23, 8 to 15 and 0 to 7.
void to_rgb(const std::uint8_t* in, int width, std::uint8_t* out) {
  for (int x = 0; x < width; ++x, out += 3) {
    const std::uint32_t w = word_at(in + 4 * x);
    out[0] = static_cast<std::uint8_t>(w >> 16);
    out[1] = static_cast<std::uint8_t>(w >> 8);
    out[2] = static_cast<std::uint8_t>(w);
  }
}

// As cairo unpremultiplies: rounded, and a colour above its alpha (not a
// valid premultiplied pixel) wraps as cairo's byte store wraps it.
void to_rgba(const std::uint8_t* in, int width, std::uint8_t* out) {
  for (int x = 0; x < width; ++x, out += 4) {
    const std::uint32_t w = word_at(in + 4 * x);
    const std::uint32_t alpha = w >> 24;
    // Fully transparent pixels come out as all zero, which also keeps the division below from
    // dividing by zero.
    if (alpha == 0) {
      out[0] = out[1] = out[2] = out[3] = 0;
      continue;
    }
    // Rounded c * 255 / alpha. Example: c = 64, alpha = 128 gives (16320 + 64) / 128 = 128.
    // Example: c = 200, alpha = 100 gives 510, which the cast wraps to 254.
    auto straight = [alpha](std::uint32_t c) { return static_cast<std::uint8_t>((c * 255 + alpha / 2) / alpha); };
    out[0] = straight((w >> 16) & 0xff);
    out[1] = straight((w >> 8) & 0xff);
    out[2] = straight(w & 0xff);
    out[3] = static_cast<std::uint8_t>(alpha);
  }
}

// libpng's write callback: appends to the string that encode_png passes as the io pointer.
void write_bytes(png_structp png, png_bytep data, std::size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}

void flush_nothing(png_structp) {}

// Must not return to libpng: it jumps to write_png's setjmp with the value 1.
[[noreturn]] void on_png_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }

void ignore_warning(png_structp, png_const_charp) {}

// libpng reports errors by longjmp: only plain data lives in this frame.
bool write_png(png_structp png, png_infop info, const PixelRows& p, bool rgba, std::uint8_t* row) {
  // A png_longjmp from on_png_error comes back here with a nonzero value, so any libpng failure
  // further down returns false.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_set_compression_buffer_size(png, 1 << 17);  // fewer, larger IDAT chunks
  png_set_IHDR(png, info, static_cast<png_uint_32>(p.width), static_cast<png_uint_32>(p.height), 8,
               rgba ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);
  // Every row reuses the caller's buffer, which is width * 3 or width * 4 bytes to match the
  // colour type set in IHDR.
  for (int y = 0; y < p.height; ++y) {
    const std::uint8_t* in = p.data + y * p.stride;
    if (rgba) {
      to_rgba(in, p.width, row);
    } else {
      to_rgb(in, p.width, row);
    }
    png_write_row(png, row);
  }
  png_write_end(png, info);
  return true;
}

}  // namespace

Result<std::string> encode_png(const PixelRows& p) {
  // The stride must hold at least one 4-byte word per pixel: width 100 needs a stride of 400 or
  // more.
  if (!p.data || p.width <= 0 || p.height <= 0 || p.stride < 4 * static_cast<std::size_t>(p.width)) {
    return make_error("the picture could not be encoded as PNG");
  }
  // An ARGB32 picture whose alpha is 0xff everywhere is written as RGB.
  const bool rgba = p.has_alpha && !is_opaque(p);
  const std::size_t row_bytes = static_cast<std::size_t>(p.width) * (rgba ? 4 : 3);
  std::vector<std::uint8_t> row(row_bytes);
  std::string out;
  // Room for an unpacked picture: a packed one never needs to grow.
  out.reserve((row_bytes + 1) * static_cast<std::size_t>(p.height) + 1024);

  // If either create call fails, written stays false and the same error is returned.
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, on_png_error, ignore_warning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  bool written = false;
  if (info) {
    png_set_write_fn(png, &out, write_bytes, flush_nothing);
    written = write_png(png, info, p, rgba, row.data());
  }
  // Runs after write_png has returned, on success and on failure, so no longjmp can skip it.
  png_destroy_write_struct(&png, &info);
  if (!written) return make_error("the picture could not be encoded as PNG");
  return out;
}

// Output grows by 4 characters for each 3 bytes, rounded up: 5 bytes give (5 + 2) / 3 * 4 = 8
// characters. No bytes append nothing.
void append_base64(std::string& out, std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::size_t start = out.size();
  out.resize(start + (bytes.size() + 2) / 3 * 4);
  char* to = out.data() + start;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3, to += 4) {
    // Three bytes make 24 bits, read out as four 6-bit digit indexes.
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    to[0] = kDigits[n >> 18];
    to[1] = kDigits[(n >> 12) & 63];
    to[2] = kDigits[(n >> 6) & 63];
    to[3] = kDigits[n & 63];
  }
  if (const std::size_t left = bytes.size() - i; left > 0) {
    // Missing bytes count as zero. One leftover byte ends in "==", two end in a single "=".
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (left == 2 ? std::uint32_t{bytes[i + 1]} << 8 : 0);
    to[0] = kDigits[n >> 18];
    to[1] = kDigits[(n >> 12) & 63];
    to[2] = left == 2 ? kDigits[(n >> 6) & 63] : '=';
    to[3] = '=';
  }
}

}  // namespace velloran
