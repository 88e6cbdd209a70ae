/*
 * Turns native drag and drop into page events. drag_enter decides whether a drag offers files, a
 * file group descriptor or a direct save, and accepting_ then gates every later over, leave and
 * drop. Positions go from screen to client through the site and are then divided by the main
 * window's scale. A direct save takes two calls: direct_save_drop names the target, and
 * direct_save_answer sends the drop.
 */
#include "file_drop/drop_target.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "file_drop/virtual_files.h"
#include "service/replies.h"

namespace velloran {
namespace {

constexpr std::int32_t kSOk = 0;

// Never released: a registered target lives as long as the process.
std::vector<std::shared_ptr<FileDropTarget>>& kept_targets() {
  // The list is allocated and never deleted, so it is not destroyed during static destruction at
  // exit.
  static auto* kept = new std::vector<std::shared_ptr<FileDropTarget>>();
  return *kept;
}

Json coordinate(const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); }

Json path_array(const std::vector<std::string>& paths) {
  Json array = Json::array();
  for (const auto& path : paths) array.push_back(path);
  return array;
}

}  // namespace

FileDropTarget::FileDropTarget(Window scale_window, std::string drop_base,
                               std::shared_ptr<FileDropEventSink> on_event, std::weak_ptr<DropSite> site,
                               CompoundFiles* compound_files)
    : scale_window_(std::move(scale_window)),
      drop_base_(std::move(drop_base)),
      on_event_(std::move(on_event)),
      site_(std::move(site)),
      compound_files_(compound_files) {}

LogicalPoint FileDropTarget::screen_to_logical_point(DropPoint screen) {
  DropPoint client = screen;
  if (auto site = site_.lock()) {
    // If the site is gone or the conversion fails, the screen coordinates are used unchanged.
    if (auto converted = site->screen_to_client(screen)) client = *converted;
  }
  auto scale = scale_window_.backend().scale_factor();
  const double s = scale ? *scale : 1.0;
  // Client 300,150 at scale 1.5 gives 200,100. A zero scale gives infinity or NaN, which become
  // null below.
  const double x = client.x / s, y = client.y / s;
  return {std::isfinite(x) ? std::optional(x) : std::nullopt, std::isfinite(y) ? std::optional(y) : std::nullopt};
}

void FileDropTarget::send(Json detail, const LogicalPoint* point) {
  if (point) {
    detail["x"] = coordinate(point->x);
    detail["y"] = coordinate(point->y);
  }
  if (*on_event_) (*on_event_)(detail);
}

DropReply FileDropTarget::drag_enter(DataObject* data, DropPoint screen) {
  if (!data) return {kEPointer, std::nullopt};
  std::vector<std::string> paths;
  if (auto list = data->file_list()) {
    paths = std::move(*list);
  } else if (!data->offers_file_group_descriptor() && !data->offers_direct_save()) {
    accepting_ = false;
    // A refused drag sends no event, and later over and drop calls answer None.
    return {kSOk, DropEffect::None};
  }
  accepting_ = true;
  const LogicalPoint point = screen_to_logical_point(screen);
  // Virtual files and direct saves enter with an empty paths array.
  send(Json{{"paths", path_array(paths)}, {"phase", "enter"}}, &point);
  return {kSOk, DropEffect::Copy};
}

DropReply FileDropTarget::drag_over(DropPoint screen) {
  if (!accepting_) return {kSOk, DropEffect::None};
  const LogicalPoint point = screen_to_logical_point(screen);
  send(Json{{"phase", "over"}}, &point);
  return {kSOk, DropEffect::Copy};
}

void FileDropTarget::drag_leave() {
  const bool was_accepting = accepting_;
  accepting_ = false;
  // A leave event only follows an accepted enter, and it carries no position.
  if (was_accepting) send(Json{{"phase", "leave"}}, nullptr);
}

DropReply FileDropTarget::drop(DataObject* data, DropPoint screen) {
  const bool was_accepting = accepting_;
  // accepting_ is cleared first, so every drop ends the drag, even one that fails below.
  accepting_ = false;
  if (!was_accepting) return {kSOk, DropEffect::None};
  if (!data) return {kEPointer, std::nullopt};
  const LogicalPoint point = screen_to_logical_point(screen);
  Result<std::vector<std::string>> result = std::vector<std::string>{};
  auto list = data->file_list();
  // An empty file list falls back to virtual files, which dereferences compound_files_, so the
  // hook must supply it.
  if (list && !list->empty()) {
    result = std::move(*list);
  } else {
    result = save_dropped_virtual_files(*data, drop_base_, *compound_files_);
  }
  send_drop(result, point);
  // The reply is Copy even when saving failed; the failure reaches the page as the event's error.
  return {kSOk, DropEffect::Copy};
}

void FileDropTarget::send_drop(const Result<std::vector<std::string>>& result, const LogicalPoint& point) {
  if (result) {
    send(Json{{"paths", path_array(*result)}, {"phase", "drop"}}, &point);
  } else {
    // The empty paths array gives a failure event the same shape as a success.
    send(Json{{"error", result.error().text}, {"paths", Json::array()}, {"phase", "drop"}}, &point);
  }
}

// The drop's event waits for the source's answer; the page sees one drop
// either way, as for any other drop.
std::optional<std::string> FileDropTarget::direct_save_drop(std::string_view name, DropPoint screen) {
  const bool was_accepting = accepting_;
  accepting_ = false;
  // Any direct save still pending from an earlier drag is discarded.
  direct_save_.reset();
  if (!was_accepting) return std::nullopt;
  const LogicalPoint point = screen_to_logical_point(screen);
  auto save = direct_save_target(name, drop_base_);
  if (!save) {
    // If the target cannot be prepared, the drag ends now with an error drop event, and the source
    // gets no path.
    send_drop(save.error(), point);
    return std::nullopt;
  }
  direct_save_ = std::move(*save);
  direct_save_point_ = point;
  return direct_save_->target;
}

DropReply FileDropTarget::direct_save_answer(const DirectSaveAnswer& answer) {
  if (!direct_save_) return {kSOk, DropEffect::None};
  const DirectSave save = std::move(*direct_save_);
  // The pending save is taken out and reset before finishing, so a repeated answer finds nothing
  // and returns None.
  direct_save_.reset();
  auto result = finish_direct_save(save, answer);
  send_drop(result, direct_save_point_);
  return {kSOk, result ? DropEffect::Copy : DropEffect::None};
}

void register_file_drop_target(const std::shared_ptr<DropSite>& site, const FileDropHook& hook,
                               const std::shared_ptr<FileDropEventSink>& on_event) {
  // The target is built before the site accepts it; a refused target is released when this call
  // returns.
  auto target = std::make_shared<FileDropTarget>(hook.scale_window, hook.drop_base, on_event, site,
                                                 hook.compound_files);
  if (!site->register_target(target)) return;  // that window gets no target
  kept_targets().push_back(std::move(target));
}

void install_file_drop_hook(WindowBackend& web_view, FileDropHook hook) {
  (void)web_view.set_external_drop(false);
  auto sites = web_view.drop_sites();
  if (!sites) return;
  auto on_event = std::make_shared<FileDropEventSink>(
      [view = hook.view](const Json& detail) { emit_file_drop_event(view, detail); });
  for (const auto& site : *sites) register_file_drop_target(site, hook, on_event);
}

std::vector<std::shared_ptr<FileDropTarget>> kept_file_drop_targets() { return kept_targets(); }

}  // namespace velloran
