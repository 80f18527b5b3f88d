/*
 * Derives hub origins from join URLs, leaving the parsing itself to joinurl::Parse. HubOrigin and
 * SameOrigin both use the lower-cased scheme, the lower-cased host without brackets, and the
 * effective port, so an explicit default port and an implied one give the same origin.
 */
#include "signal/tray/origin.h"

#include "base/text.h"
#include "joinurl/joinurl.h"

namespace zelk::signal::tray {

namespace {

std::string HostName(const url::Url& u) {
  std::string_view h = u.Hostname();
  // Strips the brackets of an IPv6 literal, so "[::1]" compares as "::1".
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return base::AsciiLower(h);
}

}  // namespace

base::Result<url::Url> ParseJoinURL(std::string_view text) { return joinurl::Parse(text); }

bool IsJoinURL(std::string_view text) { return joinurl::Parse(text).ok(); }

std::string EffectivePort(const url::Url& u) {
  std::string port = u.Port();
  if (!port.empty()) return port;
  // Any scheme other than http, in any case, falls back to 443.
  return base::AsciiLower(u.Scheme()) == "http" ? "80" : "443";
}

std::string HubOrigin(std::string_view text) {
  auto u = ParseJoinURL(text);
  if (!u.ok()) return {};
  return base::AsciiLower(u->Scheme()) + "://" + HostName(*u) + ":" + EffectivePort(*u);
}

bool SameOrigin(const url::Url& a, const url::Url& b) {
  return base::AsciiLower(a.Scheme()) == base::AsciiLower(b.Scheme()) && HostName(a) == HostName(b) &&
         EffectivePort(a) == EffectivePort(b);
}

}  // namespace zelk::signal::tray
