#include "platform/posix/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "platform/posix/fd.h"

namespace velloran {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A later launch tries this often, this far apart, to reach an instance that
// holds the lock but is not listening yet (or any more).
constexpr int kConnectTries = 10;
constexpr auto kRetryInterval = 100ms;
// A live receiver confirms a record at once; silence means it hangs.
constexpr auto kReceiptTimeout = 1s;
// The running instance's callback then runs on its event loop; a later
// launch waits this long for it and then ends anyway, its record delivered.
constexpr auto kAnswerTimeout = 10s;
// How long the receiver waits for a connected launch to send its record.
constexpr auto kRecordTimeout = 2s;
constexpr std::size_t kMaxRecord = 1 << 20;

constexpr std::string_view kReceived = "got\n";
constexpr std::string_view kReceivedAndDone = "got\nok\n";

// --- the private folder

bool is_private_folder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0) return false;
  return S_ISDIR(info.st_mode) && info.st_uid == ::getuid() && (info.st_mode & 077) == 0;
}

bool fits_socket_address(const std::string& folder) {
  return folder.size() + std::string_view("/instance.sock").size() < sizeof(sockaddr_un::sun_path);
}

std::optional<std::string> instance_folder(const std::string& identifier) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') {
    std::string folder = std::string(runtime) + "/" + identifier;
    if (fits_socket_address(folder) && is_private_folder(folder)) return folder;
  }
  const char* temp = std::getenv("TMPDIR");
  std::string base = temp && temp[0] == '/' ? temp : "/tmp";
  std::string folder = base + "/" + identifier + "-" + std::to_string(::getuid());
  if (fits_socket_address(folder) && is_private_folder(folder)) return folder;
  return std::nullopt;
}

// --- the record: the working folder, then each argument, each ended by NUL
// (the one byte no path or argument can hold).

std::string encode(const LaunchRecord& record) {
  std::string bytes = record.working_dir;
  bytes.push_back('\0');
  for (const auto& arg : record.args) {
    bytes += arg;
    bytes.push_back('\0');
  }
  return bytes;
}

std::optional<LaunchRecord> decode(std::string_view bytes) {
  if (bytes.empty() || bytes.back() != '\0') return std::nullopt;
  LaunchRecord record;
  bool first = true;
  while (!bytes.empty()) {
    std::size_t end = bytes.find('\0');
    std::string field(bytes.substr(0, end));
    bytes.remove_prefix(end + 1);
    if (first) {
      record.working_dir = std::move(field);
      first = false;
    } else {
      record.args.push_back(std::move(field));
    }
  }
  return record;
}

// --- socket helpers

sockaddr_un socket_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  return address;
}

