#include "platform/win32/single_instance.h"

// clang-format off
#include "platform/launch_record.h"
#include "platform/win32/win32_util.h"
#include <sddl.h>
// clang-format on

#include <cwchar>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

namespace velloran::win32 {
namespace {

// As on Linux: a live receiver confirms a record at once; a record must
// arrive soon.
constexpr DWORD kRetryIntervalMs = static_cast<DWORD>(kClaimRetryInterval.count());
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

// "Local\<identifier>-<SID>-<session><suffix>": the session's namespace.
std::wstring object_name(const std::wstring& base, const wchar_t* suffix) {
  return L"Local\\" + base.substr(base.rfind(L'\\') + 1) + suffix;
}

// The pipe namespace is the machine's, shared by every user, so a name known
// in advance could be taken first: the pipe's name ends in a number no one
// can guess, which the holder of the claim publishes in a few bytes of shared
// memory in the session's namespace, as owner-only as the claim.
using Serial = LONG64;
constexpr DWORD kPublishedSize = sizeof(Serial);

std::wstring pipe_name(const std::wstring& base, Serial serial) {
  wchar_t hex[17];
  std::swprintf(hex, 17, L"%016llx", static_cast<unsigned long long>(serial));
  return base + L"-" + hex;
}

Serial random_serial() {
  std::random_device random;  // the system's random numbers
  Serial serial = 0;
  while (serial == 0) serial = static_cast<Serial>((static_cast<std::uint64_t>(random()) << 32) | random());
  return serial;
}

// The published serial, mapped; none when the memory cannot be had.
class Publication {
 public:
  static std::optional<Publication> create(const std::wstring& base, SECURITY_ATTRIBUTES* security) {
    Publication made(CreateFileMappingW(INVALID_HANDLE_VALUE, security, PAGE_READWRITE, 0, kPublishedSize,
                                        object_name(base, L"-pipe").c_str()),
                     FILE_MAP_WRITE);
    if (!made.serial_) return std::nullopt;
    return made;
  }
  static std::optional<Publication> open(const std::wstring& base) {
    Publication found(OpenFileMappingW(FILE_MAP_READ, FALSE, object_name(base, L"-pipe").c_str()), FILE_MAP_READ);
    if (!found.serial_) return std::nullopt;
    return found;
  }
  Publication(Publication&& other) noexcept
      : mapping_(std::move(other.mapping_)), serial_(std::exchange(other.serial_, nullptr)) {}
  Publication& operator=(Publication&&) = delete;
  ~Publication() {
    if (serial_) UnmapViewOfFile(serial_);
  }
  // An aligned load of 8 bytes is whole on every Windows processor; an
  // interlocked read would write, and the reader's view is read-only.
  Serial read() const { return *static_cast<const volatile Serial*>(serial_); }
  void write(Serial serial) { InterlockedExchange64(serial_, serial); }

 private:
  Publication(HANDLE mapping, DWORD access) : mapping_(mapping) {
    if (mapping_) serial_ = static_cast<Serial*>(MapViewOfFile(mapping_.get(), access, 0, 0, kPublishedSize));
  }
  Handle mapping_;
  Serial* serial_ = nullptr;
};

class PipeReply final : public LaunchReply {
 public:
  explicit PipeReply(Handle pipe) : pipe_(std::move(pipe)) {}
  // On a thread of its own: the flush waits until the launch has read the
  // answer, and the loop thread, which answers, must not wait for that.
  void answer() override {
    auto pipe = std::make_shared<Handle>(std::move(pipe_));
    std::thread([pipe] {
      std::string answered(kLaunchAnswered);
      if (transfer(pipe->get(), answered.data(), static_cast<DWORD>(answered.size()), kRecordTimeoutMs, true)) {
        FlushFileBuffers(pipe->get());
      }
    }).detach();
  }

