/*
 * Hosts each child web view in a child window of the host, with a WebView2 controller of its own
 * sized to that window's client area. add_child_webview creates the window at the requested
 * rectangle in physical pixels and raises it above its siblings. It then creates the controller,
 * and attach wires the handlers and navigates. Every later operation first checks live(), so all
 * of them fail after close, and positions and sizes go through the host's DPI scale.
 * devtools_completion wraps a result handler so that it runs at most once.
 */
#include "platform/win32/child_webview.h"

#include <cmath>

#include "platform/win32/system.h"
#include "platform/win32/window.h"

namespace velloran::win32 {
namespace {

constexpr wchar_t kChildClass[] = L"VelloranChildWebView";

// Error text with no object to ask about it.
Error com_failure(HRESULT result) { return make_error(com_error_text(result)); }

// Turns a failed HRESULT into an error whose text is built with the object that returned it. Any
// success code, S_FALSE included, counts as success.
template <class Interface>
Status checked(HRESULT result, Interface* object) {
  if (FAILED(result)) return make_error(com_error_text(result, object));
  return {};
}

LRESULT CALLBACK child_proc(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == WM_ERASEBKGND) return 1;  // the web view paints it all
  return DefWindowProcW(window, message, w, l);
}

bool register_child_class() {
  // Registration happens on the first call only and its answer is kept, so a failed registration
  // is never tried again. A class that is already registered counts as success.
  static const bool registered = [] {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = child_proc;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    window_class.lpszClassName = kChildClass;
    return RegisterClassExW(&window_class) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }();
  return registered;
}

// Releases the reference now, leaving the owner empty.
template <class T>
void release_now(ComPtr<T>& owner) {
  // Nothing to release on an empty owner.
  if (!owner) return;
  owner->Release();
  *owner.put() = nullptr;
}

// Logical to physical pixels, rounded to nearest with halves away from zero. At 144 dpi the scale
// is 1.5, so 10.3 becomes 15 and 11 becomes 17 (16.5 rounded up).
LONG physical(double logical, double scale) { return static_cast<LONG>(std::lround(logical * scale)); }

class ChildWebViewWin32 final : public ChildWebViewBackend {
 public:
  ChildWebViewWin32(std::string label, HWND host, HWND container, ComPtr<ICoreWebView2Controller> controller)
      : label_(std::move(label)), host_(host), container_(container), controller_(std::move(controller)) {}

  // The error that close gives for an already closed view is dropped here.
  ~ChildWebViewWin32() override { (void)close(); }

  // The controller is fitted to the container and shown before any page loads. The new-window and
  // page-load handlers are registered before the first navigation, so the page-load handler also
  // hears that first load. The first failure stops the remaining steps and is returned.
  Status attach(const ChildWebViewSettings& settings) {
    // A success that still yields no view is reported as E_POINTER.
    if (const HRESULT hr = controller_->get_CoreWebView2(view_.put()); FAILED(hr) || !view_) {
      return FAILED(hr) ? make_error(com_error_text(hr, controller_.get())) : com_failure(E_POINTER);
    }
    if (auto fitted = fit(); !fitted) return fitted;
    controller_->put_IsVisible(TRUE);
    if (auto denied = deny_new_windows(view_.get(), settings.new_window_handler); !denied) return denied;
    if (auto loads = report_page_loads(settings.page_load_handler); !loads) return loads;
    return navigate(settings.url);
  }

  const std::string& label() const override { return label_; }

  Status set_position(LogicalPosition p) override {
    if (auto ok = live(); !ok) return ok;
    const double s = scale();
    // Moves the container only, keeping its size, on top and without activating it. The controller
    // is then told that its parent moved, while its bounds stay relative to the container.
    if (!SetWindowPos(container_, HWND_TOP, physical(p.x, s), physical(p.y, s), 0, 0, SWP_NOSIZE | SWP_NOACTIVATE)) {
      return last_error();
    }
    return checked(controller_->NotifyParentWindowPositionChanged(), controller_.get());
  }

