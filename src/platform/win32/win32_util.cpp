#include "platform/win32/win32_util.h"

#include <oleauto.h>

#include "common/com_error.h"
#include "common/files.h"
#include "common/utf16.h"
#include "platform/win32/system_message.h"

namespace velloran::win32 {

std::wstring wide(std::string_view utf8) {
  const std::u16string text = utf8_to_utf16(utf8);
  return std::wstring(text.begin(), text.end());
}

std::string narrow(std::wstring_view utf16) {
  return utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(utf16.data()), utf16.size()));
}

std::string last_error_text() { return os_error_text(static_cast<int>(GetLastError())); }

Error last_error() { return make_error(last_error_text()); }

std::string com_error_text(HRESULT result) {
  std::wstring text;
  // The description that the failing component recorded on this thread
  // (taking it clears it), else the system's message for the code.
  IErrorInfo* info = nullptr;
  if (GetErrorInfo(0, &info) == S_OK && info) {
    BSTR description = nullptr;
    if (SUCCEEDED(info->GetDescription(&description)) && description) {
      text.assign(description, SysStringLen(description));
    }
    SysFreeString(description);
    info->Release();
  }
  if (text.empty()) text = system_message(static_cast<unsigned long>(result));
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
  return velloran::com_error_text(static_cast<std::uint32_t>(result), narrow(text));
}

}  // namespace velloran::win32
