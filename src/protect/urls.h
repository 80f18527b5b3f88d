// What wendle may not see or touch through the DevTools relay, for single
// URLs: parsing with inner-scheme layers (blob:, filesystem:, view-source:),
// inheriting about: pages, the browser's error page, hidden target types,
// and `Redact`, the one form in which a URL may be shown anywhere.
//
// URLs are parsed as the WHATWG URL Standard parses them, without a base,
// so a relative reference does not parse. The rules come from the built-in
// browser catalogue's "protectedOrigins" section, read once on first use;
// a URL that cannot be parsed always counts as protected.
//
// Thread-safety: every function is a pure decision over data fixed at start
// and may be called from any thread without locking.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zelk::protect {

// Reads the rules now, writing the start-up warning when the catalogue's
// refusal for unparseable URLs is unusable. Returns the catalogue's load
// error, with which the program must stop.
base::Error Start();

// The full refusal message for URLs that cannot be parsed: "zelk: refused: "
// and a reason.
const std::string& UnparseableRefusal();

// True when the URL parses and at most 8 inner-scheme layers wrap it.
bool Parses(std::string_view url);

// True when the URL is not empty, "null" or "://" and does not parse.
bool Unparseable(std::string_view url);

// True for the empty text and for inheriting about: URLs (about:blank,
// about:srcdoc; any case, query and fragment ignored).
bool Inheriting(std::string_view url);

// True when the target shows the browser's error page for this very URL
// and has stopped loading; false while loading or for an unparseable URL.
bool ErrorPage(std::string_view url, std::string_view documentURL, std::string_view errorURL, bool loading);

// True for a DevTools target type that is always protected.
bool HiddenType(std::string_view type);

// The URL's serialisation without its fragment; none when it does not
// parse.
std::optional<std::string> Canonical(std::string_view url);

// The form of a URL that may be shown: "about:<path>" for inheriting URLs,
// else the origin (scheme://host[:port], lower case, no trailing dot) of
// the URL inside any inner-scheme layers, or "<scheme>:" for a URL without
// a host; empty for the empty text and for text that does not parse.
// Credentials, path, query and fragment never appear.
std::string Redact(std::string_view url);

// The lower-case scheme of the URL itself (no unwrapping); empty when it
// does not parse.
std::string Scheme(std::string_view url);

// The lower-case host, without one trailing dot, of the URL inside any
// inner-scheme layers; empty when it does not parse or has no host.
std::string Host(std::string_view url);

}  // namespace zelk::protect
