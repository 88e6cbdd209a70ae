/*
 * Adapts WebView2's DownloadStarting event to the core's download interface. add_download_handler
 * registers one COM callback on the view's ICoreWebView2_4. For each event it wraps the arguments
 * in a stack DownloadStartWin32, through which the core's handler reads or sets the result path,
 * marks the download handled and subscribes to state changes. Every COM failure becomes an error
 * built from com_error_text.
 */
#include "platform/win32/downloads.h"

#include "platform/win32/webview.h"

namespace velloran::win32 {
namespace {

using DownloadStartingCallback =
    Callback<ICoreWebView2DownloadStartingEventHandler, IID_ICoreWebView2DownloadStartingEventHandler, ICoreWebView2*,
             ICoreWebView2DownloadStartingEventArgs*>;

// Any failure code becomes an error carrying the object's error text; every success code, S_FALSE
// included, gives an empty Status.
template <class Interface>
Status hresult_status(HRESULT result, Interface* object) {
  if (FAILED(result)) return make_error(com_error_text(result, object));
  return {};
}

// One DownloadStarting event's arguments, for the length of the handler.
class DownloadStartWin32 final : public DownloadStart {
 public:
  // The arguments are held without a reference, so the object must not outlive the handler call
  // that made it.
  explicit DownloadStartWin32(ICoreWebView2DownloadStartingEventArgs* args) : args_(args) {}

  Result<std::string> result_file_path() override {
    LPWSTR path = nullptr;
    if (const HRESULT hr = args_->get_ResultFilePath(&path); FAILED(hr)) {
      // Whatever the failed call left in path is freed before the error is returned.
      CoTaskMemFree(path);
      return make_error(com_error_text(hr, args_));
    }
    return take_co_string(path);
  }

  Status set_result_file_path(const std::string& path) override {
    // The wide copy would end at an embedded NUL, so such a path is refused instead of being cut
    // short.
    if (path.find('\0') != std::string::npos) return make_error("the path holds a NUL character");
    return hresult_status(args_->put_ResultFilePath(wide(path).c_str()), args_);
  }

  Status set_handled(bool handled) override { return hresult_status(args_->put_Handled(handled ? TRUE : FALSE), args_);
  }

  Status on_state_changed(std::function<void(Result<DownloadState>)> handler) override {
    ComPtr<ICoreWebView2DownloadOperation> operation;
    if (const HRESULT hr = args_->get_DownloadOperation(operation.put()); FAILED(hr)) {
      return make_error(com_error_text(hr, args_));
    }
    if (!operation) return make_error(com_error_text(E_POINTER));
    auto callback = make_callback<ICoreWebView2StateChangedEventHandler, IID_ICoreWebView2StateChangedEventHandler,
                                  ICoreWebView2DownloadOperation*, IUnknown*>(
        [handler = std::move(handler)](ICoreWebView2DownloadOperation* sender, IUnknown*) -> HRESULT {
          if (!sender) return S_OK;
          COREWEBVIEW2_DOWNLOAD_STATE state = COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS;
          if (const HRESULT hr = sender->get_State(&state); FAILED(hr)) {
            handler(make_error(com_error_text(hr, sender)));
            return hr;
          }
          // The WebView2 state is cast straight to DownloadState, so both enumerations must keep
          // the same numbering.
          handler(static_cast<DownloadState>(state));
          return S_OK;
        });
    // The operation keeps the handler as long as it lives; the token is not needed.
    EventRegistrationToken token{};
    return hresult_status(operation->add_StateChanged(callback.get(), &token), operation.get());
  }

 private:
  ICoreWebView2DownloadStartingEventArgs* args_;
};

}  // namespace

Result<EventRegistrationToken> add_download_handler(ICoreWebView2* view, DownloadStartingHandler handler) {
  auto view4 = query<ICoreWebView2_4>(view);
  if (!view4) return make_error(com_error_text(E_NOINTERFACE));
  ComPtr<ICoreWebView2DownloadStartingEventHandler> callback;
  *callback.put() = new DownloadStartingCallback(
      [handler = std::move(handler)](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) -> HRESULT {
        // A null argument still reaches the handler, as a null DownloadStart, so the handler sees
        // every event.
        if (!args) {
          handler(nullptr);
          return S_OK;
        }
        // The wrapper lives on the stack for this call only; the handler must not keep the pointer
        // after returning.
        DownloadStartWin32 start(args);
        handler(&start);
        return S_OK;
      });
  EventRegistrationToken token{};
  if (const HRESULT hr = view4->add_DownloadStarting(callback.get(), &token); FAILED(hr)) {
    return make_error(com_error_text(hr, view4.get()));
  }
  return token;
}

void remove_download_handler(ICoreWebView2* view, EventRegistrationToken token) {
  if (auto view4 = query<ICoreWebView2_4>(view)) view4->remove_DownloadStarting(token);
}

}  // namespace velloran::win32
