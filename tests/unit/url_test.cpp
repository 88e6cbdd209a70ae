#include "common/url.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/idna_data.h"
#include "support/url_conformance.h"

namespace velloran {
namespace {

using nlohmann::json;

// The data follows the newest Unicode; the UTS #46 processing follows the
// Unicode version of the host's ICU (72 and Unicode 15.0 on Debian 12). A
// difference is out of scope when the entry holds a code point ICU
// does not know yet, or one whose UTS #46 status changed in a later Unicode.
struct ChangedRange {
  char32_t first, last;
  int since;  // the Unicode version of the change, major * 10 + minor
};
constexpr ChangedRange kChangedLater[] = {
    // Upper-case letters now mapped to their lower case.
    {0x04C0, 0x04C0, 151}, {0x10A0, 0x10C5, 151}, {0x10C7, 0x10C7, 151}, {0x10CD, 0x10CD, 151},
    {0x1E9E, 0x1E9E, 151}, {0x2132, 0x2132, 151}, {0x2183, 0x2183, 151},
    // Compatibility ideographs with corrected mappings.
    {0x2F868, 0x2F868, 151}, {0x2F874, 0x2F874, 151}, {0x2F91F, 0x2F91F, 151}, {0x2F95F, 0x2F95F, 151},
    {0x2F9BF, 0x2F9BF, 151},
    // Default-ignorable code points, now ignored.
    {0x115F, 0x1160, 160}, {0x17B4, 0x17B5, 160}, {0x180E, 0x180E, 160}, {0x206A, 0x206F, 160},
    {0x3164, 0x3164, 160}, {0xFFA0, 0xFFA0, 160}, {0x1D173, 0x1D17A, 160},
};

// The data's Unicode version and its unassigned code points are those of
// the ICU that the UTS #46 tables were generated from (and that the Linux
// build uses).
bool out_of_scope(std::string_view input) {
  auto unassigned = [](char32_t c) {
    const auto& table = idna_data::kCategories;
    const auto next = std::upper_bound(table.begin(), table.end(), static_cast<std::uint32_t>(c) << 8 | 0xFF);
    return (next[-1] & 0xFF) == idna_data::kUnassigned;
  };
  // The inputs come from JSON: well-formed UTF-8.
  for (std::size_t i = 0; i < input.size();) {
    const auto b = static_cast<unsigned char>(input[i]);
    const int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
    char32_t c = extra == 0 ? b : b & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) c = c << 6 | (static_cast<unsigned char>(input[i + k]) & 0x3F);
    i += 1 + extra;
    if (unassigned(c)) return true;
    for (const ChangedRange& r : kChangedLater) {
      if (idna_data::kUnicodeVersion < r.since && c >= r.first && c <= r.last) return true;
    }
  }
  return false;
}

json load(const std::string& name) {
  json data = load_url_conformance(name);
  EXPECT_FALSE(data.is_null()) << name;
  return data;
}

// Empty when the parse matches the entry; otherwise what differs.
std::string mismatch(const json& entry, const Result<Url>& got) {
  if (entry.value("failure", false)) {
    return got ? "parsed as " + got->href() + ", expected a failure" : "";
  }
  if (!got) return "failed with \"" + got.error().text + "\"";
  const Url& url = *got;
  const std::pair<const char*, std::string> components[] = {
      {"href", url.href()},         {"protocol", url.protocol()}, {"username", url.username()},
      {"password", url.password()}, {"host", url.host()},         {"hostname", url.hostname()},
      {"port", url.port()},         {"pathname", url.pathname()}, {"search", url.search()},
      {"hash", url.hash()},
  };
  std::string diff;
  for (const auto& [key, value] : components) {
    if (entry.contains(key) && entry[key].get<std::string>() != value) {
      diff += std::string(key) + " is \"" + value + "\", expected " + entry[key].dump() + "; ";
    }
  }
  return diff;
}

Result<Url> parse_entry(const json& entry) {
  const std::string input = entry["input"];
  if (entry["base"].is_null()) return parse_url(input);
  auto base = parse_url(entry["base"].get<std::string>());
  if (!base) return base.error();
  return parse_url(input, *base);
}

// Counts one entry: a pass, a failure reported with what differs, or a
// difference that the entry's code points put out of scope, counted apart.
int judge(std::string_view file, const json& entry, const std::string& input, const std::string& diff, int& exempt) {
  if (diff.empty()) return 1;
  // The host conversion files only: every URL test entry must pass.
  if (file != "urltestdata.json" && out_of_scope(input)) {
    ++exempt;
    return 0;
  }
  ADD_FAILURE() << entry.dump() << "\n  " << diff;
  return 0;
}

TEST(UrlConformance, UrlTestData) {
  const json data = load("urltestdata.json");
  int run = 0, passed = 0, exempt = 0;
  for (const json& entry : data) {
    if (!entry.is_object()) continue;  // comments
    ++run;
    const std::string input = entry["input"];
    const std::string diff = mismatch(entry, parse_entry(entry));
    passed += judge("urltestdata.json", entry, input, diff, exempt);
  }
  EXPECT_GT(run, 800);
  std::printf("urltestdata.json: %d of %d entries pass, %d out of scope\n", passed, run, exempt);
}

// Hosts go through "https://<input>/x", as the standard's own harness does.
TEST(UrlConformance, ToAscii) {
  const json data = load("toascii.json");
  int run = 0, passed = 0, exempt = 0;
  for (const json& entry : data) {
    if (!entry.is_object()) continue;
    ++run;
    const std::string input = entry["input"];
    auto got = parse_url("https://" + input + "/x");
    std::string diff;
    if (entry["output"].is_null()) {
      if (got) diff = "parsed as " + got->href() + ", expected a failure";
    } else if (!got) {
      diff = "failed with \"" + got.error().text + "\"";
    } else if (got->hostname() != entry["output"].get<std::string>() || got->pathname() != "/x") {
      diff = "gave " + got->href();
    }
    passed += judge("toascii.json", entry, input, diff, exempt);
  }
  EXPECT_GT(run, 80);
  EXPECT_LE(exempt, 7) << "more differences than ICU 72's Unicode 15.0 explains";
  std::printf("toascii.json: %d of %d entries pass, %d out of scope\n", passed, run, exempt);
}

// As the standard's harness runs it: the host of "https://<input>/x", whose
// href is "https://<output>/x"; no output means a failure.
TEST(UrlConformance, IdnaTestV2) {
  const json data = load("IdnaTestV2.json");
  int run = 0, passed = 0, exempt = 0;
  for (const json& entry : data) {
    if (!entry.is_object() || entry["input"] == "") continue;
    ++run;
    const std::string input = entry["input"];
    auto got = parse_url("https://" + input + "/x");
    std::string diff;
    if (entry["output"].is_null()) {
      if (got) diff = "parsed as " + got->href() + ", expected a failure";
    } else if (!got) {
      diff = "failed with \"" + got.error().text + "\"";
    } else if (const std::string output = entry["output"]; got->host() != output || got->hostname() != output ||
                                                            got->pathname() != "/x" ||
                                                            got->href() != "https://" + output + "/x") {
      diff = "gave " + got->href();
    }
    passed += judge("IdnaTestV2.json", entry, input, diff, exempt);
  }
  EXPECT_GT(run, 2000);
  EXPECT_LE(exempt, 74) << "more differences than ICU 72's Unicode 15.0 explains";
  std::printf("IdnaTestV2.json: %d of %d entries pass, %d out of scope\n", passed, run, exempt);
}

// The normalised text is a fixed point: it parses again to itself.
TEST(UrlConformance, HrefParsesToItself) {
  for (const json& entry : load("urltestdata.json")) {
    if (!entry.is_object() || entry.value("failure", false)) continue;
    auto first = parse_entry(entry);
    ASSERT_TRUE(first) << entry.dump();
    auto again = parse_url(first->href());
    ASSERT_TRUE(again) << first->href() << ": " << again.error().text;
    EXPECT_EQ(again->href(), first->href());
  }
}

// The standard turns the DNS rules off: hyphens anywhere, symbols that STD3
// refuses, labels and domains of any length, empty labels.
TEST(Url, InternationalHostsWithoutDnsRules) {
  const std::string long_label(63, 'x'), long_domain(250, 'a');
  const std::pair<std::string, std::string> cases[] = {
      {"-\u00E9", "xn----bga"},
      {"\u00E9-", "xn----9fa"},
      {"ab--\u00E9", "xn--ab---epa"},
      {"\u00E9!", "xn--!-9fa"},
      {long_label + "\u00E9", "xn--" + long_label + "-2sf"},
      {"\u00E9." + long_domain, "xn--9ca." + long_domain},
      {"a..\u00E9", "a..xn--9ca"},
      {"FA\u00DF.de", "xn--fa-hia.de"},  // non-transitional: sharp s stays
  };
  for (const auto& [host, ascii] : cases) {
    auto url = parse_url("https://" + host + "/x");
    ASSERT_TRUE(url) << host << ": " << url.error().text;
    EXPECT_EQ(url->hostname(), ascii) << host;
  }
}

struct ErrorCase {
  std::string_view input;
  std::optional<std::string_view> base;
  std::string_view error;
};

TEST(Url, ErrorTexts) {
  const ErrorCase cases[] = {
      {"", std::nullopt, "relative URL without a base"},
      {" \t ", std::nullopt, "relative URL without a base"},
      {"example.com/path", std::nullopt, "relative URL without a base"},
      {"/path", std::nullopt, "relative URL without a base"},
      {"path", "mailto:someone@example.com", "relative URL with a cannot-be-a-base base"},
      {"?q", "data:text/plain,x", "relative URL with a cannot-be-a-base base"},
      {"http://", std::nullopt, "empty host"},
      {"https://user:pass@/path", std::nullopt, "empty host"},
      {"http://:80/", std::nullopt, "empty host"},
      {"sc://user@", std::nullopt, "empty host"},
      {"sc://:8080/", std::nullopt, "empty host"},
      {"http://example.com:65536/", std::nullopt, "invalid port number"},
      {"http://example.com:8o/", std::nullopt, "invalid port number"},
      {"sc://example.com:-1/", std::nullopt, "invalid port number"},
      {"http://1.2.3.4.5/", std::nullopt, "invalid IPv4 address"},
      {"http://256.1.1.1/", std::nullopt, "invalid IPv4 address"},
      {"http://0x100000000/", std::nullopt, "invalid IPv4 address"},
      {"http://example.09/", std::nullopt, "invalid IPv4 address"},
      {"http://[::1/", std::nullopt, "invalid IPv6 address"},
      {"http://[1::2::3]/", std::nullopt, "invalid IPv6 address"},
      {"http://[::1.2.3]/", std::nullopt, "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7]/", std::nullopt, "invalid IPv6 address"},
      {"http://exa mple.com/", std::nullopt, "invalid domain character"},
      {"http://exa%3Cmple.com/", std::nullopt, "invalid domain character"},
      {"http://%00/", std::nullopt, "invalid domain character"},
      {"sc://a<b/", std::nullopt, "invalid domain character"},
      {"http://xn--a.\u00DF/", std::nullopt, "invalid international domain name"},
      {"http://\u00AD/", std::nullopt, "invalid international domain name"},
      {"http://%FF.com/", std::nullopt, "invalid international domain name"},
      {"http://\uFFFD.com/", std::nullopt, "invalid international domain name"},
  };
  for (const ErrorCase& c : cases) {
    std::optional<Result<Url>> got;
    if (c.base) {
      auto base = parse_url(*c.base);
      ASSERT_TRUE(base) << *c.base;
      got.emplace(parse_url(c.input, *base));
    } else {
      got.emplace(parse_url(c.input));
    }
    ASSERT_FALSE(*got) << c.input << " parsed as " << (*got)->href();
    EXPECT_EQ(got->error().text, c.error) << c.input;
  }
}

TEST(Url, InvalidUtf8IsAnError) {
  const std::string_view cases[] = {
      "http://ex\xFF" "ample.com/",       // not a UTF-8 byte, in the host
      "http://example.com/\xC0\xAF",       // overlong "/"
      "http://example.com/\xED\xA0\x80",   // a surrogate
      "http://example.com/#\xE2\x82",      // cut-off sequence at the end
      "https://example.com/?q=\xF4\x90\x80\x80",  // above U+10FFFF
      "\x80http://example.com/",           // stray continuation byte first
      "mailto:\xF5@example.com",
  };
  auto base = parse_url("https://example.com/dir/");
  ASSERT_TRUE(base);
  for (std::string_view input : cases) {
    auto alone = parse_url(input);
    ASSERT_FALSE(alone) << input;
    EXPECT_EQ(alone.error().text, "invalid domain character");
    auto relative = parse_url(input, *base);
    ASSERT_FALSE(relative) << input;
    EXPECT_EQ(relative.error().text, "invalid domain character");
  }
  // The same code points, well-formed, are fine outside the host.
  auto fine = parse_url("https://example.com/\xE2\x82\xAC?q=\xF4\x8F\xBF\xBF");
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->href(), "https://example.com/%E2%82%AC?q=%F4%8F%BF%BF");
}

