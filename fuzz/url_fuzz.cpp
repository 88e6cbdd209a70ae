// Feeds arbitrary bytes to the URL parser, as a text and as a base, and
// checks that every URL it accepts is a fixed point: its href parses again
// to the same URL, component by component. The text also goes, as a
// domain, to our UTS #46 processing and to ICU's, which must agree.
#include <fuzzer/FuzzedDataProvider.h>
#include <unicode/uidna.h>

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

// ICU's answer, asked as the URL parser on Linux asks it.
bool icu_to_ascii(const std::string& domain, std::string& out) {
  static UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    return uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
  }();
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  out.assign(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode status = U_ZERO_ERROR;
  const std::int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<std::int32_t>(domain.size()),
                                                     out.data(), static_cast<std::int32_t>(out.size()), &info, &status);
  if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) return false;
  out.resize(static_cast<std::size_t>(length));
  return true;
}

void check_idna(const std::string& domain) {
  if (!velloran::is_valid_utf8(domain)) return;
  std::string ours, icu;
  const bool ours_ok = velloran::idna_to_ascii(domain, ours);
  const bool icu_ok = icu_to_ascii(domain, icu);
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
