#pragma once
// Windows and their web views. Sizes and positions in physical pixels unless
// a name says logical.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/download.h"
#include "platform/drop.h"
#include "platform/geometry.h"

namespace velloran {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

struct Monitor {
  Rect area;       // the whole monitor
  Rect work_area;  // without docked bars
  double scale_factor = 1.0;
};

struct WindowEvent {
  enum class Kind { CloseRequested, Moved, Resized, Other };
  Kind kind = Kind::Other;
  PhysicalPosition position;            // Moved
  PhysicalSize size;                    // Resized
  std::function<void()> prevent_close;  // CloseRequested
};

using WindowEventListener = std::function<void(const WindowEvent&)>;

class ChildWebViewBackend;
struct ChildWebViewSettings;

// The requested address of a new window, as the web view reports it.
using NewWindowHandler = std::function<void(const std::string& uri)>;

struct WindowSettings {
  std::string label;
  std::string url;
  std::string title;
  double width = 800, height = 600;  // logical
  double min_width = 0, min_height = 0;
  bool visible = true;
  bool centered = false;
  bool dark_theme = false;
  Rgba background;
  std::string init_script;         // top frame only; empty for none
  bool external_drop = true;       // the web view's own handling of drops from outside
  bool webview_follows_size = true;
  NewWindowHandler new_window_handler;
};

// A window with its web view. Every call runs on the event-loop thread.
// The public calls do what every backend shares: a window that has been
// closed fails each call with kWindowClosed and is not touched, and the
// listeners are kept and told here. A backend gives the protected hooks.
inline constexpr std::string_view kWindowClosed = "the window has been closed";

class WindowBackend {
 public:
  virtual ~WindowBackend() = default;
  virtual const std::string& label() const = 0;

  Status show() { return live() ? do_show() : closed_error(); }
  Status hide() { return live() ? do_hide() : closed_error(); }
  Status unminimize() { return live() ? do_unminimize() : closed_error(); }
  Status set_focus() { return live() ? do_set_focus() : closed_error(); }
  Status set_title(const std::string& title) { return live() ? do_set_title(title) : closed_error(); }
  Status request_user_attention() { return live() ? do_request_user_attention() : closed_error(); }
  Status maximize() { return live() ? do_maximize() : closed_error(); }
  Status set_outer_position(PhysicalPosition position) {
    return live() ? do_set_outer_position(position) : closed_error();
  }
  Status set_inner_size(PhysicalSize size) { return live() ? do_set_inner_size(size) : closed_error(); }

  Result<bool> is_focused() { return live() ? do_is_focused() : closed_error(); }
  Result<bool> is_maximized() { return live() ? do_is_maximized() : closed_error(); }
  Result<bool> is_minimized() { return live() ? do_is_minimized() : closed_error(); }
  Result<double> scale_factor() { return live() ? do_scale_factor() : closed_error(); }
  Result<PhysicalSize> inner_size() { return live() ? do_inner_size() : closed_error(); }
  Result<PhysicalPosition> outer_position() { return live() ? do_outer_position() : closed_error(); }

  Status add_event_listener(WindowEventListener listener) {
    if (!live()) return closed_error();
    if (auto added = do_add_event_listener(); !added) return added;
    listeners_.push_back(std::move(listener));
    return {};
  }

  // Evaluates a script in the page; the result and any error are dropped.
  Status evaluate_script(const std::string& script) { return live() ? do_evaluate_script(script) : closed_error(); }

  // The toolkit's own widget of the web view, for the backend's drag source
  // and dialogs; null where there is none.
  virtual void* native_view() { return nullptr; }
  // --- drops from outside and downloads (the main view's hooks)
  // The web view's own handling of drops from outside, on or off.
  Status set_external_drop(bool allowed) { return live() ? do_set_external_drop(allowed) : closed_error(); }
  // The native windows under the web view's host window that can take a drop
  // target; an error when the host window cannot be read.
  Result<std::vector<std::shared_ptr<DropSite>>> drop_sites() { return live() ? do_drop_sites() : closed_error(); }
  // Replaces the handler that hears of every download of the web view.
  Status set_download_handler(DownloadStartingHandler handler) {
    return live() ? do_set_download_handler(std::move(handler)) : closed_error();
  }
  // A web view of its own laid over this window's (platform/child_webview.h).
  Result<std::shared_ptr<ChildWebViewBackend>> add_child_webview(const ChildWebViewSettings& settings) {
    return live() ? do_add_child_webview(settings) : closed_error();
  }

 protected:
  // The window is gone for good (the toolkit destroyed it).
  void mark_closed() { closed_ = true; }
  bool live() const { return !closed_; }
  // Tells every listener, in the order they were added; a listener may add another.
  void dispatch_event(const WindowEvent& event) {
    auto listeners = listeners_;
    for (auto& listener : listeners) listener(event);
  }
  std::size_t listener_count() const { return listeners_.size(); }

  virtual Status do_show() = 0;
  virtual Status do_hide() = 0;
  virtual Status do_unminimize() = 0;
  virtual Status do_set_focus() = 0;
  virtual Status do_set_title(const std::string& title) = 0;
  virtual Status do_request_user_attention() = 0;
  virtual Status do_maximize() = 0;
  virtual Status do_set_outer_position(PhysicalPosition position) = 0;
  virtual Status do_set_inner_size(PhysicalSize size) = 0;
  virtual Result<bool> do_is_focused() = 0;
  virtual Result<bool> do_is_maximized() = 0;
  virtual Result<bool> do_is_minimized() = 0;
  virtual Result<double> do_scale_factor() = 0;
  virtual Result<PhysicalSize> do_inner_size() = 0;
  virtual Result<PhysicalPosition> do_outer_position() = 0;
  // What a backend does as a listener is added; the listener is kept here.
  virtual Status do_add_event_listener() { return {}; }
  virtual Status do_evaluate_script(const std::string& script) = 0;
  virtual Status do_set_external_drop(bool allowed) = 0;
  virtual Result<std::vector<std::shared_ptr<DropSite>>> do_drop_sites() = 0;
  virtual Status do_set_download_handler(DownloadStartingHandler handler) = 0;
  virtual Result<std::shared_ptr<ChildWebViewBackend>> do_add_child_webview(const ChildWebViewSettings&) {
    return make_error("this window cannot hold child web views");
  }

 private:
  static Error closed_error() { return make_error(std::string(kWindowClosed)); }

  bool closed_ = false;
  std::vector<WindowEventListener> listeners_;
};

}  // namespace velloran
