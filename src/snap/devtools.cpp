/*
 * Carries a DevTools method call from any thread onto the event loop and back.
 * call_devtools_method packs the call and posts it. invoke_devtools_method starts it on the
 * backend with a shared DevToolsCompletion holding the continuation. Either the completion
 * callback or an immediate refusal takes the continuation under the mutex, and whichever does so
 * first calls it; a later take finds nothing.
 */
#include "snap/devtools.h"

#include <cstdio>

namespace velloran {

namespace {

std::optional<DevToolsContinuation> take_continuation(DevToolsCompletion& completion) {
  std::lock_guard lock(completion.mutex);
  // Leaves the slot empty, so a later completion of the same call does nothing.
  return std::exchange(completion.continuation, std::nullopt);
}

}  // namespace

void call_devtools_method(const ChildWebView& view, std::string_view method, Json params,
                          DevToolsContinuation continuation) {
  // Shared only to ride in the copyable task; exactly one task owns it.
  auto call = std::make_shared<DevToolsCall>(
      DevToolsCall{std::move(params), std::move(continuation), std::string(method)});
  Status posted =
      view.post([call](ChildWebViewBackend& backend) { invoke_devtools_method(backend, std::move(*call)); });
  // On failure the posted task and its continuation are destroyed without being called.
  if (!posted) {
    // %.*s prints the prefix by length, since a string_view need not end in NUL.
    std::fprintf(stderr, "%.*s%s\n", static_cast<int>(kSnapLogPrefix.size()), kSnapLogPrefix.data(),
                 posted.error().text.c_str());
    std::fflush(stderr);
  }
}

void invoke_devtools_method(ChildWebViewBackend& view, DevToolsCall call) {
  auto completion = std::make_shared<DevToolsCompletion>();
  completion->continuation = std::move(call.continuation);
  const std::string params = to_json(call.params);
  Status started = view.call_devtools_method(call.method, params, [completion](Result<std::string> json) {
    on_devtools_call_completed(*completion, std::move(json));
  });
  // A call refused at once is never completed: the continuation hears of it here.
  if (!started) {
    if (auto continuation = take_continuation(*completion)) (*continuation)(started.error());
  }
}

void on_devtools_call_completed(DevToolsCompletion& completion, Result<std::string> json) {
  // A transport error passes through as the outcome; otherwise the returned text is parsed here.
  DevToolsResult outcome = json ? parse_json_text(*json) : DevToolsResult(json.error());
  std::lock_guard lock(completion.mutex);
  if (!completion.continuation) return;
  DevToolsContinuation continuation = std::move(*completion.continuation);
  completion.continuation.reset();
  // The continuation runs with the lock held; calling back into this completion from it would
  // block on the same mutex.
  continuation(std::move(outcome));
}

}  // namespace velloran
