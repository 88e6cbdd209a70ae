#pragma once
// The main window's web view on WebView2: one environment for the process,
// a controller on the window, and what the page's hooks need of it (drops,
// downloads, new windows, child web views). Loop thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "common/result.h"
#include "platform/window.h"
#include "platform/win32/webview2.h"

namespace velloran::win32 {

using AssetSource = std::function<std::optional<std::string>(const std::string& key)>;

// Where the built-in assets are served: http://velloran.localhost/<key>.
inline constexpr std::string_view kAssetOrigin = "http://velloran.localhost";

// A COM callback of ours around a function (one reference at creation).
template <class Interface, const IID& kId, class... Args>
class Callback final : public ComObject<Interface, kId> {
 public:
  explicit Callback(std::function<HRESULT(Args...)> body) : body_(std::move(body)) {}
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return body_ ? body_(args...) : S_OK; }

 private:
  std::function<HRESULT(Args...)> body_;
};

template <class Interface, const IID& kId, class... Args>
ComPtr<Interface> make_callback(std::type_identity_t<std::function<HRESULT(Args...)>> body) {
  ComPtr<Interface> handler;
  *handler.put() = new Callback<Interface, kId, Args...>(std::move(body));
  return handler;
}

// Waits, iterating the loop, until the asynchronous creation is done.
using LoopWait = std::function<void(const std::function<bool()>& done)>;

// The environment of the process, made at the first call with the user data
// folder (later calls get the same one); its creation is waited for.
Result<ICoreWebView2Environment*> webview2_environment(const std::string& user_data_folder, const LoopWait& wait);

// A controller on the window, waited for.
Result<ComPtr<ICoreWebView2Controller>> create_controller(ICoreWebView2Environment* environment, HWND parent,
                                                          const LoopWait& wait);

// The address of a new window that a page asks for goes to the handler; the
// request is handled (no window opens) and its deferral completed.
Status deny_new_windows(ICoreWebView2* view, NewWindowHandler handler);

// The main window with its web view on the settings' address.
Result<std::shared_ptr<WindowBackend>> build_webview_window(const WindowSettings& settings,
                                                            const std::string& user_data_folder, AssetSource assets,
                                                            const LoopWait& wait);

}  // namespace velloran::win32
