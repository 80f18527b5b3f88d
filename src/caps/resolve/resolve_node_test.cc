// The resolve capability on a served node, driven by a page-role peer over
// the real WebRTC stack on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "caps/resolve/resolve.h"
#include "caps/tcp/tcp.h"
#include "caps/tcp/testutil_test.h"
#include "link/webrtc/answer.h"
#include "loop/loop.h"
#include "node/node.h"
#include "policy/hosts.h"
#include "policy/policy.h"
#include "testkit/linked_page.h"

namespace zelk::caps::resolve {
namespace {

using namespace std::chrono_literals;

// With loopback-only set before the page links, the page and node connect over the real WebRTC
// stack on this machine.
TEST(ResolveNodeTest, AnswersFromTheHostsFileAndTheSystemResolver) {
  zelk::link::SetLoopbackOnly(true);
  // listed.test has one entry per family, so the first case expects both addresses in the file's
  // order, and the family-6 case keeps only ::1.
  std::istringstream hostsText("127.0.0.1 listed.test\n::1 listed.test\n");
  auto hosts = policy::ParseHosts(hostsText);
  ASSERT_TRUE(hosts.ok()) << hosts.error();

  tcp::testutil::Lines logs;
  node::Node n(node::Config{.Name = "resolve test node",
                            .Policy = policy::Local({}),
                            .Hosts = std::make_shared<const policy::Hosts>(*hosts),
                            .Logf = logs.Func()});
  tcp::Register(n);
  Register(n);
  // tcp and resolve are both registered, yet the node's caps list "net" exactly once.
  EXPECT_EQ(std::ranges::count(n.Caps(), "net"), 1);

  testkit::LinkedPage page(n, link::Options{}, "resolve-nonce");
  ASSERT_TRUE(page.ok()) << page.error();
  const auto& l = page.link();

  struct Case {
    const char* payload;
    const char* opened;  // exact, or null for the localhost case below
  };
  const Case cases[] = {
      {R"({"kind":"resolve","name":"listed.test"})", R"({"addresses":["127.0.0.1","::1"],"ttl":30})"},
      {R"({"kind":"resolve","name":"listed.test","family":6})", R"({"addresses":["::1"],"ttl":30})"},
      {R"({"kind":"resolve","name":"[::1]","family":0})", R"({"addresses":["::1"],"ttl":30})"},
      {R"({"kind":"resolve","name":"localhost","family":4})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto s = l->Open(base::Context::Background(), c.payload);
    ASSERT_TRUE(s.ok()) << s.error();
    if (c.opened) {
      EXPECT_EQ((*s)->OpenedPayload(), c.opened);
    } else {
      EXPECT_NE((*s)->OpenedPayload().find(R"("127.0.0.1")"), std::string::npos) << (*s)->OpenedPayload();
    }
    // A resolve stream carries its whole answer in the opened payload, so reading it yields no
    // bytes and then EOF.
    auto [data, err] = tcp::testutil::ReadAll(**s);
    EXPECT_TRUE(data.empty());
    EXPECT_TRUE(base::Is(err, base::ErrEOF)) << err;
  }
  // A family of 5 fails the open itself, and the refusal text reaches the page intact.
  auto bad = l->Open(base::Context::Background(), R"({"kind":"resolve","name":"x","family":5})");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Text().find("EPROTO: resolve OPEN needs a name and a family of 0, 4 or 6"), std::string::npos)
      << bad.error();

  page.Stop();
}

}  // namespace
}  // namespace zelk::caps::resolve