 private:
  Handle pipe_;  // closed unanswered: the launch tries again
};

// Reads one launch's record, confirms it and hands it on. A peer of another
// user is sent away unread.
void serve(Handle pipe, const LaunchReceiver& on_launch) {
  ULONG client = 0;
  if (!GetNamedPipeClientProcessId(pipe.get(), &client) || !process_of_own_user(client)) return;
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
// listening thread (a mutex is its owning thread's), the pipe that later
// launches connect to, and its published name. A dead owner's mutex is
// abandoned, and taken.
class PipeClaim final : public InstanceClaim {
 public:
  // Null when another process holds the claim, or when it cannot be held.
  static std::unique_ptr<PipeClaim> try_claim(const std::wstring& base, LaunchReceiver on_launch) {
    std::unique_ptr<PipeClaim> claim(new PipeClaim(base, std::move(on_launch)));
    if (!claim->stop_ || !*claim->serving_) return nullptr;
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
  PipeClaim(std::wstring base, LaunchReceiver on_launch)
      : base_(std::move(base)),
        on_launch_(std::move(on_launch)),
        stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        serving_(std::make_shared<Handle>(
            CreateSemaphoreW(nullptr, kMaxServedLaunches, kMaxServedLaunches, nullptr))) {}

  void own_and_listen(std::promise<bool>& owned) {
    OwnerOnly security;
    Handle mutex;
    if (security.get()) mutex.reset(CreateMutexW(security.get(), FALSE, object_name(base_, L"").c_str()));
    const DWORD waited = mutex ? WaitForSingleObject(mutex.get(), 0) : WAIT_FAILED;
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
      owned.set_value(false);
      return;
    }
    auto published = Publication::create(base_, security.get());
    const Serial serial = random_serial();
    name_ = pipe_name(base_, serial);
    Handle listening = published ? create_pipe_instance(name_, true) : Handle();
    if (!listening) {
      ReleaseMutex(mutex.get());
      owned.set_value(false);
      return;
    }
    published->write(serial);
    owned.set_value(true);
    listen(std::move(listening));
    published->write(0);
    ReleaseMutex(mutex.get());
  }

  // Waits for a handle or the stop; false on the stop.
  bool wait_or_stop(HANDLE handle, DWORD timeout_ms = INFINITE) {
    HANDLE waits[] = {stop_.get(), handle};
    return WaitForMultipleObjects(2, waits, FALSE, timeout_ms) == WAIT_OBJECT_0 + 1;
  }

  void listen(Handle listening) {
    for (;;) {
      // At most kMaxServedLaunches threads serve launches at once; a later
      // launch waits in the pipe meanwhile.
      if (!wait_or_stop(serving_->get())) return;
      const bool connected = connect(listening.get());
      if (WaitForSingleObject(stop_.get(), 0) == WAIT_OBJECT_0) return;
      // The next instance is there before this one is handed on; one that
      // cannot be made now is tried again, so that the claim never lapses.
      Handle next = create_pipe_instance(name_, false);
      while (!next) {
        if (WaitForSingleObject(stop_.get(), kRetryIntervalMs) != WAIT_TIMEOUT) return;
        next = create_pipe_instance(name_, false);
      }
      if (connected) {
        auto launch = std::make_shared<Handle>(std::move(listening));
        std::thread([launch, on_launch = on_launch_, serving = serving_] {
          serve(std::move(*launch), on_launch);
          ReleaseSemaphore(serving->get(), 1, nullptr);
        }).detach();
      } else {
        ReleaseSemaphore(serving_->get(), 1, nullptr);
      }
      listening = std::move(next);
    }
  }

  // Waits for a launch on the instance; false when none connected.
  bool connect(HANDLE pipe) {
    Handle connected_event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!connected_event) return false;
    OVERLAPPED overlapped{};
    overlapped.hEvent = connected_event.get();
    if (ConnectNamedPipe(pipe, &overlapped)) return true;
    const DWORD error = GetLastError();
    if (error == ERROR_PIPE_CONNECTED) return true;
    if (error != ERROR_IO_PENDING) return false;
    DWORD n = 0;
    if (!wait_or_stop(connected_event.get())) {
      CancelIoEx(pipe, &overlapped);
      GetOverlappedResult(pipe, &overlapped, &n, TRUE);
      return false;
    }
    return GetOverlappedResult(pipe, &overlapped, &n, FALSE) != 0;
  }

  std::wstring base_;
  std::wstring name_;
  LaunchReceiver on_launch_;
  Handle stop_;
  std::shared_ptr<Handle> serving_;  // the places for serving threads
  std::thread thread_;
};

HandOver hand_over(const std::wstring& base, const std::string& record) {
  const auto name = running_instance_pipe(base);
  if (!name) return HandOver::NotListening;
  Handle pipe(CreateFileW(name->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
  if (!pipe) {
    if (GetLastError() == ERROR_PIPE_BUSY) WaitNamedPipeW(name->c_str(), kRetryIntervalMs);
    return HandOver::NotListening;
  }
  // Our record goes to a process of our own user only.
  ULONG server = 0;
  if (!GetNamedPipeServerProcessId(pipe.get(), &server) || !process_of_own_user(server)) {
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

}  // namespace

bool process_of_own_user(DWORD pid) {
  static const auto own = token_user(GetCurrentProcess());
  if (!own) return false;
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return false;
  const auto user = token_user(process.get());
  return user && EqualSid(sid_of(*user), sid_of(*own));
}

Handle create_pipe_instance(const std::wstring& name, bool first) {
  OwnerOnly security;
  if (!security.get()) return Handle();
  return Handle(CreateNamedPipeW(name.c_str(),
                                 PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                 PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, security.get()));
}

std::optional<std::wstring> running_instance_pipe(const std::wstring& base) {
  const auto published = Publication::open(base);
  if (!published) return std::nullopt;
  const Serial serial = published->read();
  if (serial == 0) return std::nullopt;
  return pipe_name(base, serial);
}

std::wstring instance_pipe_name(const std::string& identifier) {
  const std::wstring user = own_sid_text().value_or(L"user");
  DWORD session = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  return L"\\\\.\\pipe\\" + wide(identifier) + L"-" + user + L"-" + std::to_wstring(session);
}

ClaimOutcome claim_single_instance(const std::string& identifier, const LaunchRecord& self,
                                   LaunchReceiver on_launch) {
  const std::wstring name = instance_pipe_name(identifier);
  const std::string record = encode_launch_record(self);
  return claim_or_hand_over(
      [&]() -> std::optional<ClaimOutcome> {
        if (auto claim = PipeClaim::try_claim(name, on_launch)) {
          return ClaimOutcome{ClaimOutcome::Kind::Claimed, std::move(claim)};
        }
        return std::nullopt;
      },
      [&] { return hand_over(name, record); });
}

}  // namespace velloran::win32