TEST(Url, TextOf4GiBIsRefused) {
  const std::size_t size = std::size_t{1} << 32;
  // Reserved, never touched: the length alone decides.
#ifdef _WIN32
  void* block = VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS);
  if (!block) GTEST_SKIP() << "cannot reserve 4 GiB of address space";
  auto got = parse_url(std::string_view(static_cast<const char*>(block), size));
  VirtualFree(block, 0, MEM_RELEASE);
#else
  void* block = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (block == MAP_FAILED) GTEST_SKIP() << "cannot reserve 4 GiB of address space";
  auto got = parse_url(std::string_view(static_cast<const char*>(block), size));
  munmap(block, size);
#endif
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "URLs more than 4 GB are not supported");
}

struct SchemeCase {
  std::string_view input;
  std::string_view scheme;
  bool has_host;
  std::string_view href;
};

TEST(Url, SchemeAndHost) {
  const SchemeCase cases[] = {
      {"HTTPS://Example.COM", "https", true, "https://example.com/"},
      {"Http://user@example.com:80/a", "http", true, "http://user@example.com/a"},
      {"file:///etc/hosts", "file", true, "file:///etc/hosts"},  // the empty host
      {"file://localhost/etc", "file", true, "file:///etc"},
      {"sc://", "sc", true, "sc://"},
      {"mailto:someone@example.com", "mailto", false, "mailto:someone@example.com"},
      {"sc:/a//b", "sc", false, "sc:/a//b"},
      {"about:blank", "about", false, "about:blank"},
  };
  for (const SchemeCase& c : cases) {
    auto got = parse_url(c.input);
    ASSERT_TRUE(got) << c.input;
    EXPECT_EQ(got->scheme(), c.scheme) << c.input;
    EXPECT_EQ(got->has_host(), c.has_host) << c.input;
    EXPECT_EQ(got->href(), c.href) << c.input;
  }
}

}  // namespace
}  // namespace velloran