int millis_until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until fd is ready for events; false on time-out, error, or when wake
// (if given) becomes readable.
bool wait_ready(int fd, short events, int wake, Clock::time_point deadline) {
  for (;;) {
    int timeout = millis_until(deadline);
    if (timeout == 0) return false;
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    int ready = ::poll(fds, wake >= 0 ? 2 : 1, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    if (wake >= 0 && fds[1].revents != 0) return false;
    return true;
  }
}

enum class Wait { Found, Ended, TimedOut };

// Reads until the bytes received so far start with want.
Wait read_until(int fd, std::string& received, std::string_view want, Clock::time_point deadline) {
  while (!received.starts_with(want)) {
    if (received.size() >= want.size()) return Wait::Ended;  // some other answer
    if (!wait_ready(fd, POLLIN, -1, deadline)) return Wait::TimedOut;
    char chunk[64];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return Wait::Ended;
    received.append(chunk, static_cast<std::size_t>(n));
  }
  return Wait::Found;
}

bool send_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (!wait_ready(fd, POLLOUT, -1, deadline)) return false;
      continue;
    }
    if (n < 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool same_user(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::getuid();
}

// --- the later launch

enum class HandOver { Delivered, NotListening, NoAnswer };

HandOver hand_over(const std::string& socket_path, const std::string& record) {
  // Non-blocking: a full backlog of a hung owner refuses instead of blocking.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return HandOver::NotListening;
  sockaddr_un address = socket_address(socket_path);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return HandOver::NotListening;
  if (!same_user(fd.get())) return HandOver::NoAnswer;
  const auto sent = Clock::now();
  if (!send_all(fd.get(), record, sent + kReceiptTimeout)) return HandOver::NotListening;
  ::shutdown(fd.get(), SHUT_WR);
  std::string answer;
  switch (read_until(fd.get(), answer, kReceived, sent + kReceiptTimeout)) {
    case Wait::Found:
      break;
    case Wait::Ended:
      return HandOver::NotListening;  // closed on us: ending, or not ours to talk to
    case Wait::TimedOut:
      return HandOver::NoAnswer;
  }
  // Received: whether the callback answers in time or not, the launch is handed over.
  (void)read_until(fd.get(), answer, kReceivedAndDone, Clock::now() + kAnswerTimeout);
  return HandOver::Delivered;
}

// --- the running instance

struct Receiver {
  UniqueFd listener;
  UniqueFd wake_read;
  UniqueFd wake_write;
  std::function<void(LaunchRecord)> on_launch;
  std::mutex mutex;
  bool stopping = false;
  bool in_callback = false;

  void run() {
    for (;;) {
      pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (client && !serve(client.get())) return;
    }
  }

  // False once the claim is being given up.
  bool serve(int client) {
    if (!same_user(client)) return true;
    std::string bytes;
    const auto deadline = Clock::now() + kRecordTimeout;
    for (;;) {
      if (!wait_ready(client, POLLIN, wake_read.get(), deadline)) return true;
      char chunk[4096];
      ssize_t n = ::read(client, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return true;
      if (n == 0) break;
      bytes.append(chunk, static_cast<std::size_t>(n));
      if (bytes.size() > kMaxRecord) return true;
    }
    auto record = decode(bytes);
    if (!record) return true;
    {
      // Confirmed only when it will run: a launch turned away while the
      // claim is given up tries again and may find the claim free.
      std::lock_guard lock(mutex);
      if (stopping) return false;
      in_callback = true;
    }
    (void)::send(client, kReceived.data(), kReceived.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    on_launch(std::move(*record));
    {
      std::lock_guard lock(mutex);
      in_callback = false;
      if (stopping) return false;
    }
    std::string_view done = kReceivedAndDone.substr(kReceived.size());
    (void)::send(client, done.data(), done.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return true;
  }
};

class PosixInstanceClaim final : public InstanceClaim {
 public:
  PosixInstanceClaim(UniqueFd lock, std::string socket_path, std::shared_ptr<Receiver> receiver)
      : lock_(std::move(lock)), socket_path_(std::move(socket_path)), receiver_(std::move(receiver)) {
    thread_ = std::thread([receiver = receiver_] { receiver->run(); });
  }

  ~PosixInstanceClaim() override {
    bool busy;
    {
      std::lock_guard lock(receiver_->mutex);
      receiver_->stopping = true;
      busy = receiver_->in_callback;
    }
    (void)!::write(receiver_->wake_write.get(), "x", 1);
    // A callback may wait for the thread that is giving the claim up (the
    // event loop); that thread must not wait for the callback in turn.
    if (busy) {
      thread_.detach();
    } else {
      thread_.join();
    }
    // Unlinked while the lock is still ours, so a successor's socket is never removed.
    ::unlink(socket_path_.c_str());
    receiver_.reset();
    lock_.reset();
  }

 private:
  UniqueFd lock_;
  std::string socket_path_;
  std::shared_ptr<Receiver> receiver_;
  std::thread thread_;
};

ClaimOutcome unreachable() { return ClaimOutcome{ClaimOutcome::Kind::Unreachable, nullptr}; }

ClaimOutcome become_owner(UniqueFd lock, const std::string& socket_path, std::function<void(LaunchRecord)> on_launch) {
  auto receiver = std::make_shared<Receiver>();
  receiver->on_launch = std::move(on_launch);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return unreachable();
  receiver->wake_read.reset(wake[0]);
  receiver->wake_write.reset(wake[1]);

  // A socket left by a dead owner is ours to replace: we hold the lock.
  ::unlink(socket_path.c_str());
  receiver->listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!receiver->listener) return unreachable();
  sockaddr_un address = socket_address(socket_path);
  if (::bind(receiver->listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(receiver->listener.get(), SOMAXCONN) != 0) {
    return unreachable();
  }
  return ClaimOutcome{ClaimOutcome::Kind::Claimed,
                      std::make_unique<PosixInstanceClaim>(std::move(lock), socket_path, std::move(receiver))};
}

}  // namespace

ClaimOutcome claim_posix_single_instance(const std::string& identifier, const LaunchRecord& self,
                                         std::function<void(LaunchRecord)> on_launch) {
  auto folder = instance_folder(identifier);
  if (!folder) return unreachable();
  const std::string lock_path = *folder + "/instance.lock";
  const std::string socket_path = *folder + "/instance.sock";
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return unreachable();

  const std::string record = encode(self);
  for (int attempt = 1;; ++attempt) {
    // The kernel drops a dead owner's lock, so a stale claim is taken here.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      return become_owner(std::move(lock), socket_path, std::move(on_launch));
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return unreachable();
    switch (hand_over(socket_path, record)) {
      case HandOver::Delivered:
        return ClaimOutcome{ClaimOutcome::Kind::HandedOver, nullptr};
      case HandOver::NoAnswer:
        return unreachable();
      case HandOver::NotListening:
        break;
    }
    if (attempt >= kConnectTries) return unreachable();
    std::this_thread::sleep_for(kRetryInterval);
  }
}

}  // namespace velloran
