/*
 * Parses URL text into a Url with the URL Standard's state machine. The serialised form is written
 * straight into the result's href while the offset of each component is recorded. parse scans the
 * text once for tabs, newlines and non-ASCII bytes, checks UTF-8 and trims it. UrlParser::run then
 * picks a state from the scheme, and each state appends its part and hands on to the next until
 * finish turns the offsets into 32-bit ones. A relative text copies the base's authority, path and
 * query out of the base's href by offset, and the Url accessors slice href by those offsets.
 */
#include "common/url.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "common/idna.h"
#include "common/utf8.h"

namespace velloran {

// Failures of the parsing algorithm, by the standard's validation error
// names, and the error text each one carries.
//
//   failure                                                    text
//   ---------------------------------------------------------  ------------------------------------------
//   missing-scheme-non-relative-URL without a base; the        "relative URL without a base"
//     empty text
//   missing-scheme-non-relative-URL, the base has an opaque    "relative URL with a cannot-be-a-base base"
//     path and the text does not start with "#"
//   host-missing: "http://", "http://u@/", "http://:80",       "empty host"
//     "sc://u@", "sc://:1"
//   port-invalid, port-out-of-range                            "invalid port number"
//   IPv4-too-many-parts, IPv4-non-numeric-part,                "invalid IPv4 address"
//     IPv4-out-of-range-part (a host that ends in a number)
//   IPv6-unclosed, IPv6-invalid-compression,                   "invalid IPv6 address"
//     IPv6-too-many-pieces, IPv6-multiple-compression,
//     IPv6-invalid-code-point, IPv6-too-few-pieces,
//     IPv4-in-IPv6-too-many-pieces, IPv4-in-IPv6-invalid-code-point,
//     IPv4-in-IPv6-out-of-range-part, IPv4-in-IPv6-too-few-parts
//   domain-invalid-code-point, host-invalid-code-point;        "invalid domain character"
//     text that is not valid UTF-8
//   domain-to-ASCII (UTS #46 fails or gives the empty          "invalid international domain name"
//     string; a percent-decoded host that is not UTF-8)
//   text or result too long for the 32-bit offsets             "URLs more than 4 GB are not supported"
enum class UrlFail : std::uint8_t {
  kNone,
  kNoBase,
  kOpaqueBase,
  kEmptyHost,
  kPort,
  kIpv4,
  kIpv6,
  kDomainChar,
  kIdn,
  kTooLong,
};

namespace {

// Maps each failure to its text in the table above. kNone has no text and falls through to the
// empty string; parse calls this only for a real failure.
const char* fail_text(UrlFail f) {
  switch (f) {
    case UrlFail::kNone:
      break;
    case UrlFail::kNoBase:
      return "relative URL without a base";
    case UrlFail::kOpaqueBase:
      return "relative URL with a cannot-be-a-base base";
    case UrlFail::kEmptyHost:
      return "empty host";
    case UrlFail::kPort:
      return "invalid port number";
    case UrlFail::kIpv4:
      return "invalid IPv4 address";
    case UrlFail::kIpv6:
      return "invalid IPv6 address";
    case UrlFail::kDomainChar:
      return "invalid domain character";
    case UrlFail::kIdn:
      return "invalid international domain name";
    case UrlFail::kTooLong:
      return "URLs more than 4 GB are not supported";
  }
  return "";
}

// Special schemes, in the order of kSchemes.
enum Kind : std::uint8_t { kNotSpecial, kHttp, kHttps, kWs, kWss, kFtp, kFile };

// default_port is -1 for file, which has no default port, and a scheme that is not special also
// gets -1.
struct SchemeInfo {
  std::string_view name;
  Kind kind;
  std::int32_t default_port;
};
constexpr std::array<SchemeInfo, 6> kSchemes{{
    {"http", kHttp, 80},
    {"https", kHttps, 443},
    {"ws", kWs, 80},
    {"wss", kWss, 443},
    {"ftp", kFtp, 21},
    {"file", kFile, -1},
}};

// Linear search over the six names. `lower` must already be lowercase, which set_scheme ensures.
const SchemeInfo* scheme_info(std::string_view lower) {
  for (const SchemeInfo& s : kSchemes) {
    if (s.name == lower) return &s;
  }
  return nullptr;
}

// Byte classes. The percent-encode sets nest as the standard defines them;
// every set contains the C0 controls and all bytes above 0x7E, so encoding
// the UTF-8 bytes of a code point one by one is the same as encoding it.
// The delimiter classes end an authority or a path segment.
enum : std::uint16_t {
  kC0Set = 1,
  kFragmentSet = 2,
  kQuerySet = 4,
  kSpecialQuerySet = 8,
  kPathSet = 16,
  kUserinfoSet = 32,
  kForbiddenHost = 64,
  kForbiddenDomain = 128,
  kDelimiter = 256,         // "/", "?", "#"
  kSpecialDelimiter = 512,  // the same and "\\"
  kUpper = 1024,            // "A" to "Z"
};

// Builds each set from the one it contains. C0 controls and bytes above 0x7E come first; the
// fragment and query sets add their own bytes; the path and special-query sets start from the
// query set; and userinfo starts from path, so every larger set holds each byte of the smaller
// ones.
constexpr std::array<std::uint16_t, 256> make_classes() {
  std::array<std::uint16_t, 256> t{};
  auto add = [&t](std::string_view chars, std::uint16_t bits) {
    for (char c : chars) t[static_cast<unsigned char>(c)] |= bits;
  };
  for (int c = 0; c < 256; ++c) {
    if (c < 0x20 || c > 0x7E) t[c] |= kC0Set;
  }
  for (int c = 0; c < 256; ++c) {
    if (t[c] & kC0Set) t[c] |= kFragmentSet | kQuerySet;
  }
  add(" \"<>`", kFragmentSet);
  add(" \"#<>", kQuerySet);
  for (int c = 0; c < 256; ++c) {
    if (t[c] & kQuerySet) t[c] |= kSpecialQuerySet | kPathSet;
  }
  add("'", kSpecialQuerySet);
  add("?^`{}", kPathSet);
  for (int c = 0; c < 256; ++c) {
    if (t[c] & kPathSet) t[c] |= kUserinfoSet;
  }
  add("/:;=@[\\]^|", kUserinfoSet);
  // An explicit length keeps the leading NUL byte in the view, where a plain string literal would
  // end it.
  add(std::string_view("\0\t\n\r #/:<>?@[\\]^|", 18), kForbiddenHost);
  // Forbidden domain is forbidden host plus every control below 0x20, "%" and DEL.
  for (int c = 0; c < 0x20; ++c) t[c] |= kForbiddenDomain;
  for (int c = 0; c < 256; ++c) {
    if (t[c] & kForbiddenHost) t[c] |= kForbiddenDomain;
  }
  add("%\x7f", kForbiddenDomain);
  add("/?#", kDelimiter | kSpecialDelimiter);
  add("\\", kSpecialDelimiter);
  for (int c = 'A'; c <= 'Z'; ++c) t[c] |= kUpper;
  return t;
}
// Built at compile time. class_of indexes it by the unsigned byte, so bytes above 0x7F never
// become negative indices.
constexpr std::array<std::uint16_t, 256> kClass = make_classes();

inline std::uint16_t class_of(char c) { return kClass[static_cast<unsigned char>(c)]; }

constexpr char kHex[] = "0123456789ABCDEF";

inline bool in_set(char c, std::uint16_t set) { return class_of(c) & set; }
// ORing 0x20 folds A to Z onto a to z. The -1 that at() returns past the end stays -1 and fails.
inline bool is_alpha(int c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
inline bool is_digit(int c) { return c >= '0' && c <= '9'; }
inline char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
// Returns 0 to 15, or -1 for anything else. The 0x20 fold lets "A" to "F" match like "a" to "f",
// and -1 from at() yields -1.
inline int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  c |= 0x20;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Copies runs of bytes outside `set` with one append and writes each byte inside it as "%" plus
// two uppercase hex digits, so a space in the query set becomes "%20". A "%" is in none of the
// encode sets and stays as it is.
void append_encoded(std::string& out, std::string_view s, std::uint16_t set) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (kClass[c] & set) {
      out.append(s.data() + run, i - run);
      const char esc[3] = {'%', kHex[c >> 4], kHex[c & 15]};
      out.append(esc, 3);
      run = i + 1;
    }
  }
  out.append(s.data() + run, s.size() - run);
}

// Lowers only ASCII A to Z and leaves every other byte unchanged.
void append_lower(std::string& out, std::string_view s) {
  std::size_t start = out.size();
  out.append(s);
  for (std::size_t i = start; i < out.size(); ++i) out[i] = to_lower(out[i]);
}

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// A letter followed by ":" or "|", as in "C|". The normalized form allows only ":".
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}

