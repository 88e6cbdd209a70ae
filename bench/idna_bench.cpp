// Times our UTS #46 processing (idna_to_ascii, the Windows build's) against
// ICU's (the Linux build's) over the same international host names, in one
// run, the best of five passes of 200,000 conversions each, and prints the
// ratio (ours / ICU's: below 1 is faster).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "common/idna.h"

namespace {

constexpr std::size_t kConversions = 200000;

constexpr std::string_view kHosts[] = {
    "b\u00FCcher.example",
    "\u043F\u0440\u0438\u043C\u0435\u0440.\u0440\u0444",
    "\u4F8B\u3048.\u30C6\u30B9\u30C8",
    "Fa\u00DF.de",
    "ma\u00F1ana.com",
    "\u0645\u062B\u0627\u0644.\u0625\u062E\u062A\u0628\u0627\u0631",
    "www.\u00E9cole.fr",
    "xn--bcher-kva.example",
    "\uD55C\uAD6D.kr",
    "caf\u0065\u0301.example",
};

template <class Convert>
double ns_per_conversion(Convert&& convert) {
  const std::size_t rounds = kConversions / std::size(kHosts);
  double best = 1e300;
  for (int run = 0; run < 5; ++run) {
    std::size_t bytes = 0;
    std::string out;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t round = 0; round < rounds; ++round) {
      for (std::string_view host : kHosts) {
        out.clear();
        if (convert(host, out)) bytes += out.size();
      }
    }
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count() / static_cast<double>(rounds * std::size(kHosts)));
    if (bytes == 0) std::printf("(nothing converted)\n");
  }
  return best;
}

}  // namespace

int main() {
  for (std::string_view host : kHosts) {
    std::string ours, icu;
    if (!velloran::idna_to_ascii(host, ours) || !velloran::icu_idna_to_ascii(host, icu) || ours != icu) {
      std::printf("the two differ on %.*s\n", static_cast<int>(host.size()), host.data());
      return 1;
    }
  }
  const double icu = ns_per_conversion(velloran::icu_idna_to_ascii);
  const double ours = ns_per_conversion(velloran::idna_to_ascii);
  std::printf("icu_ns %.1f\nidna_ns %.1f\nratio (idna_to_ascii / ICU's uidna_nameToASCII_UTF8): %.2f\n", icu, ours,
              ours / icu);
  return 0;
}
