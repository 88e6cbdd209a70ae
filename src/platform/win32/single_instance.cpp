#include "platform/win32/single_instance.h"

// clang-format off
#include "platform/launch_record.h"
#include "platform/win32/win32_util.h"
#include <sddl.h>
// clang-format on

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace velloran::win32 {
namespace {

using namespace std::chrono_literals;

// As on Linux: a later launch tries this often, this far apart; a live
// receiver confirms a record at once; a record must arrive soon.
constexpr int kConnectTries = 10;
constexpr DWORD kRetryIntervalMs = 100;
constexpr DWORD kReceiptTimeoutMs = 1000;
constexpr DWORD kRecordTimeoutMs = 2000;

// Overlapped transfers with a time limit, so that no peer can hold a thread.
bool transfer(HANDLE pipe, void* data, DWORD size, DWORD timeout_ms, bool write) {
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) return false;
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.get();
    DWORD n = 0;
    const BOOL done = write ? WriteFile(pipe, bytes, size, &n, &overlapped) : ReadFile(pipe, bytes, size, &n, &overlapped);
    if (!done) {
      if (GetLastError() != ERROR_IO_PENDING) return false;
      if (WaitForSingleObject(event.get(), timeout_ms) != WAIT_OBJECT_0) {
        CancelIoEx(pipe, &overlapped);
        GetOverlappedResult(pipe, &overlapped, &n, TRUE);
        return false;
      }
      if (!GetOverlappedResult(pipe, &overlapped, &n, FALSE)) return false;
    }
    if (n == 0) return false;
    bytes += n;
    size -= n;
  }
  return true;
}

Handle new_pipe_instance(const std::wstring& name) {
  return Handle(CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, PIPE_UNLIMITED_INSTANCES, 4096,
      4096, 0, nullptr));
}

class PipeReply final : public LaunchReply {
 public:
  explicit PipeReply(Handle pipe) : pipe_(std::move(pipe)) {}
  void answer() override {
    std::string answered(kLaunchAnswered);
    transfer(pipe_.get(), answered.data(), static_cast<DWORD>(answered.size()), kRecordTimeoutMs, true);
    FlushFileBuffers(pipe_.get());
    pipe_.reset();
  }

 private:
  Handle pipe_;  // closed unanswered: the launch tries again
};

// Reads one launch's record, confirms it and hands it on.
void serve(Handle pipe, const LaunchReceiver& on_launch) {
  std::uint32_t size = 0;
  if (!transfer(pipe.get(), &size, sizeof size, kRecordTimeoutMs, false) || size == 0 || size > kMaxLaunchRecord) return;
  std::string bytes(size, '\0');
  if (!transfer(pipe.get(), bytes.data(), size, kRecordTimeoutMs, false)) return;
  auto record = decode_launch_record(bytes);
  if (!record) return;
  std::string received(kLaunchReceived);
  if (!transfer(pipe.get(), received.data(), static_cast<DWORD>(received.size()), kRecordTimeoutMs, true)) return;
  on_launch(std::move(*record), std::make_shared<PipeReply>(std::move(pipe)));
}

// The claim: a named mutex in the session's namespace, owned by the
// listening thread (a mutex is its owning thread's), and the pipe that
// later launches connect to. A dead owner's mutex is abandoned, and taken.
class PipeClaim final : public InstanceClaim {
 public:
  // Null when another process holds the claim.
  static std::unique_ptr<PipeClaim> try_claim(const std::wstring& name, LaunchReceiver on_launch) {
    std::unique_ptr<PipeClaim> claim(new PipeClaim(name, std::move(on_launch)));
    if (!claim->stop_) return nullptr;
    std::promise<bool> owned;
    auto taken = owned.get_future();
    claim->thread_ = std::thread([raw = claim.get(), &owned] { raw->own_and_listen(owned); });
    if (!taken.get()) {
      claim->thread_.join();
      return nullptr;
    }
    return claim;
  }
  ~PipeClaim() override {
    SetEvent(stop_.get());
    if (thread_.joinable()) thread_.join();
  }

