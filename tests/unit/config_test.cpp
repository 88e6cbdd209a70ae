/*
 * Checks the generated application context against the files in the source tree. It covers the
 * identity strings and parsed package version, and the one compressed splash page, both how
 * load_asset serves it and how it refuses unknown keys or damaged data. It compares the default
 * window icon pixel for pixel with the first image of the icon file. It also checks the shape of
 * the permission catalogue and parse_version on a table of version texts. Each test builds its own
 * context with generated_context(). The helpers read source files, read little-endian words, and
 * decode a 16 × 16 PNG with the platform's own decoder, so the icon check does not rest on the
 * code under test.
 */
#include "main/config.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <wincodec.h>
#include <windows.h>
#else
#include <png.h>
#endif

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

namespace velloran {
namespace {

// Reads a path relative to VELLORAN_SOURCE_DIR in binary mode. A file that cannot be opened
// records a non-fatal failure naming the path and yields an empty string, which callers such as
// the bundle-icon loop then test for.
std::string read_source_file(const std::string& relative) {
  std::ifstream in(std::string(VELLORAN_SOURCE_DIR) + "/" + relative, std::ios::binary);
  EXPECT_TRUE(in) << relative;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Assembles the four bytes starting at `at` as a little-endian 32-bit value; the caller must make
// sure at + 4 does not pass the string's end.
std::uint32_t le32(const std::string& b, std::size_t at) {
  // Each byte goes through unsigned char first, so a byte of 0x80 or more is not sign-extended
  // into the higher bits; bytes 10 00 00 00 give 16.
  auto byte = [&](std::size_t i) { return std::uint32_t{static_cast<unsigned char>(b[at + i])}; };
  return byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
}

// The PNG decoded to straight RGBA, rows top to bottom, by the system's own
// decoder (libpng here, WIC on Windows); empty when it cannot be decoded.
std::vector<std::uint8_t> decode_png_16(const char* data, std::size_t size) {
#ifdef _WIN32
  // Only a successful initialisation, S_FALSE included, is balanced by CoUninitialize at the end;
  // a failure leaves COM as it was and the calls below then fail on their own.
  const bool com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
  std::vector<std::uint8_t> rgba;
  IWICImagingFactory* factory = nullptr;
  IWICStream* stream = nullptr;
  IWICBitmapDecoder* decoder = nullptr;
  IWICBitmapFrameDecode* frame = nullptr;
  IWICFormatConverter* converter = nullptr;
  UINT width = 0, height = 0;
  // The && chain stops at the first failing step and leaves the later pointers null. A frame that
  // is not exactly 16 × 16 also stops it, so rgba stays empty. The converter turns whatever pixel
  // format the PNG holds into 32-bit RGBA without dithering.
  if (SUCCEEDED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&factory))) &&
      SUCCEEDED(factory->CreateStream(&stream)) &&
      SUCCEEDED(stream->InitializeFromMemory(reinterpret_cast<BYTE*>(const_cast<char*>(data)),
                                             static_cast<DWORD>(size))) &&
      SUCCEEDED(factory->CreateDecoderFromStream(stream, nullptr, WICDecodeMetadataCacheOnDemand, &decoder)) &&
      SUCCEEDED(decoder->GetFrame(0, &frame)) && SUCCEEDED(frame->GetSize(&width, &height)) && width == 16 &&
      height == 16 && SUCCEEDED(factory->CreateFormatConverter(&converter)) &&
      SUCCEEDED(converter->Initialize(frame, GUID_WICPixelFormat32bppRGBA, WICBitmapDitherTypeNone, nullptr, 0,
                                      WICBitmapPaletteTypeCustom))) {
    // The stride is 16 * 4 = 64 bytes a row and the buffer is 1024 bytes; a failed copy clears it,
    // so callers see the same empty result as for an undecodable image.
    rgba.resize(16 * 16 * 4);
    if (FAILED(converter->CopyPixels(nullptr, 16 * 4, static_cast<UINT>(rgba.size()), rgba.data()))) rgba.clear();
  }
  // Releases in the reverse order of creation and skips the null entries left by an early failure.
  for (IUnknown* object : std::initializer_list<IUnknown*>{converter, frame, decoder, stream, factory}) {
    if (object) object->Release();
  }
  if (com) CoUninitialize();
  return rgba;
#else
  // The simplified libpng API needs a zeroed png_image carrying PNG_IMAGE_VERSION. begin_read only
  // parses the header, so any size other than 16 × 16 is rejected before pixels are decoded.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data, size) || image.width != 16 || image.height != 16) return {};
  // The format must be set before PNG_IMAGE_SIZE, since the size follows from it: 16 × 16 pixels ×
  // 4 channels = 1024 bytes of 8-bit straight RGBA.
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(image));
  // A row stride of 0 asks for the packed stride with rows top to bottom, matching the WIC branch;
  // no background is given because alpha is kept.
  if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) return {};
  return rgba;
