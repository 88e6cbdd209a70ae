#pragma once
// Child web views: further web views laid over a window's own, at logical
// rectangles, with page-load reports and DevTools method calls.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/app.h"
#include "platform/geometry.h"
#include "platform/window.h"

namespace velloran {

struct PageLoad {
  enum class Phase { Started, Finished };
  Phase phase = Phase::Started;
  std::string url;  // as the web view reports it
};

using PageLoadHandler = std::function<void(const PageLoad&)>;

// Called once with the method's result as JSON text, or an error text.
using DevToolsHandler = std::function<void(Result<std::string> json)>;

struct ChildWebViewSettings {
  std::string label;
  std::string url;
  LogicalPosition position;
  LogicalSize size;
  NewWindowHandler new_window_handler;
  PageLoadHandler page_load_handler;
};

// One child web view. Every call runs on the event-loop thread. The public
// calls do what every backend shares: after close() each call fails with
// kWebViewClosed and touches nothing. A backend gives the protected hooks.
inline constexpr std::string_view kWebViewClosed = "the web view has been closed";

class ChildWebViewBackend {
 public:
  virtual ~ChildWebViewBackend() = default;
  virtual const std::string& label() const = 0;

  Status set_position(LogicalPosition position) { return live() ? do_set_position(position) : closed_error(); }
  Status set_size(LogicalSize size) { return live() ? do_set_size(size) : closed_error(); }
  Status show() { return live() ? do_show() : closed_error(); }
  Status hide() { return live() ? do_hide() : closed_error(); }
  Status navigate(const std::string& url) { return live() ? do_navigate(url) : closed_error(); }
  Status reload() { return live() ? do_reload() : closed_error(); }
  // Closed for good once the hook succeeds.
  Status close() {
    if (!live()) return closed_error();
    if (auto closed = do_close(); !closed) return closed;
    closed_ = true;
    return {};
  }
  // The result is not awaited; errors are dropped.
  Status evaluate_script(const std::string& script) { return live() ? do_evaluate_script(script) : closed_error(); }

  // Starts a DevTools protocol method with its params as compact JSON text.
  // The handler runs later on the event-loop thread, at most once; when the
  // call fails at once it is never called.
  Status call_devtools_method(const std::string& method, const std::string& params_json, DevToolsHandler on_done) {
    return live() ? do_call_devtools_method(method, params_json, std::move(on_done)) : closed_error();
  }

 protected:
  bool live() const { return !closed_; }
  static Error closed_error() { return make_error(std::string(kWebViewClosed)); }

  virtual Status do_set_position(LogicalPosition position) = 0;
  virtual Status do_set_size(LogicalSize size) = 0;
  virtual Status do_show() = 0;
  virtual Status do_hide() = 0;
  virtual Status do_navigate(const std::string& url) = 0;
  virtual Status do_reload() = 0;
  virtual Status do_close() = 0;
  virtual Status do_evaluate_script(const std::string& script) = 0;
  virtual Status do_call_devtools_method(const std::string& method, const std::string& params_json,
                                         DevToolsHandler on_done) = 0;

 private:
  bool closed_ = false;
};

// A copyable handle of a child web view.
class ChildWebView {
 public:
  ChildWebView(Window host, std::shared_ptr<ChildWebViewBackend> backend)
      : host_(std::move(host)), backend_(std::move(backend)) {}

  const std::string& label() const { return backend_->label(); }
  ChildWebViewBackend& backend() const { return *backend_; }  // event-loop thread only

  // Any thread: runs at once on the event-loop thread, else queued and not
  // awaited. Fails only once the event loop has ended; the task is then dropped.
  Status post(std::function<void(ChildWebViewBackend&)> op) const {
    if (host_.post([backend = backend_, op = std::move(op)](WindowBackend&) { op(*backend); })) return {};
    return make_error("the event loop has ended");
  }

  friend bool operator==(const ChildWebView& a, const ChildWebView& b) { return a.backend_ == b.backend_; }

 private:
  Window host_;
  std::shared_ptr<ChildWebViewBackend> backend_;
};

// Event-loop thread: a child web view inside the host's window, above the
// host's own web view; it is shown at once.
inline Result<ChildWebView> add_child_webview(const Window& host, const ChildWebViewSettings& settings) {
  Result<std::shared_ptr<ChildWebViewBackend>> backend = make_error("the web view was not created");
  host.run_modal([&] { backend = host.backend().add_child_webview(settings); });
  if (!backend) return backend.error();
  return ChildWebView(host, std::move(*backend));
}

}  // namespace velloran
