/*
 * Checks and builds the ws stream's records. ParseOpen reads the JSON OPEN payload with duplicate
 * keys allowed, picks the last url, protocols and headers members, type-checks them, then
 * validates the URL, the subprotocols and the header pairs. The header pairs go through the http
 * helpers, which filter and canonicalise them. Record frames any payload behind a type byte and a
 * big-endian length. The close helpers encode and decode a code plus reason. Truncate and
 * ValidUTF8 both walk text through decodeRune.
 */
#include "caps/ws/open.h"

#include <algorithm>
#include <set>

#include "base/text.h"
#include "caps/http/request.h"
#include "json/parse.h"

namespace zelk::caps::ws {
namespace {

// Only ASCII A-Z is folded; every other byte, including UTF-8 sequences, passes through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// The code point at s[i] and its length; length 0 for bytes that are not
// valid UTF-8.
std::pair<uint32_t, size_t> decodeRune(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // Multi-byte example: "é" is 0xC3 0xA9; the lead gives n=2 and cp=3, and the loop makes
  // cp=(3<<6)|0x29=0xE9, which is at least min 0x80, so the result is {0xE9, 2}.
  if (c < 0x80) return {c, 1};
  size_t n;
  uint32_t cp, min;
  if ((c & 0xe0) == 0xc0) {
    n = 2, cp = c & 0x1f, min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    n = 3, cp = c & 0x0f, min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  // A sequence cut off by the end of the text counts as invalid rather than being read past the
  // end.
  if (i + n > s.size()) return {0, 0};
  for (size_t k = 1; k < n; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xc0) != 0x80) return {0, 0};
    cp = (cp << 6) | (d & 0x3f);
  }
  // Rejects overlong forms (0xC0 0x80 decodes to 0, below min 0x80), values past U+10FFFF, and
  // UTF-16 surrogate code points.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return {0, 0};
  return {cp, n};
}

// Names the WebSocket client sets itself.
bool clientSets(std::string_view name) {
  // Lookup is exact and case-sensitive, so a name only matches when it is passed in lowercase.
  static const std::set<std::string, std::less<>> kNames = {"host",
                                                            "connection",
                                                            "upgrade",
                                                            "accept-encoding",
                                                            "sec-websocket-key",
                                                            "sec-websocket-version",
                                                            "sec-websocket-extensions",
                                                            "sec-websocket-protocol"};
  return kNames.contains(name);
}

}  // namespace

