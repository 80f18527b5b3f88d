// Text conventions shared by every package: quoted strings, durations and
// RFC 3339 times, written exactly as the rest of the ecosystem writes them
// (the same bytes as Go's %q, time.Duration and time.RFC3339 forms).
//
// All functions are pure and thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/redact.h"
#include "base/result.h"

namespace zelk::base {

// A double-quoted literal of `s`: \a \b \f \n \r \t \v \\ \" escaped, bytes
// that are not valid UTF-8 as \xNN, other non-printable characters as \xNN
// (below U+0020 and U+007F), \uNNNN or \UNNNNNNNN; printable characters,
// including non-ASCII ones, are kept as they are.
std::string Quote(std::string_view s);

// The most of a peer's text that CutText and QuoteBounded keep.
inline constexpr std::size_t kQuotedBytes = 256;

// At most the first `max` bytes of `s`, cut at a character boundary (a byte
// that is not valid UTF-8 counts as one character), followed by "…" when
// `s` was cut. For a peer's text shown in a line of ours.
std::string CutText(std::string_view s, std::size_t max = kQuotedBytes);

// Quote of at most the first `max` bytes of `s`, cut at a character
// boundary (a byte that is not valid UTF-8 counts as one character); when
// `s` was cut, "…" follows the closing quote. For text an untrusted peer
// sent, quoted in an error or a line of ours: whatever the peer sent, the
// result stays within a few times `max` bytes.
std::string QuoteBounded(std::string_view s, std::size_t max = kQuotedBytes);

// CutText and QuoteBounded of `s` with the secrets `redact` knows replaced
// first (base/redact.h): the cut never leaves the head of a secret, and
// `redact` reads no more of `s` than the cut keeps. For outside text where
// a secret may be; an empty `redact` gives the plain forms.
std::string CutText(std::string_view s, const Redaction& redact, std::size_t max = kQuotedBytes);
std::string QuoteBounded(std::string_view s, const Redaction& redact, std::size_t max = kQuotedBytes);

// `s` for printing inside a line of ours: characters Quote would escape
// because they are not printable (control characters, line and paragraph
// separators, format characters such as bidi overrides, bytes that are not
// valid UTF-8) are written as Quote writes them; everything else, including
// quotes and backslashes, is kept, so ordinary text reads as it is.
std::string EscapeUnprintable(std::string_view s);

// `s` without the ASCII white space (space, tab, line feed, vertical tab,
// form feed, carriage return) at both ends.
std::string_view TrimSpace(std::string_view s);

// `s` with the ASCII letters A-Z made lower-case; every other byte kept, so
// that UTF-8 text stays valid and no locale is consulted.
std::string AsciiLower(std::string_view s);

// "1h2m3.5s", "1.5µs", "0s", "-2m0s": the largest units first, seconds with
// the fraction that is not zero; below one second a single unit (ns, µs, ms).
std::string FormatDuration(std::chrono::nanoseconds d);

// A pause the user waits through, in seconds with at most one decimal:
// "0.8s", "1.1s", "23.4s", "30s", "90s". `d` is rounded to the nearest tenth
// of a second (halves away from zero); a negative pause keeps its sign.
std::string FormatTenths(std::chrono::nanoseconds d);

// Reads a sequence of decimal numbers, each with an optional fraction and a
// unit ("ns", "us", "µs", "μs", "ms", "s", "m", "h"), with an optional sign
// in front: "300ms", "-1.5h", "2h45m". "0" alone is zero. Errors read like
// `time: invalid duration "x"`, `time: missing unit in duration "1"`,
// `time: unknown unit "d" in duration "3d"`; values beyond the range of
// nanoseconds are invalid.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// "2026-01-31T09:15:00Z": UTC, whole seconds (the fraction is dropped).
std::string FormatRFC3339(std::chrono::system_clock::time_point t);

// "2026-01-31T09:15:00.25Z": UTC with up to nine fractional digits, trailing
// zeros dropped, no fraction when it is zero.
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);

// Reads "YYYY-MM-DDThh:mm:ss[.fraction](Z|+hh:mm|-hh:mm)" (a comma may stand
// for the period; fraction digits past the ninth are ignored) and returns the
// instant it names. Errors read like
// `parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006"`
// or `parsing time "2026-02-30T00:00:00Z": day out of range`. Times outside
// the range of system_clock (about 1678 to 2262) are errors as well.
Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s);

}  // namespace zelk::base