// The drive letter must be the whole text or be followed by "/", "\\", "?" or "#", so "C:x" does
// not count.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool is_single_dot(std::string_view s) {
  // "%2e" in either case also counts as a dot.
  return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] | 0x20) == 'e');
}

bool is_double_dot(std::string_view s) {
  auto dot_at = [&s](std::size_t& i) {
    if (i < s.size() && s[i] == '.') {
      ++i;
      return true;
    }
    if (i + 3 <= s.size() && s[i] == '%' && s[i + 1] == '2' && (s[i + 2] | 0x20) == 'e') {
      i += 3;
      return true;
    }
    return false;
  };
  // Only combinations of "." and "%2e" fit between 2 and 6 bytes: "..", ".%2e", "%2e." and
  // "%2E%2e" are double dots.
  if (s.size() < 2 || s.size() > 6) return false;
  std::size_t i = 0;
  return dot_at(i) && dot_at(i) && i == s.size();
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    int hi, lo;
    // A "%" without two hex digits after it is copied as it is, so "%zz" stays "%zz" and a "%4" at
    // the end stays too.
    if (s[i] == '%' && i + 2 < s.size() && (hi = hex_value(s[i + 1])) >= 0 &&
        (lo = hex_value(s[i + 2])) >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// --- IPv4

// An IPv4 number; values above 2^32 saturate (they fail either way).
bool parse_ipv4_number(std::string_view s, std::uint64_t& value) {
  if (s.empty()) return false;
  // "0x" makes the number hex and a leading "0" makes it octal: "0x1A" is 26, "017" is 15, and a
  // lone "0" is decimal 0. "0x" alone leaves nothing to read and gives 0.
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] | 0x20) == 'x') {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t v = 0;
  for (char c : s) {
    int d = hex_value(c);
    if (d < 0 || d >= radix) return false;
    v = v * radix + d;
    // Clamping to 2^32 stops a long run of digits from overflowing, and parse_ipv4 rejects any
    // value that large.
    if (v > 0xFFFFFFFFull) v = 0x100000000ull;
  }
  value = v;
  return true;
}

