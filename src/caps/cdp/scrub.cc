/*
 * Rewrites browser messages bound for the page so that URLs naming protected origins are replaced
 * by their redacted form. ScrubRead takes a parsed message from ReadMessage, runs an optional
 * evidence hook, swaps in redactions for the failed-URL forms built by FailedForms, and then walks
 * the tree in ScrubValue. In that walk, strings under URL keys or headers that are whole protected
 * URLs go through Cut1, and every other string goes through CutEmbedded. CutEmbedded scans each
 * percent-decoding layer for schemed ("://") and unschemed ("host/") URLs, mapping decoded
 * positions back to the original text. A per-string Budget bounds the origin checks, and the
 * string is blanked when the budget runs out.
 */
#include "caps/cdp/scrub.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <map>

#include "caps/cdp/json_util.h"
#include "caps/cdp/limits.h"
#include "json/parse.h"
#include "protect/urls.h"
#include "url/url.h"
#include "catalog/catalog.h"

namespace zelk::caps::cdp {

using namespace scrub_internal;

namespace {

using internal::In;

// Folds ASCII only; bytes at or above 0x80 pass through, so UTF-8 text keeps its other characters.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Bytes a URL scheme may hold; SchemeStarts walks back over these from a "://".
bool IsSchemeByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}
// Also admits '%' and every byte at or above 0x80, so percent-encoded or Unicode hosts stay inside
// the stretch UnschemedCuts walks back over.
bool IsAuthorityByte(unsigned char c) {
  return IsSchemeByte(c) || c == '_' || c == ':' || c == '[' || c == ']' || c == '%' || c >= 0x80;
}
// A URL run ends at a control byte, space, DEL, a quote or an angle bracket.
bool IsURLEnd(unsigned char c) {
  return c <= 0x20 || c == 0x7f || c == '<' || c == '>' || c == '"' || c == '\'' || c == '`';
}
// Characters of IPv4 or IPv6 literals in dotted, hex or bracketed spelling; lower case only,
// because it is applied after case folding.
bool IsIPShape(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == 'x' || c == '.' || c == ':' || c == '[' || c == ']' ||
         c == '+' || c == '-';
}
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Surrounding brackets are stripped first, so "[::1]" is tested as "::1"; true when either address
// family parses it.
bool IsIP(std::string_view name) {
  while (!name.empty() && (name.front() == '[' || name.front() == ']')) name.remove_prefix(1);
  while (!name.empty() && (name.back() == '[' || name.back() == ']')) name.remove_suffix(1);
  std::string text(name);
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// Only `s` is folded, so `prefix` must already be lower case.
bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && Lower(s.substr(0, prefix.size())) == prefix;
}

// The authority ends at the first '/', '?', '#' or '\\'; the backslash counts because browsers
// read it as a slash in http(s) URLs.
std::string_view CutAuthority(std::string_view rest) {
  std::size_t end = rest.find_first_of("/?#\\");
  return end == std::string_view::npos ? rest : rest.substr(0, end);
}

// Maps a position in the current decoded layer to the original text; a null table means the layer
// is the original. Tables hold size+1 entries, so the end position maps too.
std::size_t Offset(const std::vector<std::size_t>* offsets, std::size_t pos) {
  return offsets == nullptr ? pos : (*offsets)[pos];
}

// Remembered ends of the runs of one scan: one for runs that start at a
// plain character, one for runs that start at an encoded one.
struct Runs {
  std::size_t plain = 0;
  std::size_t encoded = 0;

  // Returns the end of the URL run holding p. A p inside a run already measured reuses the
  // remembered end, so many separators in one long run cost one scan. Runs that begin at an
  // encoded character (offsets[p+1]-offsets[p] > 1, e.g. 4 to 7 for "%2F") are tracked apart from
  // plain ones.
  std::size_t EndFor(std::string_view text, std::size_t p, const std::vector<std::size_t>* offsets) {
    bool enc = offsets != nullptr && p < text.size() && (*offsets)[p + 1] - (*offsets)[p] > 1;
    std::size_t& remembered = enc ? encoded : plain;
    if (p < remembered) return remembered;
    std::size_t q = p;
    while (q < text.size() && !IsURLEnd(static_cast<unsigned char>(text[q]))) {
      // A URL written encoded inside a query parameter ends with it.
      if (enc && text[q] == '&' && (*offsets)[q + 1] - (*offsets)[q] <= 1) break;
      ++q;
    }
    remembered = q;
    return q;
  }
};

// A cached judgement of one candidate; `origin` is the redacted text that replaces it.
struct Verdict {
  bool isProtected = false;
  std::string origin;
};

// Null when ICU cannot supply the NFKC instance; NormalizeAndFold then only case-folds.
const icu::Normalizer2* Nfkc() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFKCInstance(status);
  return U_SUCCESS(status) ? n : nullptr;
}

