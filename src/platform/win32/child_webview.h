#pragma once
// Child web views on WebView2: each a controller of its own in a child
// window of the host at its rectangle, above the host's own web view, with
// page-load reports and DevTools method calls. Loop thread only.
#include <memory>

#include "platform/child_webview.h"
#include "platform/win32/webview.h"

namespace velloran::win32 {

Result<std::shared_ptr<ChildWebViewBackend>> add_child_webview(ICoreWebView2Environment* environment, HWND host,
                                                               const ChildWebViewSettings& settings,
                                                               const LoopWait& wait);

// The completion of one DevTools call: the handler runs at most once, with
// the result's JSON text or the failure's text.
ComPtr<ICoreWebView2CallDevToolsProtocolMethodCompletedHandler> devtools_completion(DevToolsHandler on_done);

}  // namespace velloran::win32
