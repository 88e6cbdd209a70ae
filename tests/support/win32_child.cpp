// A child process for the Windows backend's tests.
//   echo        copies standard input to standard output, "to the log" to standard error
//   args        writes each argument it received on a line of its own
//   env NAME    writes the variable's value
//   exit N      ends with exit code N
//   sleep       sleeps for a minute
//   tree        starts "sleep" as its own child, writes that child's id, then sleeps
//   claim ID A..  claims the single instance of ID with the arguments A..: writes
//                 "claimed", "handed" or "unreachable"; a claim is held for a minute
//   squat ID      holds the pipe name that the claim of ID would have, as another
//                 program could: writes "squatting", then sleeps for a minute
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/win32/single_instance.h"
#include "platform/win32/win32_util.h"

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  const std::wstring mode = argv[1];
  if (mode == L"echo") {
    char buffer[4096];
    DWORD n = 0, written = 0;
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE), out = GetStdHandle(STD_OUTPUT_HANDLE);
    while (ReadFile(in, buffer, sizeof buffer, &n, nullptr) && n > 0) WriteFile(out, buffer, n, &written, nullptr);
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), "to the log\n", 11, &written, nullptr);
    return 0;
  }
  if (mode == L"args") {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    for (int i = 2; i < argc; ++i) {
      // UTF-16 on the wire, each argument ended by a NUL.
      DWORD written = 0;
      WriteFile(out, argv[i], static_cast<DWORD>((wcslen(argv[i]) + 1) * sizeof(wchar_t)), &written, nullptr);
    }
    return 0;
  }
  if (mode == L"env" && argc == 3) {
    wchar_t value[1024];
    const DWORD n = GetEnvironmentVariableW(argv[2], value, 1024);
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), value, n * sizeof(wchar_t), &written, nullptr);
    return n == 0 ? 1 : 0;
  }
  if (mode == L"exit" && argc == 3) return _wtoi(argv[2]);
  if (mode == L"sleep") {
    Sleep(60000);
    return 0;
  }
  if (mode == L"tree") {
    std::wstring line = L"\"" + std::wstring(argv[0]) + L"\" sleep";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) return 3;
    const std::string id = std::to_string(info.dwProcessId) + "\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), id.data(), static_cast<DWORD>(id.size()), &written, nullptr);
    Sleep(60000);
    return 0;
  }
  if (mode == L"claim" && argc >= 3) {
    velloran::LaunchRecord self;
    for (int i = 3; i < argc; ++i) self.args.push_back(velloran::win32::narrow(argv[i]));
    wchar_t folder[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, folder);
    self.working_dir = velloran::win32::narrow(folder);
    auto outcome = velloran::win32::claim_single_instance(
        velloran::win32::narrow(argv[2]), self, [](velloran::LaunchRecord, std::shared_ptr<velloran::LaunchReply> reply) {
          reply->answer();
          return true;
        });
    const char* word = outcome.kind == velloran::ClaimOutcome::Kind::Claimed      ? "claimed\n"
                       : outcome.kind == velloran::ClaimOutcome::Kind::HandedOver ? "handed\n"
                                                                                  : "unreachable\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), word, static_cast<DWORD>(strlen(word)), &written, nullptr);
    if (outcome.kind == velloran::ClaimOutcome::Kind::Claimed) Sleep(60000);
    return 0;
  }
  if (mode == L"squat" && argc == 3) {
    const std::wstring name = velloran::win32::instance_pipe_name(velloran::win32::narrow(argv[2]));
    HANDLE pipe = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT,
                                   PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return 3;
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "squatting\n", 10, &written, nullptr);
    Sleep(60000);
    return 0;
  }
  return 2;
}
