#include "common/idna.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>

#include "common/idna_data.h"
#include "common/utf8.h"

namespace velloran {
namespace {

using namespace idna_data;

// --- The Unicode data

std::uint8_t property(std::span<const std::uint32_t> table, char32_t c) {
  const auto next = std::upper_bound(table.begin(), table.end(), static_cast<std::uint32_t>(c) << 8 | 0xFF);
  return static_cast<std::uint8_t>(next[-1] & 0xFF);
}

std::uint8_t combining_class(char32_t c) { return c < 0x300 ? 0 : property(kCombiningClasses, c); }
Bidi bidi_class(char32_t c) { return static_cast<Bidi>(property(kBidiClasses, c)); }
Joining joining_type(char32_t c) { return static_cast<Joining>(property(kJoiningTypes, c)); }
bool is_mark(char32_t c) { return property(kCategories, c) == kMark; }

constexpr std::uint8_t kVirama = 9;

// Hangul syllables compose by arithmetic.
constexpr char32_t kSBase = 0xAC00, kLBase = 0x1100, kVBase = 0x1161, kTBase = 0x11A7;
constexpr char32_t kLCount = 19, kVCount = 21, kTCount = 28, kSCount = kLCount * kVCount * kTCount;

// The primary composite of a and b, or 0. No composition has a second
// code point below U+0300 (the table generator checks).
char32_t compose_pair(char32_t a, char32_t b) {
  if (b < 0x300) return 0;
  if (a - kLBase < kLCount && b - kVBase < kVCount) return kSBase + ((a - kLBase) * kVCount + b - kVBase) * kTCount;
  if (a - kSBase < kSCount && (a - kSBase) % kTCount == 0 && b - kTBase - 1 < kTCount - 1) return a + (b - kTBase);
  const std::uint64_t key = std::uint64_t{a} << 42 | std::uint64_t{b} << 21;
  const auto it = std::lower_bound(kCompositions.begin(), kCompositions.end(), key);
  if (it == kCompositions.end() || (*it >> 21) != (key >> 21)) return 0;
  return static_cast<char32_t>(*it & 0x1FFFFF);
}

// --- Map and Normalize

// Appends what c maps to, already canonically decomposed; false where c is
// disallowed.
bool map(char32_t c, std::u32string& out) {
  if (c < 0x80) {
    out += c >= 'A' && c <= 'Z' ? c + 32 : c;
    return true;
  }
  const auto next = std::upper_bound(kMappings.begin(), kMappings.end(), c,
                                     [](char32_t v, const Mapping& m) { return v < (m.first_kind >> 2); });
  const Mapping& range = next[-1];
  const char32_t index = c - (range.first_kind >> 2);
  switch (range.first_kind & 3) {
    case kDelta:
      out += static_cast<char32_t>(static_cast<std::int32_t>(c) + static_cast<std::int32_t>(range.value));
      return true;
    case kSequence: {
      const std::size_t length = range.value & kMaxSequence;
      out.append(kSequences.data() + (range.value >> 5) + index * length, length);
      return true;
    }
    default:
      return false;
  }
}

// NFC of a canonically decomposed text: the canonical ordering of each run
// of marks, then the canonical composition.
void normalize(std::u32string& text) {
  for (std::size_t i = 1; i < text.size(); ++i) {
    const std::uint8_t ccc = combining_class(text[i]);
    if (ccc == 0) continue;
    for (std::size_t j = i; j > 0 && combining_class(text[j - 1]) > ccc; --j) std::swap(text[j], text[j - 1]);
  }
  std::size_t starter = std::u32string::npos, end = 0;
  std::uint8_t last_ccc = 0;
  for (const char32_t c : text) {
    const std::uint8_t ccc = combining_class(c);
    // Blocked when a character between the starter and c has class 0 or
    // one at least c's.
    const bool blocked = end != starter + 1 && (last_ccc == 0 || last_ccc >= ccc);
    if (starter != std::u32string::npos && !blocked) {
      if (const char32_t composite = compose_pair(text[starter], c)) {
        text[starter] = composite;
        continue;
      }
    }
    if (ccc == 0) starter = end;
    last_ccc = ccc;
    text[end++] = c;
  }
  text.resize(end);
}

// Map then Normalize; false where a code point is disallowed.
bool map_and_normalize(std::u32string_view in, std::u32string& out) {
  for (const char32_t c : in) {
    if (!map(c, out)) return false;
  }
  normalize(out);
  return true;
}

// Valid (nothing disallowed, nothing mapped) and in NFC.
bool is_mapped_and_normalized(std::u32string_view label) {
  std::u32string again;
  return map_and_normalize(label, again) && again == label;
}

// --- Punycode (RFC 3492), with ICU's maximum integer and length limits

constexpr std::uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700, kInitialBias = 72, kInitialN = 0x80,
                        kMaxInt = 0x7FFFFFFF;
// ICU counts in UTF-16 units: a code point beyond U+FFFF counts twice.
constexpr std::size_t kMaxEncodeUnits = 1000, kMaxDecodeLength = 2000;

std::size_t utf16_length(std::u32string_view text) {
  std::size_t units = text.size();
  for (const char32_t c : text) units += c > 0xFFFF;
  return units;
}

std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  for (; delta > ((kBase - kTMin) * kTMax) / 2; k += kBase) delta /= kBase - kTMin;
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

std::uint32_t threshold(std::uint32_t k, std::uint32_t bias) {
  return k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
}

char digit_char(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + d - 26); }

bool encode(std::u32string_view label, std::string& out) {
  if (utf16_length(label) > kMaxEncodeUnits) return false;
  std::uint32_t handled = 0;
  for (const char32_t c : label) {
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++handled;
    }
  }
  const std::uint32_t basic = handled;
  if (basic > 0) out += '-';
  std::uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
  while (handled < label.size()) {
    std::uint32_t m = kMaxInt;
    for (const char32_t c : label) {
      if (c >= n && c < m) m = c;
    }
    if (m - n > (kMaxInt - delta) / (handled + 1)) return false;
    delta += (m - n) * (handled + 1);
    n = m;
    for (const char32_t c : label) {
      if (c < n && ++delta > kMaxInt) return false;
      if (c != n) continue;
      std::uint32_t q = delta;
      for (std::uint32_t k = kBase;; k += kBase) {
        const std::uint32_t t = threshold(k, bias);
        if (q < t) break;
        out += digit_char(t + (q - t) % (kBase - t));
        q = (q - t) / (kBase - t);
      }
      out += digit_char(q);
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return true;
}

std::uint32_t digit_value(char32_t c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '0' && c <= '9') return c - '0' + 26;
  return kBase;
}

bool decode(std::u32string_view in, std::u32string& out) {
  if (in.size() > kMaxDecodeLength) return false;
  const std::size_t delimiter = in.rfind(U'-');
  const std::size_t basic = delimiter == std::u32string_view::npos ? 0 : delimiter;
  for (std::size_t j = 0; j < basic; ++j) {
    if (in[j] >= 0x80) return false;
    out += in[j];
  }
  std::uint32_t n = kInitialN, i = 0, bias = kInitialBias;
  for (std::size_t p = basic > 0 ? basic + 1 : 0; p < in.size();) {
    const std::uint32_t old_i = i;
    std::uint32_t w = 1;
    for (std::uint32_t k = kBase;; k += kBase) {
      if (p >= in.size()) return false;
      const std::uint32_t digit = digit_value(in[p++]);
      if (digit >= kBase || digit > (kMaxInt - i) / w) return false;
      i += digit * w;
      const std::uint32_t t = threshold(k, bias);
      if (digit < t) break;
      if (w > kMaxInt / (kBase - t)) return false;
      w *= kBase - t;
    }
    const auto points = static_cast<std::uint32_t>(out.size() + 1);
    bias = adapt(i - old_i, points, old_i == 0);
    if (i / points > kMaxInt - n) return false;
    n += i / points;
    i %= points;
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return false;
    out.insert(out.begin() + i, static_cast<char32_t>(n));
    ++i;
  }
  return true;
}

// --- Validity criteria and the contextual rules

bool is_ascii(std::u32string_view s) {
  return std::all_of(s.begin(), s.end(), [](char32_t c) { return c < 0x80; });
}

// CheckJoiners: the CONTEXTJ rules for ZERO WIDTH NON-JOINER and ZERO WIDTH
// JOINER.
bool joiners_ok(std::u32string_view label) {
  for (std::size_t i = 0; i < label.size(); ++i) {
    if (label[i] != 0x200C && label[i] != 0x200D) continue;
    if (i > 0 && combining_class(label[i - 1]) == kVirama) continue;
    if (label[i] == 0x200D) return false;
    // (Joining_Type:{L,D})(Joining_Type:T)* U+200C (Joining_Type:T)*(Joining_Type:{R,D})
    std::size_t before = i;
    while (before > 0 && joining_type(label[before - 1]) == kJoinTransparent) --before;
    if (before == 0) return false;
    const Joining left = joining_type(label[before - 1]);
    if (left != kJoinLeft && left != kJoinDual) return false;
    std::size_t after = i + 1;
    while (after < label.size() && joining_type(label[after]) == kJoinTransparent) ++after;
    if (after == label.size()) return false;
    const Joining right = joining_type(label[after]);
    if (right != kJoinRight && right != kJoinDual) return false;
  }
  return true;
}

constexpr std::uint32_t bit(Bidi b) { return std::uint32_t{1} << b; }

// The six conditions of the bidi rule for one non-empty label; rtl tells
// whether it is an RTL label (one with an R, AL or AN character).
bool bidi_ok(std::u32string_view label, bool& rtl) {
  const std::uint32_t first = bit(bidi_class(label[0]));
  std::size_t end = label.size();
  while (end > 1 && bidi_class(label[end - 1]) == kNSM) --end;
  const std::uint32_t last = bit(bidi_class(label[end - 1]));
  std::uint32_t all = 0;
  for (std::size_t i = 0; i < end; ++i) all |= bit(bidi_class(label[i]));
  rtl = (all & (bit(kR) | bit(kAL) | bit(kAN))) != 0;
  const std::uint32_t neutral = bit(kEN) | bit(kES) | bit(kCS) | bit(kET) | bit(kON) | bit(kBN) | bit(kNSM);
  if (first == bit(kL)) {
    return (last & (bit(kL) | bit(kEN))) != 0 && (all & ~(bit(kL) | neutral)) == 0;
  }
  return (first & (bit(kR) | bit(kAL))) != 0 && (last & (bit(kR) | bit(kAL) | bit(kEN) | bit(kAN))) != 0 &&
         (all & ~(bit(kR) | bit(kAL) | bit(kAN) | neutral)) == 0 &&
         (all & (bit(kEN) | bit(kAN))) != (bit(kEN) | bit(kAN));
}

// The code point at i of well-formed UTF-8; moves i past it.
char32_t next_code_point(std::string_view utf8, std::size_t& i) {
  const auto b = static_cast<unsigned char>(utf8[i++]);
  if (b < 0x80) return b;
  const int extra = b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
  char32_t c = b & (0x3F >> extra);
  for (int k = 0; k < extra; ++k) c = c << 6 | (static_cast<unsigned char>(utf8[i++]) & 0x3F);
  return c;
}

}  // namespace