  Status set_size(LogicalSize size) override {
    if (auto ok = live(); !ok) return ok;
    const double s = scale();
    // Resizes the container, and fit() then gives the controller the new client area. A failure
    // here skips that second step.
    if (!SetWindowPos(container_, HWND_TOP, 0, 0, physical(size.width, s), physical(size.height, s),
                      SWP_NOMOVE | SWP_NOACTIVATE)) {
      return last_error();
    }
    return fit();
  }

  Status show() override {
    if (auto ok = live(); !ok) return ok;
    // The container's result is not checked: only the controller's visibility decides the status.
    SetWindowPos(container_, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE | SWP_SHOWWINDOW);
    return checked(controller_->put_IsVisible(TRUE), controller_.get());
  }

  Status hide() override {
    if (auto ok = live(); !ok) return ok;
    // The controller's result is kept and checked after the container is hidden, so the window
    // hides even when the controller call fails.
    const HRESULT hr = controller_->put_IsVisible(FALSE);
    ShowWindow(container_, SW_HIDE);
    return checked(hr, controller_.get());
  }

  Status navigate(const std::string& url) override {
    if (auto ok = live(); !ok) return ok;
    // The wide copy reaches Navigate as a C string, which would end at the first NUL and load a
    // different address, so such an address is refused.
    if (url.find('\0') != std::string::npos) return make_error("the address holds a NUL character");
    return checked(view_->Navigate(wide(url).c_str()), view_.get());
  }

  Status reload() override {
    if (auto ok = live(); !ok) return ok;
    return checked(view_->Reload(), view_.get());
  }

  Status close() override {
    // A second close, including the destructor's after an explicit one, returns this error and
    // does nothing more.
    if (auto ok = live(); !ok) return ok;
    // Set first, so every operation fails from here on.
    closed_ = true;
    if (view_) {
      // Only handlers whose registration succeeded have a token, so only those are removed.
      if (starting_) view_->remove_NavigationStarting(*starting_);
      if (completed_) view_->remove_NavigationCompleted(*completed_);
    }
    // The controller is closed before its references are dropped and before its container window
    // is destroyed.
    if (controller_) controller_->Close();
    release_now(view_);
    release_now(controller_);
    DestroyWindow(container_);
    return {};
  }

  Status evaluate_script(const std::string& script) override {
    if (auto ok = live(); !ok) return ok;
    // No completion handler is passed, so the status covers only starting the script, not its
    // result.
    return checked(view_->ExecuteScript(wide(script).c_str(), nullptr), view_.get());
  }

  Status call_devtools_method(const std::string& method, const std::string& params_json,
                              DevToolsHandler on_done) override {
    if (auto ok = live(); !ok) return ok;
    // Built before the call so that the runtime has a handler object to hold. on_done now lives
    // inside it.
    auto completion = devtools_completion(std::move(on_done));
    // On a failure here the runtime never calls the completion: the caller hears it now.
    return checked(
        view_->CallDevToolsProtocolMethod(wide(method).c_str(), wide(params_json).c_str(), completion.get()),
        view_.get());
  }

 private:
  Status live() const {
    if (closed_) return make_error("the web view has been closed");
    return {};
  }

  // 96 dpi gives a scale of 1.0, and a 120 dpi host gives 1.25.
  double scale() const { return window_dpi(host_) / 96.0; }

  Status fit() {
    RECT client{};
    // The client rectangle is in the container's own coordinates, with its top left at 0,0, so the
    // controller fills the container exactly.
    GetClientRect(container_, &client);
    return checked(controller_->put_Bounds(client), controller_.get());
  }

