/*
 * Builds the main window's WebView2 view and the parts around it. webview2_environment and
 * create_controller start the runtime's asynchronous calls and run the loop through a LoopWait
 * until the completion handler marks a shared Outcome done. The environment is made once and kept
 * in a process-wide slot. build_webview_window makes a hidden MainWindow, puts a controller in it
 * and locks down the view's settings. It then serves the built-in assets under kAssetOrigin, turns
 * new-window requests into a callback, attaches the MainWebView part and navigates. MainWebView
 * owns the controller and the view; when destroyed, it removes its handlers and closes the
 * controller.
 */
#include "platform/win32/webview.h"

#include <shlwapi.h>

#include "platform/win32/child_webview.h"
#include "platform/win32/downloads.h"
#include "platform/win32/drop.h"
#include "platform/win32/window.h"

namespace velloran::win32 {
namespace {

using EnvironmentCompleted =
    Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
             IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT, ICoreWebView2Environment*>;
using ControllerCompleted =
    Callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
             IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT, ICoreWebView2Controller*>;

// Turns an HRESULT into an Error with its text. The second form also hands the interface that
// failed to com_error_text.
Error com_failure(HRESULT result) { return make_error(com_error_text(result)); }
template <class Interface>
Error com_failure(HRESULT result, Interface* object) {
  return make_error(com_error_text(result, object));
}

// Keeps a reference for the process: the environment is never released
// before the loop ends.
struct EnvironmentSlot {
  ICoreWebView2Environment* environment = nullptr;
};

EnvironmentSlot& environment_slot() {
  // A function-local static, made on first use. The handler stores the environment here only on
  // success, with a reference of its own.
  static EnvironmentSlot slot;
  return slot;
}

// The script runs in the top frame only, as the init script of a window does.
std::wstring top_frame_script(const std::string& script) {
  // A script f() becomes "if (window === window.top) {\nf()\n}", so frames skip it.
  return wide("if (window === window.top) {\n" + script + "\n}");
}

// The main window's web view.
class MainWebView final : public WebViewPart {
 public:
  MainWebView(ICoreWebView2Environment* environment, ComPtr<ICoreWebView2Controller> controller,
              ComPtr<ICoreWebView2> view, HWND host)
      : environment_(environment), controller_(std::move(controller)), view_(std::move(view)), host_(host) {
    // The part's own reference, released in the destructor, so the environment lives at least as
    // long as the part.
    environment_->AddRef();
  }

  ~MainWebView() override {
    // The handlers are removed while the view is still open; Close comes after them, and the
    // part's environment reference is released last.
    if (downloads_) remove_download_handler(view_.get(), *downloads_);
    if (assets_token_) view_->remove_WebResourceRequested(*assets_token_);
    controller_->Close();
    environment_->Release();
  }

  void fit(SIZE client) override {
    // The view fills the host's client area from its origin: a client of 800 by 600 gives the
    // bounds 0,0,800,600.
    controller_->put_Bounds(RECT{0, 0, client.cx, client.cy});
  }
  void take_focus() override { controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC); }

  Status evaluate_script(const std::string& script) override {
    // No completion handler is given, so only a failure to start the script is reported, never its
    // result.
    if (const HRESULT hr = view_->ExecuteScript(wide(script).c_str(), nullptr); FAILED(hr)) {
      return com_failure(hr, view_.get());
    }
    return {};
  }

  Status set_external_drop(bool allowed) override {
    // Allowing external drops needs ICoreWebView2Controller4; without it the call fails with
    // E_NOINTERFACE.
    auto controller4 = query<ICoreWebView2Controller4>(controller_.get());
    if (!controller4) return com_failure(E_NOINTERFACE);
    if (const HRESULT hr = controller4->put_AllowExternalDrop(allowed ? TRUE : FALSE); FAILED(hr)) {
      return com_failure(hr, controller4.get());
    }
    return {};
  }

  Result<std::vector<std::shared_ptr<DropSite>>> drop_sites() override {
    // Their targets are registered with OLE, which the loop's thread has
    // set up from the start.
    HWND host = nullptr;
    // The drop sites are looked up below the controller's parent window, and a null parent is an
    // error.
    if (const HRESULT hr = controller_->get_ParentWindow(&host); FAILED(hr)) return com_failure(hr, controller_.get());
    if (!host) return com_failure(E_POINTER);
    return drop_sites_below(host);
  }

