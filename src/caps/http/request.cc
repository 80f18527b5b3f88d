/*
 * Turns a page's method, URL text and header pairs into the Request sent to the network, or into
 * the first protocol error found. BuildRequest runs Method, then ParseURL, then UpstreamHeaders,
 * and stops at the first failure. It then gives each header a canonical name, turns its value into
 * one byte per character and keeps a User-Agent slot at the front. The functions keep no state and
 * share only the constant name tables. DeclaredLength stands apart and reads the content-length
 * the page declared.
 */
#include "caps/http/request.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <unordered_map>

#include "base/text.h"
#include "json/utf8.h"

namespace zelk::caps::http {
namespace {

// Names the page never sets itself: the client owns them, or they are
// about the hop to the proxy.
constexpr std::array<std::string_view, 5> kDroppedOwn = {"host", "content-length", "accept-encoding", "expect",
                                                         "proxy-authorization"};

// Matched case-insensitively; the error names the table spelling, so "Connect" reports "method
// CONNECT is not allowed".
constexpr std::array<std::string_view, 3> kRefused = {"CONNECT", "TRACE", "TRACK"};
// These go out in the table's upper-case spelling; any other token keeps the case the page sent.
constexpr std::array<std::string_view, 6> kNormalised = {"DELETE", "GET", "HEAD", "OPTIONS", "POST", "PUT"};

// ASCII only: bytes outside A to Z, including any above 0x7F, pass unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Only space, tab, CR and LF; trimItem below also strips VT and FF.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Trims the white space of a list item (space, tab, CR, LF, VT, FF).
std::string_view trimItem(std::string_view s) {
  auto space = [](char c) { return isSpace(c) || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Both tables are lower-case, so callers must pass a lower-cased name.
bool dropped(std::string_view name) {
  return std::find(kDroppedOwn.begin(), kDroppedOwn.end(), name) != kDroppedOwn.end() ||
         std::find(kHopByHop.begin(), kHopByHop.end(), name) != kHopByHop.end();
}

// Tab, U+0020 to U+007E and U+0080 to U+00FF, as valid UTF-8.
bool validValue(std::string_view v) {
  while (!v.empty()) {
    // A zero length is treated as invalid UTF-8 and refuses the whole value.
    size_t n = json::ValidRuneLength(v);
    if (n == 0) return false;
    if (n == 1) {
      char c = v[0];
      if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    } else {
      // Two bytes starting C2 or C3 are U+0080 to U+00FF.
      auto lead = static_cast<unsigned char>(v[0]);
      // Any longer rune is refused: "\xc4\x80" (U+0100) has lead C4, and a three-byte sequence
      // fails n != 2.
      if (n != 2 || (lead != 0xC2 && lead != 0xC3)) return false;
    }
    v.remove_prefix(n);
  }
  return true;
}

bool isSchemeChar(char c, bool first) {
  bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return letter;
  return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The host part of an authority without credentials: the text before the
// port, brackets of an IPv6 literal kept.
std::string_view authorityHost(std::string_view hostport) {
  if (!hostport.empty() && hostport.front() == '[') {
    size_t close = hostport.find(']');
    return close == std::string_view::npos ? hostport : hostport.substr(0, close + 1);
  }
  // "a.test:80" gives "a.test"; ":80" gives "", which ParseURL reports as "url has no host".
  return hostport.substr(0, hostport.find(':'));
}

}  // namespace

// An empty string, or any byte at or above 0x80, fails.
bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

base::Result<std::string> Method(std::string_view text) {
  // The token test comes first, so "GE T" reports "method is not a token" rather than a refusal.
  if (!IsToken(text)) return ProtoErr("method is not a token");
  for (std::string_view m : kRefused) {
    if (equalFold(text, m)) return ProtoErr(fmt::format("method {} is not allowed", m));
  }
  for (std::string_view m : kNormalised) {
    if (equalFold(text, m)) return std::string(m);
  }
  return std::string(text);
}

base::Result<url::Url> ParseURL(std::string_view text) {
  // The checks run on the text as sent, before the URL parser's forgiving
  // rewrites (dropped tabs and newlines, "http:host" read as
  // "http://host/") could hide what the page wrote.
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ') return ProtoErr("url does not parse");
  }
  // "/relative" has no colon and reports "url is not http or https"; only a leading colon reports
  // "url does not parse".
  size_t colon = text.find(':');
  bool schemeOk = colon != std::string_view::npos && colon > 0;
  for (size_t i = 0; schemeOk && i < colon; ++i) schemeOk = isSchemeChar(text[i], i == 0);
  if (!schemeOk) return ProtoErr(colon == 0 ? "url does not parse" : "url is not http or https");
  std::string scheme = toLower(text.substr(0, colon));
  if (scheme != "http" && scheme != "https") return ProtoErr("url is not http or https");
  std::string_view rest = text.substr(colon + 1);
  // "http:example.test" and "http:/example.test" fail here with "url has no host".
  if (!rest.starts_with("//")) return ProtoErr("url has no host");
  std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
  // The last '@' splits userinfo from host, so an '@' inside the userinfo stays on the credentials
  // side.
  size_t at = authority.rfind('@');
  std::string_view hostport = at == std::string_view::npos ? authority : authority.substr(at + 1);
  // The host is checked before credentials, so a URL with an empty host and userinfo reports "url
  // has no host".
  if (authorityHost(hostport).empty()) return ProtoErr("url has no host");
  if (at != std::string_view::npos) return ProtoErr("url includes credentials");

  auto parsed = url::Parse(text);
  if (!parsed.ok()) return ProtoErr("url does not parse");
  if (parsed->Hostname().empty()) return ProtoErr("url has no host");
  if (parsed->HasCredentials()) return ProtoErr("url includes credentials");
  if (!parsed->Fragment().has_value()) return parsed;
  // The fragment is removed by re-parsing the fragment-free Href: ".../p#frag" becomes ".../p".
  auto bare = url::Parse(parsed->Href(/*excludeFragment=*/true));
  if (!bare.ok()) return ProtoErr("url does not parse");
  return bare;
}

// Every "connection" header counts, in any case. "close, X-Secret ,," yields {"close",
// "x-secret"}: items are trimmed, empty ones skipped and repeats merged by the set.
std::set<std::string> ConnectionTokens(const std::vector<Pair>& pairs) {
  std::set<std::string> tokens;
  for (const auto& [name, value] : pairs) {
    if (!equalFold(name, "connection")) continue;
    std::string_view v = value;
    while (true) {
      size_t comma = v.find(',');
      std::string_view item = trimItem(v.substr(0, comma));
      if (!item.empty()) tokens.insert(toLower(item));
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return tokens;
}

// Runs two passes. The first checks names, drops unwanted ones and joins repeats; the second trims
// and checks values. A bad name is therefore reported before any bad value, and dropped names'
// values are never checked.
base::Result<std::vector<Header>> UpstreamHeaders(const std::vector<Pair>& pairs) {
  // Collected before the loop, so a header listed in a later Connection header is dropped even
  // when it came first.
  std::set<std::string> tokens = ConnectionTokens(pairs);
  std::vector<Header> out;
  // A head of up to 1 MiB may hold many thousands of names.
  std::unordered_map<std::string, size_t> at;
  for (const auto& [name, value] : pairs) {
    if (!IsToken(name)) return ProtoErr(fmt::format("header name {} is not a token", base::Quote(name)));
    std::string key = toLower(name);
    if (dropped(key) || tokens.contains(key)) continue;
    // Maps each lower-case name to its index in out, so a repeat joins at the first occurrence's
    // place.
    auto [it, added] = at.emplace(key, out.size());
    if (added) {
      out.push_back({std::move(key), value});
      continue;
    }
    Header& earlier = out[it->second];
    // Only the ends of the joined value are trimmed later; spaces inside each joined piece stay.
    earlier.value += earlier.name == "cookie" ? "; " : ", ";
    earlier.value += value;
  }
  bool ranged = false;
  for (Header& h : out) {
    // Trimming comes before validation, so " \t v v \r\n" passes as "v v", while an inner newline
    // still fails.
    h.value = std::string(trim(h.value));
    if (!validValue(h.value)) return ProtoErr(fmt::format("header {} has an invalid value", h.name));
    ranged = ranged || h.name == "range" || h.name == "if-range";
  }
  // The page's own accept-encoding was dropped above, so this is always the only one, added last.
  if (!ranged) out.push_back({"accept-encoding", std::string(kAcceptEncoding)});
  return out;
}

// Values are trimmed. The first non-empty one is recorded, and any later value that differs makes
// the result -1. So "", "7" gives 7, but "7", "" gives -1 because "" differs from "7".
std::int64_t DeclaredLength(const std::vector<Pair>& pairs) {
  std::optional<std::string_view> first;
  std::string_view last;
  bool seen = false;
  for (const auto& [name, value] : pairs) {
    if (!equalFold(name, "content-length")) continue;
    std::string_view v = trim(value);
    if (first && v != *first) return -1;
    if (!first && !v.empty()) first = v;
    last = v;
    seen = true;
  }
  if (!seen || last.empty()) return -1;
  // Only plain digits pass, so "+5", "-5", "5 5" and "0x10" fail before from_chars.
  for (char c : last) {
    if (c < '0' || c > '9') return -1;
  }
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(last.data(), last.data() + last.size(), n);
  // "9223372036854775808" overflows std::int64_t, so from_chars reports an error and -1 is
  // returned.
  if (ec != std::errc() || end != last.data() + last.size()) return -1;
  return n;
}

// Each letter at the start or after '-' is upper-cased and every other letter lower-cased: "a--b"
// gives "A--B".
std::string CanonicalName(std::string_view lowerName) {
  std::string out(lowerName);
  bool up = true;
  for (char& c : out) {
    if (up && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!up && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    up = c == '-';
  }
  return out;
}

std::string Latin1Bytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if ((b == 0xC2 || b == 0xC3) && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      // C3 A9 gives (0x03 << 6) | 0x29 = 0xE9, and C2 80 gives 0x80. A lone C2 or C3 at the very
      // end is copied as is.
      out.push_back(static_cast<char>(((b & 0x1F) << 6) | (next & 0x3F)));
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(b));
  }
  return out;
}

base::Result<Request> BuildRequest(std::string_view urlText, std::string_view methodText,
                                   const std::vector<Pair>& pairs) {
  auto method = Method(methodText);
  if (!method.ok()) return method.error();
  auto u = ParseURL(urlText);
  if (!u.ok()) return u.error();
  auto headers = UpstreamHeaders(pairs);
  if (!headers.ok()) return headers.error();
  // host comes from the parsed URL; any Host pair from the page was dropped by UpstreamHeaders.
  Request req{.method = std::move(*method), .url = std::move(*u)};
  req.host = req.url.HostPort();
  // An empty User-Agent makes the client send none; the page's replaces it.
  req.headers.push_back({"User-Agent", ""});
  // Names are unique after UpstreamHeaders; only the User-Agent entry may
  // be taken over.
  for (const Header& h : *headers) {
    std::string name = CanonicalName(h.name);
    // UpstreamHeaders let through only C2/C3 multibyte runes, which is the input Latin1Bytes
    // handles.
    std::string value = Latin1Bytes(h.value);
    if (name == "User-Agent") {
      // The value is replaced in place, so User-Agent stays first whatever position the page gave
      // it.
      req.headers.front().value = std::move(value);
    } else {
      req.headers.push_back({std::move(name), std::move(value)});
    }
  }
  return req;
}

}  // namespace zelk::caps::http