bool ends_in_a_number(std::string_view s) {
  // One trailing dot is dropped and only the last label is checked. All digits, or a valid IPv4
  // number such as "0x1f", makes the host an address; "example.com" ends in "com" and does not.
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  std::size_t dot = s.rfind('.');
  std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && is_digit(c);
  if (digits) return true;
  std::uint64_t ignored;
  return parse_ipv4_number(last, ignored);
}

bool parse_ipv4(std::string_view s, std::uint32_t& address) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  std::uint64_t numbers[4];
  std::size_t count = 0;
  for (;;) {
    std::size_t dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    // A fifth part fails at count == 4, and an empty part such as the middle of "1..2" fails in
    // parse_ipv4_number.
    if (count == 4 || !parse_ipv4_number(part, numbers[count])) return false;
    ++count;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return false;
  }
  std::uint64_t last = numbers[count - 1];
  if (last >= (1ull << (8 * (5 - count)))) return false;
  std::uint64_t v = last;
  for (std::size_t i = 0; i + 1 < count; ++i) v += numbers[i] << (8 * (3 - i));
  address = static_cast<std::uint32_t>(v);
  return true;
}

void append_ipv4(std::string& out, std::uint32_t a) {
  // Writes the four bytes in decimal, highest first, joined by dots.
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((a >> (8 * i)) & 0xFF);
    if (i) out += '.';
  }
}

// --- IPv6

bool parse_ipv6(std::string_view s, std::uint16_t (&address)[8]) {
  std::fill(std::begin(address), std::end(address), 0);
  const std::size_t n = s.size();
  auto at = [&](std::size_t k) -> int { return k < n ? static_cast<unsigned char>(s[k]) : -1; };
  // piece counts the 16-bit pieces passed so far. compress holds the piece index just after the
  // "::", or -1 when there is none.
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  if (at(p) == ':') {
    // A leading ":" must be "::", so ":1::" fails.
    if (at(p + 1) != ':') return false;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return false;
    // A ":" at the start of a piece is the "::" compression, since the previous piece already
    // consumed its own ":". A second compression fails.
    if (at(p) == ':') {
      if (compress != -1) return false;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // A piece takes up to four hex digits. A fifth digit then fails, because it is neither ".",
    // ":" nor the end.
    while (length < 4 && hex_value(at(p)) >= 0) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return false;
      p -= length;
      if (piece > 6) return false;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return false;
          }
        }
        if (!is_digit(at(p))) return false;
        while (is_digit(at(p))) {
          int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return false;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return false;
          ++p;
        }
        // Each pair of numbers forms one piece, high byte first: 1 then 2 gives 0x0102.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return false;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A trailing single ":", as in "1:", fails.
      if (at(p) == -1) return false;
    } else if (at(p) != -1) {
      return false;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    // Moves the pieces written after "::" to the end of the eight. For "1::2", the 1 lands at
    // index 0, "::" leaves index 1 zero and sets compress to 2, and the 2 lands at index 2; one
    // swap then moves it to index 7.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return false;
  }
  return true;
}

void append_ipv6(std::string& out, const std::uint16_t (&a)[8]) {
  // Compress the first longest run of two or more zero pieces.
  int compress = -1, best = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    // The strict ">" keeps the first of equal runs. best starting at 1 means a single zero piece
    // is written as "0" and never compressed.
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j == i ? i + 1 : j;
  }
  out += '[';
  for (int i = 0; i < 8; ++i) {
    if (i == compress) {
      // The previous piece already wrote its ":", so a middle run adds one ":" and a leading run
      // writes both. "1:0:0:0:0:0:0:2" becomes "[1::2]".
      out += i == 0 ? "::" : ":";
      i += best - 1;
      continue;
    }
    char buf[4];
    int len = 0;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = (a[i] >> shift) & 15;
      // Leading zeros of a piece are dropped, but the last digit is written in every case, so 0
      // gives "0".
      if (len || d || shift == 0) buf[len++] = "0123456789abcdef"[d];
    }
    out.append(buf, len);
    if (i != 7) out += ':';
  }
  out += ']';
}

// --- Domain to ASCII


}  // namespace

// --- The parser

class UrlParser {
 public:
  UrlParser(std::string_view in, const Url* base) : in_(in), n_(in.size()), base_(base) {}

  UrlFail run();
  // Moves the built Url out; this is meaningful only after run returned kNone.
  Url take() { return std::move(url_); }

 private:
  // Returns -1 past the end, so the states can test for the end like any other byte.
  int at(std::size_t k) const { return k < n_ ? static_cast<unsigned char>(in_[k]) : -1; }
  bool is_slash(int c) const { return c == '/' || (special_ && c == '\\'); }
  // End of the run of bytes from `from` that are not delimiters; `seen`
  // collects their classes.
  std::size_t scan(std::size_t from, std::uint16_t& seen) const {
    while (from < n_) {
      std::uint16_t k = class_of(in_[from]);
      // delimiters_ includes "\\" only for special schemes, so "a\\b" is one path segment in a
      // non-special URL.
      if (k & delimiters_) break;
      seen |= k;
      ++from;
    }
    return from;
  }