// On a normalizer error the string is kept unnormalized but is still case-folded.
void NormalizeAndFold(icu::UnicodeString& s) {
  if (const icu::Normalizer2* n = Nfkc()) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString out = n->normalize(s, status);
    if (U_SUCCESS(status)) s = out;
  }
  s.foldCase(U_FOLD_CASE_DEFAULT);
}

}  // namespace

// --- Internals -----------------------------------------------------------------

namespace scrub_internal {

// Decodes one layer of percent escapes and returns, for each output position and the end, its
// offset in the original text, composed through `offsets` from earlier layers. Example: "a%2Fb"
// with no table gives "a/b" and {0,1,4,5}. A '%' without two hex digits after it stays as it is.
// Text with no '%' comes back unchanged, with the inherited table or an identity one.
std::pair<std::string, std::vector<std::size_t>> DecodeURLLayer(std::string_view text,
                                                                const std::vector<std::size_t>* offsets) {
  std::vector<std::size_t> out_offsets;
  if (text.find('%') == std::string_view::npos) {
    if (offsets != nullptr) return {std::string(text), *offsets};
    out_offsets.resize(text.size() + 1);
    for (std::size_t i = 0; i <= text.size(); ++i) out_offsets[i] = i;
    return {std::string(text), out_offsets};
  }
  std::string out;
  out.reserve(text.size());
  out_offsets.push_back(Offset(offsets, 0));
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '%' && i + 2 < text.size() + 0 && Hex(text[i + 1]) >= 0 && Hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(Hex(text[i + 1]) * 16 + Hex(text[i + 2])));
      i += 3;
    } else {
      out.push_back(text[i]);
      i += 1;
    }
    out_offsets.push_back(Offset(offsets, i));
  }
  return {out, out_offsets};
}

// Splits a port off after the last colon. Returns the host and true when there is no colon or the
// port is 1 to 5 digits and at most 65535. "a.test:8080" gives {"a.test", true}; "a.test:" and
// "a:99999" give false.
std::pair<std::string, bool> OrdinaryPort(std::string_view a) {
  std::size_t colon = a.rfind(':');
  if (colon == std::string_view::npos) return {std::string(a), true};
  std::string_view port = a.substr(colon + 1);
  if (port.empty() || port.size() > 5) return {"", false};
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return {"", false};
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return {"", false};
  return {std::string(a.substr(0, colon)), true};
}

bool OrdinaryDNS(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  if (h.back() == '.') h.remove_suffix(1);
  std::string_view last;
  for (std::size_t start = 0;;) {
    std::size_t dot = h.find('.', start);
    std::string_view label = h.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (HasPrefixFold(label, "xn--")) return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    last = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  bool letter =
      std::any_of(last.begin(), last.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
  return letter && !HasPrefixFold(last, "0x");
}

// Canonicalizes a host through the URL library. The second member is false when the answer is
// undecided (too long, bad port, more than one unbracketed colon); callers then treat the
// authority as possibly naming a host. A true with an empty host means no host can be read:
// unclosed bracket, stray text after ']', or a name the library rejects. "a.test:" skips the port
// check and yields "a.test".
std::pair<std::string, bool> CanonicalAuthority(std::string_view a) {
  if (a.size() > kScrubMaxAuthority) return {"", false};
  std::string_view host = a;
  if (a.starts_with('[')) {
    std::size_t close = a.find(']');
    if (close == std::string_view::npos) return {"", true};
    std::string_view after = a.substr(close + 1);
    if (!after.empty() && after != ":") {
      if (after.front() != ':') return {"", true};
      if (!OrdinaryPort(after).second) return {"", false};
    }
    host = a.substr(0, close + 1);
  } else if (std::size_t colon = a.find(':'); colon != std::string_view::npos) {
    if (a.find(':', colon + 1) != std::string_view::npos) return {"", false};
    if (colon + 1 != a.size() && !OrdinaryPort(a).second) return {"", false};
    host = a.substr(0, colon);
  }
  // A fixed base URL whose hostname is replaced, so host parsing follows the URL library's rules.
  auto base = url::Parse("http://host.invalid/");
  if (!base) return {"", true};
  url::Url u = std::move(*base);
  if (host.empty() || !u.SetHostname(host)) return {"", true};
  return {std::string(u.Hostname()), true};
}

// Percent-decodes up to five layers, stopping once stable. It then NFKC-normalizes and case-folds,
// drops format, default-ignorable and variation-selector code points, and maps three dot-like code
// points to '.'. A second normalize-and-fold follows because the removals can bring characters
// together.
std::string FoldAuthority(std::string_view a) {
  std::string decoded(a);
  for (int i = 0; i < 5; ++i) {
    std::string next = DecodeURLLayer(decoded, nullptr).first;
    if (next == decoded) break;
    decoded = std::move(next);
  }
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(decoded);
  NormalizeAndFold(s);
  icu::UnicodeString kept;
  for (int32_t i = 0; i < s.length();) {
    UChar32 c = s.char32At(i);
    i += U16_LENGTH(c);
    if (u_charType(c) == U_FORMAT_CHAR || u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) ||
        u_hasBinaryProperty(c, UCHAR_VARIATION_SELECTOR)) {
      continue;
    }
    if (c == 0x3002 || c == 0xFF0E || c == 0xFF61) c = '.';
    kept.append(c);
  }
  NormalizeAndFold(kept);
  std::string out;
  kept.toUTF8String(out);
  return out;
}

bool IPShapeSuffix(std::string_view f) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(f);
  int32_t after = -1;
  for (int32_t i = 0; i < s.length();) {
    UChar32 c = s.char32At(i);
    i += U16_LENGTH(c);
    if (!IsIPShape(static_cast<char32_t>(c))) after = i;
  }
  std::string rest;
  if (after >= 0) {
    s.tempSubString(after).toUTF8String(rest);
    std::size_t colon = rest.find(':');
    if (colon == std::string::npos) return false;
    rest = rest.substr(colon + 1);
  } else {
    rest = std::string(f);
  }
  return std::any_of(rest.begin(), rest.end(), [](char c) { return (c >= '0' && c <= '9') || c == '['; });
}

