// The provider client against a stand-in provider in Python on Unix sockets,
// verified by peer credentials.
#include "caps/screen/client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "caps/screen/fake_provider_test.h"
#include "caps/screen/peercred.h"
#include "json/parse.h"
#include "link/testing/handlers.h"
#include "link/testing/link_pair.h"
#include "loop/loop.h"
#include "node/node.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace zelk::caps::screen {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Audit quietAudit() {
  return [](std::string_view, std::string_view, std::string_view, std::string_view) { return base::Error(); };
}

base::Result<std::shared_ptr<Client>> start(node::Node& n, Hooks hooks,
                                            std::shared_ptr<ProofObserver> proof = nullptr) {
  return loop::BlockOn(StartWith(base::Context::Background(), n, quietAudit(), std::move(hooks), proof));
}

base::Result<std::shared_ptr<Client>> start(node::Node& n, Provider& p,
                                            std::shared_ptr<ProofObserver> proof = nullptr) {
  return start(n, p.hooks(), std::move(proof));
}

// The client's heartbeats the provider has logged.
size_t heartbeatsAt(const Provider& p) {
  size_t n = 0;
  for (const auto& r : p.records()) {
    if (const json::Value* t = r.Find("type"); t && t->IsString() && t->GetString() == "heartbeat") n++;
  }
  return n;
}

// The client goes on beating: two more heartbeats reach the provider.
::testing::AssertionResult beatsOn(const Provider& p) {
  const size_t beats = heartbeatsAt(p);
  if (testkit::WaitUntil([&] { return heartbeatsAt(p) >= beats + 2; }, testkit::kWait, "two more heartbeats")) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << p.text();
}

// A page on an in-memory link that follows the broker's states, attached
// and linked.
base::Result<link::testing::LinkPair> linkPage(std::shared_ptr<Broker> broker) {
  link::Options node;
  node.Hello.Screen = SupportJSON();
  node.Handlers["screen"] = [broker](base::Context ctx, std::shared_ptr<link::Stream> s) -> loop::Task<void> {
    co_await broker->HandleScreen(ctx, s);
  };
  link::Options page;
  page.Hello.Caps = {"screen-state"};
  // Captures nothing of the test's: a state can still arrive while the
  // test's locals are going away.
  page.Handlers["screen-state"] = link::testing::Inline([](std::shared_ptr<link::Stream> s) {
    (void)s->Accept();
    (void)s->CloseWrite();
  });
  auto pair = link::testing::NewMemoryLinkPair(std::move(node), std::move(page));
  if (!pair.ok()) return pair.error();
  broker->Attach(pair->node);
  broker->Linked(pair->node);
  return pair;
}

// A 32 x 24 JPEG in `dir`.
std::string makeJPEG(const testkit::TempDir& dir) {
  const std::string jpeg = dir / "f.jpg";
  {
    std::ofstream f(dir / "in.ppm", std::ios::binary);
    f << "P6\n32 24\n255\n" << std::string(32 * 24 * 3, '\x50');
  }
  if (std::system(("cjpeg -outfile '" + jpeg + "' '" + (dir / "in.ppm") + "'").c_str()) != 0) return "";
  return jpeg;
}

// A provider playing `scenario` with a JPEG to send, the client started on
// it and a page linked to the client's broker.
struct Linked {
  testkit::TempDir jdir{"screen-jpeg"};
  std::string jpeg = makeJPEG(jdir);
  Provider p;
  node::Node n{node::Config{}};
  base::Result<std::shared_ptr<Client>> c = base::Error::New("not started");
  base::Result<link::testing::LinkPair> pair = base::Error::New("not linked");

  explicit Linked(const std::string& scenario) : p(scenario, jpeg) {}
  ::testing::AssertionResult Start() {
    if (jpeg.empty()) return ::testing::AssertionFailure() << "no JPEG made";
    if (p.pid <= 0) return ::testing::AssertionFailure() << "no provider started";
    c = start(n, p);
    if (!c.ok()) return ::testing::AssertionFailure() << c.error().Text();
    pair = linkPage((*c)->Broker());
    if (!pair.ok()) return ::testing::AssertionFailure() << pair.error().Text();
    return ::testing::AssertionSuccess();
  }
};

// Holds the writes of `type` records until `release` closes.
loop::Task<base::Error> holdWrite(std::string type, std::string held, std::shared_ptr<base::Signal> release) {
  if (type == held) {
    auto released = loop::WaitAny({release->Token()});
    co_await std::move(released);
  }
  co_return base::Error();
}