  void set_scheme(std::string_view scheme);
  void no_host();
  void start_path() { path_start_ = out_.size(); }
  void copy_base_authority();
  void copy_base_path();
  void copy_base_query();
  void shorten_path();

  UrlFail host_parse(std::string_view input, bool opaque);
  UrlFail finish_domain(std::size_t start);

  UrlFail relative_state();
  std::optional<UrlFail> copy_base_then_end_query_or_fragment(int c);
  UrlFail relative_slash_state();
  UrlFail special_authority_ignore_slashes_state();
  UrlFail authority_state();
  UrlFail host_state(std::size_t end);
  UrlFail port_state(std::size_t end);
  UrlFail file_state();
  UrlFail file_slash_state();
  UrlFail file_host_state();
  UrlFail path_start_state();
  UrlFail path_state();
  UrlFail opaque_path_state();
  UrlFail query_state();
  UrlFail fragment_state();
  UrlFail finish();

  std::string_view in_;
  std::size_t n_;
  std::size_t p_ = 0;
  const Url* base_;
  Url url_;
  // out_ aliases url_.href_, so every state appends the serialised URL straight into the result.
  std::string& out_ = url_.href_;
  Kind kind_ = kNotSpecial;
  bool special_ = false;
  std::uint16_t delimiters_ = kDelimiter;
  std::int32_t default_port_ = -1;
  // Offsets into out_ while parsing. finish copies them into url_ as 32-bit values, with npos
  // becoming Url::kNone.
  std::size_t username_end_ = 0, host_start_ = 0, host_end_ = 0, path_start_ = 0;
  std::size_t query_start_ = std::string::npos, fragment_start_ = std::string::npos;
};

void UrlParser::set_scheme(std::string_view scheme) {
  // Reserves room for the input, the base's href and a few added bytes such as "//" or "/.", so a
  // parse usually appends without reallocating.
  out_.reserve(n_ + (base_ ? base_->href_.size() : 0) + 8);
  out_.assign(scheme);
  for (char& c : out_) c = to_lower(c);
  // The stored scheme is lowercase, and href starts with it and ":". finish later takes the
  // scheme's length as scheme_end_.
  url_.scheme_.assign(out_);
  const SchemeInfo* info = scheme_info(out_);
  kind_ = info ? info->kind : kNotSpecial;
  special_ = info != nullptr;
  delimiters_ = special_ ? kSpecialDelimiter : kDelimiter;
  default_port_ = info ? info->default_port : -1;
  out_ += ':';
}

void UrlParser::no_host() {
  url_.has_host_ = false;
  // All host offsets sit at the current end, so username, host and port all read as empty, and the
  // path starts there.
  username_end_ = host_start_ = host_end_ = out_.size();
  start_path();
}

// Username, password, host and port of the base. The output holds the same
// scheme as the base at this point, so the base's offsets carry over.
void UrlParser::copy_base_authority() {
  if (!base_->has_host_) {
    no_host();
    return;
  }
  const Url& b = *base_;
  out_.append(b.href_, b.scheme_end_ + 1, b.path_start_ - (b.scheme_end_ + 1));
  url_.has_host_ = true;
  url_.port_ = b.port_;
  username_end_ = b.username_end_;
  host_start_ = b.host_start_;
  host_end_ = b.host_end_;
  start_path();
}

void UrlParser::copy_base_path() {
  const Url& b = *base_;
  // Appends the base's whole path; shorten_path may then cut it back to its directory.
  out_.append(b.href_, b.path_start_, b.path_end() - b.path_start_);
}

void UrlParser::copy_base_query() {
  const Url& b = *base_;
  if (b.query_start_ == Url::kNone) return;
  // Copies the base query together with its "?". When the base has no query, query_start_ stays
  // npos.
  std::size_t end = b.fragment_start_ == Url::kNone ? b.href_.size() : b.fragment_start_;
  query_start_ = out_.size();
  out_.append(b.href_, b.query_start_, end - b.query_start_);
}

void UrlParser::shorten_path() {
  std::size_t len = out_.size() - path_start_;
  if (len == 0) return;
  // A file path that is only a drive letter keeps it: "file:///C:/.." is "file:///C:/".
  std::string_view path = std::string_view(out_).substr(path_start_);
  if (kind_ == kFile && len == 3 && is_normalized_windows_drive_letter(path.substr(1))) return;
  // Every non-empty path here begins with "/", so the last "/" of out_ lies inside the path:
  // "/a/b" becomes "/a", and "/a" becomes empty.
  out_.resize(out_.rfind('/'));
}

