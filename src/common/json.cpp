#include "common/json.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace velloran {
namespace {

// Plain bytes are copied as they are by the writer and the reader alike:
// printable ASCII other than the double quote and the backslash.
constexpr bool is_plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

#if defined(__x86_64__)
// Bytes of one block of 32 that are not plain. Compared as signed bytes,
// 0x80 and above are below 0x20 too: one comparison finds the control
// characters and the bytes outside ASCII.
__attribute__((target("avx2"))) __m256i special_bytes(const char* at) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  const __m256i quoted = _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')),
                                         _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\')));
  return _mm256_or_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), v), quoted);
}

// Skips whole blocks of 64 plain bytes.
__attribute__((target("avx2"))) const char* skip_plain_blocks(const char* p, const char* end) {
  while (end - p >= 64 && _mm256_movemask_epi8(_mm256_or_si256(special_bytes(p), special_bytes(p + 32))) == 0) {
    p += 64;
  }
  return p;
}

bool has_avx2() {
  static const bool has = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
  return has;
}
#endif

// Returns the first byte in [p, end) that is not plain. Replies carry tens of
// megabytes of base64, which the scan must not slow down against the copies
// around it: blocks of 64 where the processor has AVX2, then 16 bytes at a
// time with SSE2 (every x86-64 has it), 8 as one word, and the rest one by one.
const char* skip_plain(const char* p, const char* end) {
#if defined(__x86_64__)
  if (has_avx2()) p = skip_plain_blocks(p, end);
#endif
#if defined(__SSE2__)
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i quoted =
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
    const int found = _mm_movemask_epi8(_mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), quoted));  // signed
    if (found != 0) return p + std::countr_zero(static_cast<unsigned>(found));
    p += 16;
  }
#endif
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t high = ones * 0x80;
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    const std::uint64_t quote = w ^ (ones * '"');
    const std::uint64_t backslash = w ^ (ones * '\\');
    // A borrow can only flag bytes above a byte that is truly special, and
    // any byte >= 0x80 is special itself, so the lowest flag is exact.
    const std::uint64_t special = ((w - ones * 0x20) | (quote - ones) | (backslash - ones) | w) & high;
    if (special != 0) {
      if constexpr (std::endian::native == std::endian::little) {
        return p + (std::countr_zero(special) >> 3);
      } else {
        break;
      }
    }
    p += 8;
  }
  while (p != end && is_plain(static_cast<unsigned char>(*p))) ++p;
  return p;
}

struct Utf8Step {
  std::size_t length;  // of the sequence, or of its maximal valid prefix
  bool valid;
};

// One UTF-8 sequence at p (well-formed per Unicode table 3-7: no overlong
// forms, no surrogates, nothing above U+10FFFF).
Utf8Step utf8_step(const char* p, const char* end) {
  const auto lead = static_cast<unsigned char>(p[0]);
  if (lead < 0x80) return {1, true};
  std::size_t more;
  unsigned lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    more = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    more = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    more = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return {1, false};
  }
  for (std::size_t i = 1; i <= more; ++i) {
    if (p + i == end) return {i, false};
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < lo || c > hi) return {i, false};
    lo = 0x80;
    hi = 0xBF;
  }
  return {more + 1, true};
}

// ---------------------------------------------------------------- writer

// Plain text is scanned and handed to the output in windows of this many
// bytes: a writer in pieces gets a long text a piece at a time, while the
// piece is still in the cache, and a string gets it whole.
std::size_t scan_window(const std::string&) { return std::numeric_limits<std::size_t>::max(); }
template <class Out>
std::size_t scan_window(const Out& out) {
  return out.piece_size();
}

template <class Out>
void append_text(Out& out, const std::string& text) {
  static constexpr char hex[] = "0123456789abcdef";
  const std::size_t window = scan_window(out);
  const char* p = text.data();
  const char* const end = p + text.size();
  const char* run = p;
  out.push_back('"');
  for (;;) {
    // A window counts from the start of the run, which characters of more
    // than one byte leave in place.
    const char* const stop = static_cast<std::size_t>(end - run) > window ? std::max(p, run + window) : end;
    p = skip_plain(p, stop);
    if (p == end) break;
    if (p == stop) {
      out.append(run, static_cast<std::size_t>(p - run));
      run = p;
      continue;
    }
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      const Utf8Step step = utf8_step(p, end);
      if (step.valid) {
        p += step.length;  // stays part of the run
        continue;
      }
      out.append(run, static_cast<std::size_t>(p - run));
      out.append("\xEF\xBF\xBD");
      p += step.length;
      run = p;
      continue;
    }
    out.append(run, static_cast<std::size_t>(p - run));
    out.push_back('\\');
    switch (c) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case 0x08: out.push_back('b'); break;
      case 0x09: out.push_back('t'); break;
      case 0x0A: out.push_back('n'); break;
      case 0x0C: out.push_back('f'); break;
      case 0x0D: out.push_back('r'); break;
      default: {
        const char u[] = {'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        out.append(u, sizeof u);
      }
    }
    run = ++p;
  }
  out.append(run, static_cast<std::size_t>(end - run));
  out.push_back('"');
}

