/*
 * Checks Resolver lookups against a stub lookup function, a hosts table from hostsOf and the real
 * system resolver: hosts answers bypass the resolver and are filtered without error, resolver
 * failures come back unchanged, the loop version answers like the blocking one, and cancelled or
 * expired contexts give DNSErrors that tell the two apart.
 */
#include "policy/resolver.h"

#include <gtest/gtest.h>

#include <sstream>

#include "loop/loop.h"
#include "policy/test_util.h"

namespace zelk::policy {
namespace {

using namespace std::chrono_literals;
using testing::hostsOf;
using testing::R;

// Turns addresses into their String texts so a whole answer compares as one vector with readable
// failures.
std::vector<std::string> texts(const std::vector<Addr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.String());
  return out;
}

TEST(ResolverTest, HostsAnswersAreFilteredWithoutError) {
  auto r = NewResolver(Remote({}).With(R("10.0.0.5:22"), {}));
  r.hosts = hostsOf(
      "10.0.0.1 private\n192.168.0.1 private\n"
      "10.0.0.5 ssh\n10.0.0.6 ssh\n::ffff:1.1.1.1 ssh\n");
  r.base = [](const base::Context&, std::string_view, std::string_view) -> base::Result<std::vector<Addr>> {
    ADD_FAILURE() << "hosts names must not reach the resolver";
    return base::Error::New("unexpected");
  };
  // Both addresses listed for "private" are expected to be filtered out, leaving an empty answer
  // that is still a success.
  auto denied = r.LookupNetIP(base::Context::Background(), "ip", "private");
  ASSERT_TRUE(denied.ok()) << denied.error();
  EXPECT_TRUE(denied->empty());
  auto mixed = r.LookupNetIP(base::Context::Background(), "ip", "SSH.");
  ASSERT_TRUE(mixed.ok()) << mixed.error();
  EXPECT_EQ(texts(*mixed), (std::vector<std::string>{"10.0.0.5", "1.1.1.1"}));
  // Every "ssh" address is IPv4 in the expected answer, so an ip6 lookup is expected to come back
  // empty.
  auto only6 = r.LookupNetIP(base::Context::Background(), "ip6", "ssh");
  ASSERT_TRUE(only6.ok());
  EXPECT_TRUE(only6->empty());
}

TEST(ResolverTest, OtherNamesGoToTheBaseResolver) {
  auto failure = base::Error::New("lookup x: server misbehaving");
  auto r = NewResolver(Remote({}));
  r.base = [&](const base::Context&, std::string_view network,
               std::string_view host) -> base::Result<std::vector<Addr>> {
    // The failure object itself is returned so the check below can compare it for equality.
    if (host == "x") return failure;
    EXPECT_EQ(network, "ip4");
    return std::vector<Addr>{*Addr::Parse("8.8.8.8"), *Addr::Parse("10.0.0.1")};
  };
  auto ok = r.LookupNetIP(base::Context::Background(), "ip4", "y");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(texts(*ok), std::vector<std::string>{"8.8.8.8"});
  auto bad = r.LookupNetIP(base::Context::Background(), "ip4", "x");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), failure);  // returned unchanged
}

TEST(ResolverTest, SystemResolverAnswersLocalhost) {
  // Uses the host's own resolver; Local is expected to keep a loopback answer for localhost, while
  // Remote is expected to drop it and return an empty success.
  auto local = NewResolver(Local({}));
  auto addrs = local.LookupNetIP(base::Context::Background(), "ip4", "localhost");
  ASSERT_TRUE(addrs.ok()) << addrs.error();
  ASSERT_FALSE(addrs->empty());
  EXPECT_TRUE((*addrs)[0].IsLoopback());
  auto remote = NewResolver(Remote({})).LookupNetIP(base::Context::Background(), "ip", "localhost");
  ASSERT_TRUE(remote.ok()) << remote.error();
  EXPECT_TRUE(remote->empty());
}

