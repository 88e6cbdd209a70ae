// Feeds arbitrary bytes to the URL parser, as a text and as a base, and
// checks that every URL it accepts is a fixed point: its href parses again
// to the same URL, component by component. The text also goes, as a
// domain, to our UTS #46 processing and to ICU's, which must agree.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/idna.h"
#include "common/url.h"
#include "common/utf8.h"

namespace {

using velloran::Url;

[[noreturn]] void fail(const char* what, const std::string& a, const std::string& b) {
  std::fprintf(stderr, "%s\n  first:  %s\n  second: %s\n", what, a.c_str(), b.c_str());
  std::abort();
}

void check_fixed_point(const Url& url) {
  const std::string href = url.href();
  auto again = velloran::parse_url(href);
  if (!again) fail("href does not parse again", href, again.error().text);
  const Url& other = *again;
  if (other.href() != href) fail("href parses to another href", href, other.href());
  if (other.scheme() != url.scheme() || other.has_host() != url.has_host() || other.protocol() != url.protocol() ||
      other.username() != url.username() || other.password() != url.password() || other.host() != url.host() ||
      other.hostname() != url.hostname() || other.port() != url.port() || other.pathname() != url.pathname() ||
      other.search() != url.search() || other.hash() != url.hash()) {
    fail("components differ after parsing href again", href, other.href());
  }
  if (url.protocol() != url.scheme() + ":") fail("protocol is not the scheme", url.protocol(), url.scheme());
}

void check_idna(const std::string& domain) {
  if (!velloran::is_valid_utf8(domain)) return;
  std::string ours, icu;
  const bool ours_ok = velloran::idna_to_ascii(domain, ours);
  const bool icu_ok = velloran::icu_idna_to_ascii(domain, icu);
  if (ours_ok != icu_ok || (ours_ok && ours != icu)) {
    fail("UTS #46 differs from ICU's", domain,
         "ours " + (ours_ok ? ours : "(error)") + ", ICU's " + (icu_ok ? icu : "(error)"));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const std::string base_text = provider.ConsumeRandomLengthString(256);
  const std::string text = provider.ConsumeRemainingBytesAsString();

  check_idna(text);
  if (auto url = velloran::parse_url(text)) check_fixed_point(*url);
  if (auto base = velloran::parse_url(base_text)) {
    check_fixed_point(*base);
    if (auto url = velloran::parse_url(text, *base)) check_fixed_point(*url);
  }
  return 0;
}
