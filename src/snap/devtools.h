#pragma once
// One DevTools protocol method on a Browser tab view, its outcome handed to
// a one-shot continuation on the event-loop thread.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>  // holds Json values

#include "common/json.h"
#include "common/result.h"
#include "platform/child_webview.h"

namespace velloran {

// The method's parsed result, or an error text.
using DevToolsResult = Result<Json>;

// A callable taken by value and called at most once: calling it empties it.
class DevToolsContinuation {
 public:
  DevToolsContinuation() = default;
  template <class F>
  DevToolsContinuation(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}

  explicit operator bool() const { return impl_ != nullptr; }
  void operator()(DevToolsResult outcome) {
    auto impl = std::move(impl_);
    if (impl) impl->call(std::move(outcome));
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call(DevToolsResult outcome) = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F f) : f(std::move(f)) {}
    void call(DevToolsResult outcome) override { f(std::move(outcome)); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

struct DevToolsCall {
  Json params;
  DevToolsContinuation continuation;
  std::string method;
};

// The completion of one call: the continuation until the first completion takes it.
struct DevToolsCompletion {
  std::mutex mutex;
  std::optional<DevToolsContinuation> continuation;
};

inline constexpr std::string_view kSnapLogPrefix = "snap: ";

// Any thread. The continuation runs on the event-loop thread, at once from
// within this call when made there and the platform answers at once. When the
// event loop has ended, "snap: <error>" goes to standard error and the
// continuation is dropped uncalled.
void call_devtools_method(const ChildWebView& view, std::string_view method, Json params,
                          DevToolsContinuation continuation);

// Event-loop thread.
void invoke_devtools_method(ChildWebViewBackend& view, DevToolsCall call);
// Event-loop thread: a second completion of the same call is discarded.
void on_devtools_call_completed(DevToolsCompletion& completion, Result<std::string> json);

}  // namespace velloran
