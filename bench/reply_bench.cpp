// Times send_to_service with a snapshot reply of 40 tiles of 1 MiB base64
// each, through a pipe as the shell makes one for its service (its size and
// the shell's own writer) to a thread that drains it, against one raw
// blocking write of as many bytes through the same pipe. Each round times both; the
// best of the rounds and the ratio are printed, with a sketch of a writer
// that streams the line and two reference timings that show where the time
// goes.
//   bench_reply [ROUNDS] [REPLY_FILE]   (default 15; REPLY_FILE: a captured
//   "browser-snap" reply line to send instead of the made-up tiles)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "platform/posix/process.h"
#include "port/replies.h"
#include "port/states.h"
#include "support/fake_platform.h"

namespace {

using namespace velloran;

constexpr int kTiles = 40;
constexpr std::size_t kTileSize = std::size_t{1} << 20;

// One blocking write of every byte, as the kernel does it best.
void raw_write(int fd, std::string_view bytes) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  ::fcntl(fd, F_SETFL, flags);
}

// Reads the pipe on its own thread; drained(n) waits until n more bytes came.
class Drain {
 public:
  explicit Drain(int fd) : fd_(fd), thread_([this] { run(); }) {}
  ~Drain() { thread_.join(); }  // after the writing end is closed

  void expect(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    target_ += bytes;
  }
  void wait() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return read_ >= target_; });
  }

 private:
  void run() {
    std::vector<char> buffer(1 << 20);
    for (;;) {
      ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::lock_guard lock(mutex_);
      read_ += static_cast<std::uint64_t>(n);
      if (read_ >= target_) done_.notify_all();
    }
  }

  const int fd_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::uint64_t read_ = 0, target_ = 0;
  std::thread thread_;
};

std::string base64_tile(std::uint64_t& state) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text(kTileSize, '=');
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    text[i] = alphabet[(state >> 33) & 63];
  }
  return text;
}

// What a writer that streams the line through a small reused buffer would
// cost, sketched for this reply's shape with the shell's own text writer:
// each tile goes out in pieces of 64 KiB, so writing a piece overlaps with
// the reader taking the one before. Not the shell's code; it shows what
// such a send_to_service would give.
template <class Sink>
void stream_reply(const Json& reply, Sink&& sink) {
  constexpr std::size_t kPiece = 64 << 10;
  std::string buffer;
  sink(std::string_view(R"({"images":[)"));
  bool first = true;
  for (const Json& tile : reply.at("images")) {
    const std::string& text = tile.get_ref<const std::string&>();
    sink(std::string_view(first ? "\"" : ",\""));
    first = false;
    for (std::size_t at = 0; at < text.size(); at += kPiece) {
      buffer.clear();
      append_json(buffer, Json(text.substr(at, kPiece)));  // base64: no piece splits a character
      sink(std::string_view(buffer).substr(1, buffer.size() - 2));
    }
    sink(std::string_view("\""));
  }
  buffer = R"(],"requestId":)" + to_json(reply.at("requestId")) + R"(,"type":)" + to_json(reply.at("type")) + "}\n";
  sink(std::string_view(buffer));
}

