#pragma once
// Page snapshots and measurements of the Browser tab: "browser-snap"
// requests answered as chains of DevTools calls, one reply line each.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>  // holds Json values

#include "common/json.h"
#include "platform/app.h"
#include "platform/child_webview.h"
#include "snap/devtools.h"

namespace velloran {

inline constexpr double kDefaultViewportWidth = 1280;
inline constexpr double kDefaultTileHeight = 800;
inline constexpr double kMinTileHeight = 200;
inline constexpr unsigned kMaxSnapshotTiles = 40;
inline constexpr std::string_view kNoBrowserViewText = "Open a page in the Browser tab first.";
inline constexpr std::string_view kSnapReplyType = "browser-snap";

struct SnapRequest {
  Json request_id;  // null when the request has none
  std::string mode = "visible";
  std::optional<std::string> browser_id;
};

enum class SnapMode { Visible, Measure, FullPage };
// Exact and case-sensitive: anything but "visible" and "measure" is a full page.
SnapMode snap_mode(std::string_view mode);

// CSS pixels: viewport width W, tile height H, content height C; H >= 200, C >= H.
struct PageMetrics {
  double width = kDefaultViewportWidth;
  double tile_height = kDefaultTileHeight;
  double content_height = kDefaultTileHeight;
};

// What "Page.getLayoutMetrics" gave, with the defaults for what it lacks.
PageMetrics page_metrics_from(const Json& result);
// Viewport-high pages of content, rounded up, saturated to 32 bits.
std::uint32_t page_count(const PageMetrics& metrics);
// The "Page.captureScreenshot" params of tile i, or nothing once the capture is complete.
std::optional<Json> tile_capture_params(const PageMetrics& metrics, unsigned index);

// The final link of every chain: the application handle and the request id.
struct SnapReply {
  App app;
  Json request_id;
};

// Service reader thread: looks a view up (the Browser lock only for that)
// and starts the chain, or answers at once when there is no view.
void start_browser_snap(const App& app, SnapRequest request);

using MetricsContinuation = std::function<void(Result<PageMetrics>)>;
// Any thread; the continuation runs on the event-loop thread.
void request_layout_metrics(const ChildWebView& view, MetricsContinuation continuation);

// Event-loop thread, except the empty-map reply of start_browser_snap.
void reply_browser_snap(SnapReply reply, Result<Json> outcome);

}  // namespace velloran
