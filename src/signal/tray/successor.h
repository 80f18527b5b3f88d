// How a hub reply names the join URL that replaces the one in use: a Link
// header with the relation "successor-version", or a redirect.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelk::signal::tray {

// The successor announced by the values of a reply's Link headers (in the
// order they came), or "". The values are joined with ", " (line feeds
// taken as ", " too) and split at commas outside quotes and angle
// brackets; the first piece "<url>; ...rel=..." whose relations hold
// "successor-version" (any case) decides: its URL's text when the URL has
// a scheme and a host, else "".
std::string SuccessorFromLinkHeader(const std::vector<std::string>& values);

// `text` split at `separator` outside double quotes (where a backslash
// escapes the next byte) and, for the separator only, outside angle
// brackets; each piece trimmed, empty pieces dropped.
std::vector<std::string> SplitOutsideQuotes(std::string_view text, char separator);

// Whether link parameters ("; rel=\"next successor-version\"") name the
// successor relation.
bool HasSuccessorRel(std::string_view parameters);

// For a 3xx status with an absolute Location (scheme and host): that URL
// without its "json" query parameters, the others written back sorted by
// name in form encoding. Otherwise "".
std::string RedirectLocation(int status, std::string_view location);

}  // namespace zelk::signal::tray
