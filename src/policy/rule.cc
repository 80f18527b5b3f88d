/*
 * Parses rule text in two stages: splitRule cuts a string into address, length and port pieces by
 * its brackets, slash and colons, and parseRule checks each piece, builds a canonical prefix and
 * refuses prefixes inside an unnameable range. ParseRule trims white space first and wraps each
 * failure with the quoted original text; Rules::Set and Ports::Set split comma lists and append
 * item by item, and the String methods join them back with commas.
 */
#include "policy/rule.h"

#include <charconv>

#include "base/text.h"
#include "policy/ranges.h"

namespace zelk::policy {
namespace {

using base::Error;

struct RuleParts {
  std::string_view addr;
  std::string_view length;  // empty: no length given
  std::string_view port;    // empty: no port given
  bool hasLength = false;
  bool hasPort = false;
};

base::Result<RuleParts> splitRule(std::string_view s) {
  RuleParts parts;
  if (s.empty()) return Error::New("empty rule");
  // Bracketed form: "[addr]" followed by nothing, by "/len" with an optional ":port", or by
  // ":port"; the address inside must contain a colon, so IPv4 in brackets is refused.
  if (s.front() == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos) return Error::New("missing ]");
    parts.addr = s.substr(1, close - 1);
    if (parts.addr.find(':') == std::string_view::npos) {
      return Error::New("brackets are only for IPv6");
    }
    std::string_view rest = s.substr(close + 1);
    if (rest.empty()) return parts;
    if (rest.front() == '/') {
      rest.remove_prefix(1);
      auto colon = rest.find(':');
      parts.length = rest.substr(0, colon);
      parts.hasLength = true;
      if (parts.length.empty()) return Error::New("missing prefix length");
      if (colon != std::string_view::npos) {
        parts.port = rest.substr(colon + 1);
        parts.hasPort = true;
        if (parts.port.empty()) return Error::New("missing port");
      }
      return parts;
    }
    // A lone ":" is left to the error below, so "[::1]:" reports an unexpected ":" rather than a
    // missing port.
    if (rest.front() == ':' && rest.size() > 1) {
      parts.port = rest.substr(1);
      parts.hasPort = true;
      return parts;
    }
    return base::Errorf("unexpected {} after ]", base::Quote(rest));
  }
  // Unbracketed with a slash, everything before it is the address, even for IPv6: "fe80::/10:443"
  // splits into "fe80::", "10" and "443".
  if (auto slash = s.find('/'); slash != std::string_view::npos) {
    parts.addr = s.substr(0, slash);
    std::string_view rest = s.substr(slash + 1);
    auto colon = rest.find(':');
    parts.length = rest.substr(0, colon);
    parts.hasLength = true;
    if (parts.length.empty()) return Error::New("malformed rule");
    if (colon != std::string_view::npos) {
      parts.port = rest.substr(colon + 1);
      parts.hasPort = true;
      if (parts.port.empty()) return Error::New("malformed rule");
    }
    return parts;
  }
  // Without a slash, exactly one colon means addr:port (so ":80" gives an empty address); two or
  // more colons mean a bare IPv6 address with no port.
  if (auto colon = s.find(':'); colon != std::string_view::npos && s.find(':', colon + 1) == std::string_view::npos) {
    parts.addr = s.substr(0, colon);
    parts.port = s.substr(colon + 1);
    parts.hasPort = true;
    if (parts.port.empty()) return Error::New("missing port");
    return parts;
  }
  parts.addr = s;
  return parts;
}

// A decimal number without sign or leading zeros, at most `max`.
bool strictNumber(std::string_view s, unsigned max, unsigned* out) {
  // Rejects leading zeros and more than five digits before converting; from_chars into an unsigned
  // type refuses a sign, so "+8" and "-1" fail too.
  if (s.empty() || s.size() > 5 || (s.size() > 1 && s[0] == '0')) return false;
  unsigned v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size() || v > max) return false;
  *out = v;
  return true;
}

