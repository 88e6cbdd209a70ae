// Times the service reader over a file of mixed request lines, the way the
// shell reads the service's output: 8192-byte reads of a descriptor, lines,
// the UTF-8 check, the request checks and, for the requests, the handling
// they get while no main window exists. bench/reader_readline.mjs times
// Node's readline with JSON.parse over the same file; bench/reader_bench.sh
// runs both and prints the ratio.
//
//   bench_reader --generate FILE [MEGABYTES]   writes the file (default 100 MiB)
//   bench_reader --read FILE [RUNS]            best of RUNS passes (default 3)
//   bench_reader --read -                      one pass over standard input
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <variant>

#include "main/startup.h"
#include "port/states.h"
#include "service/reader.h"
#include "common/utf8.h"
#include "support/fake_platform.h"

namespace {

using namespace velloran;

// The same reading end as the posix process launcher hands the reader.
class FdInputStream final : public InputStream {
 public:
  explicit FdInputStream(int fd) : fd_(fd) {}
  ReadResult read(std::span<char> buffer) override {
    ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n > 0) return {ReadResult::Kind::Data, static_cast<std::size_t>(n), {}};
    if (n == 0) return {ReadResult::Kind::End, 0, {}};
    if (errno == EINTR) return {ReadResult::Kind::Interrupted, 0, {}};
    return {ReadResult::Kind::Failed, 0, std::strerror(errno)};
  }

 private:
  int fd_;
};

struct Random {
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  std::uint32_t next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state >> 33);
  }
  std::uint32_t below(std::uint32_t n) { return next() % n; }
};

// Prose of the given length in bytes, with the occasional escape and
// non-ASCII character a page title or a log text carries.
std::string prose(std::size_t length, Random& random) {
  static constexpr const char* words[] = {"report", "quarterly", "notes", "Velloran", "workspace", "tasks",
                                          "draft", "review", "build", "terminal", "session", "plan"};
  std::string text;
  while (text.size() < length) {
    switch (random.below(24)) {
      case 0: text += "\\u2014"; break;
      case 1: text += "caf\xC3\xA9"; break;
      case 2: text += "\\\"q\\\""; break;
      case 3: text += "\xF0\x9F\x9A\x80"; break;  // a rocket, four bytes
      default: text += words[random.below(12)]; break;
    }
    text += ' ';
  }
  // Cut on a word boundary so no escape or character is split.
  while (text.size() > length && text.back() != ' ') text.pop_back();
  if (text.size() > length) text.pop_back();
  return text;
}

std::string number(Random& random) { return std::to_string(random.below(1000000)); }

// Types the shell does not know, or lines it skips for their form.
std::string skipped_line(Random& random) {
  switch (random.below(6)) {
    case 0:
      return R"({"type":"session-status","id":"s-)" + number(random) + R"(","state":"running","cols":120,"rows":40})";
    case 1:
      return R"({"type":"log","level":"debug","message":")" + prose(40 + random.below(120), random) + R"("})";
    case 2:
      return R"({"type":"metrics","cpu":)" + number(random) + R"(.5,"rss":)" + number(random) +
             R"(,"ts":1712345678901,"tags":["a","b"]})";
    case 3:
      return R"({"type":"terminal-output","id":"t)" + number(random) + R"(","data":")" +
             prose(20 + random.below(200), random) + R"(\r\n\u001b[0m"})";
    case 4: return R"({"kind":"title","title":"no type member"})";
    default: return R"({"type":7,"title":"a type that is no text"})";
  }
}

std::string title_line(Random& random) {
  return R"({"type":"title","title":")" + prose(20 + random.below(181), random) + R"("})";
}

std::string broken_line(Random& random) {
  std::string whole = title_line(random);
  switch (random.below(4)) {
    case 0: {  // cut short, between two characters
      std::size_t cut = whole.size() / 2;
      while ((static_cast<unsigned char>(whole[cut]) & 0xC0) == 0x80) --cut;
      return whole.substr(0, cut);
    }
    case 1: return R"({type:"title","title":")" + prose(30, random) + R"("})";  // a bare name
    case 2: return whole + "}";  // something after the value
    default: return R"({"type":"title","title":")" + prose(30, random) + R"(",})";  // a trailing comma
  }
}

