#include "zelkbrowsers/origin.h"

#include <optional>

#include "zelkbrowsers/tables.h"

namespace zelk::zelkbrowsers {
namespace {

// Only ASCII letters change; every other byte is copied unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<url::Url> ParseURL(std::string_view text) {
  auto parsed = url::Parse(text);
  if (!parsed) return std::nullopt;
  return std::optional<url::Url>(std::move(*parsed));
}

bool HasHost(const url::Url& u) {
  return u.HostKind() != url::HostType::kNone && u.HostKind() != url::HostType::kEmpty;
}

}  // namespace

std::string withoutDefaultPort(const url::Url& u) {
  std::string host = Lower(u.HostPort());
  std::string scheme = Lower(u.Scheme());
  std::string_view defaultPort = scheme == "http" ? ":80" : scheme == "https" ? ":443" : "";
  if (!defaultPort.empty() && host.ends_with(defaultPort)) host.resize(host.size() - defaultPort.size());
  return host;
}

std::string NormalizeOrigin(std::string_view text) {
  std::string s = Lower(TrimBlanks(text));
  while (!s.empty() && s.back() == '/') s.pop_back();
  std::optional<url::Url> u = ParseURL(s);
  if (!u || u->Scheme().empty() || !HasHost(*u)) return {};
  // A special URL always has a path of at least "/"; that one is no path.
  std::string_view path = u->Pathname();
  if (!path.empty() && path != "/") return {};
  if (u->Query() || u->Fragment() || u->HasCredentials()) return {};
  return std::string(u->Scheme()) + "://" + withoutDefaultPort(*u);
}

std::string OriginOf(std::string_view urlText) {
  std::optional<url::Url> u = ParseURL(urlText);
  if (!u || u->Scheme().empty() || !HasHost(*u)) return {};
  // Unlike NormalizeOrigin, the text is not trimmed, and any path, query or fragment is dropped
  // instead of rejected.
  return Lower(u->Scheme()) + "://" + withoutDefaultPort(*u);
}

bool IsWendleOrigin(std::string_view origin, const std::vector<std::string>& extra) {
  const base::Result<Tables>& tables = LoadTables();
  if (tables.ok()) {
    std::string label;
    if (re2::RE2::PartialMatch(origin, *tables->wendleOrigin, &label) &&
        tables->catalog->wendle.IsWendleLabel(label)) {
      return true;
    }
  }
  // An extra that fails to normalize yields an empty string, which never equals a non-empty
  // normalized origin.
  std::string normalized = NormalizeOrigin(origin);
  if (normalized.empty()) return false;
  for (const std::string& e : extra) {
    if (NormalizeOrigin(e) == normalized) return true;
  }
  return false;
}

}  // namespace zelk::zelkbrowsers
