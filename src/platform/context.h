#pragma once
// The framework's context: the configuration, the compiled-in assets, the
// default window icon, the package facts and the permission catalogue. The
// shell fills it (main/config.*); the framework consumes it.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velloran {

struct SemanticVersion {
  unsigned major = 0, minor = 0, patch = 0;
  std::string pre_release, build;
};

// One compiled-in asset, stored brotli-compressed under its key ("/index.html").
struct Asset {
  std::string_view key;
  std::span<const std::uint8_t> brotli;
};

struct PermissionManifest {
  std::string name;                   // e.g. "core:window"
  std::vector<std::string> commands;  // each has an allow-… and a deny-… permission
  std::vector<std::string> default_set;
};

struct PackageInfo {
  std::string product_name;
  SemanticVersion version;
  std::vector<std::string> authors;
  std::string description;
  std::string package_name;
};

struct Config {
  std::optional<std::string> product_name;
  std::string version;
  std::string identifier;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
};

inline constexpr std::size_t kIconSide = 16;
using WindowIcon = std::array<std::uint8_t, kIconSide * kIconSide * 4>;  // straight RGBA, rows top to bottom

struct Context {
  Config config;
  std::span<const Asset> assets;
  const WindowIcon* default_window_icon = nullptr;
  PackageInfo package;
  std::vector<PermissionManifest> permissions;
  // Capabilities granted to pages: none, so no page can call a framework command.
  std::vector<std::string> capabilities;
};

// Serves an asset decompressed, or nothing for an unknown key or broken data.
std::optional<std::string> load_asset(const Context& context, std::string_view key);

}  // namespace velloran