int generate(const char* path, double megabytes) {
  std::FILE* file = std::fopen(path, "wb");
  if (!file) {
    std::fprintf(stderr, "cannot write %s: %s\n", path, std::strerror(errno));
    return 1;
  }
  const auto target = static_cast<std::uint64_t>(megabytes * 1024 * 1024);
  Random random;
  std::uint64_t bytes = 0, lines = 0, skipped = 0, titles = 0, broken = 0, blank = 0, crlf = 0;
  std::string line;
  while (bytes < target) {
    const std::uint32_t pick = random.below(100);
    if (random.below(50) == 0) {
      line.clear();
      ++blank;
    } else if (pick < 60) {
      line = skipped_line(random);
      ++skipped;
    } else if (pick < 90) {
      line = title_line(random);
      ++titles;
    } else {
      line = broken_line(random);
      ++broken;
    }
    if (random.below(4) == 0) {
      line += '\r';
      ++crlf;
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), file);
    bytes += line.size();
    ++lines;
  }
  if (std::fclose(file) != 0) {
    std::fprintf(stderr, "cannot write %s\n", path);
    return 1;
  }
  std::printf("generated %llu lines, %.1f MiB: %llu skipped types, %llu titles, %llu broken, %llu blank, %llu CRLF\n",
              static_cast<unsigned long long>(lines), static_cast<double>(bytes) / (1 << 20),
              static_cast<unsigned long long>(skipped), static_cast<unsigned long long>(titles),
              static_cast<unsigned long long>(broken), static_cast<unsigned long long>(blank),
              static_cast<unsigned long long>(crlf));
  return 0;
}

struct Pass {
  std::uint64_t lines = 0, requests = 0, titles = 0;
  double ms = 0;
};

// The body of run_service_message_loop, counting as it goes.
Pass read_all(const App& app, int fd) {
  Pass pass;
  FdInputStream input(fd);
  const auto start = std::chrono::steady_clock::now();
  LineReader reader(input);
  while (auto line = reader.next()) {
    ++pass.lines;
    if (!is_valid_utf8(*line)) break;
    if (auto request = parse_service_request(strip_line_end(*line))) {
      ++pass.requests;
      if (std::holds_alternative<TitleRequest>(*request)) ++pass.titles;
      handle_request(app, service_hooks(), std::move(*request));
    }
  }
  pass.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return pass;
}

int read_file(const char* path, int runs) {
  // The states the shell registers; no "ready" came, so the main view is empty.
  test::FakeApp fake([](test::FakePlatform&, AppBuilder& builder) {
    builder.manage(Service{}).manage(MainView{}).manage(Browser{});
  });
  const bool from_stdin = std::strcmp(path, "-") == 0;
  Pass best;
  best.ms = 1e300;
  for (int run = 0; run < (from_stdin ? 1 : runs); ++run) {
    const int fd = from_stdin ? 0 : ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::fprintf(stderr, "cannot open %s: %s\n", path, std::strerror(errno));
      return 1;
    }
    const Pass pass = read_all(fake.app, fd);
    if (!from_stdin) ::close(fd);
    if (pass.ms < best.ms) best = pass;
  }
  if (!fake.platform.windows().empty()) {
    std::fprintf(stderr, "a window was built; the handling is not the one wanted\n");
    return 1;
  }
  std::printf("ours: %llu lines (%llu requests, %llu titles) in %.1f ms, %.0f lines/s\n",
              static_cast<unsigned long long>(best.lines), static_cast<unsigned long long>(best.requests),
              static_cast<unsigned long long>(best.titles), best.ms,
              static_cast<double>(best.lines) / (best.ms / 1000));
  std::printf("ours_lines %llu\nours_ms %.3f\n", static_cast<unsigned long long>(best.lines), best.ms);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--generate") == 0) {
    return generate(argv[2], argc >= 4 ? std::atof(argv[3]) : 100.0);
  }
  if (argc >= 3 && std::strcmp(argv[1], "--read") == 0) {
    return read_file(argv[2], argc >= 4 ? std::atoi(argv[3]) : 3);
  }
  std::fprintf(stderr, "usage: %s --generate FILE [MEGABYTES] | --read FILE|- [RUNS]\n", argv[0]);
  return 2;
}
