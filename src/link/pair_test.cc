#include <gtest/gtest.h>

#include <future>
#include <numeric>

#include "link/link.h"
#include "link/testing/link_pair.h"
#include "link/testing/rtc_link_pair.h"
#include "testkit/inheritable.h"

namespace zelk::link {
namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + (i >> 10));
  return v;
}

// Echoes every byte back, then ends its side.
// Echoes as a loop task: each chunk's credit goes back only once it has
// been written on, so the echo holds at most one window.
loop::Task<void> echo(base::Context, std::shared_ptr<Stream> s) {
  if (s->Accept(R"({"echo":true})")) co_return;
  for (;;) {
    auto chunk = co_await s->AsyncTake();
    if (!chunk.ok()) co_return;
    auto bytes = chunk->Bytes();
    if (bytes.empty()) break;
    auto w = co_await s->AsyncWrite(bytes);
    s->Consumed(bytes.size());
    if (w.err) co_return;
  }
  (void)s->CloseWrite();
}

std::vector<uint8_t> readAll(Stream& s) {
  std::vector<uint8_t> out, buf(50000);
  for (;;) {
    auto r = s.Read(buf);
    out.insert(out.end(), buf.begin(), buf.begin() + r.n);
    if (r.err) {
      EXPECT_TRUE(base::Is(r.err, base::ErrEOF)) << r.err;
      return out;
    }
  }
}

class LinkPairTest : public ::testing::TestWithParam<bool> {
 protected:
  base::Result<testing::LinkPair> NewPair(Options node, Options page) {
    return GetParam() ? testing::NewRTCLinkPair(std::move(node), std::move(page))
                      : testing::NewMemoryLinkPair(std::move(node), std::move(page));
  }
};

TEST_P(LinkPairTest, StreamsBothWays) {
  Options node, page;
  node.Hello.Name = "zelk on loop";
  node.Hello.Caps = {"echo"};
  node.Handlers["echo"] = echo;
  page.Hello.Name = "wendle";
  page.Handlers["echo"] = echo;
  auto pair = NewPair(std::move(node), std::move(page));
  ASSERT_TRUE(pair.ok()) << pair.error();
  EXPECT_EQ(pair->node->PeerHello()->Name, "wendle");
  EXPECT_EQ(pair->page->PeerHello()->Role, "node");
  EXPECT_TRUE(pair->page->PeerHello()->HasCap("echo"));

  // Streams from the page take odd ids, from the node even ones; one of each
  // on a channel of its own and one on the control channel, all at once.
  struct Run {
    std::shared_ptr<Link> from;
    bool shared;
    uint32_t wantID;
  };
  std::vector<Run> runs = {{pair->page, false, 1}, {pair->page, true, 3}, {pair->node, false, 2}};
  const auto data = pattern(1 << 20);
  std::vector<std::future<void>> done;
  for (const auto& run : runs) {
    auto s = run.from->Open(base::Context::Background(), R"({"kind":"echo"})", run.shared);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ((*s)->ID(), run.wantID);
    EXPECT_EQ((*s)->OpenedPayload(), R"({"echo":true})");
    done.push_back(std::async(std::launch::async, [s = *s, &data] {
      auto writer = std::async(std::launch::async, [&] {
        auto w = s->Write(data);
        EXPECT_FALSE(w.err);
        EXPECT_FALSE(s->CloseWrite());
      });
      auto back = readAll(*s);
      writer.get();
      EXPECT_TRUE(back == data) << "echoed " << back.size() << " bytes";
      s->Done().Wait();
      EXPECT_FALSE(s->Err());
    }));
  }
  for (auto& d : done) d.get();

  // A kind the other side does not serve is refused with its reason.
  auto refused = pair->node->Open(base::Context::Background(), R"({"kind":"ssh"})");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "stream reset (remote): EOPNOTSUPP: ssh");

  // Closing one side ends the other.
  (void)pair->page->Close();
  base::WaitAny({pair->node->Done().Token()}, std::chrono::steady_clock::now() + 20s);
  EXPECT_TRUE(pair->node->Err()) << "the node sees the page go";
}

// What our WebRTC stack opens for a link (the ICE agent's sockets, its
// loop's wake-ups, SCTP's) is close-on-exec: no child the program starts
// inherits a link's sockets.
TEST(RTCLinkTest, ItsDescriptorsAreCloseOnExec) {
  const auto before = testkit::InheritableDescriptors();
  auto pair = testing::NewRTCLinkPair({}, {});
  ASSERT_TRUE(pair.ok()) << pair.error();
  EXPECT_EQ(testkit::InheritableDescriptors(), before);
}

INSTANTIATE_TEST_SUITE_P(Transports, LinkPairTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WebRTCLoopback" : "InMemory"; });

}  // namespace
}  // namespace zelk::link