UrlFail UrlParser::run() {
  // Scheme state: a scheme is an ASCII letter, then letters, digits, "+",
  // "-" and ".", then ":".
  std::size_t i = 0;
  if (is_alpha(at(0))) {
    i = 1;
    while (i < n_ && (is_alpha(in_[i]) || is_digit(in_[i]) || in_[i] == '+' || in_[i] == '-' || in_[i] == '.')) ++i;
    // Without a ":" after the letters there is no scheme, and the whole text is read again as
    // relative.
    if (at(i) != ':') i = 0;
  }
  if (i > 0) {
    set_scheme(in_.substr(0, i));
    p_ = i + 1;
    if (kind_ == kFile) return file_state();
    if (special_) {
      bool two_slashes = at(p_) == '/' && at(p_ + 1) == '/';
      if (base_ && base_->scheme_ == url_.scheme_ && !two_slashes) return relative_state();
      if (two_slashes) p_ += 2;
      return special_authority_ignore_slashes_state();
    }
    if (at(p_) == '/') {
      ++p_;
      if (at(p_) == '/') {
        ++p_;
        return authority_state();
      }
      no_host();
      return path_state();
    }
    no_host();
    return opaque_path_state();
  }

  // No scheme state.
  if (!base_) return UrlFail::kNoBase;
  const Url& b = *base_;
  // A base with an opaque path allows only a fragment: "#x" keeps the base up to its fragment and
  // puts its own fragment there.
  if (b.opaque_path_) {
    if (at(0) != '#') return UrlFail::kOpaqueBase;
    // set_scheme sets the kind and the delimiters; the href it writes is then replaced with the
    // base's href up to its fragment.
    set_scheme(b.scheme_);
    std::size_t end = b.fragment_start_ == Url::kNone ? b.href_.size() : b.fragment_start_;
    out_.assign(b.href_, 0, end);
    url_.opaque_path_ = true;
    username_end_ = b.username_end_;
    host_start_ = b.host_start_;
    host_end_ = b.host_end_;
    path_start_ = b.path_start_;
    if (b.query_start_ != Url::kNone) query_start_ = b.query_start_;
    p_ = 1;
    return fragment_state();
  }
  set_scheme(b.scheme_);
  // A relative text takes the base's scheme, and a file base goes through the file states.
  if (kind_ == kFile) return file_state();
  return relative_state();
}

// Takes the base's authority and path; the input's end then also takes its
// query, and a "?" or "#" starts the input's own. Nothing for anything else.
std::optional<UrlFail> UrlParser::copy_base_then_end_query_or_fragment(int c) {
  copy_base_authority();
  copy_base_path();
  if (c == -1) {
    // At the end of input the result is the base without its fragment.
    copy_base_query();
    return finish();
  }
  // The base query is not copied here, because the input's own query takes its place.
  if (c == '?') {
    ++p_;
    return query_state();
  }
  if (c == '#') {
    copy_base_query();
    ++p_;
    return fragment_state();
  }
  return std::nullopt;
}

UrlFail UrlParser::relative_state() {
  int c = at(p_);
  if (is_slash(c)) {
    ++p_;
    return relative_slash_state();
  }
  if (auto done = copy_base_then_end_query_or_fragment(c)) return *done;
  // Any other byte starts a path relative to the base's directory, so the base path loses its last
  // segment first.
  shorten_path();
  return path_state();
}

UrlFail UrlParser::relative_slash_state() {
  int c = at(p_);
  if (special_ && (c == '/' || c == '\\')) {
    ++p_;
    return special_authority_ignore_slashes_state();
  }
  if (c == '/') {
    ++p_;
    return authority_state();
  }
  copy_base_authority();
  return path_state();
}

UrlFail UrlParser::special_authority_ignore_slashes_state() {
  while (at(p_) == '/' || at(p_) == '\\') ++p_;
  return authority_state();
}

UrlFail UrlParser::authority_state() {
  std::uint16_t seen = 0;
  // The authority ends at the first "/", "?" or "#", or at "\\" in a special URL; an "@" after
  // that belongs to the path.
  std::size_t end = scan(p_, seen);
  std::string_view authority = in_.substr(p_, end - p_);
  out_ += "//";
  std::size_t at_sign = authority.rfind('@');
  if (at_sign != std::string_view::npos) {
    // Every "@" but the last belongs to the user info; the first ":" in it
    // starts the password.
    std::string_view userinfo = authority.substr(0, at_sign);
    std::size_t colon = userinfo.find(':');
    std::size_t userinfo_start = out_.size();
    append_encoded(out_, userinfo.substr(0, colon), kUserinfoSet);
    username_end_ = out_.size();
    // An empty password writes no ":", so "u:@h" is serialised as "u@h".
    if (colon != std::string_view::npos && colon + 1 < userinfo.size()) {
      out_ += ':';
      append_encoded(out_, userinfo.substr(colon + 1), kUserinfoSet);
    }
    if (out_.size() > userinfo_start) out_ += '@';
    p_ += at_sign + 1;
    if (p_ == end) return UrlFail::kEmptyHost;
  } else {
    username_end_ = out_.size();
  }
  host_start_ = out_.size();
  return host_state(end);
}

UrlFail UrlParser::host_state(std::size_t end) {
  bool inside_brackets = false;
  std::size_t k = p_;
  // The host ends at the first ":" outside brackets, so the colons of "[::1]:8080" stay in the
  // host.
  for (; k < end; ++k) {
    char c = in_[k];
    if (c == '[') {
      inside_brackets = true;
    } else if (c == ']') {
      inside_brackets = false;
    } else if (c == ':' && !inside_brackets) {
      break;
    }
  }
  std::string_view host = in_.substr(p_, k - p_);
  if (host.empty() && (k < end || special_)) return UrlFail::kEmptyHost;
  // Non-special hosts are opaque: they are percent-encoded, not lowercased, and not read as IPv4.
  // Only a bracketed IPv6 address is parsed.
  if (UrlFail f = host_parse(host, !special_); f != UrlFail::kNone) return f;
  url_.has_host_ = true;
  host_end_ = out_.size();
  if (k < end) {
    p_ = k + 1;
    return port_state(end);
  }
  start_path();
  p_ = end;
  return path_start_state();
}