std::vector<std::size_t> SchemeStarts(std::string_view text, std::size_t sep) {
  std::vector<std::size_t> out;
  std::size_t p = sep;
  for (;;) {
    std::size_t q = p;
    while (q > 0 && IsSchemeByte(static_cast<unsigned char>(text[q - 1]))) --q;
    if (q == p) break;
    out.push_back(q);
    if (q > 0 && text[q - 1] == ':') {
      p = q - 1;
    } else {
      break;
    }
  }
  return out;
}

// Keys whose values are read as URLs: names ending in url(s) or origin(s) in any case, or exactly
// referrer, location, href or src.
bool UrlKey(std::string_view k) {
  std::string l = Lower(k);
  return l.ends_with("url") || l.ends_with("urls") || l.ends_with("origin") || l.ends_with("origins") ||
         l == "referrer" || l == "location" || l == "href" || l == "src";
}

// Turns each "xn--" label into Unicode by standard Punycode decoding and copies other labels.
// Returns nullopt on a non-ASCII basic part, a bad or truncated digit, or a code point past
// 0x10FFFF. The 0x10FFFF*64 caps on i and w keep the 64-bit arithmetic from overflowing.
std::optional<std::string> PunycodeToUnicode(std::string_view name) {
  std::string out;
  for (std::size_t start = 0;;) {
    std::size_t dot = name.find('.', start);
    std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (HasPrefixFold(label, "xn--")) {
      std::string_view in = label.substr(4);
      std::vector<char32_t> cps;
      // The last '-' separates literal code points from the encoded insertions; without one,
      // everything is encoded.
      std::size_t basic = in.rfind('-');
      std::size_t i0 = 0;
      if (basic != std::string_view::npos) {
        for (std::size_t k = 0; k < basic; ++k) {
          if (static_cast<unsigned char>(in[k]) >= 0x80) return std::nullopt;
          cps.push_back(static_cast<unsigned char>(in[k]));
        }
        i0 = basic + 1;
      }
      constexpr std::uint64_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
      std::uint64_t n = 128, i = 0, bias = 72;
      for (std::size_t pos = i0; pos < in.size();) {
        std::uint64_t oldi = i, w = 1;
        for (std::uint64_t k = kBase;; k += kBase) {
          if (pos >= in.size()) return std::nullopt;
          char c = in[pos++];
          std::uint64_t digit;
          if (c >= '0' && c <= '9') digit = static_cast<std::uint64_t>(c - '0') + 26;
          else if (c >= 'a' && c <= 'z') digit = static_cast<std::uint64_t>(c - 'a');
          else if (c >= 'A' && c <= 'Z') digit = static_cast<std::uint64_t>(c - 'A');
          else return std::nullopt;
          i += digit * w;
          if (i > 0x10FFFF * 64) return std::nullopt;
          std::uint64_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
          if (digit < t) break;
          w *= kBase - t;
          if (w > 0x10FFFF * 64) return std::nullopt;
        }
        // Adapts the bias from this insertion's delta, damped strongly on the first insertion and
        // halved on later ones.
        std::uint64_t len = cps.size() + 1;
        std::uint64_t delta = oldi == 0 ? (i - oldi) / kDamp : (i - oldi) / 2;
        delta += delta / len;
        std::uint64_t k = 0;
        while (delta > ((kBase - kTMin) * kTMax) / 2) {
          delta /= kBase - kTMin;
          k += kBase;
        }
        bias = k + (kBase - kTMin + 1) * delta / (delta + kSkew);
        n += i / len;
        i %= len;
        if (n > 0x10FFFF) return std::nullopt;
        // The decoded code point n is inserted at position i; the next delta continues from the
        // following position.
        cps.insert(cps.begin() + static_cast<std::ptrdiff_t>(i), static_cast<char32_t>(n));
        ++i;
      }
      icu::UnicodeString u;
      for (char32_t c : cps) u.append(static_cast<UChar32>(c));
      std::string utf8;
      u.toUTF8String(utf8);
      out += utf8;
    } else {
      out += label;
    }
    if (dot == std::string_view::npos) break;
    out += '.';
    start = dot + 1;
  }
  return out;
}

