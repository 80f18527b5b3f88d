// The pacer keeps back the lone SACKs usrsctp sends per packet while data
// flows both ways, and lets everything through that a later SACK cannot
// stand in for.
#include "rtc/sack_pacer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testkit/wait.h"

namespace zelk::rtc::internal {
namespace {

using Bytes = std::vector<std::uint8_t>;

void Put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void Put32(Bytes& b, std::uint32_t v) {
  Put16(b, static_cast<std::uint16_t>(v >> 16));
  Put16(b, static_cast<std::uint16_t>(v));
}

Bytes Chunk(std::uint8_t type, std::uint8_t flags, const Bytes& body) {
  Bytes c = {type, flags};
  Put16(c, static_cast<std::uint16_t>(4 + body.size()));
  c.insert(c.end(), body.begin(), body.end());
  while (c.size() % 4) c.push_back(0);
  return c;
}

Bytes Packet(std::initializer_list<Bytes> chunks) {
  Bytes p(12, 0);
  for (const auto& c : chunks) p.insert(p.end(), c.begin(), c.end());
  return p;
}

Bytes Data(std::uint8_t flags = 0x03) { return Chunk(0, flags, Bytes(12 + 100, 0x41)); }

// DATA with its TSN.
Bytes DataTsn(std::uint32_t tsn) {
  Bytes body;
  Put32(body, tsn);
  body.resize(12 + 100, 0x41);
  return Chunk(0, 0x03, body);
}

Bytes Sack(std::uint32_t cumTsn, std::uint32_t window = 1 << 20, std::uint16_t gaps = 0, std::uint16_t dups = 0) {
  Bytes body;
  Put32(body, cumTsn);
  Put32(body, window);
  Put16(body, gaps);
  Put16(body, dups);
  for (int i = 0; i < gaps; ++i) Put32(body, 0x00020003);
  for (int i = 0; i < dups; ++i) Put32(body, cumTsn - 1);
  return Chunk(3, 0, body);
}

// A pacer that has reported once and then received one packet with data.
void Prime(SackPacer& pacer) {
  ASSERT_TRUE(pacer.OnOutgoing(Packet({Sack(1)}), false));
  pacer.OnIncoming(Packet({Data()}));
}

TEST(SackPacerTest, KeepsOneSackInFourWhileBothSidesSend) {
  SackPacer pacer;
  ASSERT_TRUE(pacer.OnOutgoing(Packet({Sack(1)}), false));  // the first goes at once
  int sent = 0;
  for (std::uint32_t tsn = 2; tsn < 2 + 4 * 5; ++tsn) {
    pacer.OnIncoming(Packet({Data()}));
    if (pacer.OnOutgoing(Packet({Sack(tsn)}), false)) {
      ++sent;
      EXPECT_EQ((tsn - 1) % 4, 0u) << "tsn " << tsn;
    }
  }
  EXPECT_EQ(sent, 5);
  EXPECT_EQ(pacer.replaced(), 15u);
  EXPECT_TRUE(pacer.TakeHeld().empty());
}

TEST(SackPacerTest, OneWayTrafficKeepsItsPace) {
  // usrsctp itself acknowledges every fourth packet: none is held.
  SackPacer pacer;
  ASSERT_TRUE(pacer.OnOutgoing(Packet({Sack(1)}), false));
  for (std::uint32_t tsn = 5; tsn < 40; tsn += 4) {
    for (int i = 0; i < 4; ++i) pacer.OnIncoming(Packet({Data()}));
    EXPECT_TRUE(pacer.OnOutgoing(Packet({Sack(tsn)}), false));
  }
  EXPECT_EQ(pacer.replaced(), 0u);
}

TEST(SackPacerTest, TheNewestHeldSackLeavesAtTheTick) {
  SackPacer pacer;
  Prime(pacer);
  ASSERT_FALSE(pacer.OnOutgoing(Packet({Sack(2)}), false));
  pacer.OnIncoming(Packet({Data()}));
  ASSERT_FALSE(pacer.OnOutgoing(Packet({Sack(3)}), false));
  EXPECT_EQ(pacer.TakeHeld(), Packet({Sack(3)}));
  EXPECT_TRUE(pacer.TakeHeld().empty());
  // The tick counted as a report: the count starts again.
  pacer.OnIncoming(Packet({Data()}));
  EXPECT_FALSE(pacer.OnOutgoing(Packet({Sack(4)}), false));
}

TEST(SackPacerTest, GoesAtOnceWhatALaterSackCannotReplace) {
  struct Case {
    const char* name;
    Bytes incoming;  // after priming: one more packet received
    Bytes outgoing;
    bool fromTimer = false;
  };
  const Case cases[] = {
      {"gap reports", Packet({Data()}), Packet({Sack(2, 1 << 20, 1)})},
      {"duplicates", Packet({Data()}), Packet({Sack(2, 1 << 20, 0, 1)})},
      {"bundled with data", Packet({Data()}), Packet({Sack(2), Data()})},
      {"NR-SACK", Packet({Data()}), Packet({Chunk(16, 0, Bytes(12, 0))})},
      {"from usrsctp's timer", Packet({Data()}), Packet({Sack(2)}), true},
      {"peer asked for it", Packet({Data(0x03 | 0x08)}), Packet({Sack(2)})},
      {"peer gave up on data", Packet({Chunk(192, 0, Bytes(4, 0))}), Packet({Sack(2)})},
      {"window opened", Packet({Data()}), Packet({Sack(2, (1 << 20) + SackPacer::kWindowStep)})},
  };
  for (const Case& c : cases) {
    SackPacer pacer;
    Prime(pacer);
    ASSERT_FALSE(pacer.OnOutgoing(Packet({Sack(1)}), false)) << c.name;  // one held
    pacer.OnIncoming(c.incoming);
    EXPECT_TRUE(pacer.OnOutgoing(c.outgoing, c.fromTimer)) << c.name;
    EXPECT_TRUE(pacer.TakeHeld().empty()) << c.name << ": the held SACK was replaced";
  }
}

TEST(SackPacerTest, OtherPacketsPassAndLeaveTheHeldSack) {
  SackPacer pacer;
  Prime(pacer);
  ASSERT_FALSE(pacer.OnOutgoing(Packet({Sack(2)}), false));
  EXPECT_TRUE(pacer.OnOutgoing(Packet({Data()}), false));
  EXPECT_TRUE(pacer.OnOutgoing(Packet({Chunk(4, 0, Bytes(8, 0))}), false));  // HEARTBEAT
  EXPECT_EQ(pacer.TakeHeld(), Packet({Sack(2)}));
}

TEST(SackPacerTest, MalformedPacketsPassUncounted) {
  Bytes truncated = Packet({Sack(2)});
  truncated.resize(truncated.size() - 4);
  Bytes zeroLength = Packet({});
  zeroLength.insert(zeroLength.end(), {3, 0, 0, 0});
  Bytes shortSack = Packet({Chunk(3, 0, Bytes(4, 0))});
  for (const Bytes& p : {Bytes(5, 0), truncated, zeroLength, shortSack}) {
    SackPacer pacer;
    Prime(pacer);
    EXPECT_TRUE(pacer.OnOutgoing(p, false));
    pacer.OnIncoming(p);  // no data counted
    EXPECT_FALSE(pacer.OnOutgoing(Packet({Sack(2)}), false));
  }
}

// The cumulative TSN acknowledged by a packet whose first chunk is a SACK.
std::uint32_t CumulativeTsn(std::span<const std::uint8_t> packet) {
  const std::uint8_t* p = packet.data() + 16;
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// Whether thread `tid` of this process sleeps in the kernel (on a lock).
bool Sleeping(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text;
  std::getline(stat, text);
  std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}

// usrsctp makes packets on several threads. A SACK the pacer held back and
// releases at the timer's tick may be on its way out when another thread
// makes a newer one: the newer one must not overtake it, or the peer takes
// the older one's window as the latest.
TEST(PacedOutputTest, ASackReleasedAtTheTickLeavesBeforeANewerOne) {
  std::mutex mu;
  std::vector<std::uint32_t> order;
  std::atomic<pid_t> newerThread{0};
  std::atomic<bool> newerSent{false};
  std::thread newer;
  std::unique_ptr<PacedOutput> out;
  out = std::make_unique<PacedOutput>([&](const Batch& packets) {
    ASSERT_EQ(packets.count, 1u);
    std::uint32_t tsn = CumulativeTsn(packets.items[0]);
    if (tsn == 2) {
      newer = std::thread([&] {
        Bytes sack = Packet({Sack(3, 1 << 20, 1)});  // gap reports: due at once
        newerThread = gettid();
        out->Outgoing(sack, false);
      });
      // Until the newer SACK has gone, or waits for this one.
      EXPECT_TRUE(testkit::WaitUntil([&] { return newerSent || (newerThread != 0 && Sleeping(newerThread)); },
                                     "the newer SACK to go or its sender to wait"));
    }
    {
      std::lock_guard lock(mu);
      order.push_back(tsn);
    }
    if (tsn == 3) newerSent = true;
  });
  out->Outgoing(Packet({Sack(1)}), false);
  out->Incoming(Packet({Data()}));
  out->Outgoing(Packet({Sack(2)}), false);  // held back
  out->Tick();
  newer.join();
  EXPECT_EQ(order, (std::vector<std::uint32_t>{1, 2, 3}));
}

}  // namespace
}  // namespace zelk::rtc::internal

namespace zelk::rtc::internal {
namespace {

std::vector<Bytes> Items(const Batch& b) { return {b.items.begin(), b.items.begin() + static_cast<long>(b.count)}; }

TEST(PacedOutputTest, CorkedPacketsLeaveTogetherInOrderAtTheLastCorksEnd) {
  std::vector<std::vector<Bytes>> sent;
  PacedOutput out([&](const Batch& packets) { sent.push_back(Items(packets)); });
  const Bytes a = Packet({DataTsn(1)}), b = Packet({DataTsn(2)}), c = Packet({DataTsn(3)});
  out.Cork();
  out.Cork();  // a second thread's
  out.Outgoing(a, false);
  out.Outgoing(b, false);
  out.Uncork();
  EXPECT_TRUE(sent.empty());
  out.Outgoing(c, false);
  out.Uncork();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (std::vector<Bytes>{a, b, c}));
  // Uncorked, each leaves at once.
  out.Outgoing(a, false);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], std::vector<Bytes>{a});
}

