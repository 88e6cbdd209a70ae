#pragma once
#include <string>

#include "common/url.h"
#include "platform/app.h"

namespace velloran {

inline constexpr std::string_view kOnlyWebLinksText = "Only HTTP and HTTPS browser links are supported.";
inline constexpr std::string_view kBrowserBoxTitle = "Could not open your browser";

// http or https (after normalisation) with a host.
bool is_http_web_link(const Url& link);
// Opens a web link on a worker of its own; drops anything else.
void open_web_link(const App& app, Url link);
void open_web_link_worker(const App& app, const Url& link);
// The new-window handler of every web view: no window opens.
void open_new_window_externally(const App& app, const std::string& uri);

std::string web_link_failure_text(long returned);
std::string browser_box_text(const std::string& error);

}  // namespace velloran