TEST(ClientTest, ThisPlatformRefusesBeforeDialling) {
  node::Node n(node::Config{});
  auto c = loop::BlockOn(Start(base::Context::Background(), n, quietAudit()));
  EXPECT_TRUE(base::Is(c.error(), ErrAccess));
  auto proof = std::make_shared<ProofObserver>();
  auto p = loop::BlockOn(StartWithProof(base::Context::Background(), n, quietAudit(), proof));
  EXPECT_TRUE(base::Is(p.error(), ErrAccess));
  bool finished = false;
  auto r = proof->TryNext(finished);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(EncodeProofReport(*r), R"({"tokenMatched":null,"pidAgreed":null,"uidAgreed":null,"schema":1,)"
                                   R"("event":"native-screen-verification","seq":1,"stage":"complete","lost":false})");
  EXPECT_FALSE(proof->TryNext(finished).has_value());
  EXPECT_TRUE(finished);
}

TEST(ClientTest, BootstrapRecordRules) {
  Bootstrap b{1, ID(32), "/run/p/safety.sock", "/run/p/frames.sock", ID(32), Peer{}.Encoded()};
  EXPECT_TRUE(b.Valid());
  struct Case {
    std::string name;
    void (*change)(Bootstrap&);
    bool valid;
  } cases[] = {
      {"version", [](Bootstrap& x) { x.V = 2; }, false},
      {"launch size", [](Bootstrap& x) { x.Launch = ID(16); }, false},
      {"same paths", [](Bootstrap& x) { x.FramesPath = x.SafetyPath; }, false},
      {"relative",
       [](Bootstrap& x) {
         x.SafetyPath = "run/p/safety.sock";
         x.FramesPath = "run/p/f.sock";
       },
       false},
      {"dot dot", [](Bootstrap& x) { x.FramesPath = "/run/p/../p/frames.sock"; }, false},
      {"trailing slash", [](Bootstrap& x) { x.FramesPath = "/run/p/frames/"; }, false},
      {"doubled slash", [](Bootstrap& x) { x.FramesPath = "/run//p/frames.sock"; }, false},
      {"other folder", [](Bootstrap& x) { x.FramesPath = "/run/q/frames.sock"; }, false},
      {"103 bytes",
       [](Bootstrap& x) {
         x.SafetyPath = "/" + std::string(95, 'a') + "/s.sock";
         x.FramesPath = "/" + std::string(95, 'a') + "/f.sock";
       },
       true},
      {"104 bytes",
       [](Bootstrap& x) {
         x.SafetyPath = "/" + std::string(96, 'a') + "/s.sock";
         x.FramesPath = "/" + std::string(96, 'a') + "/f.sock";
       },
       false},
      {"token", [](Bootstrap& x) { x.ParentAuditToken = ID(16); }, false},
  };
  for (const auto& c : cases) {
    Bootstrap x = b;
    c.change(x);
    EXPECT_EQ(x.Valid(), c.valid) << c.name;
  }
  EXPECT_TRUE(base::Is(DecodeBootstrap(R"({"v":1,"extra":2})").error(), ErrProto));
}

TEST(ClientTest, HandshakeHeartbeatsAndClose) {
  Provider p("echo");
  ASSERT_GT(p.pid, 0);
  node::Node n(node::Config{});
  auto proof = std::make_shared<ProofObserver>();
  auto c = start(n, p, proof);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_TRUE((*c)->Authenticated());
  EXPECT_TRUE(p.saw("type", "heartbeat"));
  (*c)->Close();
  (*c)->Close();
  EXPECT_FALSE((*c)->Authenticated());
  EXPECT_TRUE(testkit::WaitUntil([&] { return p.saw("note", "safety closed"); }, testkit::kWait,
                                 "the provider to see the lane close"));
  EXPECT_EQ((*c)->Broker()->Snapshot().Reason, "");
  // Both lanes were accepted, and the report ends with the completion.
  std::vector<std::string> reports;
  bool finished = false;
  while (auto r = proof->TryNext(finished)) reports.push_back(EncodeProofReport(*r));
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_NE(reports[0].find(R"({"tokenMatched":true,"pidAgreed":true,"uidAgreed":true,)"), std::string::npos);
  EXPECT_NE(reports[0].find(R"("lane":"safety","outcome":"accepted")"), std::string::npos);
  EXPECT_NE(reports[1].find(R"("lane":"frames","outcome":"accepted")"), std::string::npos);
  EXPECT_NE(reports[2].find(R"("stage":"complete")"), std::string::npos);
}

