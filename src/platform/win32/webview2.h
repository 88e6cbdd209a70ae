#pragma once
// The WebView2 SDK's header for MinGW-w64, with the interface ids that
// __uuidof needs (generated from the header at build time), and what every
// piece of the web view shares: the loader found beside the executable,
// typed queries and the SDK's strings.
// clang-format off
#include "platform/win32/win32_util.h"
#include <WebView2.h>
#include "webview2_uuids.h"
// clang-format on

#include <string>

#include "common/result.h"

namespace velloran::win32 {

// The file the loader is looked for in, in the executable's folder.
inline constexpr wchar_t kWebView2LoaderName[] = L"WebView2Loader.dll";

using CreateEnvironmentFunction = HRESULT(STDAPICALLTYPE*)(PCWSTR browser_folder, PCWSTR user_data_folder,
                                                           ICoreWebView2EnvironmentOptions* options,
                                                           ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

// WebView2Loader.dll from the executable's folder and its
// CreateCoreWebView2EnvironmentWithOptions, loaded once for the process;
// the error says which of the two could not be had. Loop thread.
Result<CreateEnvironmentFunction> webview2_loader();

// The interface T of an object, or null.
template <class T>
ComPtr<T> query(IUnknown* object) {
  ComPtr<T> result;
  if (object) object->QueryInterface(__uuidof(T), result.put_void());
  return result;
}

// Takes a string the SDK allocated (CoTaskMemAlloc) and frees it.
std::string take_co_string(LPWSTR text);

}  // namespace velloran::win32
