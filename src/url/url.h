// WHATWG URL parsing: the basic URL parser, the host parser and the
// serialisations of a URL's parts, as browsers apply them.
//
// Input is UTF-8. Every serialised part is ASCII: non-ASCII code points are
// percent-encoded (paths, queries, fragments, credentials, opaque hosts) or
// turned into Punycode (domains). Bytes that are not valid UTF-8 are
// percent-encoded as they are, or make a domain fail.
//
// Parsing never throws and is linear in the input's length; the memory a URL
// holds is bounded by a small multiple of the input's length.
//
// Thread-safety: all functions are pure; a `Url` is a value and may be read
// from any number of threads at once.

#ifndef ZELK_URL_URL_H_
#define ZELK_URL_URL_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace zelk::url {

// What a URL's host is. kNone: the URL has no host (a null host, as in
// "mailto:x" or "sc:/p"); kEmpty: an empty host ("file:///p", "sc:///p").
enum class HostType : std::uint8_t {
  kNone,
  kEmpty,
  kDomain,
  kIPv4,
  kIPv6,
  kOpaque,
};

// The errors of Parse and ParseHost (compare with base::Is).
inline const base::Error ErrInvalidURL = base::Error::New("url: invalid URL");
inline const base::Error ErrInvalidHost = base::Error::New("url: invalid host");

// A parsed host.
struct Host {
  HostType type = HostType::kNone;
  // Serialised host: a lower-case ASCII domain, a dotted IPv4 address, an
  // IPv6 address in brackets in its compressed form, or an opaque host
  // (percent-encoded). Empty for kNone and kEmpty.
  std::string text;
  // The address of kIPv4 (host order) and kIPv6 (pieces, most significant
  // first); zero otherwise.
  std::uint32_t ipv4 = 0;
  std::array<std::uint16_t, 8> ipv6{};

  friend bool operator==(const Host&, const Host&) = default;
};

// The host parser. `notSpecial` is the standard's "isOpaque" flag: set for
// URLs whose scheme is not special, where a host that is not an IPv6
// address is kept as an opaque host. Fails (an error) for forbidden code
// points, invalid IPv4 or IPv6 addresses and domains that IDNA rejects.
// An empty input fails unless `notSpecial` is set, where it gives kEmpty.
// Failures are ErrInvalidHost.
base::Result<Host> ParseHost(std::string_view input, bool notSpecial = false);

// True for "ftp", "file", "http", "https", "ws" and "wss" (lower case).
bool IsSpecialScheme(std::string_view scheme);

// The default port of a special scheme ("http" 80, "https" 443, "ws" 80,
// "wss" 443, "ftp" 21); none for every other scheme, "file" included.
std::optional<std::uint16_t> DefaultPort(std::string_view scheme);

class Url;

// The basic URL parser without state override: parses `input` (leading and
// trailing C0 controls and spaces are dropped, tabs and newlines anywhere
// removed) against `base` when given. Fails for inputs that are not URLs:
// ErrInvalidHost when the host is what fails, else ErrInvalidURL (also for
// the rare input whose serialisation would pass 4 GiB).
base::Result<Url> Parse(std::string_view input, const Url* base = nullptr);

// A parsed URL. Getters return the parts as the URL Standard's API
// serialises them (the JavaScript `URL` object's attributes).
class Url {
 public:
  // An empty value (no scheme, no host, no path); URLs come from Parse.
  Url() = default;

  // Full serialisation ("href"); with `excludeFragment` the "#" part is left
  // out.
  std::string Href(bool excludeFragment = false) const;
  // Scheme followed by ":" ("protocol").
  std::string Protocol() const;
  // Scheme alone, lower case.
  std::string_view Scheme() const { return Part(0, schemeEnd_); }
  std::string_view Username() const { return Part(usernameStart_, usernameEnd_); }
  std::string_view Password() const { return Part(passwordStart_, passwordEnd_); }
  // Host and, when the URL has a port, ":" and the port ("host").
  std::string HostPort() const;
  // Serialised host; empty when there is none ("hostname").
  std::string_view Hostname() const { return Part(hostStart_, hostEnd_); }
  HostType HostKind() const { return hostType_; }
  // The port as decimal text; empty when the URL has none (a special
  // scheme's default port is never kept).
  std::string Port() const;
  std::optional<std::uint16_t> PortNumber() const;
  // The path: an opaque path whole, else each segment preceded by "/"
  // ("pathname").
  std::string_view Pathname() const { return Part(pathStart_, pathEnd_); }
  bool HasOpaquePath() const { return opaquePath_; }
  // "?" and the query when the query is non-empty, else empty ("search").
  std::string Search() const;
  // The query without "?"; none when the URL has no query.
  std::optional<std::string_view> Query() const;
  // "#" and the fragment when the fragment is non-empty, else empty
  // ("hash").
  std::string Hash() const;
  // The fragment without "#"; none when the URL has no fragment.
  std::optional<std::string_view> Fragment() const;
  // The serialised origin: scheme "://" host [":" port] for tuple origins,
  // "null" for opaque ones. A blob URL takes the origin of the URL in its
  // path when that is http or https.
  std::string Origin() const;
  bool IsSpecial() const { return special_; }
  bool HasCredentials() const { return usernameEnd_ != usernameStart_ || passwordEnd_ != passwordStart_; }

  // The "hostname" setter: runs the basic URL parser on `value` in the
  // hostname state with a state override. Returns false, leaving the URL as
  // it was, when the URL has an opaque path or the value is not a valid host
  // for this URL (an empty host of a special URL, a ":" outside brackets, a
  // host the host parser rejects). Like the setter, it reads the value only
  // up to the first "/", "?" or "#" (and "\" for special URLs).
  bool SetHostname(std::string_view value);

  friend bool operator==(const Url&, const Url&) = default;

 private:
  friend class Parser;

  std::string_view Part(std::uint32_t begin, std::uint32_t end) const {
    return std::string_view(href_).substr(begin, end - begin);
  }

  // The serialisation, and where each part lies in it.
  std::string href_;
  std::uint32_t schemeEnd_ = 0;  // the ":" after the scheme
  std::uint32_t usernameStart_ = 0;
  std::uint32_t usernameEnd_ = 0;
  std::uint32_t passwordStart_ = 0;
  std::uint32_t passwordEnd_ = 0;
  std::uint32_t hostStart_ = 0;
  std::uint32_t hostEnd_ = 0;
  std::uint32_t pathStart_ = 0;  // after the "/." that keeps "//" paths apart
  std::uint32_t pathEnd_ = 0;
  std::uint32_t queryStart_ = 0;  // after the "?"
  std::uint32_t queryEnd_ = 0;
  std::uint32_t fragmentStart_ = 0;  // after the "#"
  std::int32_t port_ = -1;           // -1: no port
  HostType hostType_ = HostType::kNone;
  bool hasQuery_ = false;
  bool hasFragment_ = false;
  bool opaquePath_ = false;
  bool special_ = false;
};

}  // namespace zelk::url

#endif  // ZELK_URL_URL_H_
