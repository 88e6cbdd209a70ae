#pragma once
// A web view's downloads on WebView2 (ICoreWebView2_4's DownloadStarting and
// the download operation's StateChanged) behind the platform's download
// interface. Loop thread only.
#include "platform/download.h"
#include "platform/win32/webview2.h"

namespace velloran::win32 {

// Registers the handler for every download of the view; the token removes it.
Result<EventRegistrationToken> add_download_handler(ICoreWebView2* view, DownloadStartingHandler handler);
void remove_download_handler(ICoreWebView2* view, EventRegistrationToken token);

}  // namespace velloran::win32
