/*
 * Finds the URL that replaces the join URL in use, from Link header values or a 3xx Location. For
 * Link values, the text is joined, line feeds become ", ", and the result is split with
 * SplitOutsideQuotes. Each "<url>; params" piece is then checked by HasSuccessorRel, and the first
 * match's URL is validated by AbsoluteWithHost. For a redirect, the Location is validated the same
 * way and its query is form-decoded. Pairs named "json" are dropped, and the rest are
 * stable-sorted by key, re-encoded and put back before the fragment.
 */
#include "signal/tray/successor.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "base/text.h"
#include "url/url.h"

namespace zelk::signal::tray {

namespace {

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// An absolute URL with a host, as text; "" otherwise.
std::string AbsoluteWithHost(std::string_view text, url::Url* out = nullptr) {
  auto u = url::Parse(text);
  // A URL is rejected unless it parses, has a scheme and has a host name. The returned text is the
  // parser's Href, not the input as given.
  if (!u.ok() || u->Scheme().empty() || u->Hostname().empty()) return {};
  if (out) *out = *u;
  return u->Href();
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of one query key or value: "+" is a space; false on a bad
// escape.
bool QueryUnescape(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      out.push_back(' ');
    } else if (in[i] == '%') {
      // A "%" needs two more bytes: a trailing "%4" or "%" fails the whole key or value.
      if (i + 2 >= in.size()) return false;
      int hi = Hex(in[i + 1]), lo = Hex(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // For example, "%2F" gives 2*16+15 = 47, the byte "/".
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return true;
}

// Form encoding: letters, digits and "-_.~" kept, a space as "+", every
// other byte as %XX.
std::string QueryEscape(std::string_view in) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes are taken as unsigned, so isalnum gets a valid argument and the shifts index kHex
  // correctly for bytes of 0x80 and above.
  for (unsigned char c : in) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // Upper-case hex: "/" is written as "%2F".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Every piece between separators, empty ones included.
std::vector<std::string_view> SplitAll(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    auto at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

}  // namespace

// Inside double quotes every byte is copied and the quote marks are kept in the piece. Angle
// brackets only stop splitting; a quote inside them still opens a quoted run. Pieces are trimmed
// and empty ones dropped, so " a ,, <d,e> " gives "a" and "<d,e>".
std::vector<std::string> SplitOutsideQuotes(std::string_view text, char separator) {
  std::vector<std::string> out;
  std::string cur;
  bool quote = false, angle = false;
  auto flush = [&] {
    std::string_view t = base::TrimSpace(cur);
    if (!t.empty()) out.emplace_back(t);
    cur.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quote) {
      cur.push_back(c);
      // A backslash copies the next byte, so an escaped quote does not close the run; a backslash
      // as the last byte is kept alone.
      if (c == '\\' && i + 1 < text.size()) {
        cur.push_back(text[++i]);
      } else if (c == '"') {
        quote = false;
      }
      continue;
    }
    if (c == '"') {
      quote = true;
    } else if (c == '<') {
      angle = true;
    } else if (c == '>') {
      angle = false;
    } else if (c == separator && !angle) {
      flush();
      continue;
    }
    cur.push_back(c);
  }
  flush();
  return out;
}

bool HasSuccessorRel(std::string_view parameters) {
  for (const std::string& piece : SplitOutsideQuotes(parameters, ';')) {
    auto eq = piece.find('=');
    // A parameter with no "=" is skipped even if it reads "successor-version".
    if (eq == std::string::npos) continue;
    if (base::AsciiLower(base::TrimSpace(std::string_view(piece).substr(0, eq))) != "rel") continue;
    std::string_view value = base::TrimSpace(std::string_view(piece).substr(eq + 1));
    // One pair of surrounding quotes is removed, so rel=" successor-version " still splits into
    // words.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    size_t i = 0;
    while (i < value.size()) {
      while (i < value.size() && Blank(value[i])) ++i;
      size_t start = i;
      while (i < value.size() && !Blank(value[i])) ++i;
      // Matches whole space-separated words ignoring case, so "successor-versions" does not count.
      if (i > start && base::AsciiLower(value.substr(start, i - start)) == "successor-version") return true;
    }
  }
  return false;
}

std::string SuccessorFromLinkHeader(const std::vector<std::string>& values) {
  if (values.empty()) return {};
  std::string joined;
  for (const auto& v : values) {
    if (!joined.empty()) joined += ", ";
    joined += v;
  }
  std::string text;
  for (char c : joined) {
    // A line feed separates links, so "<u>;\nrel=successor-version" splits into "<u>;" and
    // "rel=…". The first piece has no rel, and the second does not start with "<", so neither
    // matches.
    if (c == '\n') {
      text += ", ";
    } else {
      text.push_back(c);
    }
  }
  for (const std::string& piece : SplitOutsideQuotes(text, ',')) {
    auto close = piece.find('>');
    // A piece is considered only when it starts with "<" and contains ">".
    if (!piece.starts_with("<") || close == std::string::npos) continue;
    if (!HasSuccessorRel(std::string_view(piece).substr(close + 1))) continue;
    // The first piece with the relation decides, even when its URL is relative and gives "".
    return AbsoluteWithHost(base::TrimSpace(std::string_view(piece).substr(1, close - 1)));
  }
  return {};
}

std::string RedirectLocation(int status, std::string_view location) {
  if (status < 300 || status > 399 || location.empty()) return {};
  url::Url u;
  if (AbsoluteWithHost(location, &u).empty()) return {};
  std::vector<std::pair<std::string, std::string>> params;
  if (auto query = u.Query()) {
    for (std::string_view pair : SplitAll(*query, '&')) {
      // Empty pairs and pairs containing ";" are dropped rather than decoded.
      if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
      auto eq = pair.find('=');
      std::string key, value;
      // A bad escape drops that pair. A pair with no "=" decodes whole as the key with an empty
      // value.
      if (!QueryUnescape(pair.substr(0, eq), key)) continue;
      if (eq != std::string_view::npos && !QueryUnescape(pair.substr(eq + 1), value)) continue;
      // The key is compared after decoding.
      if (key == "json") continue;
      params.emplace_back(std::move(key), std::move(value));
    }
  }
  // A stable sort keeps pairs with the same key in their original order.
  std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string href = u.Href(/*excludeFragment=*/true);
  // The href is cut by the query's length plus one for the "?", leaving the URL up to its path.
  if (auto query = u.Query()) href.resize(href.size() - query->size() - 1);
  std::string encoded;
  for (const auto& [k, v] : params) {
    if (!encoded.empty()) encoded += '&';
    encoded += QueryEscape(k) + "=" + QueryEscape(v);
  }
  // When no pair survives, no "?" is written: "…/n?json" gives "…/n".
  if (!encoded.empty()) href += "?" + encoded;
  // The fragment excluded from Href is appended again at the end.
  return href + u.Hash();
}

}  // namespace zelk::signal::tray