  Status set_download_handler(DownloadStartingHandler handler) override {
    // The old handler is removed before the new one is added. If the add fails, downloads_ is
    // already empty and no handler remains.
    if (downloads_) remove_download_handler(view_.get(), *downloads_);
    downloads_.reset();
    auto token = add_download_handler(view_.get(), std::move(handler));
    if (!token) return token.error();
    downloads_ = *token;
    return {};
  }

  Result<std::shared_ptr<ChildWebViewBackend>> add_child_webview(const ChildWebViewSettings& settings) override {
    // Child views share this part's environment and host window, and they wait through the same
    // LoopWait.
    return win32::add_child_webview(environment_, host_, settings, wait_);
  }

  void set_wait(LoopWait wait) { wait_ = std::move(wait); }

  // The built-in assets at their address; the rest of the web is the web's.
  Status serve_assets(AssetSource assets) {
    // Every request under kAssetOrigin, of any resource context, goes to answer_asset.
    const std::wstring filter = wide(std::string(kAssetOrigin) + "/*");
    if (const HRESULT hr = view_->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
        FAILED(hr)) {
      return com_failure(hr, view_.get());
    }
    // The callback captures the raw pointer. It stays valid because the part holds a reference
    // until its destructor removes the handler.
    ICoreWebView2Environment* environment = environment_;
    auto callback = make_callback<ICoreWebView2WebResourceRequestedEventHandler,
                                  IID_ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                                  ICoreWebView2WebResourceRequestedEventArgs*>(
        [assets = std::move(assets), environment](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
          return answer_asset(assets, environment, args);
        });
    EventRegistrationToken token{};
    if (const HRESULT hr = view_->add_WebResourceRequested(callback.get(), &token); FAILED(hr)) {
      return com_failure(hr, view_.get());
    }
    assets_token_ = token;
    return {};
  }

 private:
  static HRESULT answer_asset(const AssetSource& assets, ICoreWebView2Environment* environment,
                              ICoreWebView2WebResourceRequestedEventArgs* args) {
    if (!args) return S_OK;
    ComPtr<ICoreWebView2WebResourceRequest> request;
    if (const HRESULT hr = args->get_Request(request.put()); FAILED(hr) || !request) return hr;
    LPWSTR uri = nullptr;
    if (const HRESULT hr = request->get_Uri(&uri); FAILED(hr)) return hr;
    std::string key = take_co_string(uri).substr(kAssetOrigin.size());
    if (const auto end = key.find_first_of("?#"); end != std::string::npos) key.resize(end);
    // An empty key or / means the index page, /index.html.
    if (key.empty() || key == "/") key = "/index.html";
    // With no source, or no body for the key, the answer is a 404 with an empty stream.
    const std::optional<std::string> body = assets ? assets(key) : std::nullopt;
    ComPtr<IStream> stream;
    *stream.put() = SHCreateMemStream(body ? reinterpret_cast<const BYTE*>(body->data()) : nullptr,
                                      body ? static_cast<UINT>(body->size()) : 0);
    // Only keys ending in .html, such as /index.html, get a Content-Type header; every other
    // answer has no headers.
    const bool html = key.size() >= 5 && key.compare(key.size() - 5, 5, ".html") == 0;
    ComPtr<ICoreWebView2WebResourceResponse> response;
    const HRESULT hr = environment->CreateWebResourceResponse(
        stream.get(), body ? 200 : 404, body ? L"OK" : L"Not Found",
        html ? L"Content-Type: text/html; charset=utf-8" : L"", response.put());
    if (FAILED(hr)) return hr;
    return args->put_Response(response.get());
  }

