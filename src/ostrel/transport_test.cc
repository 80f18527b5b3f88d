// Beacons posted to a fake collector on 127.0.0.1.
#include "ostrel/transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "loop/clock.h"
#include "ostrel/client.h"
#include "testkit/fake_host.h"
#include "testkit/temp_dir.h"
#include "testkit/test_ca.h"
#include "testkit/wait.h"

namespace zelk::ostrel {
namespace {

using namespace std::chrono_literals;

// A base without a final "/" loses its last segment, and its query is never carried over.
TEST(BeaconURLTest, ResolvesAgainstTheBase) {
  struct Case {
    const char* base;
    const char* want;
  } cases[] = {
      {"https://c.example/", "https://c.example/.rum/100"},
      {"https://c.example/v1/", "https://c.example/v1/.rum/100"},
      {"https://c.example/v1/collect", "https://c.example/v1/.rum/100"},
      {"https://c.example", "https://c.example/.rum/100"},
      {"http://127.0.0.1:9/x?q=1", "http://127.0.0.1:9/.rum/100"},
  };
  for (const auto& c : cases) {
    auto u = BuildBeaconURL(c.base, 100);
    ASSERT_TRUE(u.ok()) << c.base << ": " << u.error();
    EXPECT_EQ(*u, c.want) << c.base;
  }
  EXPECT_FALSE(BuildBeaconURL("not a url", 100).ok());
  EXPECT_FALSE(BuildBeaconURL("", 100).ok());
}

class TransportTest : public ::testing::Test {
 protected:
  // Start reports an error value, so a falsy result means the fake collector is listening.
  void SetUp() override { ASSERT_FALSE(web.Start()); }
  Event event() const { return Event{100, "abcdef012", "https://zelk-cli/", "enter", 5, "browsers", ""}; }

  testkit::TLSFakeHost web;
  // These references alias members of web, so the tests can use them directly.
  testkit::TempDir& dir = web.site;
  testkit::TestCA& ca = web.ca;
  std::unique_ptr<testkit::FakeHost>& host = web.host;
};

TEST_F(TransportTest, PostsTheEventAsJSON) {
  HTTPTransport t;
  t.CAPem = ca.CAPem();
  std::vector<std::string> debug;
  std::mutex mu;
  t.Debug = [&](const std::string& l) {
    std::lock_guard lock(mu);
    debug.push_back(l);
  };
  auto inFlight = std::make_shared<InFlight>();
  // Send returns before the post goes out; NextRequest waits for the collector to receive it.
  t.Send(event(), host->Url(), inFlight);
  auto r = host->NextRequest();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "POST");
  EXPECT_EQ(r->path, "/.rum/100");
  EXPECT_EQ(r->contentType, "application/json");
  EXPECT_EQ(r->body, EncodeEvent(event()));
  // The second debug line is written only after the answer arrives, so the lines are checked once
  // the post has ended.
  EXPECT_TRUE(inFlight->WaitIdle(10s));
  std::lock_guard lock(mu);
  // Exactly two lines: the outgoing one and the fake collector's 204 status, with no error line
  // between them.
  ASSERT_EQ(debug.size(), 2u);
  EXPECT_EQ(debug[0], "ostrel beacon -> " + host->Url(".rum/100") + " (" + std::to_string(r->body.size()) + " bytes)");
  EXPECT_EQ(debug[1], "ostrel beacon <- " + host->Url(".rum/100") + " status=204");
}

TEST_F(TransportTest, AnUntrustedCollectorGetsNothing) {
  // CAPem stays empty, so verification uses the system roots and fails.
  HTTPTransport t;  // the system's roots: the test CA is not among them
  std::string line;
  std::mutex mu;
  t.Debug = [&](const std::string& l) {
    std::lock_guard lock(mu);
    line = l;
  };
  auto inFlight = std::make_shared<InFlight>();
  t.Send(event(), host->Url(), inFlight);
  ASSERT_TRUE(inFlight->WaitIdle(10s));
  // A zero wait confirms no request reached the collector, since the post ended at the TLS check.
  EXPECT_FALSE(host->NextRequest(0ms));
  std::lock_guard lock(mu);
  EXPECT_NE(line.find("ostrel beacon error: "), std::string::npos) << line;
}

TEST_F(TransportTest, FlushGivesUpOnAHangingCollector) {
  // An empty post.hang file is put in the fake host's site before anything is sent, and the test
  // expects the flush to run out its whole limit.
  std::ofstream(dir / "post.hang") << "";
  auto t = std::make_shared<HTTPTransport>();
  t->CAPem = ca.CAPem();
  Env env{{"OSTREL_RATE", "on"}};
  auto clock = std::make_shared<loop::ManualClock>();
  // The client reads its flush limit on the manual clock, so only Advance can end the wait.
  auto c = Configure({.appID = "zelk-cli", .collectBaseURL = host->Url(), .transport = t, .env = &env, .clock = clock});
  c->Sample("enter", "update", "");
  ASSERT_TRUE(host->NextRequest());
  std::atomic<bool> done{false};
  std::thread flush([&] {
    c->Flush(300ms);
    done = true;
  });
  // At 299 ms the flush must still be waiting; HoldsFor checks that over 200 ms of real time,
  // longer than WaitIdle's short poll between clock reads.
  clock->Advance(299ms);
  EXPECT_TRUE(testkit::HoldsFor([&] { return !done; }, 200ms, "the flush waiting out its limit"));
  // The last millisecond reaches the 300 ms limit; the flush sees it at its next real-time poll.
  clock->Advance(1ms);
  EXPECT_TRUE(testkit::WaitUntil([&] { return done.load(); }, "the flush to give up"));
  flush.join();
}

TEST_F(TransportTest, AnUnparsableBaseDropsTheBeacon) {
  HTTPTransport t;
  auto inFlight = std::make_shared<InFlight>();
  t.Send(event(), "::not a url", inFlight);
  // Send returns before any Add, so a count of zero right away shows the beacon was dropped.
  EXPECT_EQ(inFlight->Count(), 0u);
}

}  // namespace
}  // namespace zelk::ostrel
