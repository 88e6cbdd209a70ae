#pragma once

// The web-platform-tests URL data in VELLORAN_CONFORMANCE_DIR/url.

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

namespace velloran {

// A JavaScript string may hold a lone surrogate, which reaches the URL
// parser as U+FFFD; JSON readers refuse it, so it is replaced in the text.
inline std::string lone_surrogates_replaced(std::string text) {
  auto surrogate_at = [&text](std::size_t i, unsigned low, unsigned high) {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return false;
    const unsigned value = std::stoul(text.substr(i + 2, 4), nullptr, 16);
    return value >= low && value <= high;
  };
  for (std::size_t i = 0; i + 6 <= text.size(); ++i) {
    if (text[i] == '\\' && text[i + 1] == '\\') {
      ++i;  // an escaped backslash
      continue;
    }
    if (surrogate_at(i, 0xD800, 0xDBFF) && surrogate_at(i + 6, 0xDC00, 0xDFFF)) {
      i += 11;  // a pair
    } else if (surrogate_at(i, 0xD800, 0xDFFF)) {
      text.replace(i, 6, "\\ufffd");
      i += 5;
    }
  }
  return text;
}

// The file's entries; a missing file is a null.
inline nlohmann::json load_url_conformance(const std::string& name) {
  std::ifstream in(std::string(VELLORAN_CONFORMANCE_DIR) + "/url/" + name, std::ios::binary);
  if (!in) return nullptr;
  return nlohmann::json::parse(lone_surrogates_replaced(std::string(std::istreambuf_iterator<char>(in), {})));
}

}  // namespace velloran