TEST(ResolverTest, AsyncLookupAnswersLikeTheBlockingOne) {
  auto r = NewResolver(Local({}));
  r.hosts = hostsOf("10.0.0.5 listed\n");
  auto viaBase = NewResolver(Remote({}));
  viaBase.base = [](const base::Context&, std::string_view network,
                    std::string_view host) -> base::Result<std::vector<Addr>> {
    if (host == "gone") return NotFound(host);
    EXPECT_EQ(network, "ip6");
    return std::vector<Addr>{*Addr::Parse("10.0.0.1"), *Addr::Parse("2001:db8::1"), *Addr::Parse("2606:4700::1")};
  };
  auto get = [](const Resolver& res, std::string network, std::string host) {
    return loop::BlockOn(res.AsyncLookupNetIP(base::Context::Background(), std::move(network), std::move(host)));
  };

  auto listed = get(r, "ip", "listed");
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_EQ(texts(*listed), std::vector<std::string>{"10.0.0.5"});
  auto local = get(r, "ip4", "localhost");
  ASSERT_TRUE(local.ok()) << local.error();
  ASSERT_FALSE(local->empty());
  EXPECT_TRUE((*local)[0].IsLoopback());
  // Of the three stub addresses only 2606:4700::1 is expected to pass the filter for an ip6 lookup
  // under Remote.
  auto filtered = get(viaBase, "ip6", "x");
  ASSERT_TRUE(filtered.ok()) << filtered.error();
  EXPECT_EQ(texts(*filtered), std::vector<std::string>{"2606:4700::1"});
  auto gone = get(viaBase, "ip6", "gone");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Text(), "lookup gone: no such host");
}

TEST(ResolverTest, AsyncLookupGivesUpWithItsContext) {
  auto r = NewResolver(Local({}));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelling before the call means the lookup is abandoned at once; the DNSError must not report
  // a time-out.
  cancel.Cancel();
  auto cancelled = loop::BlockOn(r.AsyncLookupNetIP(ctx, "ip", "localhost"));
  ASSERT_FALSE(cancelled.ok());
  const auto* dns = base::As<DNSError>(cancelled.error());
  ASSERT_NE(dns, nullptr);
  EXPECT_FALSE(dns->IsTimeout());

  // A zero time-out gives a context whose deadline has already passed, which must yield a DNSError
  // that reports a time-out.
  auto [expired, stop] = base::WithTimeout(base::Context::Background(), 0ms);
  auto late = loop::BlockOn(r.AsyncLookupNetIP(expired, "ip", "localhost"));
  ASSERT_FALSE(late.ok());
  dns = base::As<DNSError>(late.error());
  ASSERT_NE(dns, nullptr);
  EXPECT_TRUE(dns->IsTimeout());
}

TEST(SystemLookupTest, LiteralsAndCancellation) {
  // An address literal is expected back as it is, and an IPv6 literal asked for as ip4 must fail.
  auto literal = SystemLookup(base::Context::Background(), "ip", "::1");
  ASSERT_TRUE(literal.ok());
  EXPECT_EQ(texts(*literal), std::vector<std::string>{"::1"});
  EXPECT_FALSE(SystemLookup(base::Context::Background(), "ip4", "::1").ok());

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel.Cancel();
  auto cancelled = SystemLookup(ctx, "ip", "localhost");
  ASSERT_FALSE(cancelled.ok());
  const auto* dns = base::As<DNSError>(cancelled.error());
  ASSERT_NE(dns, nullptr);
  EXPECT_FALSE(dns->IsTimeout());
  // The cancellation must also stay reachable as the cause, so base::Is finds ErrCanceled through
  // the DNSError.
  EXPECT_TRUE(base::Is(cancelled.error(), base::ErrCanceled));

  auto [expired, stop] = base::WithTimeout(base::Context::Background(), 0ms);
  auto late = SystemLookup(expired, "ip", "localhost");
  ASSERT_FALSE(late.ok());
  dns = base::As<DNSError>(late.error());
  ASSERT_NE(dns, nullptr);
  EXPECT_TRUE(dns->IsTimeout());

  auto empty = SystemLookup(base::Context::Background(), "ip", "");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Text(), "lookup : no such host");
}

}  // namespace
}  // namespace zelk::policy
