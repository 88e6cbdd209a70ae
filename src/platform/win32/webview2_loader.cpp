#include "platform/win32/webview2.h"

#include <objbase.h>

#include "platform/win32/system.h"

namespace velloran::win32 {

Result<CreateEnvironmentFunction> webview2_loader() {
  static Result<CreateEnvironmentFunction> loaded = []() -> Result<CreateEnvironmentFunction> {
    auto exe = executable_path();
    if (!exe) return exe.error();
    std::wstring path = wide(*exe);
    path.resize(path.find_last_of(L"\\/") + 1);
    path += kWebView2LoaderName;
    // By its full path only: a loader of the same name elsewhere on the
    // search path (the current folder among them) is never taken.
    HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module) return make_error("WebView2Loader.dll could not be loaded: " + last_error_text());
    auto create = reinterpret_cast<CreateEnvironmentFunction>(
        reinterpret_cast<void*>(GetProcAddress(module, "CreateCoreWebView2EnvironmentWithOptions")));
    if (!create) {
      std::string text = "WebView2Loader.dll has no CreateCoreWebView2EnvironmentWithOptions: " + last_error_text();
      FreeLibrary(module);
      return make_error(std::move(text));
    }
    return create;
  }();
  return loaded;
}

std::string take_co_string(LPWSTR text) {
  if (!text) return {};
  std::string result = narrow(text);
  CoTaskMemFree(text);
  return result;
}

}  // namespace velloran::win32
