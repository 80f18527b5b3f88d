/*
 * Builds the protect package's rules from the catalogue's protected-origin section and provides
 * the URL helpers that urls.cc composes. Get builds the rules lazily, once per process, through
 * catalog::Load. If loading fails, the rules keep only the built-in refusal and the load error.
 * Otherwise MakeRules copies the section and ChooseRefusal picks the refusal text, and any warning
 * goes to standard error. The helpers parse without a base, lower-case ASCII, peel inner-scheme
 * layers with Unwrap, and rewrite about: URLs into the catalogue's about scheme with Alias.
 */
#include "protect/rules.h"

#include <fmt/format.h>

#include <cstdio>

#include "base/text.h"

namespace zelk::protect::internal {

std::string ChooseRefusal(const catalog::ProtectedOrigins& po, std::string* warning) {
  constexpr std::string_view kPrefix = "zelk: refused: ";
  const std::string& text = po.unparseableRefusal;
  // The catalogue's text is used only when it is strictly longer than the prefix. So "zelk:
  // refused: " with no reason falls back to the built-in text, and so does any "unparseable" value
  // other than "protected".
  if (po.unparseable == "protected" && text.size() > kPrefix.size() && text.starts_with(kPrefix)) {
    return text;
  }
  // The warning is built only when the caller asked for one; the refusal test expects each value
  // in double quotes with inner quotes escaped.
  if (warning != nullptr) {
    *warning = fmt::format(
        "zelk: zelk-browsers' catalog has unparseable {} with refusal {}; zelk still treats URLs it can't "
        "parse as protected",
        base::Quote(po.unparseable), base::Quote(text));
  }
  return std::string(kBuiltinRefusal);
}

Rules MakeRules(const catalog::ProtectedOrigins& po, std::string* warning) {
  Rules r;
  r.catalog = po;
  r.unparseableRefusal = ChooseRefusal(po, warning);
  return r;
}

const Rules& Get() {
  // A function-local static is initialised once, even under concurrent first calls, so the
  // catalogue is loaded and the warning printed at most once per process.
  static const Rules rules = [] {
    const base::Result<catalog::Catalog>& catalog = catalog::Load();
    if (!catalog.ok()) {
      Rules r;
      r.unparseableRefusal = std::string(kBuiltinRefusal);
      // The error is kept so that Start can report it; the refusal still has a usable value.
      r.loadError = catalog.error();
      return r;
    }
    std::string warning;
    Rules r = MakeRules(catalog->protectedOrigins, &warning);
    if (!warning.empty()) std::fprintf(stderr, "%s\n", warning.c_str());
    return r;
  }();
  return rules;
}

std::optional<url::Url> Parse(std::string_view text) {
  auto parsed = url::Parse(text);
  if (!parsed) return std::nullopt;
  return std::optional<url::Url>(std::move(*parsed));
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only ASCII letters change; any other byte, including UTF-8, is copied as is.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string SchemeOf(const url::Url& u) { return Lower(u.Scheme()); }

std::string HostOf(const url::Url& u) {
  std::string host = Lower(u.Hostname());
  // Only one trailing dot is removed, so "App.Example." becomes "app.example".
  if (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

std::string OriginOf(const std::optional<url::Url>& u) {
  // A URL without a host kind yields no origin, which makes Redact fall back to "<scheme>:".
  if (!u || u->HostKind() == url::HostType::kNone) return {};
  std::string host = HostOf(*u);
  std::string port = u->Port();
  if (host.empty() && port.empty()) return {};
  std::string out = SchemeOf(*u) + "://" + host;
  if (!port.empty()) out += ":" + port;
  return out;
}

bool Under(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  // The size check guarantees a character before the suffix, and that character must be a dot:
  // "a.test" is under "test", but "atest" is not.
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

bool Contains(const catalog::Strings& list, std::string_view item) {
  for (const std::string& s : list) {
    if (s == item) return true;
  }
  return false;
}

std::optional<url::Url> UnwrapOnce(const url::Url& u) {
  std::string href = u.Href();
  std::string prefix = std::string(u.Scheme()) + ":";
  std::string_view rest = href;
  if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
  return Parse(rest);
}

std::optional<url::Url> Unwrap(std::optional<url::Url> u, const Rules& r) {
  // The loop stops after kMaxLayers peels, on a failed parse, or at a scheme outside innerSchemes.
  // With nine layers, one layer is still left on the result.
  for (int i = 0; i < kMaxLayers && u && Contains(r.catalog.innerSchemes, SchemeOf(*u)); ++i) {
    u = UnwrapOnce(*u);
  }
  return u;
}

std::string AboutName(const url::Url& u) { return "about:" + Lower(u.Pathname()); }

std::optional<url::Url> Alias(std::optional<url::Url> u, const Rules& r) {
  // A missing URL, a non-about URL, or a catalogue without an about scheme comes back unchanged.
  if (!u || SchemeOf(*u) != "about" || r.catalog.aboutScheme.empty()) return u;
  if (Contains(r.catalog.inheriting, AboutName(*u))) return u;
  std::string text = r.catalog.aboutScheme + "://" + std::string(u->Pathname());
  if (std::optional<std::string_view> q = u->Query(); q && !q->empty()) text += "?" + std::string(*q);
  if (std::optional<std::string_view> f = u->Fragment(); f && !f->empty()) text += "#" + std::string(*f);
  // The browser judges the page by its aliased form; when we cannot build
  // that form we cannot tell which page it is.
  return Parse(text);
}

bool AliasFails(const url::Url& u, const Rules& r) {
  // Only about: URLs can fail here; every other URL gives false.
  return SchemeOf(u) == "about" && !Alias(std::optional<url::Url>(u), r);
}

}  // namespace zelk::protect::internal
