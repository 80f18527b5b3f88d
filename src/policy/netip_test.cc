/*
 * Table tests for the IP value types. Each Addr case parses and prints back in canonical form,
 * with lowercase hex, the first longest zero run as "::" and mapped addresses dotted, and
 * malformed texts must fail to parse. Further tests check that a mapped address differs from its
 * IPv4 value until unmapped, and that prefixes never match across families or with zones and mask
 * away host bits. AddrPort must insist on brackets exactly for IPv6, and SplitHostPort's failure
 * text must quote the whole input.
 */
#include "policy/netip.h"

#include <gtest/gtest.h>

namespace zelk::policy {
namespace {

TEST(AddrTest, ParseAndFormatRoundTrip) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"::", "::"},
      {"::1", "::1"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::ffff:0102:0304", "::ffff:1.2.3.4"},
      {"64:ff9b::10.0.0.1", "64:ff9b::a00:1"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"0:0:1::", "0:0:1::"},
      {"1::", "1::"},
  };
  for (const auto& c : cases) {
    auto a = Addr::Parse(c.in);
    ASSERT_TRUE(a) << c.in;
    EXPECT_EQ(a->String(), c.out) << c.in;
  }
}

TEST(AddrTest, RejectsMalformed) {
  for (const char* bad :
       {"", "1.2.3", "1.2.3.4.5", "01.2.3.4", "256.1.1.1", "1.2.3.4%eth0", ":::", "1:2:3:4:5:6:7:8:9", "1::2::3",
        "12345::", "::1%", "[::1]", "1:2:3:4:5:6:7::8", "::1.2.3", "1.2.3.4:80", "g::1", "::1:"}) {
    EXPECT_FALSE(Addr::Parse(bad)) << bad;
  }
}

TEST(AddrTest, MappedIsDistinctUntilUnmapped) {
  auto v4 = *Addr::Parse("10.0.0.1");
  auto mapped = *Addr::Parse("::ffff:10.0.0.1");
  EXPECT_NE(v4, mapped);
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_EQ(mapped.Unmap(), v4);
}

TEST(PrefixTest, ContainsNeverCrossesFamilies) {
  auto p4 = *Prefix::Parse("10.0.0.0/8");
  EXPECT_TRUE(p4.Contains(*Addr::Parse("10.255.0.1")));
  EXPECT_FALSE(p4.Contains(*Addr::Parse("11.0.0.1")));
  EXPECT_FALSE(p4.Contains(*Addr::Parse("::ffff:10.0.0.1")));
  auto all6 = *Prefix::Parse("::/0");
  EXPECT_FALSE(all6.Contains(*Addr::Parse("10.0.0.1")));
  EXPECT_FALSE(all6.Contains(*Addr::Parse("fe80::1%eth0")));
  EXPECT_EQ(Prefix::Parse("10.1.2.3/12")->Masked().String(), "10.0.0.0/12");
  EXPECT_EQ(Prefix::Parse("fe80::1/10")->Masked().String(), "fe80::/10");
  EXPECT_FALSE(Prefix::Parse("10.0.0.0/33"));
}

TEST(AddrPortTest, ParseAndFormat) {
  EXPECT_EQ(AddrPort::Parse("127.0.0.1:80")->String(), "127.0.0.1:80");
  EXPECT_EQ(AddrPort::Parse("[::ffff:127.0.0.1]:9222")->String(), "[::ffff:127.0.0.1]:9222");
  EXPECT_EQ(AddrPort::Parse("[fe80::1%eth0]:1")->String(), "[fe80::1%eth0]:1");
  for (const char* bad : {"::1:80", "[1.2.3.4]:80", "1.2.3.4:", "1.2.3.4:65536", "host:80", "1.2.3.4"}) {
    EXPECT_FALSE(AddrPort::Parse(bad)) << bad;
  }
}

TEST(SplitHostPortTest, Forms) {
  auto hp = SplitHostPort("[::1]:22");
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->host, "::1");
  EXPECT_EQ(hp->port, "22");
  hp = SplitHostPort("example.test:443");
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->host, "example.test");
  std::string why;
  EXPECT_FALSE(SplitHostPort("localhost", &why));
  EXPECT_EQ(why, "address localhost: missing port in address");
  EXPECT_FALSE(SplitHostPort("::1:80", &why));
  EXPECT_EQ(why, "address ::1:80: too many colons in address");
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("a", "80"), "a:80");
}

}  // namespace
}  // namespace zelk::policy