UrlFail UrlParser::port_state(std::size_t end) {
  std::uint32_t value = 0;
  for (std::size_t k = p_; k < end; ++k) {
    if (!is_digit(in_[k])) return UrlFail::kPort;
    value = value * 10 + (in_[k] - '0');
    // Clamping stops a long digit run from overflowing while still making it fail.
    if (value > 65535) value = 65536;
  }
  if (end > p_) {
    if (value > 65535) return UrlFail::kPort;
    if (static_cast<std::int32_t>(value) != default_port_) {
      out_ += ':';
      out_ += std::to_string(value);
      url_.port_ = static_cast<std::int32_t>(value);
    }
  }
  start_path();
  p_ = end;
  return path_start_state();
}

UrlFail UrlParser::file_state() {
  int c = at(p_);
  if (c == '/' || c == '\\') {
    ++p_;
    return file_slash_state();
  }
  // Against a file base, a text with no leading slash continues from that base. A Windows drive
  // letter at its start clears the copied path instead of joining its directory.
  if (base_ && base_->kind_ == kFile) {
    if (auto done = copy_base_then_end_query_or_fragment(c)) return *done;
    if (!starts_with_windows_drive_letter(in_.substr(p_))) {
      shorten_path();
    } else {
      out_.resize(path_start_);
    }
    return path_state();
  }
  out_ += "//";
  url_.has_host_ = true;
  username_end_ = host_start_ = host_end_ = out_.size();
  start_path();
  return path_state();
}

UrlFail UrlParser::file_slash_state() {
  int c = at(p_);
  if (c == '/' || c == '\\') {
    ++p_;
    return file_host_state();
  }
  if (base_ && base_->kind_ == kFile) {
    copy_base_authority();
    std::string_view base_path(base_->href_.data() + base_->path_start_, base_->path_end() - base_->path_start_);
    std::string_view first = base_path.substr(base_path.empty() ? 0 : 1);
    first = first.substr(0, first.find('/'));
    if (!starts_with_windows_drive_letter(in_.substr(p_)) && is_normalized_windows_drive_letter(first)) {
      out_ += '/';
      out_ += first;
    }
  } else {
    out_ += "//";
    url_.has_host_ = true;
    username_end_ = host_start_ = host_end_ = out_.size();
    start_path();
  }
  return path_state();
}

UrlFail UrlParser::file_host_state() {
  std::uint16_t seen = 0;
  std::size_t end = scan(p_, seen);  // a file URL is special: "\\" ends the host too
  std::string_view buffer = in_.substr(p_, end - p_);
  out_ += "//";
  url_.has_host_ = true;
  username_end_ = host_start_ = out_.size();
  if (is_windows_drive_letter(buffer)) {
    // "file://C:/x": the drive letter is the first path segment; the path
    // state reads it again from here.
    host_end_ = out_.size();
    start_path();
    return path_state();
  }
  if (!buffer.empty()) {
    if (UrlFail f = host_parse(buffer, false); f != UrlFail::kNone) return f;
    if (std::string_view(out_).substr(host_start_) == "localhost") out_.resize(host_start_);
  }
  host_end_ = out_.size();
  start_path();
  p_ = end;
  return path_start_state();
}

UrlFail UrlParser::path_start_state() {
  int c = at(p_);
  if (special_) {
    if (c == '/' || c == '\\') ++p_;
    return path_state();
  }
  if (c == '?') {
    ++p_;
    return query_state();
  }
  if (c == '#') {
    ++p_;
    return fragment_state();
  }
  if (c != -1) {
    if (c == '/') ++p_;
    return path_state();
  }
  return finish();
}

UrlFail UrlParser::path_state() {
  for (;;) {
    std::uint16_t seen = 0;
    std::size_t end = scan(p_, seen);
    std::string_view segment = in_.substr(p_, end - p_);
    int c = at(end);
    bool slash = is_slash(c);
    // ".." removes the last segment. At the end of input, or before "?" or "#", a "/" is added, so
    // "/a/b/.." gives "/a/" while "/a/../b" gives "/b".
    if (is_double_dot(segment)) {
      shorten_path();
      if (!slash) out_ += '/';
    } else if (is_single_dot(segment)) {
      if (!slash) out_ += '/';
    } else {
      bool path_empty = out_.size() == path_start_;
      out_ += '/';
      // A drive letter as the first segment of a file path is normalized, so "C|" becomes "C:".
      if (kind_ == kFile && path_empty && is_windows_drive_letter(segment)) {
        out_ += segment[0];
        out_ += ':';
      } else if (seen & kPathSet) {
        append_encoded(out_, segment, kPathSet);
      } else {
        out_.append(segment);
      }
    }
    if (c == -1) return finish();
    // p_ skips the delimiter itself, and a "/" just loops on to the next segment.
    p_ = end + 1;
    if (c == '?') return query_state();
    if (c == '#') return fragment_state();
  }
}

UrlFail UrlParser::opaque_path_state() {
  url_.opaque_path_ = true;
  std::size_t end = p_;
  while (end < n_ && in_[end] != '?' && in_[end] != '#') ++end;
  // A space right before the query or fragment is encoded, so that the
  // path does not lose it when those are removed.
  bool last_space = end < n_ && end > p_ && in_[end - 1] == ' ';
  // Only controls and bytes above 0x7E are encoded, so "mailto:a b" keeps its inner space.
  append_encoded(out_, in_.substr(p_, end - p_ - (last_space ? 1 : 0)), kC0Set);
  if (last_space) out_ += "%20";
  if (end == n_) return finish();
  p_ = end + 1;
  return in_[end] == '?' ? query_state() : fragment_state();
}

