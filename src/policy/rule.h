// Allow and deny rules: an address prefix with an optional port, and the
// repeatable comma-separated lists behind --allow, --deny and
// --expose-debug-port.
//
// Values only; safe to share read-only between threads.
#ifndef ZELK_POLICY_RULE_H_
#define ZELK_POLICY_RULE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "policy/netip.h"

namespace zelk::policy {

// One allow or deny rule. Rules made by ParseRule are canonical: host bits
// cleared and an IPv4-mapped prefix of length 96 or more turned into the
// IPv4 prefix of length minus 96.
struct Rule {
  Prefix prefix;
  uint16_t port = 0;  // 0: every port

  // The port is 0 or equal, and the prefix contains the address.
  bool matches(const Addr& addr, uint16_t p) const;
  // "10.0.0.0/8", "10.0.0.0/8:443", "[fe80::]/10:443"; parses back to the
  // same rule.
  std::string String() const;

  friend bool operator==(const Rule&, const Rule&) = default;
};

// Parses one rule: an address, an address/length, either followed by
// ":port" (IPv6 in brackets: "[::1]:22", "[fd00::]/8:443"). Surrounding
// white space is ignored. Fails with `policy: "<text>": <cause>`.
base::Result<Rule> ParseRule(std::string_view text);

// Host bits cleared and IPv4-mapped prefixes of length >= 96 made IPv4.
Prefix canonicalPrefix(Prefix p);

// An ordered list of rules; the value of a repeatable --allow/--deny flag
// (the command adapts it to its flag parser).
struct Rules {
  std::vector<Rule> list;

  // Appends every comma-separated rule of `text` in order; stops at the
  // first bad one (the ones before it stay appended).
  base::Error Set(std::string_view text);
  // The rule texts joined with ",".
  std::string String() const;
};

// An ordered list of ports; the value of --expose-debug-port.
struct Ports {
  std::vector<uint16_t> list;

  // Appends every comma-separated port (white space around each allowed,
  // leading zeros accepted); 0 or anything unreadable fails with
  // "<quoted part> is not a port (1-65535)".
  base::Error Set(std::string_view text);
  // The ports joined with ",".
  std::string String() const;
};

}  // namespace zelk::policy

#endif  // ZELK_POLICY_RULE_H_
