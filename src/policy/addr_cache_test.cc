/*
 * Checks broadcastOf against a table of networks and masks. It also checks AddrCache's
 * time-to-live and error caching with a fake loader that counts its calls and runs on a manual
 * clock. A last test reads the real interfaces through the process-wide cache.
 */
#include "policy/addr_cache.h"

#include <gtest/gtest.h>

namespace zelk::policy {
namespace {

Addr A(const char* text) { return Addr::Parse(text).value(); }

// Splits the mask into four bytes, most significant first.
std::vector<uint8_t> mask4(uint32_t m) { return {uint8_t(m >> 24), uint8_t(m >> 16), uint8_t(m >> 8), uint8_t(m)}; }

TEST(BroadcastOfTest, Networks) {
  struct Case {
    const char* name;
    InterfaceAddr ifa;
    const char* want;  // "" for none
  };
  std::vector<uint8_t> mapped24(16, 0xff);
  mapped24[15] = 0;
  const Case cases[] = {
      {"/24", {A("192.168.1.10"), mask4(0xffffff00)}, "192.168.1.255"},
      {"/30", {A("10.0.0.5"), mask4(0xfffffffc)}, "10.0.0.7"},
      {"/31", {A("10.0.0.8"), mask4(0xfffffffe)}, ""},
      {"/32", {A("10.0.0.8"), mask4(0xffffffff)}, ""},
      {"mapped address and 16-byte mask", {A("::ffff:172.16.3.4"), mapped24}, "172.16.3.255"},
      {"non-contiguous mask counts as /0", {A("10.1.2.3"), mask4(0xff00ff00)}, "255.255.255.255"},
      {"no mask", {A("10.1.2.3"), {}}, ""},
      {"IPv6 network", {A("fd00::1"), std::vector<uint8_t>(8, 0xff)}, ""},
  };
  for (const auto& c : cases) {
    auto b = broadcastOf(c.ifa);
    EXPECT_EQ(b ? b->String() : "", c.want) << c.name;
  }
}

struct FakeMachine {
  int loads = 0;
  bool fail = false;
  std::shared_ptr<loop::ManualClock> clock = std::make_shared<loop::ManualClock>();
  std::shared_ptr<AddrCache> cache = std::make_shared<AddrCache>(
      [this]() -> base::Result<std::vector<InterfaceAddr>> {
        // Counts every listing, so the test can tell a cached answer from a fresh one.
        ++loads;
        if (fail) return base::Error::New("no interfaces");
        return std::vector<InterfaceAddr>{{A("192.168.1.10"), mask4(0xffffff00), true},
                                          {A("fe80::1%eth0"), {}, true},
                                          {A("::ffff:10.0.0.1"), {}, true}};
      },
      clock);
};

TEST(AddrCacheTest, ListsAtMostOncePerTtlAndCachesErrors) {
  FakeMachine m;
  // Moves the clock well past zero before the first query.
  m.clock->Advance(std::chrono::hours(1));
  EXPECT_TRUE(*m.cache->isHost(A("192.168.1.10")));
  EXPECT_TRUE(*m.cache->isHost(A("fe80::1")));   // zone dropped
  EXPECT_TRUE(*m.cache->isHost(A("10.0.0.1")));  // unmapped
  EXPECT_FALSE(*m.cache->isHost(A("192.168.1.11")));
  EXPECT_TRUE(*m.cache->isBroadcast(A("192.168.1.255")));
  EXPECT_EQ(m.loads, 1);

  m.fail = true;
  // At 4999 ms the listing is still fresh, so the failing loader is not called and the cached
  // answer comes back.
  m.clock->Advance(std::chrono::milliseconds(4999));
  EXPECT_TRUE(m.cache->isHost(A("192.168.1.10")).ok());
  EXPECT_EQ(m.loads, 1);
  // At exactly 5 s the listing has expired; the failed reload now answers every query with its
  // error.
  m.clock->Advance(std::chrono::milliseconds(1));
  auto failed = m.cache->isHost(A("192.168.1.10"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "no interfaces");
  EXPECT_FALSE(m.cache->isBroadcast(A("192.168.1.255")).ok());
  EXPECT_EQ(m.loads, 2);

  m.fail = false;
  // Four seconds after the failure it is still within the TTL, so the failure is returned even
  // though the loader would now succeed.
  m.clock->Advance(std::chrono::seconds(4));
  EXPECT_FALSE(m.cache->isHost(A("192.168.1.10")).ok());  // the failure is cached too
  // Five seconds after the failed load, the next query lists again and succeeds.
  m.clock->Advance(std::chrono::seconds(1));
  EXPECT_TRUE(*m.cache->isHost(A("192.168.1.10")));
  EXPECT_EQ(m.loads, 3);
}

TEST(AddrCacheTest, RealInterfacesIncludeLoopback) {
  auto listing = InterfaceAddrs();
  ASSERT_TRUE(listing.ok()) << listing.error();
  auto cache = AddrCache::Process();
  // Goes through the process-wide cache, which lists the real interfaces.
  EXPECT_TRUE(*cache->isHost(A("127.0.0.1")));
  EXPECT_FALSE(*cache->isHost(A("192.0.2.1")));
}

}  // namespace
}  // namespace zelk::policy