template <class Out, class Int>
void append_integer(Out& out, Int value) {
  char buf[24];
  const char* const end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out.append(buf, static_cast<std::size_t>(end - buf));
}

template <class Out>
void append_double(Out& out, double value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  // The shortest round-trip digits, as "[-]d[.ddd]e(+|-)xx".
  char buf[32];
  const char* const sci_end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
  const char* p = buf;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  if (*p == '0') {
    out.append("0.0");
    return;
  }
  char digits[20];
  int count = 0;
  digits[count++] = *p++;
  if (*p == '.') {
    for (++p; *p != 'e'; ++p) digits[count++] = *p;
  }
  ++p;  // 'e'
  if (*p == '+') ++p;
  int exponent = 0;
  std::from_chars(p, sci_end, exponent);

  if (exponent >= -5 && exponent <= 15) {
    if (exponent < 0) {
      out.append("0.");
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out.append(digits, static_cast<std::size_t>(count));
    } else if (count <= exponent + 1) {
      out.append(digits, static_cast<std::size_t>(count));
      out.append(static_cast<std::size_t>(exponent + 1 - count), '0');
      out.append(".0");
    } else {
      out.append(digits, static_cast<std::size_t>(exponent + 1));
      out.push_back('.');
      out.append(digits + exponent + 1, static_cast<std::size_t>(count - exponent - 1));
    }
    return;
  }
  out.push_back(digits[0]);
  if (count > 1) {
    out.push_back('.');
    out.append(digits + 1, static_cast<std::size_t>(count - 1));
  }
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  append_integer(out, exponent < 0 ? -exponent : exponent);
}

// The length of the output when no text needs an escape; numbers count at
// their widest. Reserving it once keeps a large reply from being copied
// while the buffer grows.
std::size_t size_bound(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return value.get_ptr<const Json::string_t*>()->size() + 2;
    case Json::value_t::array: {
      std::size_t size = 2;
      for (const Json& element : *value.get_ptr<const Json::array_t*>()) size += size_bound(element) + 1;
      return size;
    }
    case Json::value_t::object: {
      std::size_t size = 2;
      for (const auto& [key, member] : *value.get_ptr<const Json::object_t*>()) {
        size += key.size() + 4 + size_bound(member);
      }
      return size;
    }
    default:
      return 24;
  }
}

template <class Out>
void write_value(Out& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::binary:     // never built by the shell
    case Json::value_t::discarded:  // never built by the shell
      out.append("null");
      return;
    case Json::value_t::boolean:
      out.append(value.get<bool>() ? "true" : "false");
      return;
    case Json::value_t::number_integer:
      append_integer(out, value.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      append_integer(out, value.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      append_double(out, value.get<double>());
      return;
    case Json::value_t::string:
      append_text(out, *value.get_ptr<const Json::string_t*>());
      return;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& element : *value.get_ptr<const Json::array_t*>()) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, element);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : *value.get_ptr<const Json::object_t*>()) {
        if (!first) out.push_back(',');
        first = false;
        append_text(out, key);
        out.push_back(':');
        write_value(out, member);
      }
      out.push_back('}');
      return;
    }
  }
}

// The output of write_json_pieces: a buffer of at most `size` bytes handed
// on whenever it is full. A run of a whole piece or more goes on from where
// it lies, in pieces of `size`, without a copy: a text of tens of megabytes
// is read once by the scan and once by the writer, and by nothing else.
class PieceWriter {
 public:
  PieceWriter(std::size_t size, const std::function<bool(std::string_view)>& write)
      : size_(std::max<std::size_t>(size, 1)), write_(write) {
    buffer_.reserve(size);
  }
  std::size_t piece_size() const { return size_; }
  void push_back(char c) {
    buffer_.push_back(c);
    if (buffer_.size() >= size_) flush();
  }
  void append(const char* p, std::size_t n) {
    if (n >= size_) {
      if (!buffer_.empty()) flush();
      for (; n >= size_; p += size_, n -= size_) hand_on(std::string_view(p, size_));
    }
    while (n > 0) {
      const std::size_t take = std::min(n, size_ - buffer_.size());
      buffer_.append(p, take);
      p += take;
      n -= take;
      if (buffer_.size() >= size_) flush();
    }
  }
  void append(const char* text) { append(text, std::strlen(text)); }
  void append(std::size_t count, char c) {
    while (count-- > 0) push_back(c);
  }
  bool finish() {
    if (!buffer_.empty()) flush();
    return ok_;
  }

