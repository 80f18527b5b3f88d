/*
 * Pins down ParseRule's exact error texts and canonical output, the port logic of Rule::matches,
 * and how Rules and Ports accumulate comma lists across repeated Set calls and through a flag set.
 */
#include "policy/rule.h"

#include <gtest/gtest.h>

#include "flag/flag.h"

namespace zelk::policy {
namespace {

TEST(ParseRuleTest, RejectsWithExactTexts) {
  struct Case {
    const char* in;
    const char* err;
  };
  // The messages differ by branch of splitRule: an unbracketed empty length or port says
  // "malformed rule", the bracketed ones say "missing ...", and "[::1]:" falls through to
  // "unexpected".
  const Case cases[] = {
      {"", R"(policy: "": empty rule)"},
      {"   ", R"(policy: "   ": empty rule)"},
      {"10.0.0.0/8:", R"(policy: "10.0.0.0/8:": malformed rule)"},
      {"10.0.0.0/", R"(policy: "10.0.0.0/": malformed rule)"},
      {"1.2.3.4:", R"(policy: "1.2.3.4:": missing port)"},
      {"[::1]:", R"(policy: "[::1]:": unexpected ":" after ])"},
      {"[::1]x", R"(policy: "[::1]x": unexpected "x" after ])"},
      {"[::1", R"(policy: "[::1": missing ])"},
      {"[10.0.0.1]", R"(policy: "[10.0.0.1]": brackets are only for IPv6)"},
      {"[::1]/:80", R"(policy: "[::1]/:80": missing prefix length)"},
      {"[::1]/64:", R"(policy: "[::1]/64:": missing port)"},
      {"fe80::1%eth0", R"(policy: "fe80::1%eth0": "fe80::1%eth0" is not an IP address)"},
      {"[fe80::1%eth0]:22", R"(policy: "[fe80::1%eth0]:22": "fe80::1%eth0" is not an IP address)"},
      {"example.test", R"(policy: "example.test": "example.test" is not an IP address)"},
      {":80", R"(policy: ":80": "" is not an IP address)"},
      {"10.0.0.0/33", R"(policy: "10.0.0.0/33": "33" is not a prefix length)"},
      {"10.0.0.0/08", R"(policy: "10.0.0.0/08": "08" is not a prefix length)"},
      {"10.0.0.0/+8", R"(policy: "10.0.0.0/+8": "+8" is not a prefix length)"},
      {"::/129", R"(policy: "::/129": "129" is not a prefix length)"},
      {"1.2.3.4:0", R"(policy: "1.2.3.4:0": "0" is not a port)"},
      {"1.2.3.4:080", R"(policy: "1.2.3.4:080": "080" is not a port)"},
      {"1.2.3.4:65536", R"(policy: "1.2.3.4:65536": "65536" is not a port)"},
      {"1.2.3.4:-1", R"(policy: "1.2.3.4:-1": "-1" is not a port)"},
      {"::", R"(policy: "::": never matches: :: is always denied)"},
      {"64:ff9b::1.2.3.4",
       R"(policy: "64:ff9b::1.2.3.4": never matches: NAT64 addresses are checked as the IPv4 address they embed)"},
      {"64:ff9b:1::/64",
       R"(policy: "64:ff9b:1::/64": never matches: local-use NAT64 (64:ff9b:1::/48) is always denied)"},
      {"2002::/16", R"(policy: "2002::/16": never matches: 6to4 addresses are checked as the IPv4 address they embed)"},
      {"2001::1", R"(policy: "2001::1": never matches: Teredo (2001::/32) is always denied)"},
      {"0.0.0.0/8", R"(policy: "0.0.0.0/8": never matches: 0.0.0.0/8 is always denied)"},
      {"::ffff:0.1.2.3", R"(policy: "::ffff:0.1.2.3": never matches: 0.0.0.0/8 is always denied)"},
  };
  // Every case must fail, with exactly this text, including the quoted original input.
  for (const auto& c : cases) {
    auto r = ParseRule(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().Text(), c.err) << c.in;
  }
}

TEST(ParseRuleTest, CanonicalTextsRoundTrip) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {" 10.0.0.0/8 ", "10.0.0.0/8"},
      {"\t10.0.0.0/8\n", "10.0.0.0/8"},
      {"10.1.2.3/8:443", "10.0.0.0/8:443"},
      {"1.2.3.4", "1.2.3.4/32"},
      {"1.2.3.4:22", "1.2.3.4/32:22"},
      {"::ffff:1.2.3.4", "1.2.3.4/32"},
      {"::ffff:10.0.0.0/104", "10.0.0.0/8"},
      {"::ffff:0:0/96", "0.0.0.0/0"},
      {"[fe80::1]/10:443", "[fe80::]/10:443"},
      {"fe80::/10:443", "[fe80::]/10:443"},
      {"[::1]", "::1/128"},
      {"[::1]:22", "[::1]/128:22"},
      {"[fd00::]/8", "fd00::/8"},
      {"2001::/16", "2001::/16"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"::/0", "::/0"},
  };
  for (const auto& c : cases) {
    auto r = ParseRule(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error();
    EXPECT_EQ(r->String(), c.out) << c.in;
    // Parsing the canonical text again must give an equal Rule, which checks that String and
    // ParseRule agree.
    auto again = ParseRule(r->String());
    ASSERT_TRUE(again.ok()) << r->String();
    EXPECT_EQ(*again, *r) << c.in;
  }
}

TEST(RuleTest, MatchesPortAndPrefix) {
  auto rule = *ParseRule("10.0.0.0/8:443");
  EXPECT_TRUE(rule.matches(*Addr::Parse("10.9.9.9"), 443));
  EXPECT_FALSE(rule.matches(*Addr::Parse("10.9.9.9"), 80));
  // A query port of 0 does not match a rule that names a port.
  EXPECT_FALSE(rule.matches(*Addr::Parse("10.9.9.9"), 0));
  EXPECT_FALSE(rule.matches(*Addr::Parse("11.0.0.1"), 443));
  auto any = *ParseRule("10.0.0.0/8");
  // Without a port the rule matches every query port, including 0 and 65535.
  EXPECT_TRUE(any.matches(*Addr::Parse("10.9.9.9"), 0));
  EXPECT_TRUE(any.matches(*Addr::Parse("10.9.9.9"), 65535));
}

TEST(RulesTest, SetAppendsUntilFirstFailure) {
  Rules rules;
  auto err = rules.Set("10.0.0.0/8,,1.1.1.1");
  EXPECT_EQ(err.Text(), R"(policy: "": empty rule)");
  ASSERT_EQ(rules.list.size(), 1u);
  EXPECT_EQ(rules.String(), "10.0.0.0/8");
  // A later call appends to the same list, and white space after the comma is trimmed.
  EXPECT_FALSE(rules.Set("1.1.1.1, [::1]:22"));
  EXPECT_EQ(rules.String(), "10.0.0.0/8,1.1.1.1/32,[::1]/128:22");
  // A trailing comma leaves an empty last piece, which fails the same way.
  EXPECT_EQ(rules.Set("10.0.0.0/8,").Text(), R"(policy: "": empty rule)");
}

TEST(RulesTest, AreRepeatableFlagValues) {
  Rules allow;
  Ports expose;
  flag::FlagSet fs("test");
  fs.Func("allow", "allow `rules`", [&](std::string_view v) { return allow.Set(v); });
  fs.Func("expose-debug-port", "expose `ports`", [&](std::string_view v) { return expose.Set(v); });
  // Both the "--allow v" and "-allow=v" spellings reach the Func callback, and each repeat appends
  // in order.
  EXPECT_FALSE(fs.Parse({"--allow", "10.0.0.0/8", "-allow=[::1]:22,1.1.1.1", "--expose-debug-port=9222"}));
  EXPECT_EQ(allow.String(), "10.0.0.0/8,[::1]/128:22,1.1.1.1/32");
  EXPECT_EQ(expose.String(), "9222");
}

TEST(PortsTest, SetTrimsAndRejects) {
  Ports ports;
  EXPECT_FALSE(ports.Set(" 9222 ,9223"));
  EXPECT_EQ(ports.String(), "9222,9223");
  // Leading zeros are accepted here, unlike in rule ports where "080" is rejected.
  EXPECT_FALSE(ports.Set("009224"));
  EXPECT_EQ(ports.String(), "9222,9223,9224");
  struct Case {
    const char* in;
    const char* err;
  };
  // Each error quotes the failing part as given, white space included; a twenty-digit number is
  // rejected rather than wrapped around.
  const Case cases[] = {
      {"0", R"("0" is not a port (1-65535))"},
      {" 0 ", R"(" 0 " is not a port (1-65535))"},
      {"65536", R"("65536" is not a port (1-65535))"},
      {"+1", R"("+1" is not a port (1-65535))"},
      {"-1", R"("-1" is not a port (1-65535))"},
      {"", R"("" is not a port (1-65535))"},
      {"80,x", R"("x" is not a port (1-65535))"},
      {"99999999999999999999", R"("99999999999999999999" is not a port (1-65535))"},
  };
  for (const auto& c : cases) {
    // A fresh Ports per case keeps earlier cases from affecting the result.
    Ports p;
    EXPECT_EQ(p.Set(c.in).Text(), c.err) << c.in;
  }
}

}  // namespace
}  // namespace zelk::policy
