/*
 * Holds the fixed address tables as function-local statics, each built once on first call and
 * returned by reference from then on. specialRanges keeps its prefixes as text with a flag for the
 * Local base, while the other tables parse their texts through mustPrefix when first built.
 * unnameable repeats every alwaysDenied row with the same reason text and adds the NAT64 and 6to4
 * ranges, whose addresses are judged by the IPv4 address they embed.
 */
#include "policy/ranges.h"

#include <cstdlib>

namespace zelk::policy {
namespace {

// Parses one table text; a text that fails stops the program with abort, so a broken entry shows
// on the first use of its table instead of yielding an invalid prefix.
Prefix mustPrefix(std::string_view text) {
  auto p = Prefix::Parse(text);
  if (!p) std::abort();  // the tables below are fixed texts
  return *p;
}

}  // namespace

const std::vector<SpecialRange>& specialRanges() {
  static const std::vector<SpecialRange> kRanges = {
      {"127.0.0.0/8", true},         {"::1/128", true},          {"10.0.0.0/8", true},
      {"172.16.0.0/12", true},       {"192.168.0.0/16", true},   {"100.64.0.0/10", false},
      {"169.254.0.0/16", false},     {"fe80::/10", false},       {"fc00::/7", true},
      {"224.0.0.0/4", false},        {"ff00::/8", false},        {"240.0.0.0/4", false},
      {"255.255.255.255/32", false}, {"192.0.0.0/24", false},    {"192.0.2.0/24", false},
      {"198.18.0.0/15", false},      {"198.51.100.0/24", false}, {"203.0.113.0/24", false},
      {"2001:db8::/32", false},      {"100::/64", false},        {"::/96", false},
      {"::ffff:0:0:0/96", false},
  };
  return kRanges;
}

const std::vector<ReasonRange>& alwaysDenied() {
  static const std::vector<ReasonRange> kRanges = {
      {mustPrefix("64:ff9b:1::/48"), "local-use NAT64 (64:ff9b:1::/48) is always denied"},
      {mustPrefix("2001::/32"), "Teredo (2001::/32) is always denied"},
      {mustPrefix("0.0.0.0/8"), "0.0.0.0/8 is always denied"},
      {mustPrefix("::/128"), ":: is always denied"},
  };
  return kRanges;
}

const std::vector<ReasonRange>& unnameable() {
  static const std::vector<ReasonRange> kRanges = {
      {mustPrefix("64:ff9b::/96"), "NAT64 addresses are checked as the IPv4 address they embed"},
      {mustPrefix("64:ff9b:1::/48"), "local-use NAT64 (64:ff9b:1::/48) is always denied"},
      {mustPrefix("2002::/16"), "6to4 addresses are checked as the IPv4 address they embed"},
      {mustPrefix("2001::/32"), "Teredo (2001::/32) is always denied"},
      {mustPrefix("0.0.0.0/8"), "0.0.0.0/8 is always denied"},
      {mustPrefix("::/128"), ":: is always denied"},
  };
  return kRanges;
}

const std::vector<Prefix>& loopbackProtection() {
  static const std::vector<Prefix> kPrefixes = {mustPrefix("127.0.0.0/8"), mustPrefix("127.0.0.1/32"),
                                                mustPrefix("::1/128")};
  return kPrefixes;
}

}  // namespace zelk::policy
