// Showing DevTools addresses safely: a debugging address is a credential
// (whoever reaches it drives the browser), so messages show only its scheme,
// host and port, keeping a "/json/version" or "/json/list" ending.
//
// These belong with the DevTools client; this package keeps its own copy
// until that client is merged in, with the same contract.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zelk::browser {

// The path without trailing "/" and then without one "/json/version",
// "/json/list" or "/json" ending: "/json/version/" gives "", "/prefix/json"
// gives "/prefix", "/a/b/" gives "/a/b".
[[nodiscard]] std::string EndpointPath(std::string_view escapedPath);

// Scheme, "://", host and port, then "/json/version" or "/json/list" when
// the path ends so, else "/…" for any other non-empty path; "the debugging
// address" for text without a host.
[[nodiscard]] std::string Redact(std::string_view urlText);

// The error with every occurrence of the URL (then of its path) in its text
// shown redacted; unwraps to `err`. `err` unchanged when nothing was
// replaced or the URL has no path to hide.
[[nodiscard]] base::Error RedactError(base::Error err, std::string_view urlText);

}  // namespace zelk::browser
