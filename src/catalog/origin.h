// Page origins, and whether an origin is wendle's.
//
// URLs are read with the WHATWG URL parser (url/url.h). All functions are
// pure and may be called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "url/url.h"

namespace zelk::catalog {

// The URL's host (with port) in lower case, without the port when it is the
// default port of "http" (80) or "https" (443); no other scheme has one, so
// "ws://h:80" keeps ":80". `written` is the text `u` was parsed from: the URL
// parser drops a ws, wss or ftp default port, and the text tells whether one
// was written.
std::string withoutDefaultPort(const url::Url& u, std::string_view written);

// Blanks trimmed, lower-cased and trailing "/" removed, the text as
// "scheme://host[:port]" without a default port; empty when it does not
// parse or lacks a scheme or host, or carries a path, query, fragment or
// user information. "  HTTPS://Some.HOST:443/ " gives "https://some.host".
std::string NormalizeOrigin(std::string_view text);

// "scheme://host[:port]" of a URL (path, query, fragment and credentials
// dropped, default port removed); empty when it does not parse or has no
// scheme or host.
std::string OriginOf(std::string_view urlText);

// True when the text, exactly as given, is an https origin on the product's
// web domain whose label may host wendle, or when it normalises to the same
// origin as one of `extra`.
bool IsWendleOrigin(std::string_view origin, const std::vector<std::string>& extra);

}  // namespace zelk::catalog
