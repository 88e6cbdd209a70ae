#include "common/url.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace velloran {
namespace {

using nlohmann::json;

// Conformance entries this parser does not meet, each with its reason. The
// test checks that each still differs, so an entry that starts to pass must
// leave the list.
struct OutOfScope {
  std::string_view file;
  std::string_view input;
  std::string_view reason;
};
constexpr OutOfScope kOutOfScope[] = {
    {"toascii.json", "a\u2020--", "libidn2 applies the hyphen rules to every non-ASCII label (CheckHyphens)"},
    {"toascii.json", "-\u2020", "libidn2 applies the hyphen rules to every non-ASCII label (CheckHyphens)"},
    {"toascii.json", "x01234567890123456789012345678901234567890123456789012345678901\u2020",
     "libidn2 refuses labels above 63 code points (VerifyDnsLength)"},
    {"toascii.json", "look\u180Eout.net", "libidn2's mapping table predates U+180E becoming ignored"},
    {"toascii.json", "look\u206Bout.net", "libidn2's mapping table predates U+206B becoming ignored"},
    {"toascii.json", "\u04C0.com", "libidn2's mapping table predates U+04C0 becoming mapped"},
    {"toascii.json", "\U0002F868.com", "libidn2's mapping table predates U+2F868 being mapped to U+36FC"},
    {"toascii.json", "\u2183.com", "libidn2's mapping table predates U+2183 becoming mapped"},
    {"toascii.json", "\u1E9E.com", "libidn2's mapping table maps U+1E9E to \"ss\", newer tables to U+00DF"},
    {"toascii.json", "\u1E9E.foo.com", "libidn2's mapping table maps U+1E9E to \"ss\", newer tables to U+00DF"},
};

const OutOfScope* out_of_scope(std::string_view file, std::string_view input) {
  for (const OutOfScope& o : kOutOfScope) {
    if (o.file == file && o.input == input) return &o;
  }
  return nullptr;
}

json load(const std::string& name) {
  std::ifstream in(std::string(VELLORAN_CONFORMANCE_DIR) + "/url/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return json::parse(in);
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

// Counts one entry: a pass, a failure reported with what differs, or an
// out-of-scope entry, which must still fail.
int judge(std::string_view file, const json& entry, const std::string& input, const std::string& diff) {
  if (const OutOfScope* o = out_of_scope(file, input)) {
    EXPECT_FALSE(diff.empty()) << "now passes, remove it from the list: " << input << " (" << o->reason << ")";
    return 0;
  }
  if (!diff.empty()) ADD_FAILURE() << entry.dump() << "\n  " << diff;
  return diff.empty() ? 1 : 0;
}

TEST(UrlConformance, UrlTestData) {
  const json data = load("urltestdata.json");
  int run = 0, passed = 0;
  for (const json& entry : data) {
    if (!entry.is_object()) continue;  // comments
    ++run;
    const std::string input = entry["input"];
    const std::string diff = mismatch(entry, parse_entry(entry));
    passed += judge("urltestdata.json", entry, input, diff);
  }
  EXPECT_GT(run, 800);
  std::printf("urltestdata.json: %d of %d entries pass\n", passed, run);
}

// Hosts go through "https://<input>/x", as the standard's own harness does.
TEST(UrlConformance, ToAscii) {
  const json data = load("toascii.json");
  int run = 0, passed = 0;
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
    passed += judge("toascii.json", entry, input, diff);
  }
  EXPECT_GT(run, 80);
  std::printf("toascii.json: %d of %d entries pass, %zu out of scope\n", passed, run, std::size(kOutOfScope));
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
  void* block = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (block == MAP_FAILED) GTEST_SKIP() << "cannot reserve 4 GiB of address space";
  auto got = parse_url(std::string_view(static_cast<const char*>(block), size));
  munmap(block, size);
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
