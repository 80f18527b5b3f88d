// Error texts made fit to leave the machine: URLs keep only their scheme,
// host and port, file paths only their first element, and the whole text at
// most 200 characters.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace zelk::ostrel {

// In this order: every run of "http://" or "https://" and the characters up
// to white space, a quote, a backtick or ")" becomes scheme://host[:port]/...
// (or "<url>" when it has no host that parses); every slash path of two or
// more elements keeps its first element and ends in "/..."; every Windows
// path ("C:\...") keeps its drive and ends in "\..."; then the text is cut
// to its first 200 characters (code points; a byte that is not UTF-8 counts
// as one).
[[nodiscard]] std::string Sanitize(std::string_view text);

// The URL redaction of one matched run.
[[nodiscard]] std::string RedactURL(std::string_view run);

// `text` cut to its first `n` characters.
[[nodiscard]] std::string Truncate(std::string_view text, size_t n);

}  // namespace zelk::ostrel
