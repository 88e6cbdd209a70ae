#pragma once
// The Browser tab's views: one action per "browser" message, and the
// page-load events of every view.
#include <string>

#include <nlohmann/json.hpp>  // holds Json values

#include "common/json.h"
#include "platform/app.h"
#include "platform/child_webview.h"

namespace velloran {

inline constexpr std::string_view kBrowserEventName = "vlr-browser";

struct BrowserActionTask {
  App app;
  Json message;  // the whole "browser" message
};

// Event-loop thread: carries out one action, holding the Browser lock
// throughout. Reports only a view that could not be created.
void browser_action(BrowserActionTask task);

// Event-loop thread: tells the main page that a view of the tab started or
// finished loading. Never takes the Browser lock.
void on_browser_page_load(const App& app, const std::string& clean_id, const PageLoad& load);

}  // namespace velloran