 private:
  PipeClaim(std::wstring name, LaunchReceiver on_launch)
      : name_(std::move(name)), on_launch_(std::move(on_launch)), stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  void own_and_listen(std::promise<bool>& owned) {
    const std::wstring mutex_name = L"Local\\" + name_.substr(name_.rfind(L'\\') + 1);
    Handle mutex(CreateMutexW(nullptr, FALSE, mutex_name.c_str()));
    const DWORD waited = mutex ? WaitForSingleObject(mutex.get(), 0) : WAIT_FAILED;
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
      owned.set_value(false);
      return;
    }
    Handle listening = new_pipe_instance(name_);
    owned.set_value(true);
    listen(std::move(listening));
    ReleaseMutex(mutex.get());
  }

  void listen(Handle listening) {
    while (listening) {
      Handle connected_event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
      OVERLAPPED overlapped{};
      overlapped.hEvent = connected_event.get();
      bool connected = ConnectNamedPipe(listening.get(), &overlapped) != 0;
      if (!connected) {
        const DWORD error = GetLastError();
        if (error == ERROR_PIPE_CONNECTED) {
          connected = true;
        } else if (error == ERROR_IO_PENDING) {
          HANDLE waits[] = {stop_.get(), connected_event.get()};
          const DWORD which = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
          if (which != WAIT_OBJECT_0 + 1) {
            CancelIoEx(listening.get(), &overlapped);
            DWORD n = 0;
            GetOverlappedResult(listening.get(), &overlapped, &n, TRUE);
            return;
          }
          DWORD n = 0;
          connected = GetOverlappedResult(listening.get(), &overlapped, &n, FALSE) != 0;
        }
      }
      // The next instance is there before this one is handed on.
      Handle next = new_pipe_instance(name_);
      if (connected) {
        auto launch = std::make_shared<Handle>(std::move(listening));
        LaunchReceiver on_launch = on_launch_;
        std::thread([launch, on_launch] { serve(std::move(*launch), on_launch); }).detach();
      }
      listening = std::move(next);
      if (WaitForSingleObject(stop_.get(), 0) == WAIT_OBJECT_0) return;
    }
  }

  std::wstring name_;
  LaunchReceiver on_launch_;
  Handle stop_;
  std::thread thread_;
};

enum class HandOver { Delivered, NoAnswer, NotListening };

HandOver hand_over(const std::wstring& name, const std::string& record) {
  Handle pipe(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
  if (!pipe) {
    if (GetLastError() == ERROR_PIPE_BUSY) WaitNamedPipeW(name.c_str(), kRetryIntervalMs);
    return HandOver::NotListening;
  }
  std::uint32_t size = static_cast<std::uint32_t>(record.size());
  std::string message(reinterpret_cast<const char*>(&size), sizeof size);
  message += record;
  if (!transfer(pipe.get(), message.data(), static_cast<DWORD>(message.size()), kReceiptTimeoutMs, true)) {
    return HandOver::NotListening;
  }
  char received[4];
  if (!transfer(pipe.get(), received, sizeof received, kReceiptTimeoutMs, false)) {
    // Closed at once: turned away (the instance is ending). Silence: it hangs.
    return GetLastError() == ERROR_BROKEN_PIPE ? HandOver::NotListening : HandOver::NoAnswer;
  }
  if (std::string_view(received, 4) != kLaunchReceived) return HandOver::NoAnswer;
  // The answer comes when the running instance's callback has returned.
  char answered[3];
  if (!transfer(pipe.get(), answered, sizeof answered, INFINITE, false)) return HandOver::NotListening;
  return std::string_view(answered, 3) == kLaunchAnswered ? HandOver::Delivered : HandOver::NotListening;
}

ClaimOutcome unreachable() { return ClaimOutcome{ClaimOutcome::Kind::Unreachable, nullptr}; }

}  // namespace

std::wstring instance_pipe_name(const std::string& identifier) {
  std::wstring user = L"user";
  HANDLE token = nullptr;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    Handle owned(token);
    alignas(TOKEN_USER) char buffer[256];
    DWORD size = 0;
    if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)) {
      wchar_t* sid = nullptr;
      if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid)) {
        user = sid;
        LocalFree(sid);
      }
    }
  }
  DWORD session = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  return L"\\\\.\\pipe\\" + wide(identifier) + L"-" + user + L"-" + std::to_wstring(session);
}

ClaimOutcome claim_single_instance(const std::string& identifier, const LaunchRecord& self,
                                   LaunchReceiver on_launch) {
  const std::wstring name = instance_pipe_name(identifier);
  const std::string record = encode_launch_record(self);
  for (int attempt = 1;; ++attempt) {
    if (auto claim = PipeClaim::try_claim(name, on_launch)) {
      return ClaimOutcome{ClaimOutcome::Kind::Claimed, std::move(claim)};
    }
    switch (hand_over(name, record)) {
      case HandOver::Delivered:
        return ClaimOutcome{ClaimOutcome::Kind::HandedOver, nullptr};
      case HandOver::NoAnswer:
        return unreachable();
      case HandOver::NotListening:
        break;
    }
    if (attempt >= kConnectTries) return unreachable();
    Sleep(kRetryIntervalMs);
  }
}

}  // namespace velloran::win32
