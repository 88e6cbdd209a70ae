// Times parse_url over every input of the web-platform-tests URL cases,
// repeated to 300,000 parses, the best of five passes. bench/url_bench.mjs
// times Node's new URL() over the same inputs; bench/url_bench.sh prints the
// ratio.
//
// Node's new URL(input, base) parses the base text again on every call, so
// the figure compared with it includes parsing the base; the figure with a
// base parsed once is printed beside it.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/url.h"

namespace {

constexpr std::size_t kParses = 300000;

struct Case {
  std::string input;
  std::optional<std::string> base;
};

template <class F>
double best_ns_per_parse(std::size_t parses, F&& f) {
  double best = 1e300;
  for (int run = 0; run < 5; ++run) {
    const auto start = std::chrono::steady_clock::now();
    f();
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count() / static_cast<double>(parses));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s urltestdata.json\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 2;
  }
  std::vector<Case> cases;
  for (const auto& entry : nlohmann::json::parse(in)) {
    if (!entry.is_object()) continue;
    Case c{entry["input"].get<std::string>(), std::nullopt};
    if (!entry["base"].is_null()) c.base = entry["base"].get<std::string>();
    cases.push_back(std::move(c));
  }
  const std::size_t rounds = (kParses + cases.size() - 1) / cases.size();
  const std::size_t parses = rounds * cases.size();

  // Bases parsed once, as a caller that holds a Url would.
  std::vector<std::optional<velloran::Url>> bases;
  for (const Case& c : cases) {
    std::optional<velloran::Url> base;
    if (c.base) {
      auto parsed = velloran::parse_url(*c.base);
      if (parsed) base = std::move(*parsed);
    }
    bases.push_back(std::move(base));
  }

  std::size_t ok = 0, checksum = 0;
  auto count = [&](const velloran::Result<velloran::Url>& r) {
    if (r) {
      ++ok;
      checksum += r->href().size();
    }
  };
  const double with_base_ns = best_ns_per_parse(parses, [&] {
    ok = checksum = 0;
    for (std::size_t round = 0; round < rounds; ++round) {
      for (const Case& c : cases) {
        if (!c.base) {
          count(velloran::parse_url(c.input));
        } else if (auto base = velloran::parse_url(*c.base)) {
          count(velloran::parse_url(c.input, *base));
        }
      }
    }
  });
  const double reused_base_ns = best_ns_per_parse(parses, [&] {
    ok = checksum = 0;
    for (std::size_t round = 0; round < rounds; ++round) {
      for (std::size_t i = 0; i < cases.size(); ++i) {
        if (!cases[i].base) {
          count(velloran::parse_url(cases[i].input));
        } else if (bases[i]) {
          count(velloran::parse_url(cases[i].input, *bases[i]));
        }
      }
    }
  });
  std::printf("parse_url: %.1f ns per parse (base parsed each time), %.1f ns (base parsed once);"
              " %zu parses of %zu inputs, %zu succeed, checksum %zu\n",
              with_base_ns, reused_base_ns, parses, cases.size(), ok / rounds, checksum);
  std::printf("url_ns %.3f\nurl_reused_base_ns %.3f\n", with_base_ns, reused_base_ns);
  return 0;
}
