// The udp capability on a served node, driven by a page-role peer over the
// real WebRTC stack on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "caps/tcp/testutil_test.h"
#include "caps/udp/testutil_test.h"
#include "caps/udp/udp.h"
#include "link/webrtc/answer.h"
#include "loop/loop.h"
#include "node/node.h"
#include "policy/policy.h"
#include "testkit/linked_page.h"
#include "testkit/wait.h"

namespace zelk::caps::udp {
namespace {

using namespace std::chrono_literals;

TEST(UdpNodeTest, RelaysDatagramsAndRefusals) {
  // Keeps the WebRTC link on loopback.
  zelk::link::SetLoopbackOnly(true);
  testutil::LoopbackPeer echo(true);
  ASSERT_TRUE(echo.ok());

  tcp::testutil::Lines logs;
  node::Node n(node::Config{.Name = "udp test node", .Policy = policy::Local({}), .Logf = logs.Func()});
  Register(n);
  // Register advertises "udp" exactly once among the node's caps.
  EXPECT_EQ(std::ranges::count(n.Caps(), "udp"), 1);

  testkit::LinkedPage page(n, link::Options{}, "udp-nonce");
  ASSERT_TRUE(page.ok()) << page.error();
  const auto& l = page.link();
  EXPECT_TRUE(l->PeerHello()->HasCap("udp"));

  auto s = l->Open(base::Context::Background(), R"({"kind":"udp","family":4})");
  ASSERT_TRUE(s.ok()) << s.error();
  // The socket is bound on the IPv4 wildcard address; only the port varies.
  EXPECT_TRUE((*s)->OpenedPayload().starts_with(R"({"localAddr":"0.0.0.0:)")) << (*s)->OpenedPayload();

  // Payloads of several sizes, the largest over one DATA frame.
  for (size_t size : {size_t{0}, size_t{1}, size_t{1400}, size_t{65507}}) {
    // The fill byte depends on the size, so each round's echo is told apart: 1400 % 26 = 22 gives
    // 'w'.
    std::string payload(size, static_cast<char>('a' + size % 26));
    ASSERT_FALSE((*s)->Write(testutil::Datagram("127.0.0.1", echo.port(), payload)).err);
    auto r = testutil::ReadPageRecord(**s);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->type, kDatagram);
    EXPECT_EQ(r->addr, "127.0.0.1");
    EXPECT_EQ(r->port, echo.port());
    EXPECT_TRUE(r->payload == payload) << size;
  }
  // The refused send is answered with an unreachable record carrying the policy's text, and the
  // stream stays open.
  ASSERT_FALSE((*s)->Write(testutil::Datagram("224.0.0.1", 5353, "m")).err);
  auto refused = testutil::ReadPageRecord(**s);
  ASSERT_TRUE(refused.ok()) << refused.error();
  EXPECT_EQ(refused->type, kUnreachable);
  EXPECT_EQ(refused->payload, "EACCES: policy denies 224.0.0.1:5353: multicast is always refused");

  // The page's END between records makes the node end its side too, so the next read gives ErrEOF.
  ASSERT_FALSE((*s)->CloseWrite());
  EXPECT_TRUE(base::Is(testutil::ReadPageRecord(**s).error(), base::ErrEOF));

  page.Stop();
  // The summary comes once the handler has seen its socket's last task end.
  auto summarised = [&] {
    return std::ranges::any_of(
        logs.All(), [](const std::string& line) { return line.ends_with(": closed, 4 sent, 4 received, 0 dropped"); });
  };
  // The summary is logged after page.Stop, once the receive task has ended, so it is polled for.
  EXPECT_TRUE(testkit::WaitUntil(summarised, "the closing summary")) << testing::PrintToString(logs.All());
}

}  // namespace
}  // namespace zelk::caps::udp
