/*
 * Fills the application context from values fixed at build time: product identity, version,
 * front-end folder, bundle icons, the built-in assets and window icon, and a permission catalogue
 * generated from static command tables. The identifier depends on whether VELLORAN_SECOND_EDITION
 * is defined. The version string is parsed into its semantic parts for the package record.
 */
#include "main/config.h"

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <iterator>
#include <utility>

namespace velloran {
namespace {

constexpr std::string_view kProductName = "Velloran";
constexpr std::string_view kVersion = "1.0.6";
#ifdef VELLORAN_SECOND_EDITION
// edition_for compares the running identifier against this same constant to choose the second
// edition's look.
constexpr std::string_view kIdentifier = kSecondEditionIdentifier;
#else
constexpr std::string_view kIdentifier = "velloran.workspace";
#endif
constexpr std::string_view kDescription = "Velloran workspace: Claude Code terminals, files and documents in one window";
constexpr std::string_view kPackageName = "velloran-workspace";
constexpr std::string_view kContributors = "Velloran contributors";
// Relative to the folder of the build configuration.
constexpr std::string_view kFrontendDist = "../desktop/splash";
// Copied in this order into the bundle icon list.
constexpr std::string_view kBundleIcons[] = {"icons/32x32.png", "icons/128x128.png", "icons/icon.ico"};

// Part of the built-in configuration, though no capability grants any of it.
struct PermissionGroup {
  std::string_view name;
  std::initializer_list<std::string_view> commands;
  std::initializer_list<std::string_view> defaults;
};

// Each group becomes a "core:<name>" manifest; the table order is the order of the umbrella's
// entries and of the catalogue.
const PermissionGroup kCorePermissions[] = {
    {"app",
     {"version", "name", "framework-version", "identifier", "bundle-type", "default-window-icon", "app-show",
      "app-hide", "set-app-theme", "set-dock-visibility", "fetch-data-store-identifiers", "remove-data-store"},
     {"version", "name", "framework-version", "identifier", "bundle-type"}},
    {"event", {"listen", "unlisten", "emit", "emit-to"}, {"listen", "unlisten", "emit", "emit-to"}},
    {"image", {"new", "from-bytes", "from-path", "rgba", "size"}, {"new", "from-bytes", "from-path", "rgba", "size"}},
    {"menu",
     {"new", "append", "prepend", "insert", "remove", "remove-at", "items", "get", "popup", "create-default",
      "set-as-app-menu", "set-as-window-menu", "set-as-windows-menu-for-nsapp", "set-as-help-menu-for-nsapp", "text",
      "set-text", "is-enabled", "set-enabled", "set-accelerator", "is-checked", "set-checked", "set-icon"},
     {"new", "append", "prepend", "insert", "remove", "remove-at", "items", "get", "popup", "create-default", "text",
      "is-enabled", "is-checked"}},
    {"path",
     {"resolve-directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is-absolute"},
     {"resolve-directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is-absolute"}},
    {"resources", {"close"}, {"close"}},
    {"tray",
     {"new", "get-by-id", "remove-by-id", "set-icon", "set-menu", "set-tooltip", "set-title", "set-visible",
      "set-temp-dir-path", "set-icon-as-template", "set-show-menu-on-left-click"},
     {"new", "get-by-id", "remove-by-id"}},
    {"webview",
     {"create-webview", "create-webview-window", "get-all-webviews", "webview-position", "webview-size",
      "webview-close", "webview-hide", "webview-show", "set-webview-size", "set-webview-position",
      "set-webview-focus", "set-webview-zoom", "set-webview-background-color", "set-webview-auto-resize",
      "clear-all-browsing-data", "reparent", "print", "internal-toggle-devtools"},
     {"get-all-webviews", "webview-position", "webview-size", "internal-toggle-devtools"}},
    {"window",
     {"get-all-windows", "create", "scale-factor", "inner-position", "outer-position", "inner-size", "outer-size",
      "is-fullscreen", "is-minimized", "is-maximized", "is-focused", "is-decorated", "is-resizable",
      "is-maximizable", "is-minimizable", "is-closable", "is-visible", "is-enabled", "is-always-on-top",
      "is-always-on-bottom", "is-content-protected", "is-skip-taskbar", "title", "theme", "current-monitor",
      "primary-monitor", "monitor-from-point", "available-monitors", "cursor-position", "center",
      "request-user-attention", "set-enabled", "set-resizable", "set-maximizable", "set-minimizable",
      "set-closable", "set-title", "maximize", "unmaximize", "toggle-maximize", "internal-toggle-maximize",
      "minimize", "unminimize", "show", "hide", "close", "destroy", "set-decorations", "set-shadow", "set-effects",
      "set-always-on-top", "set-always-on-bottom", "set-content-protected", "set-size", "set-min-size",
      "set-max-size", "set-size-constraints", "set-resize-increments", "set-position", "set-fullscreen",
      "set-simple-fullscreen", "set-focus", "set-focusable", "set-icon", "set-skip-taskbar", "set-cursor-grab",
      "set-cursor-visible", "set-cursor-icon", "set-cursor-position", "set-ignore-cursor-events", "start-dragging",
      "start-resize-dragging", "set-progress-bar", "set-badge-count", "set-badge-label", "set-overlay-icon",
      "set-visible-on-all-workspaces", "set-title-bar-style", "set-traffic-light-position", "set-prevent-overflow",
      "set-theme", "set-background-color"},
     {"get-all-windows", "scale-factor", "inner-position", "outer-position", "inner-size", "outer-size",
      "is-fullscreen", "is-minimized", "is-maximized", "is-focused", "is-decorated", "is-resizable",
      "is-maximizable", "is-minimizable", "is-closable", "is-visible", "is-enabled", "title", "theme",
      "current-monitor", "primary-monitor", "monitor-from-point", "available-monitors", "cursor-position",
      "internal-toggle-maximize"}},
};

// Named without the "core:" prefix and left out of the umbrella's default set.
const PermissionGroup kWindowStatePermissions = {"window-state",
                                                 {"filename", "restore-state", "save-window-state"},
                                                 {"filename", "restore-state", "save-window-state"}};

// Commands are copied unchanged, while each default becomes "allow-<command>": the event group's
// defaults give "allow-listen", "allow-unlisten", "allow-emit" and "allow-emit-to".
PermissionManifest make_manifest(std::string name, const PermissionGroup& group) {
  PermissionManifest manifest{std::move(name), {}, {}};
  manifest.commands.assign(group.commands.begin(), group.commands.end());
  for (std::string_view command : group.defaults) manifest.default_set.push_back("allow-" + std::string(command));
  return manifest;
}

// Order: first the umbrella "core:default", whose defaults name each group's default from
// "core:app:default" through "core:window:default"; then one manifest per core group in table
// order; window-state last.
std::vector<PermissionManifest> permission_catalogue() {
  std::vector<PermissionManifest> catalogue;
  PermissionManifest umbrella{"core:default", {}, {}};
  for (const PermissionGroup& group : kCorePermissions) {
    umbrella.default_set.push_back("core:" + std::string(group.name) + ":default");
  }
  catalogue.push_back(std::move(umbrella));
  for (const PermissionGroup& group : kCorePermissions) {
    catalogue.push_back(make_manifest("core:" + std::string(group.name), group));
  }
  catalogue.push_back(make_manifest(std::string(kWindowStatePermissions.name), kWindowStatePermissions));
  return catalogue;
}

// Reads leading decimal digits: "6rc" gives 6; text with no leading digit, such as "" or "x", or a
// value too large for unsigned, leaves 0, because from_chars does not store a value on failure.
unsigned parse_number(std::string_view text) {
  unsigned value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

}  // namespace

// Example: "2.1.0-beta+abc" gives build "abc", pre-release "beta", then 2, 1 and 0. Build metadata
// is cut off first, so in "1.0+a-b" the dash stays inside the build.
SemanticVersion parse_version(std::string_view text) {
  SemanticVersion version;
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    version.build = text.substr(plus + 1);
    text = text.substr(0, plus);
  }
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    version.pre_release = text.substr(dash + 1);
    text = text.substr(0, dash);
  }
  // With one dot, second is npos and the minor part takes the rest ("1.2" gives minor 2); with no
  // dot only major is set, and minor and patch keep their defaults.
  const auto first = text.find('.');
  const auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
  version.major = parse_number(text.substr(0, first));
  if (first != std::string_view::npos) version.minor = parse_number(text.substr(first + 1, second - first - 1));
  if (second != std::string_view::npos) version.patch = parse_number(text.substr(second + 1));
  return version;
}

// kVersion "1.0.6" becomes 1, 0 and 6 in the package record, whose authors list holds the product
// name and the contributors line.
Context generated_context() {
  Context context;
  context.config.product_name = std::string(kProductName);
  context.config.version = std::string(kVersion);
  context.config.identifier = std::string(kIdentifier);
  context.config.frontend_dist = std::string(kFrontendDist);
  context.config.bundle_icons.assign(std::begin(kBundleIcons), std::end(kBundleIcons));
  context.assets = built_in_assets();
  // Points at the object that built_in_window_icon returns by reference, so that object must
  // outlive the context.
  context.default_window_icon = &built_in_window_icon();
  context.package = {std::string(kProductName), parse_version(kVersion),
                     {std::string(kProductName), std::string(kContributors)},
                     std::string(kDescription), std::string(kPackageName)};
  context.permissions = permission_catalogue();
  return context;
}

}  // namespace velloran
