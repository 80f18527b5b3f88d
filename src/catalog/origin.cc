#include "catalog/origin.h"

#include <cstdint>
#include <optional>
#include <string>

#include "base/text.h"
#include "catalog/tables.h"

namespace zelk::catalog {
namespace {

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

// The port the parser dropped from `u` because it was its special scheme's
// default, when `written` carries one; empty otherwise. The text is parsed
// again under a special scheme of another default port, which keeps it.
std::string DroppedPort(const url::Url& u, std::string_view written) {
  if (!u.IsSpecial() || !u.Port().empty()) return {};
  std::optional<std::uint16_t> port = url::DefaultPort(u.Scheme());
  if (!port) return {};
  std::size_t colon = written.find(':');
  if (colon == std::string_view::npos) return {};
  std::string other = *port == 443 ? "http" : "https";
  std::optional<url::Url> again = ParseURL(other + std::string(written.substr(colon)));
  if (!again || again->Port().empty()) return {};
  return again->Port();
}

}  // namespace

std::string withoutDefaultPort(const url::Url& u, std::string_view written) {
  std::string host = base::AsciiLower(u.HostPort());
  if (std::string dropped = DroppedPort(u, written); !dropped.empty()) host += ":" + dropped;
  const base::Result<Tables>& tables = LoadTables();
  if (!tables.ok()) return host;
  auto it = tables->defaultPorts.find(base::AsciiLower(u.Scheme()));
  if (it != tables->defaultPorts.end() && host.ends_with(":" + it->second)) {
    host.resize(host.size() - it->second.size() - 1);
  }
  return host;
}

std::string NormalizeOrigin(std::string_view text) {
  std::string s = base::AsciiLower(TrimBlanks(text));
  while (!s.empty() && s.back() == '/') s.pop_back();
  std::optional<url::Url> u = ParseURL(s);
  if (!u || u->Scheme().empty() || !HasHost(*u)) return {};
  // A special URL always has a path of at least "/"; that one is no path.
  std::string_view path = u->Pathname();
  if (!path.empty() && path != "/") return {};
  if (u->Query() || u->Fragment() || u->HasCredentials()) return {};
  return std::string(u->Scheme()) + "://" + withoutDefaultPort(*u, s);
}

std::string OriginOf(std::string_view urlText) {
  std::optional<url::Url> u = ParseURL(urlText);
  if (!u || u->Scheme().empty() || !HasHost(*u)) return {};
  return base::AsciiLower(u->Scheme()) + "://" + withoutDefaultPort(*u, urlText);
}

bool IsWendleOrigin(std::string_view origin, const std::vector<std::string>& extra) {
  const base::Result<Tables>& tables = LoadTables();
  if (tables.ok()) {
    std::string label;
    if (re2::RE2::PartialMatch(origin, *tables->wendleOrigin, &label) && tables->catalog->wendle.IsWendleLabel(label)) {
      return true;
    }
  }
  std::string normalized = NormalizeOrigin(origin);
  // Without this check, an origin that fails to normalize would equal any extra that also fails,
  // because both become empty.
  if (normalized.empty()) return false;
  for (const std::string& e : extra) {
    if (NormalizeOrigin(e) == normalized) return true;
  }
  return false;
}

}  // namespace zelk::catalog
