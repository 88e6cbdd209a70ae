#include "platform/win32/opener.h"

// clang-format off
#include "platform/win32/win32_util.h"
#include <shellapi.h>
// clang-format on

#include "platform/win32/process.h"

namespace velloran::win32 {

std::optional<long> shell_open(const std::string& target) {
  ComScope com(COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", wide(target).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result > 32) return std::nullopt;
  return static_cast<long>(result);
}

std::wstring reveal_argument(const std::string& absolute_path, bool is_folder) {
  // One argument, quoted as CommandLineToArgvW reads it back: a folder such
  // as "C:\\" keeps its last backslash instead of escaping the closing quote.
  return quote_argument((is_folder ? L"" : L"/select,") + wide(absolute_path));
}

Status reveal_in_explorer(const std::string& absolute_path, bool is_folder) {
  // The same search as every program the shell starts: its own folder, the
  // system folders, then PATH, never the current folder.
  auto explorer = find_program("explorer.exe");
  if (!explorer) return explorer.error();
  std::wstring line = L"\"" + *explorer + L"\" " + reveal_argument(absolute_path, is_folder);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(explorer->c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                      &startup, &info)) {
    return last_error();
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return {};
}

}  // namespace velloran::win32
