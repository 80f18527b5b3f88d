// Internal to protect: the catalogue's protected-origin rules as the package
// keeps them, and the URL helpers the decisions share.
//
// Everything here is fixed once the rules are first read and is then only
// read, from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "url/url.h"
#include "catalog/catalog.h"

namespace zelk::protect::internal {

// The most inner-scheme layers (blob:, filesystem:, view-source:) taken off
// a URL before it counts as unparseable.
inline constexpr int kMaxLayers = 8;

// The full message used when the catalogue's own cannot be trusted.
inline constexpr std::string_view kBuiltinRefusal =
    "zelk: refused: zelk can't parse this URL, so it could be a protected page";

struct Rules {
  catalog::ProtectedOrigins catalog;  // copy of the catalogue section
  std::string unparseableRefusal;     // full text, "zelk: refused: ..."
  base::Error loadError;              // the catalogue did not load
};

// The refusal for unparseable URLs: the catalogue's when its "unparseable"
// is exactly "protected" and its text is "zelk: refused: " and a reason;
// else the built-in text, with `*warning` set to the start-up warning line.
std::string ChooseRefusal(const catalog::ProtectedOrigins& po, std::string* warning);

// Builds the rules from a catalogue section (no output).
Rules MakeRules(const catalog::ProtectedOrigins& po, std::string* warning);

// The process-wide rules, read from the built-in catalogue on first use;
// the warning, if any, is written to standard error then, once.
const Rules& Get();

std::optional<url::Url> Parse(std::string_view text);
std::string Lower(std::string_view s);
std::string SchemeOf(const url::Url& u);
// Lower-cased host without one trailing "."; empty without a host.
std::string HostOf(const url::Url& u);
// scheme://host[:port]; empty without a URL, a host, or with an empty host
// and no port.
std::string OriginOf(const std::optional<url::Url>& u);
// host equals domain or ends with "." + domain.
bool Under(std::string_view host, std::string_view domain);
bool Contains(const catalog::Strings& list, std::string_view item);
// One inner-scheme layer off: the URL written after "<scheme>:".
std::optional<url::Url> UnwrapOnce(const url::Url& u);
// At most kMaxLayers layers off; may still be wrapped afterwards.
std::optional<url::Url> Unwrap(std::optional<url::Url> u, const Rules& r);
// An about: URL judged as a page of the about scheme ("about:settings" as
// "chrome://settings"); inheriting about: URLs and other URLs unchanged.
// None when the aliased form does not parse.
std::optional<url::Url> Alias(std::optional<url::Url> u, const Rules& r);
// True for an about: URL whose aliased form does not parse; such a URL
// counts as unparseable.
bool AliasFails(const url::Url& u, const Rules& r);
// "about:" and the lower-cased path.
std::string AboutName(const url::Url& u);

}  // namespace zelk::protect::internal
