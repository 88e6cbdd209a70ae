/*
 * Turns a "browser" message into a BrowserCommand, cleaning its id, parsing its URL and reading
 * its geometry, and derives a view's label and its clamped size from these values.
 */
#include "browser/browser_command.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/json_members.h"

namespace velloran {

namespace {

bool is_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

std::string clean_browser_id(std::string_view id) {
  std::string clean;
  for (char c : id) {
    // The limit counts kept characters only, so dropped ones do not shorten the result; "a b!c"
    // becomes "abc".
    if (clean.size() == kMaxBrowserIdLength) break;
    if (is_id_char(c)) clean.push_back(c);
  }
  return clean;
}

std::optional<BrowserGeometry> BrowserCommand::geometry() const {
  // Geometry is all or nothing: if any of the four numbers is missing, none is used.
  if (!x || !y || !width || !height) return std::nullopt;
  return BrowserGeometry{*x, *y, *width, *height};
}

BrowserCommand read_browser_command(const Json& message) {
  BrowserCommand command;
  command.action = json_text_member(message, "action").value_or("");
  // A missing id becomes "main", while an id made only of dropped characters becomes empty.
  command.id = clean_browser_id(json_text_member(message, "id").value_or("main"));
  if (auto text = json_text_member(message, "url")) {
    // A URL that does not parse is left out without any error, as if none had been given.
    if (auto url = parse_url(*text)) command.url = std::move(*url);
  }
  command.x = json_number_member(message, "x");
  command.y = json_number_member(message, "y");
  command.width = json_number_member(message, "width");
  command.height = json_number_member(message, "height");
  return command;
}

// Sizes below kMinBrowserViewSize are raised to it; larger sizes pass through unchanged.
double browser_view_extent(double requested) { return std::max(requested, kMinBrowserViewSize); }

std::string browser_view_label(std::string_view clean_id) {
  std::string label(kBrowserLabelPrefix);
  label.append(clean_id);
  return label;
}

}  // namespace velloran
