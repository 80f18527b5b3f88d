// The tcp capability on a served node, driven by a page-role peer over the
// real WebRTC stack on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "caps/tcp/tcp.h"
#include "caps/tcp/testutil_test.h"
#include "link/webrtc/answer.h"
#include "loop/loop.h"
#include "node/node.h"
#include "policy/policy.h"
#include "testkit/linked_page.h"

namespace zelk::caps::tcp {
namespace {

using namespace std::chrono_literals;

// Deterministic pseudo-random bytes from a linear congruential step, keeping the top byte of each
// state. With seed 7 the first state is 1025555898, so the first byte is 61.
std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

TEST(TcpNodeTest, CarriesEightMiBEachWay) {
  // Keeps the WebRTC stack on loopback.
  zelk::link::SetLoopbackOnly(true);
  testutil::LoopbackServer server("127.0.0.1", testutil::Echo);
  ASSERT_TRUE(server.ok());

  testutil::Lines logs;
  node::Node n(node::Config{.Name = "tcp test node", .Policy = policy::Local({}), .Logf = logs.Func()});
  Register(n);
  // Register advertises "net" exactly once.
  EXPECT_TRUE(std::ranges::count(n.Caps(), "net") == 1);

  testkit::LinkedPage page(n, link::Options{}, "tcp-nonce");
  ASSERT_TRUE(page.ok()) << page.error();
  const auto& l = page.link();
  EXPECT_TRUE(l->PeerHello()->HasCap("net"));

  auto s = l->Open(base::Context::Background(),
                   R"({"kind":"tcp","host":"127.0.0.1","port":)" + std::to_string(server.port()) + "}");
  ASSERT_TRUE(s.ok()) << s.error();

  // 8 << 20 is 8388608 bytes, 8 MiB.
  const std::string sent = pattern(8 << 20, 7);
  std::jthread writer([&, st = *s] {
    // Uneven pieces, so that frames and reads do not line up.
    size_t off = 0, piece = 1;
    while (off < sent.size()) {
      size_t len = std::min(sent.size() - off, piece);
      // The writer stops at its first error, and the check below then shows how far it got.
      if (st->Write(std::string_view(sent).substr(off, len)).err) break;
      off += len;
      // Piece sizes run 1, 4, 13, 40 and so on. The modulus keeps each piece at most 200003 bytes.
      piece = piece * 3 % 200003 + 1;
    }
    EXPECT_EQ(off, sent.size());
    // The END lets the echo server finish, so the read below ends with EOF.
    EXPECT_FALSE(st->CloseWrite());
  });
  auto [got, err] = testutil::ReadAll(**s);
  writer.join();
  EXPECT_TRUE(base::Is(err, base::ErrEOF)) << err;
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent) << "echoed bytes differ";
  EXPECT_FALSE((*s)->Err());
  // A failed connect would have logged a line starting with "tcp ".
  EXPECT_TRUE(logs.All().empty() ||
              std::ranges::none_of(logs.All(), [](const std::string& line) { return line.starts_with("tcp "); }));

  page.Stop();
}

}  // namespace
}  // namespace zelk::caps::tcp
