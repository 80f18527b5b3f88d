// How debugging addresses are shown: only by scheme, host and port, since
// the rest of a browser's websocket address is what lets anyone drive it.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zelk::devtools {

// A debugging HTTP path (escaped) reduced to its base: trailing "/" removed,
// then one "/json/version", "/json/list" or "/json" ending.
// "/json/version/" gives "", "/prefix/json" "/prefix", "/a/b/" "/a/b".
std::string EndpointPath(std::string_view escapedPath);

// The form of a debugging address that may be shown: scheme, "://", host and
// port, then "/json/version" or "/json/list" when the path ends so, else
// "/…" for any other non-empty path. A text that is not a URL with a host
// gives "the debugging address".
std::string Redact(std::string_view url);

// `err` with every occurrence of `url` in its text replaced by Redact(url),
// and every remaining occurrence of the URL's escaped path by the redacted
// path. It unwraps to `err` (base::Is and base::As still find it). `err`
// itself when nothing changed, when `url` does not parse, or when its path
// is empty but for slashes.
base::Error RedactError(const base::Error& err, std::string_view url);

}  // namespace zelk::devtools
