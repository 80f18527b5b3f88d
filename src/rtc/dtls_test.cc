// DTLS between two ends whose datagrams the test carries: records sent
// after the handshake come out whole and in order however a peer packs them
// into datagrams, and a close behind the last record still delivers it.
#include "rtc/dtls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::rtc::internal {
namespace {

std::span<const std::uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::vector<std::string> Texts(const Batch& plain) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < plain.count; ++i) out.emplace_back(plain.items[i].begin(), plain.items[i].end());
  return out;
}

// Hands every datagram of `datagrams` to `to`; its replies go to `replies`,
// what it decrypted to `plain`.
Dtls::State Carry(Dtls& to, const Batch& datagrams, Batch& replies, Batch& plain) {
  Dtls::State state = to.state();
  for (std::size_t i = 0; i < datagrams.count; ++i) {
    base::Error error;
    state = to.Receive(datagrams.items[i], replies, plain, error);
    EXPECT_FALSE(error) << error.Text();
  }
  return state;
}

class DtlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto clientCert = Certificate::Generate();
    auto serverCert = Certificate::Generate();
    ASSERT_TRUE(clientCert.ok() && serverCert.ok());
    auto c = Dtls::New(*clientCert, true);
    auto s = Dtls::New(*serverCert, false);
    ASSERT_TRUE(c.ok() && s.ok());
    client_ = std::move(*c);
    server_ = std::move(*s);
    Batch toServer, toClient, plain;
    ASSERT_FALSE(client_->Start(toServer));
    for (int flight = 0; flight < 8 && toServer.count > 0; ++flight) {
      toClient.Clear();
      Carry(*server_, toServer, toClient, plain);
      toServer.Clear();
      Carry(*client_, toClient, toServer, plain);
    }
    ASSERT_EQ(client_->state(), Dtls::State::kConnected);
    ASSERT_EQ(server_->state(), Dtls::State::kConnected);
    ASSERT_EQ(plain.count, 0u);
  }

  // The client's datagrams for `texts`, packed `perDatagram` records to a
  // datagram as a peer may send them.
  Batch Packed(const std::vector<std::string>& texts, std::size_t perDatagram) {
    Batch records;
    for (const std::string& t : texts) EXPECT_FALSE(client_->Send(AsBytes(t), records));
    Batch packed;
    for (std::size_t i = 0; i < records.count; i += perDatagram) {
      auto& d = packed.Next();
      d.clear();
      for (std::size_t j = i; j < std::min(i + perDatagram, records.count); ++j) {
        d.insert(d.end(), records.items[j].begin(), records.items[j].end());
      }
    }
    return packed;
  }

  std::unique_ptr<Dtls> client_;
  std::unique_ptr<Dtls> server_;
};

TEST_F(DtlsTest, RecordsArriveWholeAndInOrderHoweverPacked) {
  const std::vector<std::string> texts = {"alpha", std::string(1100, 'b'), "gamma", "delta"};
  for (std::size_t perDatagram : {1, 2, 3}) {
    SCOPED_TRACE(perDatagram);
    Batch replies, plain;
    EXPECT_EQ(Carry(*server_, Packed(texts, perDatagram), replies, plain), Dtls::State::kConnected);
    EXPECT_EQ(Texts(plain), texts);
  }
}

TEST_F(DtlsTest, PacketsSentTogetherArePackedIntoDatagramsOfTheGivenSize) {
  Batch packets;
  std::vector<std::string> texts;
  for (char c = 'a'; c < 'g'; ++c) {
    texts.emplace_back(1100, c);
    packets.Add(AsBytes(texts.back()));
  }
  struct Case {
    std::size_t datagramSize;
    std::size_t datagrams;
  };
  // A record of 1,100 bytes takes up to 1,137 with its header and cipher.
  for (Case c : {Case{0, 6}, Case{1200, 6}, Case{4000, 2}, Case{16384, 1}}) {
    SCOPED_TRACE(c.datagramSize);
    Batch out;
    ASSERT_FALSE(client_->Send(packets, out, c.datagramSize));
    EXPECT_EQ(out.count, c.datagrams);
    for (std::size_t i = 0; i < out.count; ++i) {
      EXPECT_LE(out.items[i].size(), std::max<std::size_t>(c.datagramSize, 1200));
    }
    Batch replies, plain;
    EXPECT_EQ(Carry(*server_, out, replies, plain), Dtls::State::kConnected);
    EXPECT_EQ(Texts(plain), texts);
  }
}

TEST_F(DtlsTest, CloseInTheSameDatagramFollowsTheLastRecord) {
  Batch records;
  ASSERT_FALSE(client_->Send(AsBytes("last words"), records));
  client_->Shutdown(records);
  ASSERT_EQ(records.count, 2u);
  Batch one;
  auto& d = one.Next();
  for (std::size_t i = 0; i < records.count; ++i) d.insert(d.end(), records.items[i].begin(), records.items[i].end());
  Batch replies, plain;
  EXPECT_EQ(Carry(*server_, one, replies, plain), Dtls::State::kClosed);
  EXPECT_EQ(Texts(plain), std::vector<std::string>{"last words"});
}

}  // namespace
}  // namespace zelk::rtc::internal