TEST(ClientTest, StartFailures) {
  // "foreign-frames": a process other than the one the token names serves
  // the frames lane.
  for (std::string scenario : {"no-echo", "wrong-connection", "foreign-frames"}) {
    Provider p(scenario);
    ASSERT_GT(p.pid, 0);
    node::Node n(node::Config{});
    // The provider's own start-up (slow on a busy machine) is not the
    // client's.
    Hooks hooks = p.hooks();
    hooks.StartLimit = 3s;
    const auto t0 = Clock::now();
    auto c = start(n, std::move(hooks));
    EXPECT_TRUE(base::Is(c.error(), ErrAccess)) << scenario;
    EXPECT_LT(Clock::now() - t0, 10s) << scenario;
  }
}

TEST(ClientTest, ProviderFaultsCloseTheClient) {
  // A provider that goes quiet, floods, revokes another grant, beats out
  // of order (a repeated "seq", an echo above what was sent or below one
  // already echoed), or leaves the client's revoke unacknowledged or
  // acknowledges another one.
  for (std::string scenario :
       {"silent", "burst", "bad-revoke", "repeat-seq", "echo-ahead", "echo-lower", "ack-none", "ack-wrong"}) {
    Provider p(scenario);
    ASSERT_GT(p.pid, 0);
    node::Node n(node::Config{});
    auto c = start(n, p);
    ASSERT_TRUE(c.ok()) << scenario << ": " << c.error().Text();
    EXPECT_TRUE(testkit::WaitUntil([&] { return (*c)->Stopped(); }, testkit::kWait, "the client to close")) << scenario;
    EXPECT_TRUE(testkit::WaitUntil([&] { return p.saw("note", "safety closed"); }, testkit::kWait,
                                   "the provider to see the lane close"))
        << scenario;
  }
}

TEST(ClientTest, GrantFramesAndRevocationEndToEnd) {
  Linked l("grant");
  ASSERT_TRUE(l.Start());
  const Provider& p = l.p;
  auto& c = l.c;
  auto broker = (*c)->Broker();
  ASSERT_TRUE(testkit::WaitUntil([&] { return p.saw("type", "link"); }, testkit::kWait, "the link record"));
  ASSERT_TRUE(testkit::WaitUntil([&] { return broker->Enabled(); }, testkit::kWait, "the grant"))
      << p.text() << "\nstate " << EncodeState(broker->Snapshot());
  EXPECT_TRUE(testkit::WaitUntil([&] { return p.saw("type", "granted"); }, testkit::kWait, "granted"));
  const State st = broker->Snapshot();
  EXPECT_EQ(st.Scope, "display");

  std::pair<base::Context, base::Canceler> ctx = base::WithTimeout({}, testkit::kWait);
  auto s = l.pair->page->Open(ctx.first, R"({"kind":"screen","v":1,"binding":)" + EncodeBinding(st.Binding) + "}");
  ASSERT_TRUE(s.ok()) << s.error().Text();
  (void)(*s)->CloseWrite();
  uint8_t head[4];
  auto r = (*s)->Read(std::span<uint8_t>(head, 4));
  EXPECT_EQ(r.n, 4u) << (r.err ? r.err.Text() : "");

  // The provider revokes: the client revokes in turn (the provider acks),
  // then acknowledges the provider's revoke.
  std::ofstream(p.dir / "revoke-now").put('x');
  EXPECT_TRUE(
      testkit::WaitUntil([&] { return broker->Snapshot().Reason == "paused"; }, testkit::kWait, "the paused state"));
  EXPECT_TRUE(testkit::WaitUntil([&] { return p.saw("type", "revoked"); }, testkit::kWait, "revoked"));
  EXPECT_TRUE(p.saw("type", "revoke"));
  // A provider that keeps its frames within the grant keeps the client.
  EXPECT_TRUE(beatsOn(p));
  EXPECT_FALSE((*c)->Stopped());
  (*c)->Close();
}

