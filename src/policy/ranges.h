// The fixed address tables behind every decision: the special ranges of the
// two bases, the always-denied ranges, the ranges rules cannot name, and the
// loopback prefixes that guard protected ports.
#ifndef ZELK_POLICY_RANGES_H_
#define ZELK_POLICY_RANGES_H_

#include <string_view>
#include <vector>

#include "policy/netip.h"

namespace zelk::policy {

struct SpecialRange {
  std::string_view prefix;
  bool local;  // allowed by the Local base
};

struct ReasonRange {
  Prefix prefix;
  std::string_view text;
};

// The 22 special ranges in decision order.
const std::vector<SpecialRange>& specialRanges();
// Settled before any rule: NAT64 local-use, Teredo, 0.0.0.0/8, ::.
const std::vector<ReasonRange>& alwaysDenied();
// Ranges a rule may not fall inside (it would never match a judged address).
const std::vector<ReasonRange>& unnameable();
// 127.0.0.0/8, 127.0.0.1/32, ::1/128: where protected ports are denied.
const std::vector<Prefix>& loopbackProtection();

}  // namespace zelk::policy

#endif  // ZELK_POLICY_RANGES_H_
