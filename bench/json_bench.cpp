// Times the JSON writer and reader against their baselines in the same run:
// the writer against nlohmann-json's dump() on a reply that carries one
// 40 MiB base64 text, the reader over 200,000 typical request lines, which
// it writes to a file so that bench/json_parse.mjs can time Node's
// JSON.parse over the very same lines.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.h"

namespace {

using velloran::Json;

// The best of this many passes counts; bench/json_parse.mjs makes as many.
constexpr int kParsePasses = 30;

template <class F>
double best_ms(int runs, F&& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    f();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    if (took.count() < best) best = took.count();
  }
  return best;
}

struct Random {
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  std::uint32_t next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state >> 33);
  }
  std::string number() { return std::to_string(next() % 100000); }
};

std::string base64_text(std::size_t size, Random& random) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text(size, '=');
  for (std::size_t i = 0; i + 2 < size; ++i) text[i] = alphabet[random.next() & 63];
  return text;
}

// Requests as the service writes them (the request types with the members
// they carry), about 100 bytes on average.
std::vector<std::string> request_lines(std::size_t count, Random& random) {
  std::vector<std::string> lines;
  lines.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string n = random.number();
    const std::string id = std::to_string(i);
    const std::string tab = "tab-" + std::to_string(random.next() % 9);
    switch (random.next() % 16) {
      case 0:
        lines.push_back(R"({"type":"ready","main":"http://127.0.0.1:5173/index.html?session=)" + n + R"(&theme=dark"})");
        break;
      case 1:
      case 2:
        lines.push_back(R"({"type":"title","title":"Quarterly report )" + n +
                        R"( \u2014 Velloran workspace, shared notes and open tasks"})");
        break;
      case 3:
        lines.push_back(R"({"type":"reveal","path":"C:\\Users\\ana\\Documents\\Velloran\\exports\\report-)" + n +
                        R"(.pdf"})");
        break;
      case 4:
        lines.push_back(R"({"type":"browser","action":"navigate","id":")" + tab +
                        R"(","url":"https://news.example.org/world/2024/05/17/articles/)" + n + R"(?ref=velloran"})");
        break;
      case 5:
      case 6:
        lines.push_back(R"({"type":"browser","action":"bounds","id":")" + tab + R"(","x":)" +
                        std::to_string(random.next() % 400) + R"(,"y":88.5,"width":)" +
                        std::to_string(600 + random.next() % 600) + R"(,"height":640})");
        break;
      case 7:
        lines.push_back(R"({"type":"open-url","url":"https://docs.example.com/guide/chapter-)" + n +
                        R"(?lang=en&ref=velloran#section-2"})");
        break;
      case 8:
        lines.push_back(R"({"type":"attention"})");
        break;
      case 9:
        lines.push_back(R"({"type":"open-file","path":"/home/ana/Documents/Velloran/exports/2024/quarterly-summary-)" + n + R"(.xlsx"})");
        break;
      case 10:
        lines.push_back(R"({"type":"drag-files","paths":["/home/ana/.local/share/velloran.workspace/dropped/2024-05-17/photo-)" + n +
                        R"(.jpg"]})");
        break;
      case 11:
        lines.push_back(R"({"type":"pick-files","requestId":"pick-files-)" + id + R"("})");
        break;
      case 12:
        lines.push_back(R"({"type":"browser-snap","requestId":"snap-)" + id + R"(","mode":"visible","browserId":")" +
                        tab + R"("})");
        break;
      case 13:
        lines.push_back(R"({"type":"recycle-file","path":"/home/ana/.local/share/velloran.workspace/dropped/2024-05-17/scan-)" + n +
                        R"(.pdf"})");
        break;
      case 14:
        lines.push_back(R"({"type":"clipboard-files","requestId":"clipboard-)" + id + R"("})");
        break;
      default:
        lines.push_back(R"({"type":"clipboard-set-files","paths":["C:\\Users\\ana\\Pictures\\shot-)" + n +
                        R"(.png","C:\\Users\\ana\\notes.txt"],"requestId":)" + id + "}");
        break;
    }
  }
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "--lines") != 0) {
    std::fprintf(stderr, "usage: %s --lines FILE\n", argv[0]);
    return 2;
  }
  Random random;

  // Writer.
  Json reply = {{"type", "browser-snap"}, {"requestId", "snap-1"}};
  reply["images"] = Json::array({"data:image/png;base64," + base64_text(40u << 20, random)});
  // A fresh string pays for every new page of the output (in a virtual
  // machine that alone can cost more than the writing); the reply writer
  // keeps its buffer, so the buffer reused from one reply to the next is the
  // case that counts.
  std::string ours, buffer, theirs;
  const double fresh_ms = best_ms(5, [&] { ours = velloran::to_json(reply); });
  const double reused_ms = best_ms(5, [&] {
    buffer.clear();
    velloran::append_json(buffer, reply);
  });
  const double dump_ms = best_ms(3, [&] { theirs = reply.dump(); });
  if (ours != theirs || buffer != theirs) {
    std::fprintf(stderr, "writer output differs from dump()\n");
    return 1;
  }
  std::printf("writer: append_json into a reused buffer %.1f ms, to_json %.1f ms, nlohmann dump() %.1f ms"
              " on a %.1f MiB reply\n",
              reused_ms, fresh_ms, dump_ms, static_cast<double>(ours.size()) / (1 << 20));
  std::printf("writer_ratio %.1f\n", dump_ms / reused_ms);
  std::printf("writer_fresh_ratio %.1f\n", dump_ms / fresh_ms);

  // Reader.
  const std::vector<std::string> lines = request_lines(200000, random);
  std::size_t bytes = 0;
  {
    std::ofstream file(argv[2], std::ios::binary);
    for (const std::string& line : lines) {
      file << line << '\n';
      bytes += line.size();
    }
    if (!file) {
      std::fprintf(stderr, "cannot write %s\n", argv[2]);
      return 1;
    }
  }
  // Each pass reads the "type" of every request, as the dispatcher does.
  const auto type_length = [](const Json& value) { return value.find("type")->get_ref<const std::string&>().size(); };
  std::size_t checksum = 0;
  const double parse_ms = best_ms(kParsePasses, [&] {
    checksum = 0;
    for (const std::string& line : lines) {
      const velloran::Result<Json> value = velloran::parse_json_text(line);
      if (!value.ok()) {
        std::fprintf(stderr, "line does not parse: %s\n", line.c_str());
        std::exit(1);
      }
      checksum += type_length(*value);
    }
  });
  std::size_t nlohmann_checksum = 0;
  const double nlohmann_ms = best_ms(3, [&] {
    nlohmann_checksum = 0;
    for (const std::string& line : lines) nlohmann_checksum += type_length(Json::parse(line));
  });
  if (checksum != nlohmann_checksum) {
    std::fprintf(stderr, "nlohmann's parser saw other values\n");
    return 1;
  }
  std::printf("reader: parse_json_text %.1f ms (nlohmann parse %.1f ms) over %zu lines of %.1f bytes on average (checksum %zu)\n",
              parse_ms, nlohmann_ms, lines.size(), static_cast<double>(bytes) / static_cast<double>(lines.size()),
              checksum);
  std::printf("parse_ms %.3f\n", parse_ms);
  return 0;
}
