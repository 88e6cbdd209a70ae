#include "common/idna.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace velloran {
namespace {

// ICU's UTS #46 processing as the URL Standard's domain to ASCII asks for
// it: non-transitional, CheckBidi and CheckJoiners on, UseSTD3ASCIIRules
// off. The error bits of CheckHyphens and VerifyDnsLength, which the
// Standard turns off, are ignored. An ICU instance is immutable, so all
// threads share one.
const UIDNA* uts46() {
  static const UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
    return U_SUCCESS(status) ? made : nullptr;
  }();
  return idna;
}

constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

}  // namespace

bool icu_idna_to_ascii(std::string_view domain, std::string& out) {
  const UIDNA* idna = uts46();
  if (!idna || domain.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return false;
  const std::size_t start = out.size();
  // Mapping seldom makes a domain much longer; one retry covers the rest.
  std::size_t capacity = domain.size() * 2 + 16;
  for (int attempt = 0; attempt < 2; ++attempt) {
    out.resize(start + capacity);
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t length =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<std::int32_t>(domain.size()), out.data() + start,
                               static_cast<std::int32_t>(std::min<std::size_t>(capacity, INT32_MAX)), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      capacity = static_cast<std::size_t>(length);
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) break;
    out.resize(start + static_cast<std::size_t>(length));
    return true;
  }
  out.resize(start);
  return false;
}

bool url_idna_to_ascii(std::string_view domain, std::string& out) { return icu_idna_to_ascii(domain, out); }

}  // namespace velloran
