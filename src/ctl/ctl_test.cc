/*
 * Tests the Holder and the status and request codecs. Holders are built on a manual clock, so
 * every time they write is fixed and can be compared exactly. The Holder tests check how Snapshot
 * rebuilds "ops" in kOpOrder order, fills "screen" and "peers" from the registered functions, and
 * moves "since" only on a state change. The codec tests round-trip every Status member and check
 * which inputs the decoders refuse or accept.
 */
#include "ctl/ctl.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "base/text.h"

namespace zelk::ctl {
namespace {

using namespace std::chrono_literals;

// A clock that moves only when told to.
std::shared_ptr<loop::ManualClock> fakeClock() {
  // The half-second fraction lets the encoding checks show a short fraction written as ".5" rather
  // than padded to nine digits.
  return std::make_shared<loop::ManualClock>(base::ParseRFC3339("2026-03-01T10:00:00.5Z").value());
}

TEST(HolderTest, AFreshSnapshotIsWaitingWithOnlyStatus) {
  Holder h("attach", "1.2.3", fakeClock());
  // Nothing is registered, so "ops" is just ["status"]. "offers" is still written as [], and the
  // empty omitted members are absent. The pid is the test's own because the Holder records this
  // process's id.
  std::string want = fmt::format(
      R"({{"v":1,"pid":{},"mode":"attach","version":"1.2.3","started":"2026-03-01T10:00:00.5Z",)"
      R"("state":"waiting","since":"2026-03-01T10:00:00.5Z","offers":[],"ops":["status"],"dials":0,"links":0}})",
      getpid());
  EXPECT_EQ(EncodeStatus(h.Snapshot()), want);
}

TEST(HolderTest, OpsFollowTheFixedOrderWhateverTheRegistration) {
  Holder h("default", "v");
  auto answer = [](const Request&) { return json::Value::Object(); };
  h.Answer("leases", answer);
  h.Handle("stop", [] {});
  h.Answer("custom", answer);  // served, never listed
  h.Handle("detach", [] {});
  // Registration order was leases, stop, custom, detach, but the listing follows the kOpOrder
  // positions: status, detach, stop, leases. "custom" is not in kOpOrder, so it is left out.
  EXPECT_EQ(h.Snapshot().ops, (std::vector<std::string>{"status", "detach", "stop", "leases"}));
  EXPECT_EQ(h.Lookup("custom").kind, Holder::Route::kAnswered);
  EXPECT_EQ(h.Lookup("status").kind, Holder::Route::kStatus);
  EXPECT_EQ(h.Lookup("nope").kind, Holder::Route::kUnknown);
  // A later plain Answer drops the deadline of an earlier AnswerWithin.
  h.AnswerWithin("unseal", 75s, answer);
  // The deadline is an optional of nanoseconds, so 75 s is converted before comparing.
  EXPECT_EQ(h.Lookup("unseal").deadline, std::chrono::nanoseconds(75s));
  h.Answer("unseal", answer);
  EXPECT_FALSE(h.Lookup("unseal").deadline.has_value());
}

TEST(HolderTest, SinceMovesOnlyWhenTheStateChanges) {
  auto clock = fakeClock();
  Holder h("default", "v", clock);
  Time started = clock->Wall();
  clock->Advance(5s);
  // The same state text "waiting" is written again, so "since" keeps the creation time although
  // the clock moved 5 s.
  h.Update([](Status& s) {
    s.links = 3;
    s.state = "waiting";
  });
  Status s = h.Snapshot();
  EXPECT_EQ(s.links, 3);
  EXPECT_EQ(s.since, started);
  clock->Advance(5s);
  // A new state text after another 5 s moves "since" to the clock's time then, 10 s after
  // creation, while "started" stays put.
  h.SetState("connected");
  EXPECT_EQ(h.Snapshot().since, clock->Wall());
  EXPECT_EQ(h.Snapshot().started, started);
}

TEST(HolderTest, ScreenAndPeersComeFromTheirFunctions) {
  Holder h("follow", "v");
  // This value is replaced at Snapshot by the registered Peers function.
  h.Update([](Status& s) { s.peers = {"stale"}; });
  h.Peers([] { return std::vector<std::string>{"fp1", "fp2"}; });
  h.Screen([] { return ScreenStatus{.available = true, .reason = "ok"}; });
  Status s = h.Snapshot();
  EXPECT_EQ(s.peers, (std::vector<std::string>{"fp1", "fp2"}));
  ASSERT_TRUE(s.screen);
  // "screen" is written first, and all of its members appear even when false.
  EXPECT_TRUE(EncodeStatus(s).starts_with(
      R"({"screen":{"v":1,"available":true,"providerAuthenticated":false,"granted":false,"reason":"ok"},"v":1,)"))
      << EncodeStatus(s);
}

TEST(StatusTest, EveryMemberSurvivesEncodeAndDecode) {
  Status s;
  // Every member is set away from its default, so the equality after decoding covers each one.
  s.screen = ScreenStatus{.available = true, .providerAuthenticated = true, .granted = false, .reason = "r"};
  s.pid = 42;
  s.mode = "follow";
  s.version = "9";
  s.started = base::ParseRFC3339("2026-01-02T03:04:05.123456789Z").value();
  s.wendle = "w";
  s.origin = "https://x.example";
  s.hub = "h";
  s.device = "d";
  s.state = "dialing";
  s.since = base::ParseRFC3339("2026-01-02T03:04:06Z").value();
  s.attempt = 4;
  s.retryAt = base::ParseRFC3339("2026-01-02T03:05:00.1Z").value();
  s.code = "UNLINKED";
  s.error = "gone";
  s.offers = {"net", "fs"};
  s.ops = {"status", "stop"};
  s.peers = {"p"};
  s.dials = 7;
  s.links = 2;
  s.lastLinked = s.since;
  std::string text = EncodeStatus(s);
  auto back = DecodeStatus(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, s);
  // Fractions keep their own length both ways: nine digits here and ".1" for retryAt.
  EXPECT_NE(text.find(R"("started":"2026-01-02T03:04:05.123456789Z")"), std::string::npos);
  EXPECT_NE(text.find(R"("retryAt":"2026-01-02T03:05:00.1Z")"), std::string::npos);
}

TEST(StatusTest, DecodingRefusesWrongKinds) {
  for (std::string_view bad : {R"({"v":"1"})", R"({"started":"yesterday"})", R"([1])", R"({"offers":[1]})", "{"}) {
    EXPECT_FALSE(DecodeStatus(bad).ok()) << bad;
  }
  // 1.0 counts as the wrong kind for "v" although its value is 1.
  for (std::string_view bad : {R"({"v":1.0,"op":"status"})", R"({"v":1,"op":7})", "nope"}) {
    EXPECT_FALSE(DecodeRequest(bad).ok()) << bad;
  }
  // Member names are matched in any case, and the unknown "extra" is ignored.
  auto r = DecodeRequest(R"({"V":1,"OP":"revoke","fingerprint":"f","extra":[]})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->v, 1);
  EXPECT_EQ(r->op, "revoke");
  EXPECT_EQ(r->fingerprint, "f");
  // The empty fingerprint is left out of the encoding.
  EXPECT_EQ(EncodeRequest({.v = 1, .op = "unseal", .leaseId = "L"}), R"({"v":1,"op":"unseal","leaseId":"L"})");
}

}  // namespace
}  // namespace zelk::ctl
