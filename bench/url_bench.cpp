// Times parse_url over the inputs of the web-platform-tests URL cases,
// repeated to 300,000 parses, the best of five passes: once over every input
// and once over the inputs that parse (a failure costs Node an exception, so
// the second set is the fairer one). bench/url_bench.mjs times Node's
// new URL() over the same sets; bench/url_bench.sh prints the ratios.
//
// Node's new URL(input, base) parses the base text on every call, so the
// figures compared with it include parsing the base; the figure for a base
// parsed once is printed beside them.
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
  std::optional<velloran::Url> parsed_base;
};

struct Timing {
  double ns_per_parse;
  std::size_t parses;
  std::size_t ok_per_round;
};

template <class Parse>
Timing time_parses(const std::vector<Case>& cases, Parse&& parse) {
  const std::size_t rounds = (kParses + cases.size() - 1) / cases.size();
  Timing t{1e300, rounds * cases.size(), 0};
  for (int run = 0; run < 5; ++run) {
    std::size_t ok = 0, checksum = 0;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t round = 0; round < rounds; ++round) {
      for (const Case& c : cases) {
        if (auto url = parse(c)) {
          ++ok;
          checksum += url->scheme().size();  // keeps the result; href() would copy
        }
      }
    }
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    t.ns_per_parse = std::min(t.ns_per_parse, took.count() / static_cast<double>(t.parses));
    t.ok_per_round = ok / rounds;
    if (checksum == 0) std::printf("(no URL parsed)\n");
  }
  return t;
}

velloran::Result<velloran::Url> parse_with_base_text(const Case& c) {
  if (!c.base) return velloran::parse_url(c.input);
  auto base = velloran::parse_url(*c.base);
  if (!base) return base.error();
  return velloran::parse_url(c.input, *base);
}

velloran::Result<velloran::Url> parse_with_parsed_base(const Case& c) {
  if (!c.base) return velloran::parse_url(c.input);
  if (!c.parsed_base) return velloran::Error{"base does not parse"};
  return velloran::parse_url(c.input, *c.parsed_base);
}

void report(const char* set, const std::vector<Case>& cases) {
  const Timing with_base = time_parses(cases, parse_with_base_text);
  const Timing parsed_base = time_parses(cases, parse_with_parsed_base);
  std::printf("parse_url, %s: %.1f ns per parse (%.1f ns with each base parsed once); %zu parses of %zu inputs,"
              " %zu parse\n",
              set, with_base.ns_per_parse, parsed_base.ns_per_parse, with_base.parses, cases.size(),
              with_base.ok_per_round);
  std::printf("url_ns_%s %.3f\nurl_parsed_base_ns_%s %.3f\n", set, with_base.ns_per_parse, set,
              parsed_base.ns_per_parse);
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
  std::vector<Case> all, valid;
  for (const auto& entry : nlohmann::json::parse(in)) {
    if (!entry.is_object()) continue;
    Case c{entry["input"].get<std::string>(), std::nullopt, std::nullopt};
    if (!entry["base"].is_null()) {
      c.base = entry["base"].get<std::string>();
      if (auto parsed = velloran::parse_url(*c.base)) c.parsed_base = std::move(*parsed);
    }
    if (!entry.value("failure", false)) valid.push_back(c);
    all.push_back(std::move(c));
  }
  report("all", all);
  report("valid", valid);
  return 0;
}