 private:
  void flush() {
    hand_on(buffer_);
    buffer_.clear();
  }
  // After a failed write nothing more goes out.
  void hand_on(std::string_view bytes) {
    if (ok_) ok_ = write_(bytes);
  }

  const std::size_t size_;
  const std::function<bool(std::string_view)>& write_;
  std::string buffer_;
  bool ok_ = true;
};

// ---------------------------------------------------------------- reader

class Reader {
 public:
  Reader(std::string_view text, std::string& scratch)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), scratch_(scratch) {}

  Result<Json> read() {
    Json value;
    skip_whitespace();
    if (!parse_value(value, 0)) return error();
    skip_whitespace();
    if (p_ != end_) {
      problem_ = "unexpected text after the value";
      return error();
    }
    return value;
  }

 private:
  Error error() const {
    return Error{"invalid JSON at byte " + std::to_string(p_ - begin_) + ": " + problem_};
  }

  bool fail(const char* problem) {
    problem_ = problem;
    return false;
  }

  void skip_whitespace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // Containers check the depth before recursing, so the stack stays bounded
  // by the nesting limit whatever the input.
  bool parse_value(Json& out, int depth) {
    if (p_ == end_) return fail("a value is missing");
    switch (*p_) {
      case '{':
        if (depth == kMaxJsonDepth) return fail("nested too deeply");
        ++p_;
        return parse_object(out, depth + 1);
      case '[':
        if (depth == kMaxJsonDepth) return fail("nested too deeply");
        ++p_;
        return parse_array(out, depth + 1);
      case '"': {
        ++p_;
        std::string_view text;
        if (!parse_text(text)) return false;
        out = Json::string_t(text);
        return true;
      }
      case 't':
        out = true;
        return literal("true");
      case 'f':
        out = false;
        return literal("false");
      case 'n':
        out = nullptr;
        return literal("null");
      default:
        return parse_number(out);
    }
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
      return fail("invalid literal");
    }
    p_ += word.size();
    return true;
  }

  bool parse_object(Json& out, int depth) {
    out = Json::value_t::object;
    Json::object_t& members = *out.get_ptr<Json::object_t*>();
    skip_whitespace();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      if (p_ == end_ || *p_ != '"') return fail("a key is missing");
      ++p_;
      std::string_view key;
      if (!parse_text(key)) return false;
      skip_whitespace();
      if (p_ == end_ || *p_ != ':') return fail("':' is missing");
      ++p_;
      skip_whitespace();
      // A repeated key lands on the same slot, so the last value stays.
      const auto slot = members.emplace(key, nullptr).first;
      if (!parse_value(slot->second, depth)) return false;
      skip_whitespace();
      if (p_ != end_ && *p_ == ',') {
        ++p_;
        skip_whitespace();
        continue;
      }
      if (p_ != end_ && *p_ == '}') {
        ++p_;
        return true;
      }
      return fail("',' or '}' is missing");
    }
  }

  bool parse_array(Json& out, int depth) {
    out = Json::value_t::array;
    Json::array_t& elements = *out.get_ptr<Json::array_t*>();
    skip_whitespace();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      if (!parse_value(elements.emplace_back(), depth)) return false;
      skip_whitespace();
      if (p_ != end_ && *p_ == ',') {
        ++p_;
        skip_whitespace();
        continue;
      }
      if (p_ != end_ && *p_ == ']') {
        ++p_;
        return true;
      }
      return fail("',' or ']' is missing");
    }
  }

  // The body of a text, after its opening quote, up to and including the
  // closing quote. The content is a view of the input when the text has no
  // escapes, of scratch_ otherwise; it is valid until the next text.
  bool parse_text(std::string_view& content) {
    const char* run = p_;
    bool escaped = false;
    for (;;) {
      p_ = skip_plain(p_, end_);
      if (p_ == end_) return fail("unterminated text");
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if (escaped) {
          scratch_.append(run, static_cast<std::size_t>(p_ - run));
          content = scratch_;
        } else {
          content = std::string_view(run, static_cast<std::size_t>(p_ - run));
        }
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (!escaped) scratch_.clear();
        escaped = true;
        scratch_.append(run, static_cast<std::size_t>(p_ - run));
        ++p_;
        if (!parse_escape(scratch_)) return false;
        run = p_;
        continue;
      }
      if (c < 0x20) return fail("control character in text");
      const Utf8Step step = utf8_step(p_, end_);
      if (!step.valid) return fail("invalid UTF-8 in text");
      p_ += step.length;
    }
  }

  bool parse_escape(std::string& out) {
    if (p_ == end_) return fail("unterminated escape");
    switch (*p_++) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return fail("invalid escape");
    }
    std::uint32_t code;
    if (!hex4(code)) return false;
    if (code >= 0xDC00 && code <= 0xDFFF) return fail("unpaired surrogate");
    if (code >= 0xD800 && code <= 0xDBFF) {
      std::uint32_t low;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return fail("unpaired surrogate");
      p_ += 2;
      if (!hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail("unpaired surrogate");
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, code);
    return true;
  }

  bool hex4(std::uint32_t& code) {
    if (end_ - p_ < 4) return fail("short \\u escape");
    code = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      std::uint32_t digit;
      if (c >= '0' && c <= '9') {
        digit = static_cast<std::uint32_t>(c - '0');
      } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
        digit = static_cast<std::uint32_t>((c | 0x20) - 'a' + 10);
      } else {
        return fail("invalid \\u escape");
      }
      code = code << 4 | digit;
    }
    return true;
  }

  static void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      const char b[] = {static_cast<char>(0xC0 | code >> 6), static_cast<char>(0x80 | (code & 0x3F))};
      out.append(b, 2);
    } else if (code < 0x10000) {
      const char b[] = {static_cast<char>(0xE0 | code >> 12), static_cast<char>(0x80 | (code >> 6 & 0x3F)),
                        static_cast<char>(0x80 | (code & 0x3F))};
      out.append(b, 3);
    } else {
      const char b[] = {static_cast<char>(0xF0 | code >> 18), static_cast<char>(0x80 | (code >> 12 & 0x3F)),
                        static_cast<char>(0x80 | (code >> 6 & 0x3F)), static_cast<char>(0x80 | (code & 0x3F))};
      out.append(b, 4);
    }
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // Returns the digits from p_ on, at least one.
  bool digits(std::string_view& run) {
    const char* const start = p_;
    while (p_ != end_ && is_digit(*p_)) ++p_;
    run = std::string_view(start, static_cast<std::size_t>(p_ - start));
    return !run.empty() || fail("a digit is missing");
  }

  bool parse_number(Json& out) {
    const char* const start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    std::string_view integer, fraction, exponent;
    bool negative_exponent = false;
    if (p_ == end_ || !is_digit(*p_)) return fail(negative ? "a digit is missing" : "invalid value");
    if (!digits(integer)) return false;
    if (integer.size() > 1 && integer[0] == '0') return fail("leading zero");
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (!digits(fraction)) return false;
    }
    const bool has_exponent = p_ != end_ && (*p_ == 'e' || *p_ == 'E');
    if (has_exponent) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) negative_exponent = *p_++ == '-';
      if (!digits(exponent)) return false;
    }

    if (fraction.empty() && !has_exponent) {
      std::uint64_t magnitude;
      if (std::from_chars(integer.data(), integer.data() + integer.size(), magnitude).ec == std::errc()) {
        if (!negative) {
          out = magnitude;
          return true;
        }
        if (magnitude <= std::uint64_t{1} << 63) {
          out = static_cast<std::int64_t>(0 - magnitude);  // wraps to the negative value
          return true;
        }
      }
    }

    double value;
    if (std::from_chars(start, p_, value).ec == std::errc()) {
      out = value;
      return true;
    }
    // Out of range: below the smallest double the number reads as zero,
    // above the largest it cannot be read.
    if (leading_power(integer, fraction, exponent, negative_exponent) < 0) {
      out = negative ? -0.0 : 0.0;
      return true;
    }
    return fail("number out of range");
  }

  // The power of ten of a number's first significant digit, saturated far
  // beyond the double range. The number is not zero.
  static long long leading_power(std::string_view integer, std::string_view fraction, std::string_view exponent,
                                 bool negative_exponent) {
    long long power;
    if (integer != "0") {
      power = static_cast<long long>(integer.size()) - 1;
    } else {
      power = -1 - static_cast<long long>(fraction.find_first_not_of('0'));
    }
    long long scale = 0;
    for (const char c : exponent) scale = std::min(scale * 10 + (c - '0'), 1LL << 40);
    return power + (negative_exponent ? -scale : scale);
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  const char* problem_ = "";
  std::string& scratch_;  // the content of the last text that had escapes
};

}  // namespace

void append_json(std::string& out, const Json& value) {
  out.reserve(out.size() + size_bound(value));
  write_value(out, value);
}

bool write_json_pieces(const Json& value, std::string_view tail, std::size_t piece_size,
                       const std::function<bool(std::string_view)>& write) {
  PieceWriter out(piece_size, write);
  write_value(out, value);
  out.append(tail.data(), tail.size());
  return out.finish();
}

std::string to_json(const Json& value) {
  std::string out;
  append_json(out, value);
  return out;
}

Result<Json> parse_json_text(std::string_view text) {
  // Kept from line to line so that texts with escapes cost no allocation.
  thread_local std::string scratch;
  Result<Json> value = Reader(text, scratch).read();
  if (scratch.capacity() > 4096) std::string().swap(scratch);
  return value;
}

}  // namespace velloran
