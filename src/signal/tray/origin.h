// Join URLs as the tray package sees them, and the hub origin that keys
// per-hub state (the device certificate, the follow command's status).
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "url/url.h"

namespace zelk::signal::tray {

// joinurl::Parse: the parsed join URL, or joinurl::ErrNotJoinURL.
base::Result<url::Url> ParseJoinURL(std::string_view text);
// Whether ParseJoinURL accepts `text`.
bool IsJoinURL(std::string_view text);

// "<scheme>://<host>:<port>" of a join URL, scheme and host in lower case,
// the host without the brackets of an IPv6 literal, the port the one
// written or the scheme's (80 for http, else 443); "" when `text` is not a
// join URL. A URL with and without an explicit default port gives one
// origin.
std::string HubOrigin(std::string_view text);

// The port written in `u`, else 80 for http and 443 for everything else.
std::string EffectivePort(const url::Url& u);

// Scheme and host equal ignoring case and equal effective ports.
bool SameOrigin(const url::Url& a, const url::Url& b);

}  // namespace zelk::signal::tray
