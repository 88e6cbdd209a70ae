/*
 * Converts between the core's UTF-8 and the UTF-16 that Windows takes, reads the current user's
 * SID from the process token, builds the owner-only security descriptor, makes random hex names,
 * and turns GetLastError and HRESULT failures into text. For a COM failure, the text is the
 * description the object recorded when it records them for that interface, otherwise the system's
 * message for the code, with trailing line breaks trimmed in both cases.
 */
#include "platform/win32/win32_util.h"

#include <oleauto.h>
#include <sddl.h>

#include <cwchar>
#include <random>
#include <vector>

#include "common/com_error.h"
#include "common/files.h"
#include "common/utf16.h"
#include "platform/win32/system_message.h"

namespace velloran::win32 {

std::wstring wide(std::string_view utf8) {
  // wchar_t is 16 bits on Windows, so each char16_t unit is copied over unchanged.
  const std::u16string text = utf8_to_utf16(utf8);
  return std::wstring(text.begin(), text.end());
}

std::string narrow(std::wstring_view utf16) {
  return utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(utf16.data()), utf16.size()));
}

// The user of a process's token (a TOKEN_USER), or none when it cannot be read.
std::optional<std::vector<BYTE>> token_user(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return std::nullopt;
  Handle owned(token);
  DWORD size = 0;
  // This first call, with no buffer, only reports the size needed, so its failure is expected; a
  // size smaller than TOKEN_USER means nothing usable came back.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size < sizeof(TOKEN_USER)) return std::nullopt;
  std::vector<BYTE> user(size);
  if (!GetTokenInformation(token, TokenUser, user.data(), size, &size)) return std::nullopt;
  return user;
}

PSID sid_of(const std::vector<BYTE>& user) {
  // The SID points into the vector, so it is valid only while that vector lives.
  return reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
}

std::optional<std::wstring> own_sid_text() {
  auto user = token_user(GetCurrentProcess());
  if (!user) return std::nullopt;
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid_of(*user), &text)) return std::nullopt;
  std::wstring sid(text);
  // The text was allocated by the system with LocalAlloc; it is copied first, then freed.
  LocalFree(text);
  return sid;
}

OwnerOnly::OwnerOnly() {
  const auto sid = own_sid_text();
  if (!sid) return;
  // P protects the DACL from inheriting parent entries; GA grants generic all to this user's SID
  // and to LocalSystem (SY), and with no other entries everyone else is denied.
  const std::wstring rule = L"D:P(A;;GA;;;" + *sid + L")(A;;GA;;;SY)";
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(rule.c_str(), SDDL_REVISION_1, &descriptor_, nullptr)) {
    // Left null, so get() returns null and callers create nothing.
    descriptor_ = nullptr;
    return;
  }
  attributes_.nLength = sizeof attributes_;
  attributes_.lpSecurityDescriptor = descriptor_;
  attributes_.bInheritHandle = FALSE;
}

OwnerOnly::~OwnerOnly() {
  if (descriptor_) LocalFree(descriptor_);
}

std::wstring random_hex() {
  std::random_device random;  // the system's random numbers
  wchar_t hex[17];
  // Two 32-bit draws, each printed as 8 zero-padded hex digits, fill 16 digits; the 17th slot
  // holds the terminator.
  std::swprintf(hex, 17, L"%08x%08x", static_cast<unsigned>(random()), static_cast<unsigned>(random()));
  return hex;
}


std::string last_error_text() { return os_error_text(static_cast<int>(GetLastError())); }

Error last_error() { return make_error(last_error_text()); }

namespace {

std::string com_error_worded(HRESULT result, std::wstring text) {
  if (text.empty()) text = system_message(static_cast<unsigned long>(result));
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
  return velloran::com_error_text(static_cast<std::uint32_t>(result), narrow(text));
}

}  // namespace

std::string com_error_text(HRESULT result) { return com_error_worded(result, {}); }

std::string com_error_text(HRESULT result, IUnknown* object, REFIID id) {
  std::wstring text;
  ISupportErrorInfo* support = nullptr;
  if (object && SUCCEEDED(object->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&support))) &&
      support) {
    // Only S_OK counts; S_FALSE means the object keeps no records for that interface.
    const bool records = support->InterfaceSupportsErrorInfo(id) == S_OK;
    support->Release();
    IErrorInfo* info = nullptr;
    // Taking the record clears it.
    if (records && GetErrorInfo(0, &info) == S_OK && info) {
      BSTR description = nullptr;
      if (SUCCEEDED(info->GetDescription(&description)) && description) {
        text.assign(description, SysStringLen(description));
      }
      SysFreeString(description);
      info->Release();
    }
  }
  return com_error_worded(result, std::move(text));
}

}  // namespace velloran::win32