namespace {
bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}
// Percent-escapes in query form (space becomes '+') or path form (also keeps $ & + : = @), with
// uppercase hex. "a b/c" gives "a+b%2Fc" as a query and "a%20b%2Fc" as a path.
std::string Escape(std::string_view s, bool query) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool keep = Unreserved(c) ||
                (!query && In(std::string_view(reinterpret_cast<const char*>(&c), 1), {"$", "&", "+", ":", "=", "@"}));
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else if (query && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}
}  // namespace

std::string QueryEscape(std::string_view s) { return Escape(s, true); }
std::string PathEscape(std::string_view s) { return Escape(s, false); }

// Reverses Escape. Returns nullopt when a '%' lacks two hex digits; the query form also turns '+'
// into a space.
std::optional<std::string> Unescape(std::string_view s, bool query) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() + 0 || Hex(s[i + 1]) < 0 || Hex(s[i + 2]) < 0) return std::nullopt;
      out.push_back(static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2])));
      i += 2;
    } else if (query && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace scrub_internal

// For each URL it builds the raw, query-escaped, path-escaped and both unescaped forms, all mapped
// to one redaction. A stable sort puts the longest first, so ReplaceForms replaces a longer form
// before a shorter one it contains.
std::vector<FailedForm> FailedForms(const std::vector<std::string>& urls) {
  std::vector<FailedForm> out;
  for (const std::string& u : urls) {
    std::string r = protect::Redact(u);
    out.push_back({u, r});
    out.push_back({QueryEscape(u), r});
    out.push_back({PathEscape(u), r});
    if (auto q = Unescape(u, true)) out.push_back({*q, r});
    if (auto p = Unescape(u, false)) out.push_back({*p, r});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const FailedForm& a, const FailedForm& b) { return a.form.size() > b.form.size(); });
  return out;
}

// --- Scrubber --------------------------------------------------------------------

struct Scrubber::Budget {
  // One budget per CutEmbedded call bounds the count of origin checks and the bytes given to them;
  // Take is all or nothing.
  std::size_t checks = kScrubMaxChecks;
  std::size_t bytes = kScrubMaxCheckedBytes;
  bool Take(std::size_t n, std::size_t b) {
    if (checks < n || bytes < b) return false;
    checks -= n;
    bytes -= b;
    return true;
  }
};

struct Scrubber::Cut {
  // A replacement of original-text range [start, end) by `value`.
  std::size_t start;
  std::size_t end;
  std::string value;
};

