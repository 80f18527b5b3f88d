// The bounded table of a socket's peers.
#include "caps/udp/peers.h"

#include <gtest/gtest.h>

namespace zelk::caps::udp {
namespace {

Peer P(uint16_t port) { return Peer{*policy::Addr::Parse("192.0.2.1"), port}; }

TEST(PeerTableTest, EvictsTheLeastRecentlyUsed) {
  PeerTable t(3);
  EXPECT_TRUE(t.Remember(P(1)).isNew);
  EXPECT_TRUE(t.Remember(P(2)).isNew);
  EXPECT_TRUE(t.Remember(P(3)).isNew);
  auto again = t.Remember(P(1));
  EXPECT_FALSE(again.isNew);
  EXPECT_FALSE(again.evicted);
  t.MarkUsed(P(1));  // 2 is now the least recently used
  auto r = t.Remember(P(4));
  EXPECT_TRUE(r.isNew);
  ASSERT_TRUE(r.evicted);
  EXPECT_EQ(*r.evicted, P(2));
  EXPECT_FALSE(t.Known(P(2)));
  for (uint16_t port : {1, 3, 4}) EXPECT_TRUE(t.Known(P(port))) << port;
  EXPECT_EQ(t.Size(), 3u);
  // Same address and port only: another address is another peer.
  EXPECT_FALSE(t.Known(Peer{*policy::Addr::Parse("192.0.2.2"), 1}));
}

TEST(PeerTableTest, RollBackRestoresTheEvictedPeer) {
  PeerTable t(2);
  (void)t.Remember(P(1));
  (void)t.Remember(P(2));
  auto r = t.Remember(P(3));
  ASSERT_TRUE(r.evicted);
  t.RollBack(P(3), r);
  EXPECT_FALSE(t.Known(P(3)));
  EXPECT_TRUE(t.Known(P(1)));
  EXPECT_TRUE(t.Known(P(2)));
  // The restored peer is the least recently used again: it goes next.
  auto next = t.Remember(P(4));
  ASSERT_TRUE(next.evicted);
  EXPECT_EQ(*next.evicted, P(1));

  // Rolling back a peer that was already known changes nothing.
  auto known = t.Remember(P(2));
  t.RollBack(P(2), known);
  EXPECT_TRUE(t.Known(P(2)));
}

TEST(PeerTableTest, HoldsAtMost4096ByDefault) {
  PeerTable t;
  for (int i = 0; i < 4096; ++i) EXPECT_FALSE(t.Remember(P(static_cast<uint16_t>(i + 1))).evicted);
  auto r = t.Remember(P(5000));
  ASSERT_TRUE(r.evicted);
  EXPECT_EQ(*r.evicted, P(1));
  EXPECT_EQ(t.Size(), 4096u);
}

}  // namespace
}  // namespace zelk::caps::udp
