/*
 * Checks the dashboard record through its public calls. The tests cover link state changes and the
 * log lines they leave, the six-line log bound, parsing and clearing of the kernel-off reason,
 * browser records and their flags, and stream counters with their clamping. One test pushes a
 * flood through the run's event queue while draining it slowly and checks the counts still come
 * out exact. The last test covers the forms of `Uptime`.
 */
#include "tui/dashboard.h"

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelk::tui {
namespace {

using namespace std::chrono_literals;

// Builds an event with only its kind set. Each test fills in just the fields the branch it tests
// reads.
flow::Event Ev(std::string kind) { return flow::Event{.Kind = std::move(kind)}; }

// Renders each log line as "<level> <text>", so a single comparison checks both style and wording.
std::vector<std::string> Texts(const dashboard& d) {
  std::vector<std::string> out;
  for (const auto& l : d.recent) out.push_back(std::to_string(l.level) + " " + l.text);
  return out;
}

TEST(DashboardTest, LinkStatesAndTheirLogLines) {
  Time t0 = Time{} + 1000s;
  dashboard d = dashboard::fresh(t0, "notice");
  EXPECT_EQ(d.state, "starting");

  flow::Event lost = Ev("link-lost");
  lost.Reason = "ice failed";
  d.apply(lost, t0 + 1s);
  // `everUp` is still false, so a lost link before any link falls back to waiting rather than
  // reconnecting.
  EXPECT_EQ(d.state, "waiting for wendle");  // never linked yet

  flow::Event serving = Ev("serving");
  serving.Caps = {"net", "fs"};
  serving.Policy = "all";
  serving.Compute = "ssh via bash -c";
  d.apply(serving, t0 + 2s);
  // Serving sets "waiting for wendle" again. The state is unchanged, so `since` keeps t0+1s rather
  // than taking t0+2s.
  EXPECT_EQ(d.since, t0 + 1s) << "the same state again keeps its start";
  EXPECT_EQ(d.compute, "ssh via bash -c");

  d.apply(Ev("connecting"), t0 + 3s);
  flow::Event linked = Ev("linked");
  linked.Peer = "wendle";
  linked.Tab = "T";
  linked.Caps = {"net"};
  d.apply(linked, t0 + 4s);
  EXPECT_EQ(d.state, "linked");
  EXPECT_EQ(d.since, t0 + 4s);
  EXPECT_TRUE(d.everUp);
  EXPECT_EQ(d.caps, std::vector<std::string>{"net"});

  flow::Event bye = Ev("link-lost");
  bye.Reason = "zelk is relinking";
  d.apply(bye, t0 + 5s);
  EXPECT_EQ(d.state, "relinking");
  flow::Event lost2 = Ev("link-lost");
  lost2.Message = "peer closed";
  lost2.Reason = "bye";
  d.apply(lost2, t0 + 6s);
  EXPECT_EQ(d.state, "reconnecting");
  // This event has neither Message nor Reason, so the log text falls back to "closed".
  d.apply(Ev("link-lost"), t0 + 7s);
  d.apply(Ev("closed"), t0 + 8s);
  EXPECT_EQ(d.state, "closed");

  // Only lost links, the link itself and the relink leave log lines. Serving, connecting and
  // closed add none, which is why there are five lines.
  EXPECT_EQ(Texts(d), (std::vector<std::string>{"2 link lost: ice failed", "1 linked with \"wendle\"",
                                                "0 said bye to wendle to relink", "2 link lost: peer closed",
                                                "2 link lost: closed"}));
}

TEST(DashboardTest, RecentLogKeepsTheLastSix) {
  dashboard d;
  for (int i = 0; i < 8; ++i) {
    flow::Event e = Ev("status");
    e.Message = "m" + std::to_string(i);
    d.apply(e, Time{});
  }
  // Eight statuses went in, m0 to m7. The two oldest were dropped, leaving m2 to m7.
  ASSERT_EQ(d.recent.size(), dashboard::kRecent);
  EXPECT_EQ(d.recent.front().text, "m2");
  EXPECT_EQ(d.recent.back().text, "m7");
}

TEST(DashboardTest, KernelOffReasonAndItsClearing) {
  dashboard d;
  d.kernel = "http://<port>.kernel.localhost/";
  flow::Event off = Ev("status");
  // The message has both the prefix and the trailing hint, so the test checks that both are
  // stripped.
  off.Message = "kernel services are off: port 80 is taken; try --kernel-port";
  d.apply(off, Time{});
  EXPECT_EQ(d.kernel, "");
  EXPECT_EQ(d.kernOff, "port 80 is taken");
  EXPECT_EQ(d.recent.back().level, kWarn);
  EXPECT_EQ(d.recent.back().text, off.Message);
  flow::Event k = Ev("kernel");
  k.Kernel = "http://<port>.kernel.localhost/";
  d.apply(k, Time{});
  EXPECT_EQ(d.kernOff, "");
  EXPECT_EQ(d.kernel, k.Kernel);
}

TEST(DashboardTest, BrowsersAndStreams) {
  dashboard d;
  flow::Event l = Ev("launched");
  l.Browser = "chromium";
  l.Name = "Chromium";
  l.Version = "131.0.6778.86";
  l.Role = "host";
  l.CDP = "http://127.0.0.1:9222";
  d.apply(l, Time{});
  flow::Event a = Ev("attached");
  a.Browser = "chromium";
  a.Name = "Chromium";
  d.apply(a, Time{});
  ASSERT_EQ(d.browsers.size(), 1u);
  // The later "attached" event does not say launched, but the flag set by "launched" survives.
  EXPECT_TRUE(d.browsers[0].launched) << "once launched, stays launched";

  flow::Event gone = Ev("browser-gone");
  gone.Browser = "chromium";
  gone.Name = "Chromium";
  gone.Reason = "no-browser-session";
  d.apply(gone, Time{});
  EXPECT_TRUE(d.browsers[0].unlisted);
  gone.Reason = "exited";
  d.apply(gone, Time{});
  EXPECT_TRUE(d.browsers[0].gone);
  EXPECT_FALSE(d.browsers[0].unlisted);
  flow::Event back = Ev("browser-back");
  // "browser-back" for an unseen id still creates a record, with only the id filled in.
  back.Browser = "edge";
  d.apply(back, Time{});
  ASSERT_EQ(d.browsers.size(), 2u);
  EXPECT_EQ(d.browsers[1].id, "edge");
  EXPECT_EQ(d.browsers[1].name, "");
  // Serving clears the gone flag that "exited" set above.
  d.apply(Ev("serving"), Time{});
  EXPECT_FALSE(d.browsers[0].gone);

  auto stream = [&](const char* kind, const char* name, std::int64_t n = 0) {
    flow::Event e = Ev(kind);
    e.Stream = name;
    e.Count = n;
    d.apply(e, Time{});
  };
  // A close on an unseen kind creates it with zero counts. It also puts "tcp" first in `order`,
  // and its open count stays at 0.
  stream("stream-close", "tcp");
  stream("stream-open", "fs");
  stream("stream-open", "fs");
  // Three closes against two opens: the clamp holds `open` at 0 instead of -1.
  stream("stream-close", "fs");
  stream("stream-close", "fs");
  stream("stream-close", "fs");
  stream("dropped", "fs", 3);
  EXPECT_EQ(d.order, (std::vector<std::string>{"tcp", "fs"}));
  EXPECT_EQ(d.streams["tcp"].total, 0);
  EXPECT_EQ(d.streams["fs"].open, 0);
  EXPECT_EQ(d.streams["fs"].total, 2);
  EXPECT_EQ(d.streams["fs"].dropped, 3);
}

// A page opens and resets 20,000 tcp streams while the UI takes the run's
// events slower than that: the run's queue counts what it cannot hold one by
// one, and the dashboard still ends with the exact numbers.
TEST(DashboardTest, AFloodPastTheRunsQueueEndsWithExactCounts) {
  dashboard d = dashboard::fresh(Time{}, "");
  // The test relies on this queue's bound. The check below only requires that its size stays
  // within kDefaultStreamLimit + 2.
  flow::EventQueue q;  // the serving cycle's, with its bound
  auto drain = [&](int most) {
    for (int i = 0; i < most; ++i) {
      std::optional<flow::Event> e = q.TryPop();
      if (!e) return;
      d.apply(*e, Time{});
    }
  };
  constexpr int kStreams = 20000;
  constexpr int kLeftOpen = 5;
  for (int i = 0; i < kStreams; ++i) {
    q.Push(flow::Event{.Kind = "stream-open", .Stream = "tcp"});
    // Every 100th open also pushes a udp drop of 3. That happens 200 times, giving 600.
    if (i % 100 == 0) q.Push(flow::Event{.Kind = "dropped", .Stream = "udp", .Count = 3});
    // The last kLeftOpen opens get no close, so exactly 5 tcp streams stay open at the end.
    if (i < kStreams - kLeftOpen) q.Push(flow::Event{.Kind = "stream-close", .Stream = "tcp"});
    // Up to three events are pushed per iteration but only one is popped every eighth iteration,
    // so the queue fills well past its bound.
    if (i % 8 == 0) drain(1);
  }
  EXPECT_LE(q.size(), flow::EventQueue::kDefaultStreamLimit + 2);
  // Draining everything left must still add up to the exact totals, even though the queue could
  // not hold every event one by one.
  drain(std::numeric_limits<int>::max());
  EXPECT_EQ(d.streams["tcp"].open, kLeftOpen);
  EXPECT_EQ(d.streams["tcp"].total, kStreams);
  EXPECT_EQ(d.streams["tcp"].dropped, 0);
  // 20000 / 100 * 3 = 600 dropped udp streams.
  EXPECT_EQ(d.streams["udp"].dropped, kStreams / 100 * 3);
}

TEST(UptimeTest, Forms) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  // 59900ms truncates to 59s, and -5s clamps to 0s.
  const Case cases[] = {{0s, "0s"},     {59s, "59s"},        {59900ms, "59s"},    {60s, "1m00s"},
                        {61s, "1m01s"}, {3600s, "1h00m00s"}, {3725s, "1h02m05s"}, {-5s, "0s"}};
  for (const auto& c : cases) EXPECT_EQ(Uptime(c.d), c.want);
}

}  // namespace
}  // namespace zelk::tui
