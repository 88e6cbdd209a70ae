#include "platform/posix/single_instance.h"

#include "platform/launch_record.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/posix/fd.h"

namespace velloran {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A live receiver confirms a record as soon as it has read it; silence
// means the owner hangs. The answer then comes when the running instance's
// callback has returned, however long its event loop is busy (a dialog).
constexpr auto kReceiptTimeout = 1s;
// How long the receiver waits for a connected launch to send its record.
constexpr auto kRecordTimeout = 2s;
// Launches whose records are read at the same time; more wait in the backlog.
constexpr std::size_t kMaxReading = 64;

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

// --- socket helpers

sockaddr_un socket_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  return address;
}

// For poll: -1 (no limit) for the farthest deadline, else at least 0.
int millis_until(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// Waits until fd is ready for events; false on time-out or error.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    int timeout = millis_until(deadline);
    if (timeout == 0) return false;
    pollfd ready_fd{fd, events, 0};
    int ready = ::poll(&ready_fd, 1, timeout);
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

enum class Wait { Found, Ended, TimedOut };

// Reads until the bytes received so far start with want.
Wait read_until(int fd, std::string& received, std::string_view want, Clock::time_point deadline) {
  while (!received.starts_with(want)) {
    if (received.size() >= want.size()) return Wait::Ended;  // some other answer
    if (!wait_ready(fd, POLLIN, deadline)) return Wait::TimedOut;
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
      if (!wait_ready(fd, POLLOUT, deadline)) return false;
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
  switch (read_until(fd.get(), answer, kLaunchReceived, sent + kReceiptTimeout)) {
    case Wait::Found:
      break;
    case Wait::Ended:
      return HandOver::NotListening;  // closed on us: ending, or not ours to talk to
    case Wait::TimedOut:
      return HandOver::NoAnswer;
  }
  // Taken: wait for the callback, as long as the instance lives. Closed
  // unanswered, the instance is ending and the claim is about to be free.
  answer.erase(0, kLaunchReceived.size());
  if (read_until(fd.get(), answer, kLaunchAnswered, Clock::time_point::max()) != Wait::Found) return HandOver::NotListening;
  return HandOver::Delivered;
}

// --- the running instance

// The connection of a launch whose record was taken; the answer goes out
// from whatever thread runs the callback.
class SocketReply final : public LaunchReply {
 public:
  explicit SocketReply(UniqueFd fd) : fd_(std::move(fd)) {}
  void answer() override {
    std::lock_guard lock(mutex_);
    if (!fd_) return;
    (void)::send(fd_.get(), kLaunchAnswered.data(), kLaunchAnswered.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    fd_.reset();
  }

 private:
  std::mutex mutex_;
  UniqueFd fd_;
};

// Reads the records of several launches at once, so one slow or busy
// launch never keeps the next waiting for its receipt.
struct Receiver {
  struct Reading {
    UniqueFd fd;
    std::string bytes;
    Clock::time_point deadline;
  };

  UniqueFd listener;
  UniqueFd wake_read;
  UniqueFd wake_write;
  LaunchReceiver on_launch;
  std::vector<Reading> reading;

  void run() {
    for (;;) {
      std::vector<pollfd> fds;
      fds.push_back({wake_read.get(), POLLIN, 0});
      fds.push_back({listener.get(), static_cast<short>(reading.size() < kMaxReading ? POLLIN : 0), 0});
      auto next_deadline = Clock::time_point::max();
      for (const auto& r : reading) {
        fds.push_back({r.fd.get(), POLLIN, 0});
        next_deadline = std::min(next_deadline, r.deadline);
      }
      int timeout = millis_until(next_deadline);
      if (timeout == 0) timeout = 1;
      if (::poll(fds.data(), fds.size(), timeout) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents != 0) return;  // the claim is given up
      // From the back, so that erasing keeps the earlier indices.
      for (std::size_t i = reading.size(); i-- > 0;) {
        if (fds[i + 2].revents != 0) read_from(i);
      }
      const auto now = Clock::now();
      std::erase_if(reading, [now](const Reading& r) { return !r.fd || r.deadline <= now; });
      if (fds[1].revents != 0) accept_all();
    }
  }

  void accept_all() {
    while (reading.size() < kMaxReading) {
      UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!client) return;
      if (same_user(client.get())) reading.push_back({std::move(client), {}, Clock::now() + kRecordTimeout});
    }
  }

  // Reads what the launch has sent; at its end the record is handed on and
  // the entry emptied.
  void read_from(std::size_t index) {
    Reading& r = reading[index];
    char chunk[4096];
    ssize_t n = ::read(r.fd.get(), chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n < 0) {
      r.fd.reset();
      return;
    }
    if (n > 0) {
      r.bytes.append(chunk, static_cast<std::size_t>(n));
      if (r.bytes.size() > kMaxLaunchRecord) r.fd.reset();
      return;
    }
    UniqueFd fd = std::move(r.fd);
    auto record = decode_launch_record(r.bytes);
    if (!record) return;
    (void)::send(fd.get(), kLaunchReceived.data(), kLaunchReceived.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // Turned away, the reply is released at once and the launch tries again.
    (void)on_launch(std::move(*record), std::make_shared<SocketReply>(std::move(fd)));
  }
};

class PosixInstanceClaim final : public InstanceClaim {
 public:
  PosixInstanceClaim(UniqueFd lock, std::string socket_path, std::unique_ptr<Receiver> receiver)
      : lock_(std::move(lock)), socket_path_(std::move(socket_path)), receiver_(std::move(receiver)) {
    thread_ = std::thread([receiver = receiver_.get()] { receiver->run(); });
  }

  ~PosixInstanceClaim() override {
    // The receiver never waits for a callback, so it stops at once.
    (void)!::write(receiver_->wake_write.get(), "x", 1);
    thread_.join();
    // Unlinked while the lock is still ours, so a successor's socket is never
    // removed. Launches not yet read see the listener close and try again.
    ::unlink(socket_path_.c_str());
    receiver_.reset();
    lock_.reset();
  }

 private:
  UniqueFd lock_;
  std::string socket_path_;
  std::unique_ptr<Receiver> receiver_;
  std::thread thread_;
};

ClaimOutcome unreachable() { return ClaimOutcome{ClaimOutcome::Kind::Unreachable, nullptr}; }

ClaimOutcome become_owner(UniqueFd lock, const std::string& socket_path, LaunchReceiver on_launch) {
  auto receiver = std::make_unique<Receiver>();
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
                                         LaunchReceiver on_launch) {
  auto folder = instance_folder(identifier);
  if (!folder) return unreachable();
  const std::string lock_path = *folder + "/instance.lock";
  const std::string socket_path = *folder + "/instance.sock";
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return unreachable();

  const std::string record = encode_launch_record(self);
  return claim_or_hand_over(
      [&]() -> std::optional<ClaimOutcome> {
        // The kernel drops a dead owner's lock, so a stale claim is taken here.
        int locked;
        do {
          locked = ::flock(lock.get(), LOCK_EX | LOCK_NB);
        } while (locked != 0 && errno == EINTR);
        if (locked == 0) return become_owner(std::move(lock), socket_path, std::move(on_launch));
        if (errno != EWOULDBLOCK) return unreachable();
        return std::nullopt;
      },
      [&] { return hand_over(socket_path, record); });
}

}  // namespace velloran
