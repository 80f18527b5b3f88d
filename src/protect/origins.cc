#include "protect/origins.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <cstdio>
#include <cstring>
#include <cstdlib>

#include "base/text.h"
#include "protect/rules.h"
#include "protect/urls.h"

namespace zelk::protect {
namespace {

using internal::Contains;
using internal::Under;

bool IsIP(std::string_view host) {
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  std::string text(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

void AddUnique(std::vector<std::string>& list, std::string item) {
  if (!Contains(list, item)) list.push_back(std::move(item));
}

// Patterns for one host: the host alone when it is an IP address, else the
// host and the host with a trailing dot.
void AddPatterns(std::vector<std::string>& out, std::string_view prefix, std::string_view host,
                 std::string_view suffix) {
  std::vector<std::string> forms{std::string(host)};
  if (!IsIP(host)) forms.push_back(std::string(host) + ".");
  for (const std::string& form : forms) AddUnique(out, fmt::format("{}{}{}/*", prefix, form, suffix));
}

struct OriginParts {
  std::string scheme;
  std::string host;
  std::string port;  // empty when the origin has none
};

// Splits scheme://host[:port], the host possibly an IPv6 address in
// brackets.
OriginParts Split(std::string_view origin) {
  OriginParts p;
  std::size_t sep = origin.find("://");
  p.scheme = std::string(origin.substr(0, sep));
  std::string_view rest = sep == std::string_view::npos ? std::string_view() : origin.substr(sep + 3);
  std::size_t colon = rest.rfind(':');
  std::size_t bracket = rest.rfind(']');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    p.port = std::string(rest.substr(colon + 1));
    rest = rest.substr(0, colon);
  }
  p.host = std::string(rest);
  return p;
}

char Fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsBreak(char c) { return c == '\t' || c == '\r' || c == '\n'; }

// Whether a name of `lists` (lowercase) occurs in `text` read as the URL
// parser reads hosts: letters lowered and, with `breaks`, tabs and line
// breaks dropped. The text is folded a piece at a time into one small
// buffer: a screenshot's megabytes of data are never copied whole.
bool FoldedHolds(std::string_view text, bool breaks, std::initializer_list<const catalog::Strings*> lists) {
  std::size_t longest = 0;
  for (const catalog::Strings* l : lists) {
    for (const std::string& n : *l) {
      if (n.empty()) return true;  // found anywhere, as by find
      longest = std::max(longest, n.size());
    }
  }
  if (longest == 0) return false;
  constexpr std::size_t kPiece = 64 * 1024;
  // Each piece starts with the end of the one before, where a name may
  // begin that this piece completes.
  const std::size_t overlap = longest - 1;
  std::string piece(overlap + kPiece, '\0');
  std::size_t kept = 0, at = 0;
  while (at < text.size()) {
    std::size_t n = kept;
    for (; at < text.size() && n < piece.size(); ++at) {
      char c = text[at];
      if (breaks && IsBreak(c)) continue;
      piece[n++] = Fold(c);
    }
    std::string_view folded(piece.data(), n);
    for (const catalog::Strings* l : lists) {
      for (const std::string& name : *l) {
        if (folded.find(name) != std::string_view::npos) return true;
      }
    }
    kept = std::min(overlap, n);
    std::memmove(piece.data(), piece.data() + n - kept, kept);
  }
  return false;
}

// No byte above 0x7f.
bool Ascii(std::string_view text) {
  std::uint64_t any = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    any |= word;
  }
  for (; i < text.size(); ++i) any |= static_cast<unsigned char>(text[i]);
  return (any & 0x8080808080808080ULL) == 0;
}

}  // namespace

bool Origins::URL(std::string_view text) const {
  const internal::Rules& r = internal::Get();
  // Without the catalogue nothing can be judged: fail closed.
  if (r.loadError) return true;
  const catalog::ProtectedOrigins& po = r.catalog;
  std::optional<url::Url> u = internal::Alias(internal::Unwrap(internal::Parse(text), r), r);
  if (!u) return false;
  std::string s = internal::SchemeOf(*u);
  if (Contains(po.anySchemes, s)) return true;
  if (Contains(po.protectedSchemes, s)) return !Contains(po.schemeExceptions, s + "://" + internal::HostOf(*u));
  if (Contains(po.schemes, s)) {
    std::string h = internal::HostOf(*u);
    if (Contains(po.hosts, h)) return true;
    for (const std::string& d : po.domains) {
      if (Under(h, d)) return true;
    }
  }
  std::string o = internal::OriginOf(u);
  return !o.empty() && Contains(extra_, o);
}

bool Origins::Loaded(std::string_view url) const { return URL(url) || Unparseable(url); }

bool Origins::Target(std::string_view url, bool previous, int opener) const {
  if (Inheriting(url)) return previous || opener == kOpenerProtected || opener == kOpenerUnseen;
  return Loaded(url);
}

bool Origins::TargetWith(std::string_view url, std::string_view type, bool previous, int opener,
                         std::string_view documentURL, std::string_view errorURL, bool loading) const {
  if (HiddenType(type)) return true;
  if (ErrorPage(url, documentURL, errorURL, loading)) return previous;
  return Target(url, previous, opener);
}

bool Origins::CookieDomain(std::string_view domain) const {
  const internal::Rules& r = internal::Get();
  if (r.loadError) return true;
  std::string d = internal::Lower(domain);
  if (d.starts_with('.')) d.erase(0, 1);
  if (d.ends_with('.')) d.pop_back();
  if (d.empty()) return false;
  for (const std::string& protectedDomain : r.catalog.domains) {
    if (Under(d, protectedDomain) || Under(protectedDomain, d)) return true;
  }
  for (const std::string& h : r.catalog.hosts) {
    if (Under(h, d)) return true;
  }
  for (const std::string& h : hosts_) {
    if (Under(h, d)) return true;
  }
  return false;
}

bool Origins::StorageKey(std::string_view key) const {
  std::size_t start = 0;
  for (bool first = true;; first = false) {
    std::size_t end = key.find('^', start);
    std::string_view part = key.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (first) {
      if (URL(part)) return true;
    } else if (part.starts_with('0') && URL(part.substr(1))) {
      return true;
    }
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

bool Origins::MayNameHost(std::string_view text) const {
  const internal::Rules& r = internal::Get();
  if (r.loadError) return true;
  // Texts can be megabytes long (a screenshot's data): these passes look at
  // eight bytes at a time, or let memchr do it.
  if (text.find('%') != std::string_view::npos || !Ascii(text)) return true;
  // The URL parser drops tabs and line breaks anywhere, so "wend\tle" names
  // the same host as "wendle".
  const bool breaks = text.find('\t') != std::string_view::npos || text.find('\r') != std::string_view::npos ||
                      text.find('\n') != std::string_view::npos;
  if (FoldedHolds(text, breaks, {&r.catalog.domains, &r.catalog.hosts, &hosts_})) return true;
  // Addresses have many spellings (2130706433, 0x7f.1, [0:0::1]); compare
  // the parser's canonical host, of the text as a URL and as a bare host.
  if (URL(text)) return true;
  // Only the host is read. An http URL's authority starts after any more
  // slashes and ends at the first of "/?#\\": what follows can neither change
  // the host nor fail the parse, so it is left out (a long text would
  // otherwise be parsed whole as a path). The delimiter stays, so the
  // parser's trim of trailing spaces and controls acts as on the whole text.
  std::string bareText = "http://";
  bool leading = true;
  for (char c : text) {
    if (breaks && IsBreak(c)) continue;
    bareText.push_back(Fold(c));
    if (leading && c != '/' && c != '\\') leading = false;
    if (!leading && (c == '/' || c == '?' || c == '#' || c == '\\')) break;
  }
  std::optional<url::Url> bare = internal::Parse(bareText);
  if (!bare) return false;
  std::string host = internal::HostOf(*bare);
  if (Contains(hosts_, host) || Contains(r.catalog.hosts, host)) return true;
  for (const std::string& d : r.catalog.domains) {
    if (Under(host, d)) return true;
  }
  return false;
}

std::vector<std::string> Origins::DocumentPatterns() const {
  const catalog::ProtectedOrigins& po = internal::Get().catalog;
  std::vector<std::string> out;
  for (const std::string& d : po.domains) {
    AddPatterns(out, "*://*", d, "");
    AddPatterns(out, "*://*", d, ":*");
  }
  for (const std::string& h : po.hosts) {
    bool covered = false;
    for (const std::string& d : po.domains) covered = covered || Under(h, d);
    if (covered) continue;
    AddPatterns(out, "*://*", h, "");
    AddPatterns(out, "*://*", h, ":*");
  }
  for (const std::string& origin : extra_) {
    OriginParts p = Split(origin);
    AddPatterns(out, p.scheme + "://*", p.host, p.port.empty() ? std::string() : ":" + p.port);
  }
  return out;
}

base::Result<Origins> New(const std::vector<std::string>& origins) {
  Origins o;
  for (const std::string& text : origins) {
    std::optional<url::Url> u = internal::Parse(text);
    std::string origin = internal::OriginOf(u);
    if (origin.empty()) return base::Errorf("protect: {} is not an origin", base::Quote(text));
    AddUnique(o.extra_, std::move(origin));
    AddUnique(o.hosts_, internal::HostOf(*u));
  }
  return o;
}

Origins MustNew(const std::vector<std::string>& origins) {
  base::Result<Origins> o = New(origins);
  if (!o.ok()) {
    std::fprintf(stderr, "zelk: %s\n", o.error().Text().c_str());
    std::exit(1);
  }
  return *std::move(o);
}

}  // namespace zelk::protect