// Returns the first unnameable row that holds the whole prefix: the row must be no longer than the
// prefix and contain its address. So 64:ff9b:1::/64 skips 64:ff9b::/96 (96 > 64) and stops at
// 64:ff9b:1::/48, while 2001::/16 passes because it is wider than Teredo's /32.
base::Error neverMatches(const Prefix& p) {
  for (const auto& row : unnameable()) {
    if (row.prefix.Bits() <= p.Bits() && row.prefix.Contains(p.addr())) {
      return base::Errorf("never matches: {}", row.text);
    }
  }
  return {};
}

base::Result<Rule> parseRule(std::string_view s) {
  auto parts = splitRule(s);
  if (!parts.ok()) return parts.error();
  auto addr = Addr::Parse(parts->addr);
  if (!addr || !addr->Zone().empty()) {
    return base::Errorf("{} is not an IP address", base::Quote(parts->addr));
  }
  // Without a length the prefix covers one address (32 or 128 bits), and that same value bounds
  // any length given.
  unsigned bits = static_cast<unsigned>(addr->BitLen());
  if (parts->hasLength && !strictNumber(parts->length, bits, &bits)) {
    return base::Errorf("{} is not a prefix length", base::Quote(parts->length));
  }
  unsigned port = 0;
  // Port 0 is refused because a rule stores 0 to mean every port.
  if (parts->hasPort && (!strictNumber(parts->port, 65535, &port) || port == 0)) {
    return base::Errorf("{} is not a port", base::Quote(parts->port));
  }
  Rule rule{canonicalPrefix(Prefix(*addr, static_cast<int>(bits))), static_cast<uint16_t>(port)};
  if (auto err = neverMatches(rule.prefix)) return err;
  return rule;
}

std::string_view trimSpace(std::string_view s) {
  const char* ws = " \t\n\v\f\r";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

// A rule with port 0 matches every p, including 0; a rule with a port never matches p 0.
bool Rule::matches(const Addr& addr, uint16_t p) const { return (port == 0 || port == p) && prefix.Contains(addr); }

std::string Rule::String() const {
  if (port == 0) return prefix.String();
  if (prefix.addr().Is4()) return prefix.String() + ":" + std::to_string(port);
  // IPv6 with a port is bracketed and keeps its length, as in "[fe80::]/10:443", which splitRule
  // reads back through its bracketed form.
  return "[" + prefix.addr().String() + "]/" + std::to_string(prefix.Bits()) + ":" + std::to_string(port);
}

Prefix canonicalPrefix(Prefix p) {
  p = p.Masked();
  if (p.IsValid() && p.addr().Is4In6() && p.Bits() >= 96) {
    return Prefix(p.addr().Unmap(), p.Bits() - 96);
  }
  return p;
}

base::Result<Rule> ParseRule(std::string_view text) {
  auto rule = parseRule(trimSpace(text));
  if (!rule.ok()) return base::Wrap(rule.error(), "policy: " + base::Quote(text));
  return rule;
}

base::Error Rules::Set(std::string_view text) {
  size_t start = 0;
  while (true) {
    auto comma = text.find(',', start);
    // A substr length of npos takes the rest; an empty piece between or after commas fails as an
    // empty rule, and rules appended before it stay.
    auto rule = ParseRule(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (!rule.ok()) return rule.error();
    list.push_back(*rule);
    if (comma == std::string_view::npos) return {};
    start = comma + 1;
  }
}

std::string Rules::String() const {
  std::string out;
  for (const auto& r : list) {
    if (!out.empty()) out += ",";
    out += r.String();
  }
  return out;
}

base::Error Ports::Set(std::string_view text) {
  size_t start = 0;
  while (true) {
    auto comma = text.find(',', start);
    std::string_view part = text.substr(start, comma == std::string_view::npos ? comma : comma - start);
    std::string_view digits = trimSpace(part);
    unsigned v = 0;
    // Unlike rule ports, this uses from_chars directly, so leading zeros are accepted and a
    // too-long number fails as out of range; the error quotes the untrimmed part.
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() || v == 0 || v > 65535) {
      return base::Errorf("{} is not a port (1-65535)", base::Quote(part));
    }
    list.push_back(static_cast<uint16_t>(v));
    if (comma == std::string_view::npos) return {};
    start = comma + 1;
  }
}

std::string Ports::String() const {
  std::string out;
  for (auto p : list) {
    if (!out.empty()) out += ",";
    out += std::to_string(p);
  }
  return out;
}

}  // namespace zelk::policy