// Collects the catalog's protected hosts and domains and the extra origins' hosts into names_, and
// the lower-case schemes into schemes_. When the catalog fails to load, only the extras count.
// hasIP_ keeps CutEmbedded from skipping strings that have no "://" and that MayNameHost does not
// name.
Scrubber::Scrubber(protect::Origins origins, LogFunc logf) : o_(std::move(origins)), logf_(std::move(logf)) {
  if (!logf_) logf_ = [](const std::string&) {};
  if (const auto& c = catalog::Load(); c.ok()) {
    for (const std::string& h : c->protectedOrigins.hosts) names_.push_back(h);
    for (const std::string& d : c->protectedOrigins.domains) names_.push_back(d);
    const catalog::ProtectedOrigins& po = c->protectedOrigins;
    for (const auto* list : {&po.schemes, &po.innerSchemes, &po.anySchemes, &po.protectedSchemes}) {
      for (const std::string& sch : *list) schemes_.push_back(Lower(sch));
    }
    // "about:" pages are judged as the browser's own scheme.
    if (!po.aboutScheme.empty()) schemes_.push_back("about");
  }
  for (const std::string& e : o_.Extra()) {
    names_.push_back(protect::Host(e));
    schemes_.push_back(protect::Scheme(e));
  }
  for (const std::string& n : names_) hasIP_ = hasIP_ || IsIP(n);
}

// A shortcut for http(s) candidates whose host cannot be protected: either a plain DNS name, or a
// canonical host, that o_ cannot name. Such a candidate skips the Loaded check and the budget;
// other schemes return false and get the full check.
bool Scrubber::OrdinaryEmbedded(std::string_view candidate) const {
  std::string_view rest;
  if (HasPrefixFold(candidate, "http://")) {
    rest = candidate.substr(7);
  } else if (HasPrefixFold(candidate, "https://")) {
    rest = candidate.substr(8);
  } else {
    return false;
  }
  std::string_view a = CutAuthority(rest);
  auto [h, ok] = OrdinaryPort(a);
  if (ok && !o_.MayNameHost(h) && OrdinaryDNS(h)) return true;
  auto [host, definite] = CanonicalAuthority(a);
  if (definite && !host.empty()) return !o_.MayNameHost(host);
  return false;
}

// Used when the authority is too long to parse. The http(s) prefixes are skipped because
// EmbeddedCuts has already run NormalizedAuthorityMayName on that authority. Other schemes are
// probed with a placeholder host to see whether the scheme alone makes a URL protected.
bool Scrubber::LongEmbeddedSafe(std::string_view prefix, Budget& budget) const {
  if (HasPrefixFold(prefix, "http://") || HasPrefixFold(prefix, "https://")) return true;
  std::string t = std::string(prefix) + "scrub-host.invalid/";
  if (!budget.Take(1, t.size())) return false;
  return !o_.Loaded(t);
}

// A plain DNS name o_ cannot name gives false. Undecided canonical forms count as possibly naming,
// and an empty canonical host cannot name.
bool Scrubber::MayNameAuthority(std::string_view a) const {
  if (OrdinaryDNS(a) && !o_.MayNameHost(a)) return false;
  auto [host, definite] = CanonicalAuthority(a);
  if (!definite) return true;
  if (host.empty()) return false;
  return o_.MayNameHost(host);
}

bool Scrubber::ColonIPMayName(const std::string& f) const {
  std::size_t from = 0;
  for (;;) {
    auto [host, definite] = CanonicalAuthority(std::string_view(f).substr(from));
    if (definite && !host.empty() && o_.MayNameHost(host)) return true;
    std::size_t colon = f.find(':', from);
    if (colon == std::string::npos) return false;
    from = colon + 1;
  }
}

// A broad test for text not parsed as one host. It folds the text, turns non-ASCII and '%' into
// '?' and asks MayNameHost. It then looks for each folded Punycode or percent-bearing name inside
// it, and a name that fails to decode counts as a match. Only when some name is an IP literal does
// it fall back to the colon-suffix or IP-shape test.
bool Scrubber::NormalizedAuthorityMayName(std::string_view a, bool colons) const {
  std::string f = FoldAuthority(a);
  std::string q;
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(f);
  for (int32_t i = 0; i < u.length();) {
    UChar32 c = u.char32At(i);
    i += U16_LENGTH(c);
    q.push_back(c >= 0x80 || c == '%' ? '?' : static_cast<char>(c));
  }
  if (o_.MayNameHost(q)) return true;
  bool anyIP = false;
  for (const std::string& name : names_) {
    anyIP = anyIP || IsIP(name);
    if (name.find("xn--") == std::string::npos && name.find('%') == std::string::npos) continue;
    std::optional<std::string> unicode = PunycodeToUnicode(name);
    if (!unicode) return true;
    std::string folded = FoldAuthority(*unicode);
    if (!folded.empty() && f.find(folded) != std::string::npos) return true;
  }
  if (!anyIP) return false;
  return colons ? ColonIPMayName(f) : IPShapeSuffix(f);
}

