// The rules that turn the page's request head into the request sent to the
// network: the method, the URL and the headers. The page never chooses the
// Host, the body's length, the content codings offered or hop-by-hop
// headers.
//
// Every failure is a protocol error (see "caps/http/head.h").
//
// Thread-safety: pure functions.
#ifndef ZELK_CAPS_HTTP_REQUEST_H_
#define ZELK_CAPS_HTTP_REQUEST_H_

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "caps/http/head.h"
#include "url/url.h"

namespace zelk::caps::http {

// Hop-by-hop header names, never passed on in either direction.
inline constexpr std::array<std::string_view, 7> kHopByHop = {
    "connection", "keep-alive", "proxy-connection", "te", "trailer", "transfer-encoding", "upgrade"};

// What every request offers: the codings the response side decodes.
inline constexpr std::string_view kAcceptEncoding = "gzip, deflate, br";

// One outgoing header: a lower-case name and its value as text (every
// character at most U+00FF once UpstreamHeaders has passed it).
struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};

// An RFC 9110 token: non-empty, letters, digits and !#$%&'*+-.^_`|~.
bool IsToken(std::string_view text);

// The method to send: CONNECT, TRACE and TRACK are refused ("method CONNECT
// is not allowed"); DELETE, GET, HEAD, OPTIONS, POST and PUT in any case go
// out upper-case; any other token as sent.
base::Result<std::string> Method(std::string_view text);

// The absolute http or https URL to fetch, without its fragment. Refused:
// "url does not parse", "url is not http or https", "url has no host",
// "url includes credentials".
base::Result<url::Url> ParseURL(std::string_view text);

// The lower-case names the page's own "connection" headers list.
std::set<std::string> ConnectionTokens(const std::vector<Pair>& pairs);

// The page's headers as they go out: names checked and lower-cased, dropped
// names (Host, Content-Length, Accept-Encoding, Expect,
// Proxy-Authorization, hop-by-hop and connection-listed names) left out,
// repeats joined (cookie with "; ", others with ", ") at the first one's
// place, values trimmed and checked; then "accept-encoding: gzip, deflate,
// br" unless the page asked for a range. Errors: "header name \"x y\" is not
// a token" (every name is tested before any value), "header x has an
// invalid value".
base::Result<std::vector<Header>> UpstreamHeaders(const std::vector<Pair>& pairs);

// The body length the page declared in content-length, or -1 when it
// declared none usable (absent, conflicting, not plain digits, too large).
std::int64_t DeclaredLength(const std::vector<Pair>& pairs);

// "x-request-id" as "X-Request-Id".
std::string CanonicalName(std::string_view lower);

// UTF-8 text of characters up to U+00FF as one byte per character (the
// isomorphic encoding). Characters above U+00FF must not occur.
std::string Latin1Bytes(std::string_view text);

// The request that goes out.
struct Request {
  std::string method;
  url::Url url;
  // The URL's host and port as written; the Host header.
  std::string host;
  // Canonical names with byte values, in order of first appearance; a
  // "User-Agent" with an empty value means none is sent.
  std::vector<Header> headers;
};

// Method, then ParseURL, then UpstreamHeaders; the first error wins.
base::Result<Request> BuildRequest(std::string_view url, std::string_view method, const std::vector<Pair>& pairs);

}  // namespace zelk::caps::http

#endif  // ZELK_CAPS_HTTP_REQUEST_H_