  Status report_page_loads(PageLoadHandler handler) {
    // With no handler nothing is registered, and close then has no tokens to remove.
    if (!handler) return {};
    auto on_starting = make_callback<ICoreWebView2NavigationStartingEventHandler,
                                     IID_ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                                     ICoreWebView2NavigationStartingEventArgs*>(
        [handler](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
          // Missing event arguments are let through with no report.
          if (!args) return S_OK;
          LPWSTR uri = nullptr;
          // A failure to read the address goes back to the runtime, and nothing is reported.
          if (const HRESULT hr = args->get_Uri(&uri); FAILED(hr)) return hr;
          // Started carries the address being requested. Finished, below, carries the view's
          // current Source, which is where the load ended.
          handler(PageLoad{PageLoad::Phase::Started, take_co_string(uri)});
          return S_OK;
        });
    auto on_completed = make_callback<ICoreWebView2NavigationCompletedEventHandler,
                                      IID_ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2*,
                                      ICoreWebView2NavigationCompletedEventArgs*>(
        [handler](ICoreWebView2* sender, ICoreWebView2NavigationCompletedEventArgs*) -> HRESULT {
          if (!sender) return S_OK;
          LPWSTR uri = nullptr;
          if (const HRESULT hr = sender->get_Source(&uri); FAILED(hr)) return hr;
          handler(PageLoad{PageLoad::Phase::Finished, take_co_string(uri)});
          return S_OK;
        });
    // One token variable serves both registrations. Each is copied into its field only after its
    // add succeeded, so when the second add fails the first is still recorded for close to remove.
    EventRegistrationToken token{};
    if (const HRESULT hr = view_->add_NavigationStarting(on_starting.get(), &token); FAILED(hr)) {
      return checked(hr, view_.get());
    }
    starting_ = token;
    if (const HRESULT hr = view_->add_NavigationCompleted(on_completed.get(), &token); FAILED(hr)) {
      return checked(hr, view_.get());
    }
    completed_ = token;
    return {};
  }

  std::string label_;
  HWND host_;
  HWND container_;
  bool closed_ = false;
  ComPtr<ICoreWebView2Controller> controller_;
  ComPtr<ICoreWebView2> view_;
  // Each stays empty until its handler is registered.
  std::optional<EventRegistrationToken> starting_, completed_;
};

using DevToolsCompleted =
    Callback<ICoreWebView2CallDevToolsProtocolMethodCompletedHandler,
             IID_ICoreWebView2CallDevToolsProtocolMethodCompletedHandler, HRESULT, LPCWSTR>;

}  // namespace

ComPtr<ICoreWebView2CallDevToolsProtocolMethodCompletedHandler> devtools_completion(DevToolsHandler on_done) {
  ComPtr<ICoreWebView2CallDevToolsProtocolMethodCompletedHandler> handler;
  *handler.put() = new DevToolsCompleted([on_done = std::move(on_done)](HRESULT error, LPCWSTR json) mutable {
    if (!on_done) return S_OK;  // a second completion is dropped
    // Moved out and cleared before it runs, so any later completion finds it empty.
    DevToolsHandler once = std::move(on_done);
    on_done = nullptr;
    if (FAILED(error)) {
      once(make_error(com_error_text(error)));
    } else {
      // A success with no JSON text gives an empty string.
      once(json ? narrow(json) : std::string());
    }
    // S_OK goes back to the runtime whatever the outcome, and failures reach on_done instead.
    return S_OK;
  });
  return handler;
}

Result<std::shared_ptr<ChildWebViewBackend>> add_child_webview(ICoreWebView2Environment* environment, HWND host,
                                                               const ChildWebViewSettings& settings,
                                                               const LoopWait& wait) {
  // Every container uses the child class, so a failed registration stops here.
  if (!register_child_class()) return last_error();
  // The same scale as scale(). A 50 by 40 logical view on a 144 dpi host gets a 75 by 60 pixel
  // container.
  const double s = window_dpi(host) / 96.0;
  HWND container = CreateWindowExW(0, kChildClass, L"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN,
                                   physical(settings.position.x, s), physical(settings.position.y, s),
                                   physical(settings.size.width, s), physical(settings.size.height, s), host, nullptr,
                                   GetModuleHandleW(nullptr), nullptr);
  if (!container) return last_error();
  // Above the host's own web view, which was there first.
  SetWindowPos(container, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  // The controller is created inside the container, which becomes its parent window.
  auto controller = create_controller(environment, container, wait);
  if (!controller) {
    // The container has no owner yet, so it is destroyed here.
    DestroyWindow(container);
    return controller.error();
  }
  // From here the view owns the window and the controller. Its handles go to
  // the reader thread, and the last one may be dropped there.
  auto view = loop_owned(new ChildWebViewWin32(settings.label, host, container, std::move(*controller)));
  // A failed attach returns only the error, and the view is dropped along with it.
  if (auto attached = view->attach(settings); !attached) return attached.error();
  return std::shared_ptr<ChildWebViewBackend>(std::move(view));
}

}  // namespace velloran::win32