// Scans one layer for "://". Each separator's scheme starts (innermost, outer, then glued suffixes
// that match a known scheme) are tried in turn, and the first protected candidate yields a cut
// unless it already equals its redaction. Returns false, so the string is blanked, when the budget
// runs out or an overlong authority may name a protected host.
bool Scrubber::EmbeddedCuts(std::string_view text, const std::vector<std::size_t>* offsets, Budget& budget,
                            std::vector<Cut>& cuts) const {
  // Judgements are reused within this layer; the cache stops growing at kScrubCacheSize.
  std::map<std::string, Verdict, std::less<>> cache;
  Runs runs;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t sep = text.find("://", pos);
    if (sep == std::string_view::npos) break;
    // At least sep+3, so an empty run still moves past the separator.
    std::size_t end = std::max(runs.EndFor(text, sep, offsets), sep + 3);
    pos = sep + 3;
    std::string_view auth = CutAuthority(text.substr(sep + 3, end - (sep + 3)));
    bool longAuth = auth.size() > kScrubMaxAuthority;
    if (longAuth && NormalizedAuthorityMayName(auth, false)) return false;
    std::vector<std::size_t> starts = SchemeStarts(text, sep);
    // A protected scheme glued to the word before it ("xhttps://") is read
    // as one unknown scheme, yet whoever reads the text sees the URL.
    if (!starts.empty()) {
      for (std::size_t q = starts.front() + 1; q < sep; ++q) {
        std::string scheme = Lower(text.substr(q, sep - q));
        if (std::find(schemes_.begin(), schemes_.end(), scheme) != schemes_.end()) starts.push_back(q);
      }
    }
    for (std::size_t s : starts) {
      std::string_view candidate = text.substr(s, end - s);
      if (longAuth) {
        if (LongEmbeddedSafe(text.substr(s, sep + 3 - s), budget)) continue;
        return false;
      }
      Verdict e;
      if (OrdinaryEmbedded(candidate)) {
        e = Verdict{};
      } else if (auto hit = cache.find(candidate); hit != cache.end()) {
        e = hit->second;
      } else {
        if (!budget.Take(1, candidate.size())) return false;
        e.isProtected = o_.Loaded(candidate);
        if (e.isProtected) e.origin = protect::Redact(candidate);
        if (cache.size() < kScrubCacheSize) cache.emplace(std::string(candidate), e);
      }
      if (!e.isProtected) continue;
      std::string_view bare = candidate;
      if (bare.ends_with('/')) bare.remove_suffix(1);
      // The candidate already reads as its redaction, so no cut is made and no other start is
      // tried.
      if (Lower(bare) == Lower(e.origin)) break;
      cuts.push_back(Cut{Offset(offsets, s), Offset(offsets, end), e.origin});
      break;
    }
  }
  return UnschemedCuts(text, offsets, budget, cuts);
}

// For each '/', walks back over authority bytes to a stretch such as "host:port" or "a:b:host". It
// tries the stretch and then each part after a colon, asking whether an http or https URL of it is
// protected. A hit cuts from the stretch start to the run end, replaced by the host. Returns false
// only on a spent budget or an overlong stretch that may name a protected host.
bool Scrubber::UnschemedCuts(std::string_view text, const std::vector<std::size_t>* offsets, Budget& budget,
                             std::vector<Cut>& cuts) const {
  Runs runs;
  for (std::size_t i = text.find('/'); i != std::string_view::npos; i = text.find('/', i + 1)) {
    std::size_t n = i;
    while (n > 0 && IsAuthorityByte(static_cast<unsigned char>(text[n - 1]))) --n;
    // Skipped: nothing before the "/", a "://" the scheme scan covers, or
    // a colon-rich stretch that cannot name a protected host.
    if (n == i || (n >= 3 && text.substr(n - 3, 3) == "://")) continue;
    std::string_view stretch = text.substr(n, i - n);
    // An unbracketed stretch with two or more colons goes on only if the colon-aware broad test
    // says it may name a protected host.
    if (stretch.size() <= kScrubMaxAuthority && !stretch.starts_with('[') &&
        std::count(stretch.begin(), stretch.end(), ':') >= 2) {
      if (!NormalizedAuthorityMayName(stretch, true)) continue;
    }
    if (stretch.size() > kScrubMaxAuthority) {
      if (NormalizedAuthorityMayName(stretch, false)) return false;
      continue;
    }
    while (n < i) {
      std::string_view host = text.substr(n, i - n);
      bool isProtected = false;
      if (MayNameAuthority(host)) {
        // Two checks are charged, one for each probe URL.
        if (!budget.Take(2, 2 * host.size() + 18)) return false;
        std::string h(host);
        isProtected = o_.URL("http://" + h + "/") || o_.URL("https://" + h + "/");
      }
      if (isProtected) {
        std::size_t end = std::max(runs.EndFor(text, i, offsets), i + 1);
        // Text that is only "host/" needs no cut.
        if (text.substr(n, end - n) != std::string(host) + "/") {
          cuts.push_back(Cut{Offset(offsets, n), Offset(offsets, end), std::string(host)});
        }
        break;
      }
      std::size_t colon = host.find(':');
      if (colon == std::string_view::npos) break;
      n += colon + 1;
    }
  }
  return true;
}

