#include "common/idna.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <unicode/uchar.h>
#include <unicode/uidna.h>
#endif

#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "support/url_conformance.h"

namespace velloran {
namespace {

std::optional<std::string> to_ascii(std::string_view domain) {
  std::string out = "kept:";
  if (!idna_to_ascii(domain, out)) {
    EXPECT_EQ(out, "kept:") << "a failure leaves the output as it was";
    return std::nullopt;
  }
  return out.substr(5);
}

struct Case {
  std::string_view input;
  std::optional<std::string_view> ascii;  // none: an error
};

// Each step of the processing, with ICU's answers.
TEST(Idna, Steps) {
  const Case cases[] = {
      // Map: case folding, compatibility forms, the ideographic full stops,
      // ignored code points; non-transitional, so the deviations stay.
      {"Fa\u00DF.de", "xn--fa-hia.de"},
      {"\u03A3\u0391\u03A3.gr", "xn--mxa9ab.gr"},
      {"\u2167.example", "viii.example"},
      {"\u2460\u2461", "12"},
      {"x\u3002y\uFF0Ez\uFF61w", "x.y.z.w"},
      {"a\u00AD\u0301", "xn--1ca"},  // the soft hyphen vanishes, a and the accent compose
      {"\u00AD", ""},                // nothing left
      {"\U000E0001", std::nullopt},  // disallowed
      {"\uFFFD", std::nullopt},
      // Normalize: canonical order, then composition (Hangul by arithmetic).
      {"a\u0323\u0302", "xn--zkg"},
      {"a\u0302\u0323", "xn--zkg"},
      {"\u1100\u1161\u11A8", "xn--p39a"},
      {"\uAC00\u11A8", "xn--p39a"},
      // Break: empty labels are kept, also at the end.
      {"a..\u00E9.", "a..xn--9ca."},
      // Convert: a Punycode label is decoded and checked, and kept as it is.
      {"xn--9ca.\u00E9", "xn--9ca.xn--9ca"},
      {"xn--zca.\u00DF", "xn--zca.xn--zca"},
      {"XN--9CA.\u00E9", "xn--9ca.xn--9ca"},
      {"xn--a.\u00E9", std::nullopt},              // bad Punycode
      {"xn--0xa0.\u00E9", std::nullopt},           // cut off
      {"xn--99999999999ca.\u00E9", std::nullopt},  // overflow
      {"xn--9ca-.\u00E9", std::nullopt},           // decodes to ASCII
      {"xn--.\u00E9", std::nullopt},               // decodes to nothing
      {"xn--\u00E9", std::nullopt},                // not ASCII
      {"xn--a-ecp.\u00E9", std::nullopt},          // decodes to a capital (not mapped)
      {"xn--a-ecp.ru.\u00E9", std::nullopt},
      {"xn--ab-9ca", "xn--ab-9ca"},
      // Validate: no mark first, no U+FFFD in a decoded label.
      {"\u0301a", std::nullopt},
      {"xn--zn7c.com", std::nullopt},  // decodes to U+FFFD
      // CheckJoiners: ZWNJ after a virama or between joining letters, ZWJ
      // after a virama only.
      {"\u0915\u094D\u200C\u0937", "xn--11b2ezcs70k"},
      {"\u0628\u200C\u0628", "xn--ngba799q"},
      {"\u0628\u200D\u0628", std::nullopt},
      {"\u0915\u094D\u200D", "xn--11b6iy14e"},
      {"\u200Db", std::nullopt},
      {"a\u200Cb", std::nullopt},
      // CheckBidi: only in a domain with an RTL label, every label.
      {"\u05D0\u05D1", "xn--4dbc"},
      {"\u05D0.abc", "xn--4db.abc"},
      {"\u05D01", "xn--1-zhc"},
      {"1\u05D0", std::nullopt},
      {"\u05D01\u0660", std::nullopt},
      {"a\u05D0", std::nullopt},
      {"\u05D0.1a", std::nullopt},
      {"\u05D0..abc", "xn--4db..abc"},
      {"1a.\u00E9", "1a.xn--9ca"},
      // No DNS rules: hyphens, symbols, lengths.
      {"-\u00E9-", "xn-----bja"},
      {"\u00E9!", "xn--!-9fa"},
      {"\uFDFA", std::nullopt},  // maps to words with spaces: an RTL label ending in ON
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_ascii(c.input), c.ascii) << c.input;
  }
}

// ICU's limits, which bound the quadratic Punycode work: 1000 UTF-16 units
// to encode (a code point beyond U+FFFF counts twice), 2000 characters to
// decode.
TEST(Idna, LabelLengthLimits) {
  const std::string x999(999, 'x');
  const auto encoded_999 = to_ascii(x999 + "\u00E9");
  ASSERT_TRUE(encoded_999);
  EXPECT_EQ(encoded_999->substr(0, 4 + 999 + 1), "xn--" + x999 + "-");
  EXPECT_FALSE(to_ascii(x999 + "x\u00E9"));
  EXPECT_TRUE(to_ascii(std::string(998, 'x') + "\U00012492"));
  EXPECT_FALSE(to_ascii(x999 + "\U00012492"));
  // 1995 or 1996 "a" and an "\u00E9".
  const std::string decodable = "xn--" + std::string(1995, 'a') + "-9y6o";
  EXPECT_EQ(to_ascii(decodable + ".\u00E9"), decodable + ".xn--9ca");
  EXPECT_FALSE(to_ascii("xn--" + std::string(1996, 'a') + "-b26o.\u00E9"));
}

TEST(Idna, InvalidUtf8IsAnError) {
  EXPECT_FALSE(to_ascii("\xC3"));
  EXPECT_FALSE(to_ascii("a\xED\xA0\x80"));
}

#ifndef _WIN32

std::string utf8(std::u32string_view text) {
  std::string out;
  for (const char32_t c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// ICU's answer, as the URL parser on Linux asks it.
std::optional<std::string> icu_to_ascii(std::string_view domain) {
  std::string out;
  if (!icu_idna_to_ascii(domain, out)) return std::nullopt;
  return out;
}

// Counts the inputs on which both agree; reports the first few others.
struct Comparison {
  explicit Comparison(const char* what) : what(what) {}
  ~Comparison() {
    EXPECT_EQ(differing, 0) << "of " << compared;
    std::printf("UTS #46, %s: %d inputs, %d answers differ from ICU's\n", what, compared, differing);
  }
  const char* what;
  int compared = 0, differing = 0;
  void check(std::string_view domain) {
    ++compared;
    const auto ours = to_ascii(domain), icu = icu_to_ascii(domain);
    if (ours == icu) return;
    if (++differing <= 20) {
      ADD_FAILURE() << "\"" << domain << "\": ours " << ours.value_or("(error)") << ", ICU's "
                    << icu.value_or("(error)");
    }
  }
};

// Code points that take part in the steps: ASCII, dots, deviations, marks
// of several classes, Hangul jamo and syllables, a virama, joiners, letters
// of each joining type, RTL letters and numbers, mapped, ignored and
// disallowed code points, pieces of Punycode.
const std::u32string kParts[] = {
    U"a",      U"A",      U"1",          U"-",          U".",          U"\u3002",       U"\u00DF", U"\u03C2", U"\u00E9",
    U"\u0301", U"\u0323", U"\u0302",     U"\u0327",     U"\u0345",     U"\u1100",       U"\u1161", U"\u11A8", U"\uAC00",
    U"\uAC01", U"\u0915", U"\u094D",     U"\u0937",     U"\u200C",     U"\u200D",       U"\u0628", U"\u0627", U"\u0644",
    U"\u064B", U"\u05D0", U"\u05B7",     U"\u0660",     U"\u06F0",     U"\u0031\u0660", U"+",      U"!",      U"\u00AD",
    U"\u2167", U"\uFB01", U"\u1E9B",     U"\u0B47",     U"\u0B3E",     U"\u0F73",       U"\u0344", U"\u212B", U"\u2126",
    U"\u1FBE", U"\u0340", U"\U0001D400", U"\U00010A0D", U"\U000E0100", U"xn--",         U"\uFFFD", U"\u0130",
};

// Every code point alone, and after a letter and before a mark and a dot.
TEST(IdnaAgreesWithIcu, EveryCodePoint) {
  Comparison comparison("every code point");
  for (char32_t c = 1; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::u32string alone(1, c);
    comparison.check(utf8(alone));
    comparison.check(utf8(U"a" + alone + U"\u0301.b"));
  }
}

// Every assigned code point but the private ones in an RTL label, and on
// either side of a ZERO WIDTH NON-JOINER: its bidi class, joining type and
// combining class at work.
TEST(IdnaAgreesWithIcu, EveryAssignedCodePointInContext) {
  Comparison comparison("code points in context");
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    const auto type = u_charType(static_cast<UChar32>(c));
    if (type == U_UNASSIGNED || type == U_PRIVATE_USE_CHAR || type == U_SURROGATE) continue;
    const std::u32string one(1, c);
    comparison.check(utf8(U"\u05D0" + one));
    comparison.check(utf8(U"\u0628\u200C" + one));
    comparison.check(utf8(one + U"\u200C\u0628"));
  }
}

// Every pair and triple of code points that take part in the steps.
TEST(IdnaAgreesWithIcu, PairsAndTriples) {
  Comparison comparison("pairs and triples");
  for (const auto& a : kParts) {
    for (const auto& b : kParts) {
      comparison.check(utf8(a + b));
      for (const auto& c : kParts) comparison.check(utf8(a + b + c));
    }
  }
}

TEST(IdnaAgreesWithIcu, ConformanceInputs) {
  Comparison comparison("conformance inputs");
  for (const char* file : {"toascii.json", "IdnaTestV2.json", "urltestdata.json"}) {
    const auto data = load_url_conformance(file);
    ASSERT_FALSE(data.is_null()) << file;
    for (const auto& entry : data) {
      if (entry.is_object()) comparison.check(entry["input"].get<std::string>());
    }
  }
  EXPECT_GT(comparison.compared, 3500);
}

// Labels near the length limits; random "xn--" labels; real encodings of a
// few code points, some with one character changed.
TEST(IdnaAgreesWithIcu, PunycodeLabels) {
  Comparison comparison("Punycode labels");
  const std::string x999(999, 'x');
  for (const std::string& label : {x999 + "\u00E9", x999 + "x\u00E9", "xn--" + std::string(1995, 'a') + "-9y6o",
                                   "xn--" + std::string(1996, 'a') + "-b26o"}) {
    comparison.check(label + ".\u00E9");
  }
  std::mt19937 random(46);
  const std::string_view digits = "abcdefghijklmnopqrstuvwxyz0123456789-";
  for (int i = 0; i < 200000; ++i) {
    std::string label = "xn--";
    for (int n = std::uniform_int_distribution<int>(0, 12)(random); n > 0; --n)
      label += digits[random() % digits.size()];
    comparison.check(label + ".\u00E9");
    std::u32string text;
    for (int n = std::uniform_int_distribution<int>(1, 4)(random); n > 0; --n)
      text += kParts[random() % std::size(kParts)];
    if (auto encoded = to_ascii(utf8(text)); encoded && !encoded->empty()) {
      if (random() % 2) (*encoded)[random() % encoded->size()] = digits[random() % digits.size()];
      comparison.check(*encoded + ".\u00E9");
    }
  }
}

#endif

}  // namespace
}  // namespace velloran
