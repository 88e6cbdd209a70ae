// A stand-in of the local service for the Windows executable under Wine, put
// where the packaged service's node.exe belongs. It writes to its standard
// error (the shell's service.log) what it was started with and each line it
// reads on its input.
//
// Switches (environment):
//   VELLORAN_STANDIN_EXIT_AT_ONCE=<n>  exit with code n before reading anything
//   VELLORAN_STANDIN_IGNORE_QUIT=1     stay up on "quit" and on the end of the input
//   VELLORAN_STANDIN_REQUESTS=<file>   write each line appended to the file to
//                                      the shell (the standard output), as the
//                                      test appends them
#include <windows.h>

#include <cstdlib>
#include <string>

namespace {

std::string utf8(const wchar_t* text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

void log(const std::string& text) {
  const std::string line = "stand-in: " + text + "\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

std::string variable(const wchar_t* name) {
  wchar_t value[1024];
  const DWORD n = GetEnvironmentVariableW(name, value, 1024);
  return n == 0 || n >= 1024 ? std::string() : utf8(value);
}

// Follows the requests file and hands its whole lines on, in order.
DWORD WINAPI forward_requests(void* argument) {
  const std::wstring path = static_cast<const wchar_t*>(argument);
  std::string sent;
  for (;;) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      std::string text;
      char buffer[4096];
      DWORD n = 0;
      while (ReadFile(file, buffer, sizeof buffer, &n, nullptr) && n > 0) text.append(buffer, n);
      CloseHandle(file);
      const std::size_t whole = text.rfind('\n');
      if (whole != std::string::npos && whole + 1 > sent.size()) {
        const std::string fresh = text.substr(sent.size(), whole + 1 - sent.size());
        DWORD written = 0;
        if (!WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), fresh.data(), static_cast<DWORD>(fresh.size()), &written,
                       nullptr)) {
          return 0;
        }
        sent = text.substr(0, whole + 1);
      }
    }
    Sleep(20);
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  wchar_t folder[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, folder);
  log("started pid=" + std::to_string(GetCurrentProcessId()) + " parent=" + variable(L"VELLORAN_PARENT_PID") +
      " cwd=" + utf8(folder));
  for (int i = 1; i < argc; ++i) log("arg " + utf8(argv[i]));

  const std::string exit_at_once = variable(L"VELLORAN_STANDIN_EXIT_AT_ONCE");
  if (!exit_at_once.empty()) {
    log("exiting at once");
    return std::atoi(exit_at_once.c_str());
  }
  const bool ignore_quit = variable(L"VELLORAN_STANDIN_IGNORE_QUIT") == "1";
  static wchar_t requests[1024];
  if (GetEnvironmentVariableW(L"VELLORAN_STANDIN_REQUESTS", requests, 1024) > 0) {
    if (HANDLE thread = CreateThread(nullptr, 0, forward_requests, requests, 0, nullptr)) CloseHandle(thread);
  }

  std::string pending;
  char buffer[4096];
  DWORD n = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &n, nullptr) && n > 0) {
    pending.append(buffer, n);
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      const std::string line = pending.substr(0, end);
      log("received " + line);
      if (line == "quit" && !ignore_quit) return 0;
    }
  }
  log("end of input");
  if (ignore_quit) Sleep(INFINITE);
  return 0;
}
