/*
 * Tests the network policy by building a Local or Remote base, optionally adding user rules With,
 * and pinning this machine's interfaces through setAddrCacheForTest to a fixed listing or one that
 * fails. Most tests compare the exact denial text, so the wording of rules, reasons and the "(as
 * ...)" normalised address is checked along with the decision. The cases cover single-address
 * checks, the zero address, immutability under With, canonical rules, the structured denial error,
 * AllowsAny, Filter, the summary texts, datagram refusals and concurrent use of one policy.
 */
#include "policy/policy.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <thread>

#include "policy/test_util.h"

namespace zelk::policy {
namespace {

using testing::R;

// Parses an address literal, reporting a bad literal by its text and returning a default Addr so
// the test keeps running; a default Addr is always denied as "not an IP address".
Addr A(const char* text) {
  auto a = Addr::Parse(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(Addr());
}

// Builds an IPv4 netmask of `bits` leading ones, most significant byte first: 24 gives 0xFFFFFF00,
// i.e. {255,255,255,0}, and 31 gives {255,255,255,254}. Zero is special-cased because shifting a
// 32-bit value by 32 is undefined.
std::vector<uint8_t> mask4(int bits) {
  uint32_t m = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return {uint8_t(m >> 24), uint8_t(m >> 16), uint8_t(m >> 8), uint8_t(m)};
}

// A view of this machine: loopback, 192.168.1.10/24 and 10.9.9.8/31.
std::shared_ptr<AddrCache> fixedMachine() {
  // The cache calls this listing for the machine's interfaces; ::1 gets sixteen 0xff bytes, a /128
  // mask. The /31 entry matters to CheckDatagram, where such a network has no broadcast address.
  return std::make_shared<AddrCache>([] {
    return base::Result<std::vector<InterfaceAddr>>(std::vector<InterfaceAddr>{
        {A("127.0.0.1"), mask4(8), true},
        {A("::1"), std::vector<uint8_t>(16, 0xff), true},
        {A("192.168.1.10"), mask4(24), true},
        {A("10.9.9.8"), mask4(31), true},
    });
  });
}

// A machine whose interfaces cannot be listed; "boom" reappears inside the denial texts that
// depend on this machine's addresses.
std::shared_ptr<AddrCache> unknownMachine() {
  return std::make_shared<AddrCache>([] { return base::Result<std::vector<InterfaceAddr>>(base::Error::New("boom")); });
}

// Policy is a handle, so setting the cache on this copy changes the state shared with the
// argument; each case builds a fresh policy, so no cache leaks between cases.
Policy withMachine(Policy p, std::shared_ptr<AddrCache> cache = fixedMachine()) {
  p.setAddrCacheForTest(std::move(cache));
  return p;
}

// One row of the decision table; `policy` is a factory so every row gets its own policy and
// address cache.
struct Case {
  const char* name;
  std::function<Policy()> policy;
  const char* addr;
  uint16_t port;
  const char* denial;  // "" when allowed
};

// Table of single-address decisions; a row expecting allowance has an empty denial text.
TEST(PolicyTest, Decisions) {
  auto remote = [] { return withMachine(Remote({})); };
  auto local = [] { return withMachine(Local({})); };
  // Port 0 is ignored, so only 8080 becomes protected.
  auto local8080 = [] { return withMachine(Local({8080, 0})); };
  const Case cases[] = {
      {"public", remote, "8.8.8.8", 53, ""},
      {"private under remote", remote, "10.1.2.3", 80, "policy denies 10.1.2.3:80: deny 10.0.0.0/8"},
      {"link-local", remote, "169.254.1.1", 80, "policy denies 169.254.1.1:80: deny 169.254.0.0/16"},
      {"loopback6 under remote", remote, "::1", 80, "policy denies [::1]:80: deny ::1/128"},
      {"documentation6", remote, "2001:db8::1", 80, "policy denies [2001:db8::1]:80: deny 2001:db8::/32"},
      {"translated", remote, "::ffff:0:a00:1", 80, "policy denies [::ffff:0:a00:1]:80: deny ::ffff:0:0:0/96"},
      {"nat64", remote, "64:ff9b::a00:1", 80, "policy denies [64:ff9b::a00:1]:80 (as 10.0.0.1): deny 10.0.0.0/8"},
      {"nat64 public", remote, "64:ff9b::808:808", 53, ""},
      {"6to4", remote, "2002:a00:1::", 80, "policy denies [2002:a00:1::]:80 (as 10.0.0.1): deny 10.0.0.0/8"},
      {"mapped", remote, "::ffff:10.0.0.1", 80, "policy denies [::ffff:10.0.0.1]:80 (as 10.0.0.1): deny 10.0.0.0/8"},
      {"zone dropped", remote, "fe80::1%eth0", 80, "policy denies [fe80::1%eth0]:80 (as fe80::1): deny fe80::/10"},
      {"local-use nat64", remote, "64:ff9b:1::1", 80,
       "policy denies [64:ff9b:1::1]:80: local-use NAT64 (64:ff9b:1::/48) is always denied"},
      {"teredo", remote, "2001::1", 443, "policy denies [2001::1]:443: Teredo (2001::/32) is always denied"},
      {"unspecified6", remote, "::", 80, "policy denies [::]:80: :: is always denied"},
      {"this network", [] { return withMachine(Remote({}).With(R("0.0.0.0/0"), {})); }, "0.1.2.3", 80,
       "policy denies 0.1.2.3:80: 0.0.0.0/8 is always denied"},
      {"mapped this network", remote, "::ffff:0.0.0.0", 80,
       "policy denies [::ffff:0.0.0.0]:80 (as 0.0.0.0): 0.0.0.0/8 is always denied"},
      {"user rule as long as range", [] { return withMachine(Remote({}).With(R("10.0.0.0/8"), {})); }, "10.1.2.3", 80,
       ""},
      {"user rule shorter than range", [] { return withMachine(Remote({}).With(R("0.0.0.0/0"), {})); }, "10.1.2.3", 80,
       "policy denies 10.1.2.3:80: deny 10.0.0.0/8"},
      {"local loopback", local, "127.0.0.1", 80, ""},
      {"local private", local, "10.1.2.3", 80, ""},
      {"local unique local", local, "fd00::1", 80, ""},
      {"local shared space", local, "100.64.0.1", 80, "policy denies 100.64.0.1:80: deny 100.64.0.0/10"},
      {"local multicast", local, "224.0.0.1", 80, "policy denies 224.0.0.1:80: deny 224.0.0.0/4"},
      {"local broadcast", local, "255.255.255.255", 80, "policy denies 255.255.255.255:80: deny 255.255.255.255/32"},
      {"deny all keeps local range", [] { return withMachine(Local({}).With({}, R("0.0.0.0/0"))); }, "10.1.2.3", 80,
       ""},
      {"deny all denies public", [] { return withMachine(Local({}).With({}, R("0.0.0.0/0"))); }, "8.8.8.8", 80,
       "policy denies 8.8.8.8:80: deny 0.0.0.0/0"},
      {"deny range as long", [] { return withMachine(Local({}).With({}, R("10.0.0.0/8"))); }, "10.1.2.3", 80,
       "policy denies 10.1.2.3:80: deny 10.0.0.0/8"},
      {"port rule beats portless", [] { return withMachine(Local({}).With({}, R("10.0.0.0/8:22"))); }, "10.1.2.3", 22,
       "policy denies 10.1.2.3:22: deny 10.0.0.0/8:22"},
      {"port rule other port", [] { return withMachine(Local({}).With({}, R("10.0.0.0/8:22"))); }, "10.1.2.3", 23, ""},
      {"protected loopback", local8080, "127.0.0.1", 8080, "policy denies 127.0.0.1:8080: deny 127.0.0.1/32:8080"},
      {"protected loopback range", local8080, "127.0.0.2", 8080, "policy denies 127.0.0.2:8080: deny 127.0.0.0/8:8080"},
      {"protected loopback6", local8080, "::1", 8080, "policy denies [::1]:8080: deny [::1]/128:8080"},
      {"protected mapped loopback", local8080, "::ffff:127.0.0.1", 8080,
       "policy denies [::ffff:127.0.0.1]:8080 (as 127.0.0.1): deny 127.0.0.1/32:8080"},
      {"protected on this machine", local8080, "192.168.1.10", 8080,
       "policy denies 192.168.1.10:8080: deny 192.168.1.10/32:8080, a protected port on an address of this "
       "machine"},
      {"protected port elsewhere", local8080, "192.168.1.11", 8080, ""},
      {"other port", local8080, "127.0.0.1", 8081, ""},
      {"protected opened by exact rule", [] { return withMachine(Local({8080}).With(R("127.0.0.1:8080"), {})); },
       "127.0.0.1", 8080, ""},
      {"protected opened by /32 rule", [] { return withMachine(Local({8080}).With(R("127.0.0.1/32:8080"), {})); },
       "127.0.0.1", 8080, ""},
      {"protected not opened by portless", [] { return withMachine(Local({8080}).With(R("127.0.0.1"), {})); },
       "127.0.0.1", 8080, "policy denies 127.0.0.1:8080: deny 127.0.0.1/32:8080"},
      {"protected not opened by shorter", [] { return withMachine(Local({8080}).With(R("127.0.0.0/8:8080"), {})); },
       "127.0.0.1", 8080, "policy denies 127.0.0.1:8080: deny 127.0.0.1/32:8080"},
      {"addresses unknown", [] { return withMachine(Local({8080}), unknownMachine()); }, "8.8.8.8", 8080,
       "policy denies 8.8.8.8:8080: deny 8.8.8.8/32:8080, this machine's addresses are unknown: boom"},
      {"addresses unknown other port", [] { return withMachine(Local({8080}), unknownMachine()); }, "8.8.8.8", 80, ""},
      {"allow then deny", [] { return withMachine(Remote({}).With(R("1.1.1.1"), {}).With({}, R("1.1.1.1"))); },
       "1.1.1.1", 80, "policy denies 1.1.1.1:80: deny 1.1.1.1/32"},
      {"deny then allow", [] { return withMachine(Remote({}).With({}, R("1.1.1.1")).With(R("1.1.1.1"), {})); },
       "1.1.1.1", 80, "policy denies 1.1.1.1:80: deny 1.1.1.1/32"},
      {"no policy", [] { return Policy(); }, "1.2.3.4", 80, "policy denies 1.2.3.4:80: no policy"},
  };
  // Builds a fresh policy per row; every denial must also match ErrDenied.
  for (const auto& c : cases) {
    auto err = c.policy().check(A(c.addr), c.port);
    EXPECT_EQ(err.Text(), c.denial) << c.name;
    // A non-empty expected text marks a denied row.
    if (*c.denial) {
      EXPECT_TRUE(base::Is(err, ErrDenied)) << c.name;
    }
  }
}

// Even rules allowing every IPv4 and IPv6 address leave the default Addr denied by check,
// CheckDatagram and AllowsAny.
TEST(PolicyTest, ZeroAddressIsNeverAllowed) {
  auto open = withMachine(Local({}).With(R("0.0.0.0/0,::/0"), {}));
  EXPECT_EQ(open.check(Addr(), 80).Text(), "policy denies address: not an IP address");
  EXPECT_EQ(open.CheckDatagram(Addr(), 80).Text(), "policy denies address: not an IP address");
  EXPECT_FALSE(open.AllowsAny(Addr()));
}

TEST(PolicyTest, WithLeavesReceiverUnchanged) {
  auto base = Remote({});
  auto opened = base.With(R("10.0.0.0/8"), {});
  EXPECT_TRUE(opened.check(A("10.0.0.1"), 80).Text().empty());
  EXPECT_FALSE(base.check(A("10.0.0.1"), 80).Text().empty());
  EXPECT_EQ(base.Summary(), "every public address");
}

TEST(PolicyTest, WithMakesRulesCanonical) {
  Rules allow;
  allow.list.push_back(Rule{Prefix(A("::ffff:10.1.2.3"), 104), 0});
  auto p = withMachine(Remote({}).With(allow, {}));
  EXPECT_EQ(p.Allow(), std::vector<std::string>{"10.0.0.0/8"});
  EXPECT_TRUE(p.check(A("10.200.0.1"), 1).Text().empty());
}

// The structured denial survives wrapping: Addr keeps the mapped form as given, Checked holds the
// normalised address, Rule the matched rule without "deny", and Reason is empty for a rule-based
// denial.
TEST(PolicyTest, DenialDetails) {
  auto err = withMachine(Local({9222})).check(A("::ffff:127.0.0.1"), 9222);
  auto wrapped = base::Wrap(err, "dial tcp");
  const auto* d = base::As<Error>(wrapped);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Addr().String(), "[::ffff:127.0.0.1]:9222");
  EXPECT_EQ(d->Checked().String(), "127.0.0.1");
  EXPECT_EQ(d->Rule(), "127.0.0.1/32:9222");
  EXPECT_EQ(d->Reason(), "");
  EXPECT_TRUE(base::Is(wrapped, ErrDenied));
  // A denial matches EACCES but not EPERM, while a plain EACCES does not match ErrDenied.
  EXPECT_TRUE(base::Is(wrapped, base::FromErrno(EACCES)));
  EXPECT_FALSE(base::Is(wrapped, base::FromErrno(EPERM)));
  EXPECT_FALSE(base::Is(base::FromErrno(EACCES), ErrDenied));
}

// Text forms: without an address the text is just "policy denies address"; "(as ...)" appears only
// when the checked address differs from the given one; a rule is prefixed with "deny" and a reason
// follows it after a comma, or stands alone after the colon.
TEST(PolicyTest, DenialTextForms) {
  EXPECT_EQ(Denied({}, {}, "", "").Text(), "policy denies address");
  EXPECT_EQ(Denied(AddrPort(A("1.2.3.4"), 5), {}, "", "").Text(), "policy denies 1.2.3.4:5");
  EXPECT_EQ(
      Denied(AddrPort(A("::ffff:127.0.0.1"), 9222), A("127.0.0.1"), "127.0.0.1/32:9222", "a browser debugging port")
          .Text(),
      "policy denies [::ffff:127.0.0.1]:9222 (as 127.0.0.1): deny 127.0.0.1/32:9222, a browser "
      "debugging port");
  EXPECT_EQ(Denied(AddrPort(A("1.2.3.4"), 5), A("1.2.3.4"), "", "why").Text(), "policy denies 1.2.3.4:5: why");
}

TEST(PolicyTest, AllowsAny) {
  auto remote = withMachine(Remote({8080}));
  EXPECT_TRUE(remote.AllowsAny(A("8.8.8.8")));
  EXPECT_FALSE(remote.AllowsAny(A("10.0.0.5")));
  EXPECT_FALSE(remote.AllowsAny(A("127.0.0.1")));
  EXPECT_TRUE(remote.With(R("10.0.0.5:22"), {}).AllowsAny(A("10.0.0.5")));
  EXPECT_TRUE(remote.With(R("127.0.0.1:8080"), {}).AllowsAny(A("127.0.0.1")));
  EXPECT_FALSE(remote.With(R("0.0.0.0/0"), {}).AllowsAny(A("0.1.2.3")));
  EXPECT_TRUE(withMachine(Local({8080})).AllowsAny(A("127.0.0.1")));
  EXPECT_FALSE(Policy().AllowsAny(A("8.8.8.8")));
  // Denied on every port but the one a deny rule leaves out.
  auto narrow = withMachine(Remote({}).With(R("10.0.0.5:22"), R("8.8.8.8")));
  EXPECT_FALSE(narrow.AllowsAny(A("8.8.8.8")));
}

TEST(PolicyTest, FilterKeepsAllowedUnmapped) {
  auto p = withMachine(Remote({}).With(R("fe80::/10"), {}));
  auto kept = p.Filter({A("8.8.8.8"), A("::ffff:1.1.1.1"), A("10.0.0.1"), A("fe80::1%eth0"), A("2001::1")});
  std::vector<std::string> texts;
  for (const auto& a : kept) texts.push_back(a.String());
  EXPECT_EQ(texts, (std::vector<std::string>{"8.8.8.8", "1.1.1.1", "fe80::1%eth0"}));
  EXPECT_TRUE(Policy().Filter({A("8.8.8.8")}).empty());
}

TEST(PolicyTest, SummaryAllowDeny) {
  auto p = Local({8080}).With(R("[fd00::]/8:443"), R("10.0.0.0/8:22,1.1.1.1"));
  EXPECT_EQ(p.Summary(),
            "every public address, this machine, and the local network; also allows [fd00::]/8:443; also "
            "denies 10.0.0.0/8:22, 1.1.1.1/32");
  EXPECT_EQ(p.Allow(), std::vector<std::string>{"[fd00::]/8:443"});
  EXPECT_EQ(p.Deny(), (std::vector<std::string>{"127.0.0.0/8:8080", "127.0.0.1/32:8080", "[::1]/128:8080",
                                                "10.0.0.0/8:22", "1.1.1.1/32"}));
  EXPECT_EQ(Remote({}).Summary(), "every public address");
  // Remote with no ports has no protected-port rules, so Deny is empty.
  EXPECT_TRUE(Remote({}).Deny().empty());
  EXPECT_EQ(Policy().Summary(), "nothing");
  EXPECT_TRUE(Policy().Allow().empty());
  EXPECT_TRUE(Policy().Deny().empty());
}

TEST(PolicyTest, CheckDatagram) {
  auto local = withMachine(Local({}));
  struct DCase {
    const char* addr;
    const char* denial;
  };
  const DCase cases[] = {
      {"8.8.8.8", ""},
      {"10.9.9.9", ""},  // a /31 network has no broadcast address
      {"192.168.1.77", ""},
      {"255.255.255.255", "policy denies 255.255.255.255:9: broadcast is always refused"},
      {"192.168.1.255", "policy denies 192.168.1.255:9: broadcast is always refused"},
      {"::ffff:192.168.1.255", "policy denies [::ffff:192.168.1.255]:9: broadcast is always refused"},
      {"0.0.0.0", "policy denies 0.0.0.0:9: the unspecified address is always refused"},
      {"::", "policy denies [::]:9: the unspecified address is always refused"},
      {"224.0.0.1", "policy denies 224.0.0.1:9: multicast is always refused"},
      {"ff02::1%eth0", "policy denies [ff02::1%eth0]:9: multicast is always refused"},
      {"64:ff9b::e000:1", "policy denies [64:ff9b::e000:1]:9 (as 224.0.0.1): multicast is always refused"},
      {"2002:c0a8:1ff::", "policy denies [2002:c0a8:1ff::]:9 (as 192.168.1.255): broadcast is always refused"},
      {"100.64.0.1", "policy denies 100.64.0.1:9: deny 100.64.0.0/10"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(local.CheckDatagram(A(c.addr), 9).Text(), c.denial) << c.addr;
  }
  // With the interfaces unknown, IPv4 datagrams are denied because a broadcast address cannot be
  // ruled out, while IPv6, which has no broadcast, passes.
  auto unknown = withMachine(Local({}), unknownMachine());
  EXPECT_EQ(unknown.CheckDatagram(A("8.8.8.8"), 53).Text(),
            "policy denies 8.8.8.8:53: this machine's broadcast addresses are unknown: boom");
  EXPECT_EQ(unknown.CheckDatagram(A("2606:4700::1"), 53).Text(), "");
  EXPECT_EQ(Policy().CheckDatagram(A("8.8.8.8"), 53).Text(), "policy denies 8.8.8.8:53: no policy");
}

// Four threads each run 500 rounds of three checks against one policy and its shared cache;
// `wrong` counts every unexpected answer.
TEST(PolicyTest, ConcurrentChecksShareOneCache) {
  auto p = withMachine(Local({8080}).With(R("10.0.0.0/8:22"), {}));
  std::vector<std::jthread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        if (!p.check(A("127.0.0.1"), 8080)) ++wrong;
        if (p.check(A("10.0.0.1"), 22)) ++wrong;
        if (!p.AllowsAny(A("192.168.1.10"))) ++wrong;
      }
    });
  }
  // Clearing the jthreads joins them, so every thread has finished before `wrong` is read.
  threads.clear();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace zelk::policy