UrlFail UrlParser::query_state() {
  query_start_ = out_.size();
  out_ += '?';
  std::size_t end = in_.find('#', p_);
  if (end == std::string_view::npos) end = n_;
  append_encoded(out_, in_.substr(p_, end - p_), special_ ? kSpecialQuerySet : kQuerySet);
  if (end == n_) return finish();
  p_ = end + 1;
  return fragment_state();
}

UrlFail UrlParser::fragment_state() {
  fragment_start_ = out_.size();
  out_ += '#';
  // Everything after the first "#" is fragment, including any later "#", which the fragment set
  // leaves alone.
  append_encoded(out_, in_.substr(p_), kFragmentSet);
  return finish();
}

UrlFail UrlParser::finish() {
  // Without a host, a path that starts with an empty segment would read as
  // an authority; "/." keeps it a path.
  if (!url_.has_host_ && !url_.opaque_path_ && out_.size() >= path_start_ + 2 && out_[path_start_] == '/' &&
      out_[path_start_ + 1] == '/') {
    // For example, "sc:/a/..//b" ends with the path "//b" and is serialised as "sc:/.//b". Every
    // later offset moves by the two inserted bytes.
    out_.insert(path_start_, "/.");
    path_start_ += 2;
    if (query_start_ != std::string::npos) query_start_ += 2;
    if (fragment_start_ != std::string::npos) fragment_start_ += 2;
  }
  // Url keeps 32-bit offsets and uses kNone for an absent part, so the whole href must stay below
  // kNone.
  if (out_.size() >= Url::kNone) return UrlFail::kTooLong;
  auto off = [](std::size_t v) {
    return v == std::string::npos ? Url::kNone : static_cast<std::uint32_t>(v);
  };
  // scheme_end_ is the index of the ":" after the scheme.
  url_.scheme_end_ = static_cast<std::uint32_t>(url_.scheme_.size());
  url_.username_end_ = off(username_end_);
  url_.host_start_ = off(host_start_);
  url_.host_end_ = off(host_end_);
  url_.path_start_ = off(path_start_);
  url_.query_start_ = off(query_start_);
  url_.fragment_start_ = off(fragment_start_);
  url_.kind_ = kind_;
  return UrlFail::kNone;
}

// The host parser; appends the serialised host.
UrlFail UrlParser::host_parse(std::string_view input, bool opaque) {
  if (!input.empty() && input[0] == '[') {
    std::uint16_t address[8];
    // The brackets must close the host, so "[::1" fails. The address is written back in its
    // shortest form, so "[0:0::1]" becomes "[::1]".
    if (input.back() != ']' || input.size() < 2 || !parse_ipv6(input.substr(1, input.size() - 2), address)) {
      return UrlFail::kIpv6;
    }
    append_ipv6(out_, address);
    return UrlFail::kNone;
  }
  if (opaque) {
    for (char c : input) {
      // A forbidden host byte fails, while other controls and non-ASCII bytes are percent-encoded.
      if (in_set(c, kForbiddenHost)) return UrlFail::kDomainChar;
    }
    append_encoded(out_, input, kC0Set);
    return UrlFail::kNone;
  }

  const std::size_t start = out_.size();
  // The common host: ASCII without "%" or any other forbidden byte.
  out_.append(input);
  std::uint16_t seen = 0;
  for (std::size_t k = start; k < out_.size(); ++k) {
    std::uint16_t c = class_of(out_[k]);
    seen |= c;
    // A copy with no forbidden byte, no "%" and nothing outside printable ASCII is final once
    // lowercased.
    if (c & kUpper) out_[k] = static_cast<char>(out_[k] + 32);
  }
  if (!(seen & (kForbiddenDomain | kC0Set))) return finish_domain(start);
  // Otherwise the copy is dropped, and the host is decoded and checked from the start.
  out_.resize(start);
  std::string decoded;
  std::string_view domain = input;
  if (input.find('%') != std::string_view::npos) {
    decoded = percent_decode(input);
    domain = decoded;
  }
  if (is_ascii(domain)) {
    append_lower(out_, domain);
  } else {
    // A NUL survives domain to ASCII and is forbidden.
    if (domain.find('\0') != std::string_view::npos) return UrlFail::kDomainChar;
    // Non-ASCII text must be valid UTF-8 and pass url_idna_to_ascii, and the result that function
    // leaves in out_ must not be empty.
    if (!is_valid_utf8(domain) || !url_idna_to_ascii(domain, out_) || out_.size() == start) return UrlFail::kIdn;
  }
  for (std::size_t k = start; k < out_.size(); ++k) {
    // The result is checked again because decoding can produce forbidden bytes; "%2F" decodes to
    // "/".
    if (in_set(out_[k], kForbiddenDomain)) return UrlFail::kDomainChar;
  }
  return finish_domain(start);
}

// A domain that ends in a number is an IPv4 address.
UrlFail UrlParser::finish_domain(std::size_t start) {
  std::string_view result = std::string_view(out_).substr(start);
  if (ends_in_a_number(result)) {
    std::uint32_t address;
    if (!parse_ipv4(result, address)) return UrlFail::kIpv4;
    out_.resize(start);
    append_ipv4(out_, address);
  }
  return UrlFail::kNone;
}

