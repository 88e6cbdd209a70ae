#include "browser/browser_command.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace velloran {

namespace {

bool is_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

const Json* member(const Json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const Json& object, const char* name) {
  const Json* value = member(object, name);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Any kind of JSON number; a number written as text is no number.
std::optional<double> number_member(const Json& object, const char* name) {
  const Json* value = member(object, name);
  if (!value || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

}  // namespace

std::string clean_browser_id(std::string_view id) {
  std::string clean;
  for (char c : id) {
    if (clean.size() == kMaxBrowserIdLength) break;
    if (is_id_char(c)) clean.push_back(c);
  }
  return clean;
}

std::optional<BrowserGeometry> BrowserCommand::geometry() const {
  if (!x || !y || !width || !height) return std::nullopt;
  return BrowserGeometry{*x, *y, *width, *height};
}

BrowserCommand read_browser_command(const Json& message) {
  BrowserCommand command;
  command.action = text_member(message, "action").value_or("");
  command.id = clean_browser_id(text_member(message, "id").value_or("main"));
  if (auto text = text_member(message, "url")) {
    if (auto url = parse_url(*text)) command.url = std::move(*url);
  }
  command.x = number_member(message, "x");
  command.y = number_member(message, "y");
  command.width = number_member(message, "width");
  command.height = number_member(message, "height");
  return command;
}

double browser_view_extent(double requested) { return std::max(requested, kMinBrowserViewSize); }

std::string browser_view_label(std::string_view clean_id) {
  std::string label(kBrowserLabelPrefix);
  label.append(clean_id);
  return label;
}

}  // namespace velloran