// Returns nullopt when nothing changes and an empty string when the text is blanked. The log line
// carries only the kind and length. Each pass decodes one more layer and keeps cuts in original
// coordinates, until a layer stops changing or kScrubMaxForms is reached.
std::optional<std::string> Scrubber::CutEmbedded(std::string_view text, std::string_view kind) const {
  // Text with no '/' and no '%' can hold neither kind of URL that is scanned for.
  if (text.find('/') == std::string_view::npos && text.find('%') == std::string_view::npos) return std::nullopt;
  if (text.find('%') == std::string_view::npos && text.find("://") == std::string_view::npos && !o_.MayNameHost(text) &&
      !hasIP_) {
    return std::nullopt;
  }
  auto blank = [&] {
    logf_(fmt::format("cdp: scrub blanked kind={} length={}", kind, text.size()));
    return std::string();
  };
  Budget budget;
  std::vector<Cut> cuts;
  std::string current(text);
  std::vector<std::size_t> offsets;
  bool hasOffsets = false;
  for (int forms = 1;; ++forms) {
    if (!EmbeddedCuts(current, hasOffsets ? &offsets : nullptr, budget, cuts)) return blank();
    auto [next, nextOffsets] = DecodeURLLayer(current, hasOffsets ? &offsets : nullptr);
    if (next == current) break;
    if (forms == kScrubMaxForms) return blank();
    current = std::move(next);
    offsets = std::move(nextOffsets);
    hasOffsets = true;
  }
  if (cuts.empty()) return std::nullopt;
  // Same start: the longer cut sorts first, so it covers the shorter one.
  std::sort(cuts.begin(), cuts.end(),
            [](const Cut& a, const Cut& b) { return a.start != b.start ? a.start < b.start : a.end > b.end; });
  std::string out;
  std::size_t last = 0;
  for (const Cut& c : cuts) {
    // Cuts overlapping text already replaced are dropped.
    if (c.start < last) continue;
    out.append(text.substr(last, c.start - last));
    out += c.value;
    last = c.end;
  }
  out.append(text.substr(last));
  return out;
}

// Only a whole string with a colon that o_ judges a protected URL is replaced by its redaction.
std::optional<std::string> Scrubber::Cut1(const json::Value& v) const {
  if (!v.IsString() || v.GetString().find(':') == std::string::npos || !o_.URL(v.GetString())) return std::nullopt;
  return protect::Redact(v.GetString());
}

// When any URL-keyed string member of the object is Loaded-protected, every non-empty string
// member whose key ends in "fragment" is emptied.
bool Scrubber::BlankFragments(json::Value& object) const {
  bool beside = false;
  for (const json::Member& m : object.Members()) {
    if (m.value.IsString() && UrlKey(m.key) && o_.Loaded(m.value.GetString())) beside = true;
  }
  if (!beside) return false;
  bool changed = false;
  for (json::Member& m : object.MutableMembers()) {
    if (Lower(m.key).ends_with("fragment") && m.value.IsString() && !m.value.GetString().empty()) {
      m.value = json::Value::String("");
      changed = true;
    }
  }
  return changed;
}

