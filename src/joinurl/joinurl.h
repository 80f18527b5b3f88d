// Join URLs: what wendle hands a device that is to follow its tray. One
// names the tray hub and carries the device's capability as its last path
// segment: https://<host>/join/<token>, or plain http on a loopback host.
//
//   auto u = joinurl::Parse(text);
//   if (!u.ok()) return u.error();          // always ErrNotJoinURL
//   std::string token = joinurl::Token(*u);
//
// A join URL is a secret: whoever holds it can attach to the tray. Nothing
// here logs or keeps one.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "url/url.h"

namespace zelk::joinurl {

// The one error of every refused text, whatever the cause.
inline const base::Error ErrNotJoinURL = base::Error::New("not a tray join URL: want https://<host>/join/<token>");

// Checks `text` (white space around it ignored) and parses it: an absolute
// URL with scheme https (or http on a loopback host), a host, no user
// information, no fragment, and a path that is "/join/" followed by a
// non-empty token without a further "/". The path must be written in its
// canonical percent-encoded form: a path the URL parser would rewrite (dot
// segments, backslashes, characters it encodes) is refused, so that the
// token is always exactly what was written. A query is allowed and ignored.
base::Result<url::Url> Parse(std::string_view text);

// The token of a parsed URL: the percent-encoded path after "/join/" when
// that rest is non-empty and holds no "/"; else "".
std::string Token(const url::Url& u);

// "localhost" in any letter case, or an IPv4 or IPv6 literal in the
// loopback range (an IPv6 literal may be written in brackets).
bool IsLoopbackHost(std::string_view host);

}  // namespace zelk::joinurl