// A frame outside the grant in force, before it, of another grant (also
// while this program waits for the provider to acknowledge the end of its
// own), or of the grant ended after the provider acknowledged the end, is
// captured content the page was never granted: the client closes.
TEST(ClientTest, AFrameOutsideTheGrantClosesTheClient) {
  struct Case {
    std::string scenario, note;
  } cases[] = {
      {"early-frame", "early frame sent"},
      {"stale-frame", "stale frame sent"},
      {"late-frame", "late frame sent"},
      {"foreign-frame-before-ack", "late frame sent"},
  };
  for (const auto& c : cases) {
    Linked l(c.scenario);
    ASSERT_TRUE(l.Start()) << c.scenario;
    const Provider& p = l.p;
    auto& client = l.c;
    if (c.scenario == "late-frame") {
      ASSERT_TRUE(testkit::WaitUntil([&] { return p.saw("type", "granted"); }, testkit::kWait, "granted"));
      std::ofstream(p.dir / "revoke-now").put('x');
    } else if (c.scenario == "foreign-frame-before-ack") {
      ASSERT_TRUE(testkit::WaitUntil([&] { return p.saw("type", "granted"); }, testkit::kWait, "granted"));
      (*client)->Broker()->Revoke("stalled");
    }
    ASSERT_TRUE(testkit::WaitUntil([&] { return p.saw("note", c.note); }, testkit::kWait, "the frame")) << c.scenario;
    EXPECT_TRUE(testkit::WaitUntil([&] { return (*client)->Stopped(); }, testkit::kWait, "the client to close"))
        << c.scenario << "\n"
        << p.text();
    EXPECT_EQ((*client)->Broker()->Snapshot().Reason, "peer-lost") << c.scenario;
  }
}

// The frames lane is not ordered with the safety lane: a frame of the grant
// this program has just ended, sent before the provider acknowledged the
// end, is dropped, and the provider, which broke no rule, stays.
TEST(ClientTest, AFrameOfTheEndedGrantBeforeTheAcknowledgementIsDropped) {
  Linked l("frame-before-ack");
  ASSERT_TRUE(l.Start());
  const Provider& p = l.p;
  auto& c = l.c;
  auto broker = (*c)->Broker();
  ASSERT_TRUE(testkit::WaitUntil([&] { return p.saw("type", "granted"); }, testkit::kWait, "granted")) << p.text();
  // As a page that stopped reading its frames costs the grant.
  broker->Revoke("stalled");
  ASSERT_TRUE(testkit::WaitUntil([&] { return p.saw("note", "ack taken"); }, testkit::kWait, "the acknowledgement"))
      << p.text();
  EXPECT_TRUE(testkit::WaitUntil([&] { return broker->LateFrames() >= 1; }, testkit::kWait, "the late frame dropped"))
      << p.text();
  EXPECT_TRUE(beatsOn(p));
  EXPECT_FALSE((*c)->Stopped()) << p.text();
  EXPECT_EQ(broker->Snapshot().Reason, "stalled");
  (*c)->Close();
}

// Acknowledging a revoke twice is no fault: the client goes on beating.
TEST(ClientTest, ARepeatedAcknowledgementIsAccepted) {
  Provider p("ack-twice");
  ASSERT_GT(p.pid, 0);
  node::Node n(node::Config{});
  auto c = start(n, p);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  ASSERT_TRUE(testkit::WaitUntil([&] { return p.saw("note", "acked"); }, testkit::kWait, "the acknowledgements"));
  EXPECT_TRUE(p.saw("reason", "peer-untrusted")) << "the refused grant's revoke";
  EXPECT_TRUE(beatsOn(p));
  EXPECT_FALSE((*c)->Stopped());
  (*c)->Close();
}

// The write queue holds 16 records: while the writer is held, a provider
// whose records each ask for an answer closes the client at the 17th
// waiting answer, and is never waited for.
TEST(ClientTest, AFullWriteQueueClosesTheClient) {
  Provider p("flood");
  ASSERT_GT(p.pid, 0);
  node::Node n(node::Config{});
  auto release = std::make_shared<base::Signal>();
  Hooks hooks = p.hooks();
  hooks.WriteGate = [release](std::string type) { return holdWrite(std::move(type), "revoked", release); };
  auto c = start(n, std::move(hooks));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  // Stopped at once, or every record read with no room found wanting.
  ASSERT_TRUE(testkit::WaitUntil([&] { return (*c)->Stopped() || p.saw("note", "flood read"); }, testkit::kWait,
                                 "the flood to be read"));
  // Let the held answers go: only a queue that overflowed has closed.
  release->Close();
  EXPECT_TRUE(testkit::WaitUntil([&] { return (*c)->Stopped(); }, testkit::kWait, "the client to close")) << p.text();
}

}  // namespace
}  // namespace zelk::caps::screen
