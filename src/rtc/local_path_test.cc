// To a peer on this machine SCTP packets are larger than the standard size
// and several of their records leave in one datagram; a datagram lost puts
// the connection back to one standard packet per datagram. Large messages
// arrive whole either way.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rtc/api.h"
#include "rtc/peer_pair_test.h"
#include "rtc/testing/outgoing_sizes.h"

namespace zelk::rtc {
namespace {

using namespace testing;  // the pair helpers

// A standard SCTP packet (1,200 bytes and its common header) in its DTLS
// record stays below this, and so does the datagram carrying it alone.
constexpr std::size_t kStandardDatagram = 1300;
constexpr std::size_t kMessage = 200000;

// A linked pair with one open channel "bulk" from `settings`' side.
struct BulkPair {
  explicit BulkPair(const Settings& settings) : offerer(settings) {}
  // Opens the channel; false (with the failure recorded) when it did not.
  bool Open() {
    auto made = offerer.pc->CreateDataChannel("bulk");
    if (!made.ok()) {
      ADD_FAILURE() << made.error();
      return false;
    }
    ch = *made;
    w.Attach(*ch);
    Negotiate(offerer, answerer);
    if (!w.opens.WaitFor(1) || !answerer.channels.WaitFor(1)) {
      ADD_FAILURE() << "the channel did not open";
      return false;
    }
    pw.Attach(*answerer.channels.Items()[0]);
    return true;
  }
  Side offerer;
  Side answerer;
  std::shared_ptr<DataChannel> ch;
  Watch w, pw;
};

TEST(LocalPath, LargeMessagesArriveWholeWithLargePacketsAndAfterFallingBack) {
  OutgoingSizes sizes;
  auto lines = std::make_shared<Inbox<std::string>>();
  Settings settings = TestSettings();
  settings.dropOutgoing = sizes.Hook();
  settings.log = [lines](const std::string& line) { lines->Push(line); };
  BulkPair p(settings);
  ASSERT_TRUE(p.Open());

  std::size_t sent = 0;
  auto sendAndCheck = [&](std::uint8_t seed) {
    std::vector<std::uint8_t> data = Pattern(kMessage, seed);
    ASSERT_FALSE(p.ch->Send(data));
    ASSERT_TRUE(p.pw.messages.WaitFor(++sent)) << "message " << sent;
    EXPECT_EQ(p.pw.messages.Items()[sent - 1].data, data) << "message " << sent;
  };

  // Larger packets, several records to a datagram.
  sendAndCheck(1);
  if (HasFatalFailure()) return;
  EXPECT_GT(sizes.largestRecord(), kStandardDatagram);
  EXPECT_GT(sizes.largestDatagram(), sizes.largestRecord());

  // One datagram lost: SCTP sends its data again, and the connection falls
  // back to the standard size.
  sizes.DropNextAbove(kStandardDatagram);
  sendAndCheck(2);
  if (HasFatalFailure()) return;
  EXPECT_EQ(sizes.dropped(), 1);
  ASSERT_TRUE(lines->WaitUntil([](const std::string& l) { return l.find("standard size") != std::string::npos; }))
      << "no fall-back to the standard size";

  sizes.Reset();
  sendAndCheck(3);
  if (HasFatalFailure()) return;
  EXPECT_GT(sizes.largestRecord(), 0u);
  EXPECT_LE(sizes.largestRecord(), kStandardDatagram);
  EXPECT_LE(sizes.largestDatagram(), kStandardDatagram);
  EXPECT_EQ(p.offerer.pc->connectionState(), PeerConnectionState::kConnected);
}

// A packet goes in one DTLS record, which carries at most 16 KiB: a
// larger packet size asked for is held to that.
TEST(LocalPath, APacketSizeAboveWhatARecordCarriesIsHeldToIt) {
  OutgoingSizes sizes;
  Settings settings = TestSettings();
  settings.dropOutgoing = sizes.Hook();
  settings.sctpLocalPathMtu = 65000;
  settings.localDatagramSize = 65000;
  BulkPair p(settings);
  ASSERT_TRUE(p.Open());
  std::vector<std::uint8_t> data = Pattern(kMessage, 4);
  ASSERT_FALSE(p.ch->Send(data));
  ASSERT_TRUE(p.pw.messages.WaitFor(1));
  EXPECT_EQ(p.pw.messages.Items()[0].data, data);
  // Header, explicit nonce and tag around at most 16,384 bytes.
  EXPECT_GT(sizes.largestRecord(), 8192u);
  EXPECT_LE(sizes.largestRecord(), 16384u + 13 + 8 + 16);
}

}  // namespace
}  // namespace zelk::rtc