#endif
}

// The identifier depends on the VELLORAN_SECOND_EDITION build flag. The package's version fields
// must be the configured "1.0.6" split into 1, 0 and 6, with empty pre-release and build parts.
TEST(Config, IdentityValues) {
  const Context context = generated_context();
  EXPECT_EQ(context.config.product_name, "Velloran");
  EXPECT_EQ(context.config.version, "1.0.6");
#ifdef VELLORAN_SECOND_EDITION
  EXPECT_EQ(context.config.identifier, "velloran.second");
#else
  EXPECT_EQ(context.config.identifier, "velloran.workspace");
#endif
  EXPECT_EQ(context.config.frontend_dist, "../desktop/splash");
  EXPECT_EQ(context.config.bundle_icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/icon.ico"}));

  const PackageInfo& package = context.package;
  EXPECT_EQ(package.product_name, "Velloran");
  EXPECT_EQ(package.version.major, 1u);
  EXPECT_EQ(package.version.minor, 0u);
  EXPECT_EQ(package.version.patch, 6u);
  EXPECT_EQ(package.version.pre_release, "");
  EXPECT_EQ(package.version.build, "");
  // ASSERT rather than EXPECT, so a short author list stops the test before authors[0] is read.
  ASSERT_EQ(package.authors.size(), 2u);
  EXPECT_EQ(package.authors[0], "Velloran");
  EXPECT_EQ(package.description, "Velloran workspace: Claude Code terminals, files and documents in one window");
  EXPECT_EQ(package.package_name, "velloran-workspace");

  // Every bundle icon named by the configuration exists in the checkout.
  for (const std::string& icon : context.config.bundle_icons) EXPECT_FALSE(read_source_file(icon).empty()) << icon;
}

// The catalogue holds exactly one asset, stored Brotli-compressed under "/index.html". It must be
// smaller than the page on disk and decompress to it byte for byte.
TEST(Config, SplashPageDecompressesToTheFileAsWritten) {
  const Context context = generated_context();
  ASSERT_EQ(context.assets.size(), 1u);
  EXPECT_EQ(context.assets[0].key, "/index.html");
  const std::string page = read_source_file("desktop/splash/index.html");
  EXPECT_LT(context.assets[0].brotli.size(), page.size());

  const std::optional<std::string> served = load_asset(context, "/index.html");
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(*served, page);
  EXPECT_EQ(served->back(), '\n');
  // The first newline is also the last character, so the whole page is one line.
  EXPECT_EQ(served->find('\n'), served->size() - 1) << "one line";
  EXPECT_NE(served->find("<p>Opening Velloran\u2026"), std::string::npos);
  EXPECT_NE(served->find("<style>body{background:#0d1624;color:#c9a86a;font:15px 'Segoe UI',system-ui;"
                         "display:grid;place-items:center;height:95vh}</style>"),
            std::string::npos);
  // rfind returning npos means no "<script" appears anywhere in the page.
  EXPECT_EQ(served->rfind("<script"), std::string::npos);
}

// Keys match exactly: without the leading slash the page is not found, and any other name finds
// nothing.
TEST(Config, UnknownKeyOrBrokenDataServesNothing) {
  Context context = generated_context();
  EXPECT_FALSE(load_asset(context, "index.html").has_value());
  EXPECT_FALSE(load_asset(context, "/other.html").has_value());

  // One byte short and one extra zero byte at the end must both fail, so the decompressor has to
  // consume exactly the whole stream, neither more nor less.
  const std::span<const std::uint8_t> good = context.assets[0].brotli;
  std::vector<std::uint8_t> truncated(good.begin(), good.end() - 1), trailing(good.begin(), good.end());
  trailing.push_back(0);
  for (const std::vector<std::uint8_t>* data : {&truncated, &trailing}) {
    const Asset broken[] = {{"/index.html", *data}};
    // Points the context's assets at a one-entry table over the altered bytes. The table is local
    // to the iteration and is used before the next iteration replaces it.
    context.assets = broken;
    EXPECT_FALSE(load_asset(context, "/index.html").has_value());
  }
}

// The ICO header is 6 bytes and byte 4 is the low byte of the image count. The first 16-byte
// directory entry follows: width at 6, height at 7, bit count at 12, the image's byte size at 14
// and its offset at 18. That is why at least 22 bytes are required.
TEST(Config, DefaultWindowIconIsTheFirstImageOfTheIconFile) {
  const std::string ico = read_source_file("icons/icon.ico");
  ASSERT_GE(ico.size(), 22u);
  ASSERT_EQ(ico[4], 7) << "seven images";
  // The first ICONDIRENTRY: 16 x 16, 32 bits a pixel, then size and offset of its PNG.
  EXPECT_EQ(ico[6], 16);
  EXPECT_EQ(ico[7], 16);
  EXPECT_EQ(ico[12], 32);
  const std::size_t size = le32(ico, 14), offset = le32(ico, 18);
  // The PNG's extent must lie inside the file before its eight-byte signature is compared.
  ASSERT_LE(offset + size, ico.size());
  ASSERT_EQ(ico.compare(offset, 8, "\x89PNG\r\n\x1a\n"), 0);

  const std::vector<std::uint8_t> expected = decode_png_16(ico.data() + offset, size);
  // The reference pixels: 16 × 16 × 4 = 1024 bytes, or empty if the platform decoder refused the
  // image.
  ASSERT_EQ(expected.size(), 16u * 16u * 4u) << "a 16 x 16 PNG that decodes";

  const Context context = generated_context();
  ASSERT_NE(context.default_window_icon, nullptr);
  const WindowIcon& icon = *context.default_window_icon;
  ASSERT_EQ(icon.size(), expected.size());
  EXPECT_TRUE(std::equal(icon.begin(), icon.end(), expected.begin(), expected.end()));

  // Row-major with 4 bytes a pixel and kIconSide as the row width. With a side of 16, pixel (8, 1)
  // starts at (1 * 16 + 8) * 4 = 96.
  auto pixel = [&](std::size_t x, std::size_t y) { return &icon[(y * kIconSide + x) * 4]; };
  // All four corners have alpha 0, the transparent outside of the rounded square.
  for (auto [x, y] : {std::pair{0, 0}, {15, 0}, {0, 15}, {15, 15}}) EXPECT_EQ(pixel(x, y)[3], 0) << "corner";
  // The rounded square's edge is navy; the frame one pixel in is the gold of the splash text.
  const std::uint8_t* navy = pixel(8, 0);
  // The edge colour is the splash page's background #0d1624, and the next check's gold is its text
  // colour #c9a86a, both fully opaque.
  EXPECT_EQ((std::vector<int>{navy[0], navy[1], navy[2], navy[3]}), (std::vector<int>{0x0d, 0x16, 0x24, 255}));
  const std::uint8_t* gold = pixel(8, 1);
  EXPECT_EQ((std::vector<int>{gold[0], gold[1], gold[2], gold[3]}), (std::vector<int>{0xc9, 0xa8, 0x6a, 255}));
}

// Eleven manifests and no capabilities, so the catalogue describes commands without granting any.
// Their command lists add up to 166.
TEST(Config, PermissionCatalogueGrantsNothing) {
  const Context context = generated_context();
  ASSERT_EQ(context.permissions.size(), 11u);
  EXPECT_TRUE(context.capabilities.empty());

  const std::size_t commands = std::accumulate(context.permissions.begin(), context.permissions.end(), std::size_t{0},
                                               [](std::size_t n, const PermissionManifest& m) {
                                                 return n + m.commands.size();
                                               });
  EXPECT_EQ(commands, 166u);

  // The first manifest is an umbrella with no commands of its own. Its default set must name
  // "core:<facility>:default" for the nine facilities in this order, and each facility must have
  // its own manifest "core:<facility>" with commands.
  const PermissionManifest& umbrella = context.permissions.front();
  EXPECT_EQ(umbrella.name, "core:default");
  EXPECT_TRUE(umbrella.commands.empty());
  std::vector<std::string> core_defaults;
  for (const char* facility : {"app", "event", "image", "menu", "path", "resources", "tray", "webview", "window"}) {
    core_defaults.push_back(std::string("core:") + facility + ":default");
    const auto manifest = std::find_if(context.permissions.begin(), context.permissions.end(),
                                       [&](const PermissionManifest& m) { return m.name == std::string("core:") + facility; });
    ASSERT_NE(manifest, context.permissions.end()) << facility;
    EXPECT_FALSE(manifest->commands.empty()) << facility;
  }
  EXPECT_EQ(umbrella.default_set, core_defaults);

  // The last manifest belongs to the window-state plugin and has exactly these three commands.
  const PermissionManifest& window_state = context.permissions.back();
  EXPECT_EQ(window_state.name, "window-state");
  EXPECT_EQ(window_state.commands, (std::vector<std::string>{"filename", "restore-state", "save-window-state"}));

  // Each manifest has a default set naming only its own allow- permissions, and no command appears twice.
  for (const PermissionManifest& manifest : context.permissions) {
    EXPECT_FALSE(manifest.default_set.empty()) << manifest.name;
    // Sorting a copy lets adjacent_find detect a repeated command, and keeps binary_search below
    // valid.
    std::vector<std::string> sorted = manifest.commands;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << manifest.name;
    // The umbrella is skipped for the prefix check, since its default set names other manifests'
    // sets rather than allow- permissions.
    if (&manifest == &umbrella) continue;
    for (const std::string& permission : manifest.default_set) {
      // Each default must start with "allow-", and the rest after those 6 characters must be one
      // of the manifest's own commands; for example "allow-filename" needs "filename".
      ASSERT_EQ(permission.rfind("allow-", 0), 0u) << permission;
      EXPECT_TRUE(std::binary_search(sorted.begin(), sorted.end(), permission.substr(6))) << permission;
    }
  }
}

// The pre-release part follows '-' and the build part follows '+'. The last case shows that a '-'
// inside the build part ("build-7") stays in the build, and that multi-digit fields such as
// 0.10.200 are read whole.
TEST(Config, ParseVersion) {
  struct Case {
    const char* text;
    unsigned major, minor, patch;
    const char *pre_release, *build;
  };
  for (const Case& c : {Case{"1.0.6", 1, 0, 6, "", ""}, Case{"0.10.200", 0, 10, 200, "", ""},
                        Case{"2.1.3-beta.2", 2, 1, 3, "beta.2", ""}, Case{"2.1.3+sha.5a1", 2, 1, 3, "", "sha.5a1"},
                        Case{"4.5.6-rc.1+build-7", 4, 5, 6, "rc.1", "build-7"}}) {
    const SemanticVersion v = parse_version(c.text);
    EXPECT_EQ(v.major, c.major) << c.text;
    EXPECT_EQ(v.minor, c.minor) << c.text;
    EXPECT_EQ(v.patch, c.patch) << c.text;
    EXPECT_EQ(v.pre_release, c.pre_release) << c.text;
    EXPECT_EQ(v.build, c.build) << c.text;
  }
}

}  // namespace
}  // namespace velloran