  // A reference taken in the constructor and released in the destructor.
  ICoreWebView2Environment* environment_;  // a reference
  ComPtr<ICoreWebView2Controller> controller_;
  ComPtr<ICoreWebView2> view_;
  HWND host_;
  // Each token is present only while its handler is registered, so the destructor removes only
  // what was added.
  std::optional<EventRegistrationToken> downloads_;
  std::optional<EventRegistrationToken> assets_token_;
  LoopWait wait_;
};

// The settings the page needs, and nothing that would let it reach the
// shell: no web messages, no host objects, no developer tools.
void apply_settings(ICoreWebView2* view) {
  // If the settings object cannot be read, the view keeps its defaults. The results of the
  // individual puts are not checked.
  ComPtr<ICoreWebView2Settings> settings;
  if (FAILED(view->get_Settings(settings.put())) || !settings) return;
  settings->put_IsWebMessageEnabled(FALSE);
  settings->put_AreHostObjectsAllowed(FALSE);
  settings->put_AreDevToolsEnabled(FALSE);
  settings->put_IsZoomControlEnabled(FALSE);
  settings->put_IsStatusBarEnabled(FALSE);
}

}  // namespace

Result<ICoreWebView2Environment*> webview2_environment(const std::string& user_data_folder, const LoopWait& wait) {
  auto& slot = environment_slot();
  // Once the environment exists it is returned as is; the folder given on a later call does not
  // change it.
  if (slot.environment) return slot.environment;
  auto create = webview2_loader();
  if (!create) return create.error();
  // Shared with the handler, which may outlive this call when the runtime
  // answers late.
  struct Outcome {
    bool done = false;
    HRESULT result = E_FAIL;
  };
  // Shared with the handler, so a late answer still writes to live memory after this call has
  // returned.
  auto outcome = std::make_shared<Outcome>();
  ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> handler;
  *handler.put() = new EnvironmentCompleted([outcome](HRESULT result, ICoreWebView2Environment* environment) -> HRESULT {
    auto& slot = environment_slot();
    // A success that comes with a null environment is turned into E_POINTER.
    outcome->result = SUCCEEDED(result) && !environment ? E_POINTER : result;
    // Only the first environment is stored, and the slot takes its own reference for it.
    if (SUCCEEDED(outcome->result) && !slot.environment) {
      environment->AddRef();
      slot.environment = environment;
    }
    outcome->done = true;
    return S_OK;
  });
  // A NUL would cut the wide string short, so it is refused before the runtime sees the folder.
  if (user_data_folder.find('\0') != std::string::npos) return make_error("the data folder holds a NUL character");
  const HRESULT started = (*create)(nullptr, wide(user_data_folder).c_str(), nullptr, handler.get());
  if (FAILED(started)) return com_failure(started);
  // wait runs the loop until done holds or the loop ends. If done is still false afterwards, the
  // loop ended first.
  wait([outcome] { return outcome->done; });
  if (!outcome->done) return make_error("the event loop ended before the web view's environment was made");
  if (FAILED(outcome->result)) return com_failure(outcome->result);
  return slot.environment;
}

Result<ComPtr<ICoreWebView2Controller>> create_controller(ICoreWebView2Environment* environment, HWND parent,
                                                          const LoopWait& wait) {
  // Shared with the handler, which may outlive this call when the runtime
  // answers late.
  struct Outcome {
    bool done = false;
    HRESULT result = E_FAIL;
    ComPtr<ICoreWebView2Controller> controller;
  };
  auto outcome = std::make_shared<Outcome>();
  ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> handler;
  *handler.put() = new ControllerCompleted([outcome](HRESULT result, ICoreWebView2Controller* controller) -> HRESULT {
    outcome->result = SUCCEEDED(result) && !controller ? E_POINTER : result;
    if (SUCCEEDED(outcome->result)) {
      // The reference added here is adopted by outcome's ComPtr through put.
      controller->AddRef();
      *outcome->controller.put() = controller;
    }
    outcome->done = true;
    return S_OK;
  });
  if (const HRESULT hr = environment->CreateCoreWebView2Controller(parent, handler.get()); FAILED(hr)) {
    return com_failure(hr, environment);
  }
  wait([outcome] { return outcome->done; });
  if (!outcome->done) return make_error("the event loop ended before the web view was made");
  if (FAILED(outcome->result)) return com_failure(outcome->result);
  // Ownership of the controller moves to the caller.
  return std::move(outcome->controller);
}