// An iterative walk with an explicit stack. `headers` sticks to every descendant of a headers
// object, so each value there is URL-checked. `urls` passes a URL key down to array elements.
bool Scrubber::ScrubValue(json::Value& root) const {
  struct Item {
    json::Value* v;
    bool headers;
    bool urls;
  };
  auto kindOf = [](bool headers, bool urls) { return headers ? "headers" : urls ? "url" : "metadata"; };
  bool changed = false;
  std::vector<Item> stack{{&root, false, false}};
  while (!stack.empty()) {
    Item item = stack.back();
    stack.pop_back();
    if (item.v->IsObject()) {
      changed = BlankFragments(*item.v) || changed;
      for (json::Member& m : item.v->MutableMembers()) {
        // Outside headers, these members are left out of the walk together with everything below
        // them.
        if (!item.headers && In(m.key, {"value", "preview", "customPreview", "arguments", "returnValue"})) continue;
        bool urls = UrlKey(m.key);
        if (item.headers || urls) {
          if (std::optional<std::string> cut = Cut1(m.value)) {
            if (*cut != m.value.GetString()) {
              m.value = json::Value::String(std::move(*cut));
              changed = true;
            }
            // A string that is a protected URL is settled by Cut1, so no embedded scan follows
            // even if its redaction is the same text.
            continue;
          }
        }
        if (m.value.IsString()) {
          if (std::optional<std::string> s = CutEmbedded(m.value.GetString(), kindOf(item.headers, urls))) {
            m.value = json::Value::String(std::move(*s));
            changed = true;
          }
        } else {
          bool headers = item.headers || In(m.key, {"headers", "requestHeaders", "responseHeaders"});
          stack.push_back({&m.value, headers, urls});
        }
      }
    } else if (item.v->IsArray()) {
      for (json::Value& e : item.v->MutableItems()) {
        if (item.headers || item.urls) {
          if (std::optional<std::string> cut = Cut1(e)) {
            if (*cut != e.GetString()) {
              e = json::Value::String(std::move(*cut));
              changed = true;
            }
            continue;
          }
        }
        if (e.IsString()) {
          if (std::optional<std::string> s = CutEmbedded(e.GetString(), kindOf(item.headers, item.urls))) {
            e = json::Value::String(std::move(*s));
            changed = true;
          }
        } else {
          stack.push_back({&e, item.headers, item.urls});
        }
      }
    }
  }
  return changed;
}

namespace {
// Replaces each occurrence of every failed form in every string of the tree, skipping empty forms
// and forms equal to their redaction. Each search resumes after the inserted redaction.
bool ReplaceForms(json::Value& v, const std::vector<FailedForm>& forms) {
  bool changed = false;
  std::vector<json::Value*> stack{&v};
  while (!stack.empty()) {
    json::Value* cur = stack.back();
    stack.pop_back();
    if (cur->IsObject()) {
      for (json::Member& m : cur->MutableMembers()) stack.push_back(&m.value);
    } else if (cur->IsArray()) {
      for (json::Value& e : cur->MutableItems()) stack.push_back(&e);
    } else if (cur->IsString()) {
      std::string s = cur->GetString();
      bool any = false;
      for (const FailedForm& f : forms) {
        if (f.form.empty() || f.form == f.redacted) continue;
        for (std::size_t at = s.find(f.form); at != std::string::npos; at = s.find(f.form, at + f.redacted.size())) {
          s.replace(at, f.form.size(), f.redacted);
          any = true;
        }
      }
      if (any) {
        *cur = json::Value::String(std::move(s));
        changed = true;
      }
    }
  }
  return changed;
}
}  // namespace

// Tries a strict parse first. If only the parse that allows duplicate keys succeeds, the read is
// marked lenient, which forces ScrubRead to re-encode it.
Scrubber::Read Scrubber::ReadMessage(std::string_view bytes) {
  Read out;
  // A member named twice could be read either way: the page gets the one
  // reading we scrubbed.
  if (base::Result<json::Value> strict = json::ParseValue(bytes); strict.ok()) {
    out.root = std::move(*strict);
  } else if (base::Result<json::Value> loose = json::ParseValue(bytes, {.allowDuplicateKeys = true}); loose.ok()) {
    out.root = std::move(*loose);
    out.lenient = true;
  }
  return out;
}

// Returns the input bytes when nothing changed or the root is not an object; otherwise returns the
// re-encoded, scrubbed message.
std::string Scrubber::Scrub(std::string_view bytes, const std::vector<FailedForm>& failed,
                            const std::function<bool(json::Value&)>& evidence) const {
  std::optional<std::string> out = ScrubRead(ReadMessage(bytes), failed, evidence);
  return out ? std::move(*out) : std::string(bytes);
}

std::optional<std::string> Scrubber::ScrubRead(Read read, const std::vector<FailedForm>& failed,
                                               const std::function<bool(json::Value&)>& evidence) const {
  json::Value& root = read.root;
  // A lenient read counts as changed, so the page gets the re-encoded reading and never the
  // duplicate-key bytes.
  bool changed = read.lenient;
  if (!root.IsObject()) return std::nullopt;
  // Order: evidence hook, then failed-form replacement, then the tree scrub.
  if (evidence) changed = evidence(root) || changed;
  changed = (!failed.empty() && ReplaceForms(root, failed)) || changed;
  changed = ScrubValue(root) || changed;
  if (!changed) return std::nullopt;
  return cdp::Encode(root);
}

}  // namespace zelk::caps::cdp