TEST(PacedOutputTest, ACorkHoldsABoundedNumberOfPackets) {
  std::size_t batches = 0, packets = 0;
  PacedOutput out([&](const Batch& b) {
    ++batches;
    packets += b.count;
    EXPECT_LE(b.count, PacedOutput::kCorkedMax);
  });
  out.Cork();
  for (std::uint32_t tsn = 1; tsn <= 2 * PacedOutput::kCorkedMax + 1; ++tsn)
    out.Outgoing(Packet({DataTsn(tsn)}), false);
  EXPECT_EQ(batches, 2u);
  out.Uncork();
  EXPECT_EQ(batches, 3u);
  EXPECT_EQ(packets, 2 * PacedOutput::kCorkedMax + 1);
}

TEST(CarriesDataTest, FindsDataAmongTheChunks) {
  Bytes heartbeat = Packet({Chunk(4, 0, Bytes(8, 0))});
  Bytes truncated = Packet({DataTsn(1)});
  truncated.resize(14);
  struct Case {
    const char* name;
    Bytes packet;
    bool data;
  };
  const Case cases[] = {
      {"DATA", Packet({DataTsn(1)}), true},
      {"I-DATA", Packet({Chunk(64, 0x03, Bytes(16 + 8, 0))}), true},
      {"a SACK bundled with DATA", Packet({Sack(1), DataTsn(2)}), true},
      {"a lone SACK", Packet({Sack(1)}), false},
      {"a heartbeat", heartbeat, false},
      {"a cut-off chunk header", truncated, false},
      {"no chunks", Bytes(12, 0), false},
  };
  for (const Case& c : cases) EXPECT_EQ(CarriesData(c.packet), c.data) << c.name;
}

TEST(PacedOutputTest, TellsDataSentAgain) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint32_t>> packets;  // the TSNs of each, in order
    std::vector<bool> again;
  };
  const Case cases[] = {
      {"ascending", {{1}, {2, 3}, {4}}, {false, false, false}},
      {"the same again", {{1}, {2}, {2}}, {false, false, true}},
      {"an older one among new", {{5, 6}, {7}, {4, 8}}, {false, false, true}},
      {"across the wrap", {{0xfffffffe, 0xffffffff}, {0}, {0xffffffff}}, {false, false, true}},
      {"SACKs carry none", {{}, {1}, {}}, {false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PacedOutput out([](const Batch&) {});
    for (std::size_t i = 0; i < c.packets.size(); ++i) {
      Bytes p(12, 0);
      if (c.packets[i].empty()) p = Packet({Sack(1)});
      for (std::uint32_t tsn : c.packets[i]) {
        Bytes d = DataTsn(tsn);
        p.insert(p.end(), d.begin(), d.end());
      }
      EXPECT_EQ(out.Outgoing(p, false), c.again[i]) << "packet " << i;
    }
  }
}

}  // namespace
}  // namespace zelk::rtc::internal
