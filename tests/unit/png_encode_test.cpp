// Snapshot PNGs against cairo's own writer: decoded, both give the same
// colour type and the same bytes, for opaque, translucent and clear pixels,
// colours above their alpha, the unused byte of RGB24 and padded rows.
#include "snap/png_encode.h"

#include <cairo.h>
#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace velloran {
namespace {

// A PNG read back through libpng's simplified API. When reading fails, bytes is empty, and if it
// failed at the start all the sizes stay 0 as well.
struct Decoded {
  png_uint_32 width = 0, height = 0, format = 0;
  std::vector<std::uint8_t> bytes;  // in the file's own format
};

Decoded decode(const std::string& png) {
  Decoded d;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return d;
  d.width = image.width;
  d.height = image.height;
  d.format = image.format;
  // PNG_IMAGE_SIZE gives the buffer size for the whole image in the file's own format; the row
  // stride passed is 0.
  d.bytes.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, d.bytes.data(), 0, nullptr)) d.bytes.clear();
  return d;
}

// A cairo stream callback that appends each chunk to the std::string given as the closure. It
// never reports an error.
cairo_status_t append(void* out, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

std::string cairo_png(cairo_surface_t* surface) {
  std::string png;
  EXPECT_EQ(cairo_surface_write_to_png_stream(surface, append, &png), CAIRO_STATUS_SUCCESS);
  return png;
}

// A surface of `format` whose rows are `stride` bytes apart, filled with `words`.
struct Surface {
  // Filled with 0xa5 first, so the padding after each row's pixels is not zero. An encoder that
  // read past the width would change the output.
  std::vector<std::uint8_t> memory;
  cairo_surface_t* surface = nullptr;
  // Copies width words per row; words must hold at least width times height entries.
  Surface(cairo_format_t format, int width, int height, int stride, const std::vector<std::uint32_t>& words)
      : memory(static_cast<std::size_t>(stride) * height, 0xa5) {
    for (int y = 0; y < height; ++y) {
      std::memcpy(memory.data() + y * stride, words.data() + y * width, 4 * static_cast<std::size_t>(width));
    }
    // cairo draws straight into memory, so memory must outlive the surface. The destructor body
    // destroys the surface before the members are destroyed.
    surface = cairo_image_surface_create_for_data(memory.data(), format, width, height, stride);
  }
  ~Surface() { cairo_surface_destroy(surface); }
  // The last flag is true only for ARGB32, so for RGB24 the top byte is not treated as alpha.
  PixelRows rows() const {
    return PixelRows{memory.data(), cairo_image_surface_get_width(surface), cairo_image_surface_get_height(surface),
                     static_cast<std::size_t>(cairo_image_surface_get_stride(surface)),
                     cairo_image_surface_get_format(surface) == CAIRO_FORMAT_ARGB32};
  }
};

// Decoded pixels and format are compared, not the files, so the two encoders may compress
// differently. The format is also checked against the case's expected one; all-opaque input gives
// RGB.
void expect_as_cairo(const Surface& s, png_uint_32 format) {
  auto ours = encode_png(s.rows());
  ASSERT_TRUE(ours) << ours.error().text;
  const Decoded mine = decode(*ours);
  const Decoded theirs = decode(cairo_png(s.surface));
  ASSERT_FALSE(theirs.bytes.empty());
  EXPECT_EQ(mine.width, theirs.width);
  EXPECT_EQ(mine.height, theirs.height);
  EXPECT_EQ(theirs.format, format);
  EXPECT_EQ(mine.format, theirs.format);
  EXPECT_EQ(mine.bytes, theirs.bytes);
}

TEST(PngEncode, DecodesToCairosPixels) {
  // A fixed seed, so the noise is the same on every run.
  std::mt19937 random(21);
  std::vector<std::uint32_t> noise(33 * 17);
  for (auto& w : noise) w = random();
  std::vector<std::uint32_t> opaque = noise;
  // Sets every word's top byte, the alpha of an ARGB32 pixel, to 0xff.
  for (auto& w : opaque) w |= 0xff000000;
  // Premultiplied edge values: clear with colour left in it, alpha 1, half,
  // 254, colour equal to alpha, colour above alpha (wraps as cairo's does).
  const std::vector<std::uint32_t> edges = {0x00000000, 0x00ffffff, 0x01010101, 0x01000100, 0x80808080, 0x80402010,
                                            0xfefefefe, 0xfe000001, 0x0a0a0a0a, 0x0ac8ff00, 0x7fff8001, 0xffffffff,
                                            0xff000000, 0xff123456, 0x40404040, 0x02030102};
  struct Case {
    const char* name;
    cairo_format_t format;
    int width, height, stride;
    const std::vector<std::uint32_t>* words;
    png_uint_32 png_format;
  };
  const Case cases[] = {
      {"translucent edge values", CAIRO_FORMAT_ARGB32, 4, 4, 16, &edges, PNG_FORMAT_RGBA},
      {"random words, alpha and all", CAIRO_FORMAT_ARGB32, 33, 17, 33 * 4, &noise, PNG_FORMAT_RGBA},
      {"opaque: RGB", CAIRO_FORMAT_ARGB32, 33, 17, 33 * 4, &opaque, PNG_FORMAT_RGB},
      {"padded rows", CAIRO_FORMAT_ARGB32, 33, 17, 33 * 4 + 20, &noise, PNG_FORMAT_RGBA},
      {"RGB24: the top byte unused", CAIRO_FORMAT_RGB24, 33, 17, 33 * 4 + 8, &noise, PNG_FORMAT_RGB},
      {"one pixel", CAIRO_FORMAT_ARGB32, 1, 1, 4, &edges, PNG_FORMAT_RGBA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Surface s(c.format, c.width, c.height, c.stride, *c.words);
    expect_as_cairo(s, c.png_format);
  }
}

// Refused in turn: zero width, zero height, two pixels per row when the stride holds only 4 bytes,
// and null data. One pixel in 4 bytes is accepted.
TEST(PngEncode, RefusesAnEmptyPicture) {
  const std::uint32_t pixel = 0xff000000;
  const auto* data = reinterpret_cast<const std::uint8_t*>(&pixel);
  EXPECT_FALSE(encode_png(PixelRows{data, 0, 1, 4, true}));
  EXPECT_FALSE(encode_png(PixelRows{data, 1, 0, 4, true}));
  EXPECT_FALSE(encode_png(PixelRows{data, 2, 1, 4, true}));  // rows shorter than the width
  EXPECT_FALSE(encode_png(PixelRows{nullptr, 1, 1, 4, true}));
  EXPECT_TRUE(encode_png(PixelRows{data, 1, 1, 4, true}));
}

// Output starts as "x" to show that append_base64 appends rather than overwrites. Inputs of 0 to 6
// bytes cover no, one and two padding characters, and the last two put '/' and '+' in the output.
TEST(PngEncode, Base64) {
  const struct {
    std::string bytes, text;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00\x3e\x3f", 5), "//4APj8="}, {"\xfb\xef", "++8="}};
  for (const auto& c : cases) {
    std::string out = "x";
    append_base64(out, {reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()});
    EXPECT_EQ(out, "x" + c.text) << c.text;
  }
}

}  // namespace
}  // namespace velloran