bool idna_to_ascii(std::string_view domain, std::string& out) {
  // Map, then Normalize; a disallowed code point is an error.
  if (!is_valid_utf8(domain)) return false;
  std::u32string text;
  text.reserve(domain.size());
  for (std::size_t i = 0; i < domain.size();) {
    if (!map(next_code_point(domain, i), text)) return false;
  }
  normalize(text);

  // Break into labels at U+002E FULL STOP; Convert/Validate each label; for
  // ToASCII, a label with a non-ASCII code point becomes "xn--" and its
  // Punycode. Empty labels stay, as the DNS rules are off.
  std::string ascii;
  bool bidi_domain = false, bidi_rule_kept = true;
  std::u32string decoded;
  for (std::size_t begin = 0, end; begin <= text.size(); begin = end + 1) {
    end = std::min(text.find(U'.', begin), text.size());
    if (begin > 0) ascii += '.';
    const std::u32string_view mapped = std::u32string_view(text).substr(begin, end - begin);
    std::u32string_view label = mapped;
    // Convert: a Punycode label decodes to a label with a non-ASCII code
    // point that is valid and normalised as it stands.
    const bool punycode = mapped.starts_with(U"xn--");
    if (punycode) {
      decoded.clear();
      if (!decode(mapped.substr(4), decoded) || is_ascii(decoded) || !is_mapped_and_normalized(decoded)) return false;
      label = decoded;
    }
    if (label.empty()) continue;
    // Validate: no mark first, CheckJoiners; CheckBidi needs every label.
    if (is_mark(label[0]) || !joiners_ok(label)) return false;
    bool rtl = false;
    bidi_rule_kept &= bidi_ok(label, rtl);
    bidi_domain |= rtl;
    if (punycode || is_ascii(label)) {
      for (const char32_t c : mapped) ascii += static_cast<char>(c);
    } else {
      ascii += "xn--";
      if (!encode(label, ascii)) return false;
    }
  }
  // CheckBidi: in a domain with an RTL label, every label keeps the rule.
  if (bidi_domain && !bidi_rule_kept) return false;
  out += ascii;
  return true;
}

}  // namespace velloran
