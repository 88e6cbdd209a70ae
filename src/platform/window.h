#pragma once
// Windows and their web views. Sizes and positions in physical pixels unless
// a name says logical.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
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
class WindowBackend {
 public:
  virtual ~WindowBackend() = default;
  virtual const std::string& label() const = 0;

  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status unminimize() = 0;
  virtual Status set_focus() = 0;
  virtual Status set_title(const std::string& title) = 0;
  virtual Status request_user_attention() = 0;
  virtual Status maximize() = 0;
  virtual Status set_outer_position(PhysicalPosition position) = 0;
  virtual Status set_inner_size(PhysicalSize size) = 0;

  virtual Result<bool> is_focused() = 0;
  virtual Result<bool> is_maximized() = 0;
  virtual Result<bool> is_minimized() = 0;
  virtual Result<double> scale_factor() = 0;
  virtual Result<PhysicalSize> inner_size() = 0;
  virtual Result<PhysicalPosition> outer_position() = 0;

  virtual Status add_event_listener(WindowEventListener listener) = 0;

  // Evaluates a script in the page; the result and any error are dropped.
  virtual Status evaluate_script(const std::string& script) = 0;

  // The toolkit's own widget of the web view, for the backend's drag source
  // and dialogs; null where there is none.
  virtual void* native_view() { return nullptr; }
  // --- drops from outside and downloads (the main view's hooks)
  // The web view's own handling of drops from outside, on or off.
  virtual Status set_external_drop(bool allowed) = 0;
  // The native windows under the web view's host window that can take a drop
  // target; an error when the host window cannot be read.
  virtual Result<std::vector<std::shared_ptr<DropSite>>> drop_sites() = 0;
  // Replaces the handler that hears of every download of the web view.
  virtual Status set_download_handler(DownloadStartingHandler handler) = 0;
  // A web view of its own laid over this window's (platform/child_webview.h).
  virtual Result<std::shared_ptr<ChildWebViewBackend>> add_child_webview(const ChildWebViewSettings&) {
    return make_error("this window cannot hold child web views");
  }
};

}  // namespace velloran