// Empty text is valid; any undecodable byte fails the whole text.
bool ValidUTF8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    auto [cp, n] = decodeRune(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

base::Result<Open> ParseOpen(std::string_view payload) {
  const auto malformed = [] { return base::Error::New("malformed ws OPEN"); };
  // Duplicates must be accepted so that the loop below can let the last member win; payloads are
  // capped at 1 MiB.
  auto doc = json::ParseValue(payload, {.maxBytes = 1 << 20, .allowDuplicateKeys = true});
  if (!doc.ok() || !doc->IsObject()) return malformed();
  // The last member of a name wins, and null reads as absent.
  const json::Value* urlV = nullptr;
  const json::Value* protosV = nullptr;
  const json::Value* headersV = nullptr;
  for (const auto& m : doc->Members()) {
    // Member names match case-insensitively, so "URL" sets the url too.
    std::string key = lower(m.key);
    const json::Value* v = m.value.IsNull() ? nullptr : &m.value;
    if (key == "url") urlV = v;
    if (key == "protocols") protosV = v;
    if (key == "headers") headersV = v;
  }
  // All three types are checked before any meaning, so a wrongly typed member gives "malformed"
  // even when url is also absent.
  if (urlV && !urlV->IsString()) return malformed();
  std::vector<std::string> protocols;
  if (protosV) {
    if (!protosV->IsArray()) return malformed();
    for (const auto& p : protosV->Items()) {
      if (p.IsNull()) {
        // A null subprotocol becomes an empty string and is judged by IsToken like any other.
        protocols.emplace_back();
      } else if (p.IsString()) {
        protocols.push_back(p.GetString());
      } else {
        return malformed();
      }
    }
  }
  // Each entry: null, or a list of texts and nulls; the pair test comes later.
  std::vector<std::optional<std::vector<std::optional<std::string>>>> entries;
  if (headersV) {
    if (!headersV->IsArray()) return malformed();
    for (const auto& e : headersV->Items()) {
      if (e.IsNull()) {
        entries.emplace_back();
        continue;
      }
      if (!e.IsArray()) return malformed();
      std::vector<std::optional<std::string>> items;
      for (const auto& it : e.Items()) {
        if (it.IsNull()) {
          items.emplace_back();
        } else if (it.IsString()) {
          items.emplace_back(it.GetString());
        } else {
          return malformed();
        }
      }
      entries.emplace_back(std::move(items));
    }
  }

  // The checks run in order and the first failure names the reset's reason.
  if (!urlV) return base::Error::New("ws OPEN needs a url");
  auto u = url::Parse(urlV->GetString());
  if (!u.ok()) return base::Error::New("url does not parse");
  if (u->Scheme() != "ws" && u->Scheme() != "wss") return base::Error::New("url is not ws or wss");
  if (u->Hostname().empty() || u->HasOpaquePath()) return base::Error::New("url has no host");
  if (u->HasCredentials()) return base::Error::New("url includes credentials");
  // Re-parsing the href without its fragment gives the stored url no fragment.
  auto bare = url::Parse(u->Href(/*excludeFragment=*/true));
  if (!bare.ok()) return base::Error::New("url does not parse");

  Open open{.url = std::move(*bare)};
  for (const auto& p : protocols) {
    if (!http::IsToken(p)) return base::Error::New("a subprotocol is not a token");
    // The duplicate test is exact byte comparison, so differently cased names both pass.
    if (std::find(open.protocols.begin(), open.protocols.end(), p) != open.protocols.end()) {
      return base::Errorf("subprotocol {} is listed twice", p);
    }
    open.protocols.push_back(p);
  }
  std::vector<Header> pairs;
  for (const auto& e : entries) {
    // A null entry, a list of other than two items, or a null name or value all give the same
    // error.
    if (!e || e->size() != 2 || !(*e)[0] || !(*e)[1]) {
      return base::Error::New("a header is not a [name, value] pair");
    }
    pairs.emplace_back(*(*e)[0], *(*e)[1]);
  }
  auto upstream = http::UpstreamHeaders(pairs);
  if (!upstream.ok()) return upstream.error();
  bool userAgent = false;
  for (const auto& [name, value] : *upstream) {
    // Names the client sets are dropped after the http checks, so they are still validated but
    // never forwarded.
    if (clientSets(name)) continue;
    userAgent = userAgent || name == "user-agent";
    open.headers.emplace_back(http::CanonicalName(name), http::Latin1Bytes(value));
  }
  // An empty User-Agent tells the client to send none at all.
  if (!userAgent) open.headers.emplace_back("User-Agent", "");
  return open;
}

std::string Record(uint8_t type, std::string_view payload) {
  std::string r(kRecordHeader, '\0');
  r[0] = static_cast<char>(type);
  uint32_t n = static_cast<uint32_t>(payload.size());
  // Example: a 300-byte payload gets the length bytes 00 00 01 2C after the type byte.
  for (int i = 0; i < 4; ++i) r[1 + i] = static_cast<char>(n >> (24 - 8 * i));
  r.append(payload);
  return r;
}

std::string ClosePayload(uint16_t code, std::string_view reason) {
  // ParseClose maps an empty payload back to kNoStatus, so the pair round-trips.
  if (code == kNoStatus) return {};
  std::string p;
  // Example: code 1000 becomes the bytes 0x03 0xE8.
  p += static_cast<char>(code >> 8);
  p += static_cast<char>(code & 0xff);
  p += Truncate(reason, kMaxCloseReason);
  return p;
}

std::string CloseRecord(uint16_t code, std::string_view reason) { return Record(kClose, ClosePayload(code, reason)); }

std::optional<Close> ParseClose(std::string_view payload) {
  if (payload.empty()) return Close{};
  // A lone byte cannot hold a code; at most 125 bytes, so the reason is at most 123.
  if (payload.size() < 2 || payload.size() > kMaxClosePayload) return std::nullopt;
  int code = (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
  std::string_view reason = payload.substr(2);
  // Since 1005 is not sendable, a payload that spells it out is refused; only the empty payload
  // means "no status".
  if (!SendableCode(code) || !ValidUTF8(reason)) return std::nullopt;
  return Close{.code = static_cast<uint16_t>(code), .reason = std::string(reason)};
}

bool SendableCode(int code) {
  // Excludes 1004-1006 and 1015 as well as everything below 1000 and between 1015 and 2999.
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

std::string Truncate(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  size_t end = 0;
  for (size_t i = 0; i < text.size();) {
    auto [cp, len] = decodeRune(text, i);
    // Example: "aé" with n=2 keeps "a", since é would end at byte 3; an invalid byte also stops
    // the prefix there.
    if (len == 0 || i + len > n) break;
    i += len;
    end = i;
  }
  return std::string(text.substr(0, end));
}

std::string Name(const url::Url& u) {
  // Query, fragment and credentials are left out of the name.
  return std::string(u.Scheme()) + "://" + u.HostPort() + std::string(u.Pathname());
}

}  // namespace zelk::caps::ws