Status deny_new_windows(ICoreWebView2* view, NewWindowHandler on_new_window) {
  auto callback = make_callback<ICoreWebView2NewWindowRequestedEventHandler,
                                IID_ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                                ICoreWebView2NewWindowRequestedEventArgs*>(
      [on_new_window = std::move(on_new_window)](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
        if (!args) return S_OK;
        // The deferral is taken so that the event counts as settled only when Complete runs after
        // the callback.
        ComPtr<ICoreWebView2Deferral> deferral;
        args->GetDeferral(deferral.put());
        LPWSTR uri = nullptr;
        const HRESULT read = args->get_Uri(&uri);
        const std::string address = take_co_string(uri);
        if (SUCCEEDED(read) && on_new_window) on_new_window(address);
        // Handled is set even when the address cannot be read, so the runtime never opens a window
        // of its own; only a readable address reaches on_new_window.
        args->put_Handled(TRUE);
        if (deferral) deferral->Complete();
        return S_OK;
      });
  // The token is not kept, so this handler is never removed and stays for the view's life.
  EventRegistrationToken token{};  // the handler lives as long as the view
  if (const HRESULT hr = view->add_NewWindowRequested(callback.get(), &token); FAILED(hr)) {
    return com_failure(hr, view);
  }
  return {};
}

Result<std::shared_ptr<WindowBackend>> build_webview_window(const WindowSettings& settings,
                                                            const std::string& user_data_folder, AssetSource assets,
                                                            const LoopWait& wait) {
  // Hidden until its web view is in place; shown then when asked for.
  WindowSettings hidden = settings;
  // The window is made from a copy with visible set to false; the original settings.visible
  // decides the show at the end.
  hidden.visible = false;
  auto window = MainWindow::create(hidden, executable_icons());
  if (!window) return window.error();

  auto environment = webview2_environment(user_data_folder, wait);
  if (!environment) return environment.error();
  auto controller = create_controller(*environment, (*window)->hwnd(), wait);
  if (!controller) return controller.error();
  ComPtr<ICoreWebView2> view;
  // When there is no view, the controller is closed before the error is returned.
  if (const HRESULT hr = (*controller)->get_CoreWebView2(view.put()); FAILED(hr) || !view) {
    (*controller)->Close();
    return FAILED(hr) ? com_failure(hr, controller->get()) : com_failure(E_POINTER);
  }
  if (auto controller2 = query<ICoreWebView2Controller2>(controller->get())) {
    const Rgba c = settings.background;
    // COREWEBVIEW2_COLOR takes alpha first, so the Rgba fields are reordered as a, r, g, b.
    controller2->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{c.a, c.r, c.g, c.b});
  }
  (*controller)->put_IsVisible(TRUE);
  // The raw pointer is still usable after the move, because the part and then the window keep the
  // view alive.
  ICoreWebView2* raw_view = view.get();  // the part owns it from here
  auto part = std::make_unique<MainWebView>(*environment, std::move(*controller), std::move(view), (*window)->hwnd());
  part->set_wait(wait);
  // The settings and the init script are in place before Navigate, so they apply to the first
  // document.
  apply_settings(raw_view);
  if (!settings.init_script.empty()) {
    raw_view->AddScriptToExecuteOnDocumentCreated(top_frame_script(settings.init_script).c_str(), nullptr);
  }
  // An early return here drops the part, whose destructor closes the controller.
  if (auto served = part->serve_assets(std::move(assets)); !served) return served.error();
  if (auto denied = deny_new_windows(raw_view, settings.new_window_handler); !denied) return denied.error();

  MainWindow& main = **window;
  main.attach(std::move(part));
  // A NUL would cut the wide address short, so it is refused before navigating.
  if (settings.url.find('\0') != std::string::npos) return make_error("the address holds a NUL character");
  if (const HRESULT hr = raw_view->Navigate(wide(settings.url).c_str()); FAILED(hr)) {
    return com_failure(hr, raw_view);
  }
  // The window is shown only when asked for, and show's result is discarded.
  if (settings.visible) (void)main.show();
  return std::shared_ptr<WindowBackend>(*window);
}

}  // namespace velloran::win32
