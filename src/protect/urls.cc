/*
 * Answers the public single-URL questions of protect from the process-wide rules in internal::Get.
 * Parses peels up to kMaxLayers inner-scheme layers and then requires the result to be neither
 * still wrapped nor an about: URL whose alias fails. Unparseable and ErrorPage build on it. Redact
 * and Host peel the same layers with internal::Unwrap.
 */
#include "protect/urls.h"

#include "protect/rules.h"

namespace zelk::protect {

using internal::Contains;
using internal::Get;
using internal::Parse;
using internal::SchemeOf;

// Calling Get here reads the catalogue and prints any warning at start-up rather than on the first
// decision.
base::Error Start() { return Get().loadError; }

const std::string& UnparseableRefusal() { return Get().unparseableRefusal; }

bool Parses(std::string_view url) {
  const internal::Rules& r = Get();
  std::optional<url::Url> u = Parse(url);
  for (int layers = 0; u && layers < internal::kMaxLayers && Contains(r.catalog.innerSchemes, SchemeOf(*u)); ++layers) {
    u = internal::UnwrapOnce(*u);
  }
  // A URL still wrapped after eight layers fails, and so does one whose innermost URL is an about:
  // page that cannot be aliased, such as "view-source:about:settings:abc".
  return u && !Contains(r.catalog.innerSchemes, SchemeOf(*u)) && !internal::AliasFails(*u, r);
}

// These three texts neither parse nor count as unparseable, so both predicates are false for them.
bool Unparseable(std::string_view url) { return !url.empty() && url != "null" && url != "://" && !Parses(url); }

bool Inheriting(std::string_view url) {
  if (url.empty()) return true;
  std::optional<url::Url> u = Parse(url);
  if (!u || SchemeOf(*u) != "about") return false;
  // AboutName uses only the lower-cased path, so case, query and fragment do not affect the match.
  return Contains(Get().catalog.inheriting, internal::AboutName(*u));
}

bool ErrorPage(std::string_view url, std::string_view documentURL, std::string_view errorURL, bool loading) {
  const catalog::ErrorPage& page = Get().catalog.errorPage;
  // All four must hold: the catalogue targets "previous", names an error document URL, the target
  // shows that document, and its error URL is this URL.
  if (page.target != "previous" || page.url.empty() || documentURL != page.url || errorURL != url) return false;
  if (loading) return false;
  // The empty URL passes, because Unparseable("") is false.
  return !Unparseable(url);
}

bool HiddenType(std::string_view type) { return !type.empty() && Contains(Get().catalog.targetTypes, type); }

std::optional<std::string> Canonical(std::string_view url) {
  std::optional<url::Url> u = Parse(url);
  if (!u) return std::nullopt;
  return u->Href(/*excludeFragment=*/true);
}

std::string Redact(std::string_view url) {
  if (url.empty()) return {};
  // The empty text was handled above, so Inheriting is true here only for an about: URL that
  // parsed, and dereferencing the parse result holds.
  if (Inheriting(url)) return internal::AboutName(*Parse(url));
  std::optional<url::Url> u = internal::Unwrap(Parse(url), Get());
  if (!u) return {};
  if (std::string origin = internal::OriginOf(u); !origin.empty()) return origin;
  return SchemeOf(*u) + ":";
}

std::string Scheme(std::string_view url) {
  std::optional<url::Url> u = Parse(url);
  return u ? SchemeOf(*u) : std::string();
}

std::string Host(std::string_view url) {
  std::optional<url::Url> u = internal::Unwrap(Parse(url), Get());
  return u ? internal::HostOf(*u) : std::string();
}

}  // namespace zelk::protect