template <class F>
double timed_ms(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc >= 2 ? std::max(1, std::atoi(argv[1])) : 15;

  Json reply;
  if (argc >= 3) {
    std::FILE* file = std::fopen(argv[2], "rb");
    std::string text;
    char chunk[1 << 16];
    for (std::size_t n; file && (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) text.append(chunk, n);
    if (file) std::fclose(file);
    auto parsed = parse_json_text(text);
    if (!parsed || !parsed->contains("images")) {
      std::fprintf(stderr, "%s holds no snapshot reply line\n", argv[2]);
      return 1;
    }
    reply = std::move(*parsed);
  } else {
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    Json images = Json::array();
    for (int i = 0; i < kTiles; ++i) images.push_back(base64_tile(state));
    reply = {{"images", std::move(images)}, {"requestId", "r"}, {"type", "browser-snap"}};
  }
  const std::string raw = to_json(reply) + "\n";  // the same bytes, prepared

  std::string streamed;
  stream_reply(reply, [&](std::string_view piece) { streamed.append(piece); });
  if (streamed != raw) {
    std::fprintf(stderr, "the streamed sketch writes other bytes than to_json\n");
    return 1;
  }

  auto made = make_service_pipe_streams();
  if (!made) {
    std::fprintf(stderr, "pipe: %s\n", made.error().text.c_str());
    return 1;
  }
  const int fds[2] = {made->read_fd, made->write_fd};
  std::printf("pipe capacity %d bytes\n", ::fcntl(fds[1], F_GETPIPE_SZ));
  test::FakeApp fake([](test::FakePlatform&, AppBuilder& builder) {
    builder.manage(Service{}).manage(MainView{}).manage(Browser{});
  });
  OutputStream* pipe = made->writer.get();
  fake.app.state<Service>().lock()->child = ServiceChild{nullptr, std::move(made->writer)};

  const std::string prepared = to_json(reply);  // as the snapshot's tile loop has its line when it is done
  std::vector<double> ours, baseline, sketch, pieces, fresh, snap_path;
  {
    Drain drain(fds[0]);
    for (int round = 0; round < rounds; ++round) {
      ours.push_back(timed_ms([&] {
        drain.expect(raw.size());
        send_to_service(fake.app, reply);
        drain.wait();
      }));
      baseline.push_back(timed_ms([&] {
        drain.expect(raw.size());
        raw_write(fds[1], raw);
        drain.wait();
      }));
      snap_path.push_back(timed_ms([&] {
        drain.expect(raw.size());
        send_line_to_service(fake.app, prepared);
        drain.wait();
      }));
      sketch.push_back(timed_ms([&] {
        drain.expect(raw.size());
        stream_reply(reply, [&](std::string_view piece) { (void)pipe->write_all(piece); });
        drain.wait();
      }));
      // Where the time goes: the raw bytes in writes of 64 KiB, and the line
      // built into a new string without any pipe.
      pieces.push_back(timed_ms([&] {
        drain.expect(raw.size());
        for (std::size_t at = 0; at < raw.size(); at += 64 << 10) {
          (void)pipe->write_all(std::string_view(raw).substr(at, 64 << 10));
        }
        drain.wait();
      }));
      fresh.push_back(timed_ms([&] {
        std::string line = to_json(reply);
        line.push_back('\n');
      }));
    }
    fake.app.state<Service>().lock()->child.reset();  // closes the writing end, which ends the drain
  }

  const double best_ours = *std::min_element(ours.begin(), ours.end());
  const double best_raw = *std::min_element(baseline.begin(), baseline.end());
  std::printf("reply of %.1f MiB, %d rounds: send_to_service best %.2f ms (median %.2f), raw write best %.2f ms"
              " (median %.2f)\n",
              static_cast<double>(raw.size()) / (1 << 20), rounds, best_ours, median(ours), best_raw,
              median(baseline));
  std::printf("ratio (send_to_service / raw write), best of %d: %.3f (median %.3f)\n", rounds, best_ours / best_raw,
              median(ours) / median(baseline));
  const double best_snap = *std::min_element(snap_path.begin(), snap_path.end());
  std::printf("the snapshot's reply path (send_line_to_service with the line built as the tiles came) best %.2f ms"
              " (median %.2f): ratio to the raw write %.3f (median %.3f)\n",
              best_snap, median(snap_path), best_snap / best_raw, median(snap_path) / median(baseline));
  const double best_sketch = *std::min_element(sketch.begin(), sketch.end());
  std::printf("streamed sketch best %.2f ms (median %.2f): ratio %.3f (median %.3f)\n", best_sketch, median(sketch),
              best_sketch / best_raw, median(sketch) / median(baseline));
  std::printf("for reference: raw bytes in 64 KiB writes best %.2f ms (median %.2f); to_json into a new string and"
              " no pipe best %.2f ms (median %.2f)\n",
              *std::min_element(pieces.begin(), pieces.end()), median(pieces),
              *std::min_element(fresh.begin(), fresh.end()), median(fresh));
  return 0;
}
