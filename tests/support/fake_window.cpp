// The fake window: records each call, answers from its facts.
#include "support/fake_platform.h"

#include <cmath>
#include <thread>

namespace velloran::test {

FakeWindow::FakeWindow(WindowSettings settings)
    : settings_(std::move(settings)), thread_(std::this_thread::get_id()) {
  // Facts start from the settings; width and height are rounded to whole pixels, so 800.6 becomes
  // 801.
  facts.visible = settings_.visible;
  facts.title = settings_.title;
  facts.inner_size = {static_cast<std::uint32_t>(std::lround(settings_.width)),
                      static_cast<std::uint32_t>(std::lround(settings_.height))};
}

std::optional<Error> FakeWindow::enter(const std::string& op, const std::string& args) {
  if (std::this_thread::get_id() != thread_) fatal("a window was used off the event-loop thread");
  // The call is logged first, then fails with any text stored in failures_ for the operation name,
  // and the caller returns without touching facts.
  calls_.push_back(args.empty() ? op : op + ":" + args);
  auto it = failures_.find(op);
  if (it == failures_.end()) return std::nullopt;
  return Error{it->second};
}

Status FakeWindow::do_show() {
  if (auto error = enter("show")) return *error;
  facts.visible = true;
  return {};
}

Status FakeWindow::do_hide() {
  if (auto error = enter("hide")) return *error;
  facts.visible = false;
  return {};
}

Status FakeWindow::do_unminimize() {
  if (auto error = enter("unminimize")) return *error;
  facts.minimized = false;
  return {};
}

Status FakeWindow::do_set_focus() {
  if (auto error = enter("set_focus")) return *error;
  facts.focused = true;
  return {};
}

Status FakeWindow::do_set_title(const std::string& title) {
  if (auto error = enter("set_title", title)) return *error;
  facts.title = title;
  return {};
}

Status FakeWindow::do_request_user_attention() {
  if (auto error = enter("request_user_attention")) return *error;
  return {};
}

Status FakeWindow::do_maximize() {
  if (auto error = enter("maximize")) return *error;
  facts.maximized = true;
  return {};
}

Status FakeWindow::do_set_outer_position(PhysicalPosition position) {
  // Logged as "set_outer_position:x,y" using std::to_string of the coordinates.
  if (auto error = enter("set_outer_position", std::to_string(position.x) + "," + std::to_string(position.y))) {
    return *error;
  }
  facts.outer_position = position;
  return {};
}

Status FakeWindow::do_set_inner_size(PhysicalSize size) {
  if (auto error = enter("set_inner_size", std::to_string(size.width) + "," + std::to_string(size.height))) {
    return *error;
  }
  facts.inner_size = size;
  return {};
}

Result<bool> FakeWindow::do_is_focused() {
  if (auto error = enter("is_focused")) return *error;
  // Queries answer from facts, which the setters and the move_to and resize_to helpers keep
  // current.
  return facts.focused;
}

Result<bool> FakeWindow::do_is_maximized() {
  if (auto error = enter("is_maximized")) return *error;
  return facts.maximized;
}

Result<bool> FakeWindow::do_is_minimized() {
  if (auto error = enter("is_minimized")) return *error;
  return facts.minimized;
}

Result<double> FakeWindow::do_scale_factor() {
  if (auto error = enter("scale_factor")) return *error;
  return facts.scale_factor;
}

Result<PhysicalSize> FakeWindow::do_inner_size() {
  if (auto error = enter("inner_size")) return *error;
  return facts.inner_size;
}

Result<PhysicalPosition> FakeWindow::do_outer_position() {
  if (auto error = enter("outer_position")) return *error;
  return facts.outer_position;
}

Status FakeWindow::do_add_event_listener() {
  if (auto error = enter("add_event_listener")) return *error;
  return {};
}

Status FakeWindow::do_evaluate_script(const std::string& script) {
  if (auto error = enter("evaluate_script", script)) return *error;
  scripts_.push_back(script);
  return {};
}

Result<std::shared_ptr<ChildWebViewBackend>> FakeWindow::do_add_child_webview(const ChildWebViewSettings& settings) {
  if (auto error = enter("add_child_webview", settings.label)) return *error;
  // The window keeps each child so a test can reach it; the caller gets the same object as a
  // ChildWebViewBackend.
  children_.push_back(std::make_shared<FakeChildWebView>(settings));
  return std::shared_ptr<ChildWebViewBackend>(children_.back());
}

void FakeWindow::release_hooks() {
  // Not routed through enter, so it is neither logged nor subject to injected failures or the
  // thread check.
  download_handler_ = nullptr;
  drop_site_list.clear();
}

Status FakeWindow::do_set_external_drop(bool allowed) {
  // Logged as "set_external_drop:1" or "set_external_drop:0"; no state is kept.
  if (auto error = enter("set_external_drop", allowed ? "1" : "0")) return *error;
  return {};
}

Result<std::vector<std::shared_ptr<DropSite>>> FakeWindow::do_drop_sites() {
  if (auto error = enter("drop_sites")) return *error;
  // Returns a copy, so the caller's vector doesn't change when the test later edits
  // drop_site_list.
  return std::vector<std::shared_ptr<DropSite>>(drop_site_list.begin(), drop_site_list.end());
}

Status FakeWindow::do_set_download_handler(DownloadStartingHandler handler) {
  if (auto error = enter("set_download_handler")) return *error;
  // The handler is kept until release_hooks drops it.
  download_handler_ = std::move(handler);
  return {};
}

void FakeWindow::fire(const WindowEvent& event) { dispatch_event(event); }

bool FakeWindow::request_close() {
  bool prevented = false;
  WindowEvent event;
  event.kind = WindowEvent::Kind::CloseRequested;
  // A handler's prevent_close sets a local flag, and request_close returns true when any handler
  // called it during dispatch.
  event.prevent_close = [&prevented] { prevented = true; };
  fire(event);
  return prevented;
}

void FakeWindow::move_to(PhysicalPosition position) {
  // Facts change before the event fires, so handlers that query the window see the new position;
  // like resize_to, this plays the user and logs no call.
  facts.outer_position = position;
  WindowEvent event;
  event.kind = WindowEvent::Kind::Moved;
  event.position = position;
  fire(event);
}

void FakeWindow::resize_to(PhysicalSize size) {
  // Updated before firing, so a handler that reads inner_size gets the new size.
  facts.inner_size = size;
  WindowEvent event;
  event.kind = WindowEvent::Kind::Resized;
  event.size = size;
  fire(event);
}

}  // namespace velloran::test
