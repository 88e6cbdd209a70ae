#pragma once
// A "browser" message as the Browser tab reads it. Nothing in it is an
// error: every field falls back on its own.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/url.h"

namespace velloran {

inline constexpr std::size_t kMaxBrowserIdLength = 40;
inline constexpr double kMinBrowserViewSize = 50;
inline constexpr std::string_view kBrowserLabelPrefix = "browser-";
inline constexpr std::string_view kDefaultBrowserStartPage = "https://duckduckgo.com/";

struct BrowserGeometry {
  double x = 0, y = 0, width = 0, height = 0;  // logical pixels of the main window
};

struct BrowserCommand {
  std::string action;         // empty: no action
  std::string id;             // cleaned
  std::optional<Url> url;     // absent unless an absolute URL
  std::optional<double> x, y, width, height;

  // Only when all four members are numbers.
  std::optional<BrowserGeometry> geometry() const;
};

// Keeps ASCII letters, digits and "-", in order, and at most 40 of them.
std::string clean_browser_id(std::string_view id);
BrowserCommand read_browser_command(const Json& message);
// The size a view gets: never below 50 by 50.
double browser_view_extent(double requested);
std::string browser_view_label(std::string_view clean_id);

}  // namespace velloran
