#pragma once
// The WHATWG URL Standard's basic URL parser and serializer.
//
// A Url keeps its normalised serialisation (href) and the offsets of each
// component inside it, so the getters are slices and copying a Url is one
// string copy.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velloran {

class UrlParser;

struct Url {
  std::string href() const { return href_; }
  std::string protocol() const;  // scheme plus ":"
  std::string username() const;
  std::string password() const;
  std::string host() const;  // hostname plus ":port" for a non-default port
  std::string hostname() const;
  std::string port() const;  // "" when absent or the scheme's default
  std::string pathname() const;
  std::string search() const;  // "" or "?" plus a non-empty query
  std::string hash() const;    // "" or "#" plus a non-empty fragment

  const std::string& scheme() const { return scheme_; }  // without ":"
  // The host is non-null. Special URLs always have one; "file:///x" has the
  // empty host; "mailto:x" and "sc:/x" have none.
  bool has_host() const { return has_host_; }

 private:
  friend class UrlParser;
  Url() = default;

  static constexpr std::uint32_t kNone = UINT32_MAX;

  std::string_view slice(std::uint32_t begin, std::uint32_t end) const {
    return std::string_view(href_).substr(begin, end - begin);
  }
  std::uint32_t path_end() const;

  std::string href_;
  std::string scheme_;
  // href_ is laid out as
  //   scheme ":" ["//" [username [":" password] "@"] host [":" port]] ["/."] path ["?" query] ["#" fragment]
  std::uint32_t scheme_end_ = 0;     // the ":" after the scheme
  std::uint32_t username_end_ = 0;   // end of the username ("//" + username starts after scheme_end_)
  std::uint32_t host_start_ = 0;
  std::uint32_t host_end_ = 0;
  std::uint32_t path_start_ = 0;
  std::uint32_t query_start_ = kNone;     // the "?", when there is a query
  std::uint32_t fragment_start_ = kNone;  // the "#", when there is a fragment
  std::int32_t port_ = -1;
  std::uint8_t kind_ = 0;  // which special scheme, if any
  bool has_host_ = false;
  bool opaque_path_ = false;
};

// Parses text as an absolute URL. Fails with "relative URL without a base"
// for a relative reference, the empty text included.
Result<Url> parse_url(std::string_view text);
// Parses text as a URL reference resolved against base.
Result<Url> parse_url(std::string_view text, const Url& base);

}  // namespace velloran
