/*
 * Answers a snapshot request by one of three chains of DevTools calls, chosen by its mode: one
 * screenshot of the visible area, a layout measurement sent back as a page count, or a full page
 * that is first measured and then captured tile by tile, each tile's callback asking for the next.
 * The view is looked up once, at the start, under the Browser state lock. Every chain ends in one
 * reply line carrying the request id and the reply type; a failed step ends its chain with an
 * error reply. A full page is built as raw JSON text that grows tile by tile and is sent when no
 * tile is left.
 */
#include "snap/page_snap.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/json_members.h"
#include "port/replies.h"
#include "port/states.h"

namespace velloran {

namespace {

// The tiles so far, kept as the start of the reply line they will go out in:
// a reply of tens of megabytes is then ready when the last tile is.
constexpr std::string_view kImagesStart = "{\"images\":[";

// The whole state of one full-page capture, moved into each DevTools callback in turn; index is
// the next tile to ask for.
struct TileCaptureStep {
  ChildWebView view;
  std::string tiles;  // starts with kImagesStart
  SnapReply reply;
  PageMetrics metrics;
  unsigned index = 0;
};

// Declared ahead because it and on_tile_captured call each other.
void capture_page_tiles(TileCaptureStep step);

// A failed tile ends the chain with an error reply and the tiles so far are dropped. A text longer
// than the prefix already holds a tile, so a comma goes first. A missing or non-string "data"
// still takes a slot as "" so the array keeps one entry per tile.
void on_tile_captured(TileCaptureStep step, DevToolsResult outcome) {
  if (!outcome) return reply_browser_snap(std::move(step.reply), outcome.error());
  const Json* data = json_member(*outcome, "data");
  if (step.tiles.size() > kImagesStart.size()) step.tiles.push_back(',');
  if (data && data->is_string()) {
    append_json(step.tiles, *data);
  } else {
    step.tiles.append("\"\"");
  }
  ++step.index;
  capture_page_tiles(std::move(step));
}

// Once tile_capture_params gives nothing, closes the array and adds the two reply keys itself, so
// the tiles are never parsed into a Json tree.
void capture_page_tiles(TileCaptureStep step) {
  auto params = tile_capture_params(step.metrics, step.index);
  if (!params) {
    // Keys in byte order, as send_to_service writes them.
    step.tiles.append("],\"requestId\":");
    append_json(step.tiles, step.reply.request_id);
    step.tiles.append(",\"type\":");
    append_json(step.tiles, Json(std::string(kSnapReplyType)));
    step.tiles.push_back('}');
    return send_line_to_service(step.reply.app, step.tiles);
  }
  // Copied first: the lambda's init-capture moves step in the same call, and the order in which
  // arguments are evaluated is unspecified.
  ChildWebView view = step.view;
  call_devtools_method(view, "Page.captureScreenshot", std::move(*params),
                       [step = std::move(step)](DevToolsResult outcome) mutable {
                         on_tile_captured(std::move(step), std::move(outcome));
                       });
}

void on_visible_capture_done(SnapReply reply, DevToolsResult outcome) {
  if (!outcome) return reply_browser_snap(std::move(reply), outcome.error());
  const Json* data = json_member(*outcome, "data");
  // One image, or null when the result has no "data".
  reply_browser_snap(std::move(reply), Json{{"images", Json::array({data ? *data : Json(nullptr)})}});
}

// A measurement answers only {"pages": n}, as computed by page_count.
void on_measure_metrics(SnapReply reply, Result<PageMetrics> metrics) {
  if (!metrics) return reply_browser_snap(std::move(reply), metrics.error());
  reply_browser_snap(std::move(reply), Json{{"pages", page_count(*metrics)}});
}

struct FullPageSnapJob {
  ChildWebView view;
  SnapReply reply;
};

// Failed metrics end the job with an error reply; otherwise tile 0 starts with the prefix as the
// whole text.
void start_full_page_tiles(FullPageSnapJob job, Result<PageMetrics> metrics) {
  if (!metrics) return reply_browser_snap(std::move(job.reply), metrics.error());
  capture_page_tiles(
      TileCaptureStep{std::move(job.view), std::string(kImagesStart), std::move(job.reply), *metrics, 0});
}

// A given id that matches picks that view. No id, or an unknown one, picks the first view in map
// order. An empty map gives nothing. The view is returned as a copy, so nothing from the map
// outlives the lock.
std::optional<ChildWebView> look_up_view(const App& app, const std::optional<std::string>& browser_id) {
  auto browser = app.state<Browser>().lock();
  const auto& views = browser->views;
  if (views.empty()) return std::nullopt;
  // Not cleaned: only an id that was clean already matches.
  if (browser_id) {
    if (auto it = views.find(*browser_id); it != views.end()) return it->second;
  }
  return views.begin()->second;
}

}  // namespace

SnapMode snap_mode(std::string_view mode) {
  if (mode == "visible") return SnapMode::Visible;
  if (mode == "measure") return SnapMode::Measure;
  return SnapMode::FullPage;
}

// Each missing number falls back to its default. Tile height is raised to at least kMinTileHeight,
// and content height to at least the tile height; width is left as given. Example: clientHeight
// 150 with no content size gives H = 200 and C = 200.
PageMetrics page_metrics_from(const Json& result) {
  auto number_in = [&result](const char* object, const char* name) -> std::optional<double> {
    const Json* inner = json_member(result, object);
    return inner ? json_number_member(*inner, name) : std::nullopt;
  };
  PageMetrics m;
  m.width = number_in("cssVisualViewport", "clientWidth").value_or(kDefaultViewportWidth);
  m.tile_height =
      std::max(number_in("cssVisualViewport", "clientHeight").value_or(kDefaultTileHeight), kMinTileHeight);
  m.content_height = std::max(number_in("cssContentSize", "height").value_or(m.tile_height), m.tile_height);
  return m;
}

std::uint32_t page_count(const PageMetrics& metrics) {
  // Example: C = 1900, H = 800 gives ceil(2.375) = 3.
  const double pages = std::ceil(metrics.content_height / metrics.tile_height);
  constexpr double kMax = std::numeric_limits<std::uint32_t>::max();
  if (!(pages > 0)) return 0;  // negative or not a number
  if (pages >= kMax) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(pages);
}

// Tile i starts at y = i * H and is H high, except the last, which keeps only what remains. With C
// = 1900 and H = 800: y = 0, 800, 1600 with heights 800, 800, 300; index 3 gives y = 2400 >= 1900,
// so nothing. The index cap ends even a taller page at 40 tiles.
std::optional<Json> tile_capture_params(const PageMetrics& m, unsigned index) {
  const double y = index * m.tile_height;
  if (index >= kMaxSnapshotTiles || y >= m.content_height) return std::nullopt;
  return Json{{"captureBeyondViewport", true},
              {"clip",
               {{"height", std::min(m.tile_height, m.content_height - y)},
                {"scale", 1},
                {"width", m.width},
                {"x", 0},
                {"y", y}}},
              {"format", "png"}};
}

// An error is handed on as it is; a result goes through page_metrics_from first.
void request_layout_metrics(const ChildWebView& view, MetricsContinuation continuation) {
  call_devtools_method(view, "Page.getLayoutMetrics", Json::object(),
                       [continuation = std::move(continuation)](DevToolsResult outcome) {
                         if (!outcome) return continuation(outcome.error());
                         continuation(page_metrics_from(*outcome));
                       });
}

// With no view, the error reply goes out at once on the caller's thread. Otherwise the mode picks
// the chain, and each chain takes ownership of the reply.
void start_browser_snap(const App& app, SnapRequest request) {
  auto view = look_up_view(app, request.browser_id);
  if (!view) {
    return reply_browser_snap(SnapReply{app, std::move(request.request_id)},
                              make_error(std::string(kNoBrowserViewText)));
  }
  SnapReply reply{app, std::move(request.request_id)};
  switch (snap_mode(request.mode)) {
    case SnapMode::Visible:
      call_devtools_method(*view, "Page.captureScreenshot", Json{{"format", "png"}},
                           [reply = std::move(reply)](DevToolsResult outcome) mutable {
                             on_visible_capture_done(std::move(reply), std::move(outcome));
                           });
      break;
    case SnapMode::Measure:
      request_layout_metrics(*view, [reply = std::move(reply)](Result<PageMetrics> metrics) mutable {
        on_measure_metrics(std::move(reply), std::move(metrics));
      });
      break;
    case SnapMode::FullPage: {
      // The continuation moves the job out of this holder, so only its first call gets the view
      // and the reply.
      auto job = std::make_shared<FullPageSnapJob>(FullPageSnapJob{*view, std::move(reply)});
      request_layout_metrics(*view, [job](Result<PageMetrics> metrics) {
        start_full_page_tiles(std::move(*job), std::move(metrics));
      });
      break;
    }
  }
}

// A success keeps its own members and gains requestId and type, which overwrite any members of
// those names; a failure becomes {"error": text}. The request id may be null.
void reply_browser_snap(SnapReply reply, Result<Json> outcome) {
  Json line = outcome ? std::move(*outcome) : Json{{"error", outcome.error().text}};
  line["requestId"] = std::move(reply.request_id);
  line["type"] = std::string(kSnapReplyType);
  send_to_service(reply.app, line);
}

}  // namespace velloran