// --- Url

std::uint32_t Url::path_end() const {
  // The path ends where the query starts or, when there is no query, where the fragment starts.
  if (query_start_ != kNone) return query_start_;
  if (fragment_start_ != kNone) return fragment_start_;
  return static_cast<std::uint32_t>(href_.size());
}

// The scheme together with its ":".
std::string Url::protocol() const { return href_.substr(0, scheme_end_ + 1); }

std::string Url::username() const {
  if (!has_host_) return {};
  // The user info follows the scheme's ":" and the "//", hence the offset scheme_end_ + 3.
  return std::string(slice(scheme_end_ + 3, username_end_));
}

std::string Url::password() const {
  // A password exists only when a ":" follows the username and some bytes lie between it and the
  // host. host_start_ - 1 drops the "@".
  if (!has_host_ || username_end_ + 1 >= host_start_ || href_[username_end_] != ':') return {};
  return std::string(slice(username_end_ + 1, host_start_ - 1));
}

std::string Url::host() const {
  if (!has_host_) return {};
  // host includes the ":" and the port up to the path, while hostname stops at host_end_.
  return std::string(slice(host_start_, path_start_));
}

std::string Url::hostname() const { return std::string(slice(host_start_, host_end_)); }

std::string Url::port() const {
  if (port_ < 0) return {};
  // port_ >= 0 marks a written port, so the text after the host's ":" is the port.
  return std::string(slice(host_end_ + 1, path_start_));
}

std::string Url::pathname() const { return std::string(slice(path_start_, path_end())); }

std::string Url::search() const {
  if (query_start_ == kNone) return {};
  std::uint32_t end = fragment_start_ == kNone ? static_cast<std::uint32_t>(href_.size()) : fragment_start_;
  // A query that is only "?" gives the empty string, and hash does the same for a lone "#".
  if (end - query_start_ <= 1) return {};
  return std::string(slice(query_start_, end));
}

std::string Url::hash() const {
  if (fragment_start_ == kNone || href_.size() - fragment_start_ <= 1) return {};
  return std::string(slice(fragment_start_, static_cast<std::uint32_t>(href_.size())));
}

// --- Entry points

namespace {

// What one look at the text finds: whether it has a tab or newline, and
// whether it has a non-ASCII byte (then it needs the UTF-8 check).
struct TextScan {
  bool has_tab_or_newline = false;
  bool has_non_ascii = false;
};

TextScan scan_text(std::string_view text) {
  // Reads eight bytes at a time. A word has a non-ASCII byte when any high bit is set. has_byte
  // XORs the word with the repeated byte, so a matching byte becomes 0; subtracting 1 from each
  // byte then sets a high bit that ~x keeps only for that zero. The remaining tail bytes are
  // checked one by one.
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  auto has_byte = [](std::uint64_t w, unsigned char b) {
    std::uint64_t x = w ^ (kOnes * b);
    return ((x - kOnes) & ~x & kHigh) != 0;
  };
  TextScan found;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    found.has_non_ascii = found.has_non_ascii || (w & kHigh) != 0;
    found.has_tab_or_newline = found.has_tab_or_newline || has_byte(w, '\t') || has_byte(w, '\n') || has_byte(w, '\r');
  }
  for (; i < text.size(); ++i) {
    char c = text[i];
    found.has_non_ascii = found.has_non_ascii || (c & 0x80) != 0;
    found.has_tab_or_newline = found.has_tab_or_newline || c == '\t' || c == '\n' || c == '\r';
  }
  return found;
}

// Leading and trailing C0 controls and spaces go; tabs and newlines anywhere
// go. Most texts have none, and are used in place.
std::string_view clean_input(std::string_view text, bool has_tab_or_newline, std::string& storage) {
  // Bytes up to 0x20 are trimmed from both ends. storage is used only when a tab or newline must
  // be removed from the middle, so the returned view may point into it and storage must outlive
  // the parser.
  std::size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= 0x20) --e;
  text = text.substr(b, e - b);
  if (!has_tab_or_newline) return text;
  storage.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') storage += c;
  }
  return storage;
}

Result<Url> parse(std::string_view text, const Url* base) {
  // The text alone must fit in 32-bit offsets; finish checks the grown result again.
  if (text.size() >= UINT32_MAX) return make_error(fail_text(UrlFail::kTooLong));
  const TextScan found = scan_text(text);
  // Invalid UTF-8 anywhere fails before parsing, with the domain-character text.
  if (found.has_non_ascii && !is_valid_utf8(text)) return make_error(fail_text(UrlFail::kDomainChar));
  std::string storage;
  UrlParser parser(clean_input(text, found.has_tab_or_newline, storage), base);
  if (UrlFail f = parser.run(); f != UrlFail::kNone) return make_error(fail_text(f));
  // The Url becomes a Result<Url> through the value constructor.
  return parser.take();
}

}  // namespace

// Without a base, only texts that have a scheme parse.
Result<Url> parse_url(std::string_view text) { return parse(text, nullptr); }

// The base is read only during the parse; the result copies the parts of the base's href that it
// needs.
Result<Url> parse_url(std::string_view text, const Url& base) { return parse(text, &base); }

}  // namespace velloran
