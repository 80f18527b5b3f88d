// The follower, its bootstrap session and its signaling connection against
// the fake hub.
#include "signal/tray/follower.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <future>
#include <set>

#include "joinurl/joinurl.h"
#include "loop/loop.h"
#include "policy/netip.h"
#include "signal/tray/error.h"
#include "signal/tray/joinstate.h"
#include "signal/tray/wire.h"
#include "testkit/fakehub/fake_hub.h"
#include "testkit/log_lines.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace zelk::signal::tray {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// One header of a canned reply, as the hub lists them: [[name, value]]. Built
// by push_back: a braced list holding one array is that array copied under
// clang and the array nested under g++.
bj::array OneHeader(std::string name, std::string value) {
  bj::array headers;
  headers.push_back(bj::array{bj::value(std::move(name)), bj::value(std::move(value))});
  return headers;
}

// Wraps a canned reply for the hub to play back: an HTTP status and a JSON body, under the keys
// "status" and "json".
bj::object Json(int status, bj::object body) { return bj::object{{"status", status}, {"json", std::move(body)}}; }

// A follower-role attach reply whose result carries the code TRAY_SUPERSEDED and `next` as the
// successor join URL. The tests also pass "" and a URL that is not a join URL, to reach the
// rejected-successor paths.
bj::object Supersede(const std::string& next) {
  return Json(200, {{"role", "follower"}, {"result", bj::object{{"code", "TRAY_SUPERSEDED"}, {"joinUrl", next}}}});
}

// Each test gets its own started hub, a JoinState file in a fresh temporary folder and captured
// log lines. SetUp asserts the hub started, so a failed start stops the test before any follower
// exists.
class FollowerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = testkit::FakeHub::Start();
    ASSERT_TRUE(h.ok()) << h.error();
    hub = std::move(*h);
  }

  // Builds a follower for `token` on this hub that shares the fixture's JoinState and logs.
  // Backoff and poll interval are cut to tens of milliseconds so waits stay short, while the 30s
  // retry budget is large enough not to be what ends a test. A caller's nonzero OfferTimeout is
  // kept; otherwise it becomes 10s. Returns null, after recording a failure, when New fails.
  std::shared_ptr<Follower> follower(std::string token = "t1", Config extra = {}) {
    extra.JoinURL = hub->JoinURL(token);
    extra.State = state;
    extra.RetryBudget = 30000ms;
    extra.RetryBackoff = 10ms;
    extra.PollInterval = 20ms;
    if (extra.OfferTimeout.count() == 0) extra.OfferTimeout = 10s;
    extra.Logf = logs.Func();
    auto f = Follower::New(std::move(extra));
    EXPECT_TRUE(f.ok()) << f.error();
    return f.ok() ? *f : nullptr;
  }

  // Runs one Dial to completion on the loop and returns its result.
  base::Result<std::shared_ptr<Session>> dial(Follower& f) {
    return loop::BlockOn(f.Dial(base::Context::Background()));
  }

  // A session on a configured tray, its attach report taken.
  std::shared_ptr<Session> session(Follower& f, const std::string& token = "t1") {
    // Every test treats a falsy return from Tray, Script, Fail and Offer as success.
    EXPECT_FALSE(hub->Tray(token));
    auto s = dial(f);
    EXPECT_TRUE(s.ok()) << s.error();
    // Consumes the hub's attach record, so later Next or Take calls see only what follows.
    EXPECT_TRUE(hub->Next("attach"));
    return s.ok() ? *s : nullptr;
  }

  // Takes every recorded request and keeps those whose action equals `action`. The others are
  // dropped, so a later call for another action will not see requests taken here.
  std::vector<bj::object> requests(std::string_view action) {
    std::vector<bj::object> out;
    for (auto& r : hub->Take("request")) {
      if (r.at("action") == bj::value(action)) out.push_back(std::move(r));
    }
    return out;
  }

  // Declared before `state`, so the folder exists when JoinState::Open builds its path; members
  // initialise in declaration order.
  testkit::TempDir dir{"zelk-tray-follower"};
  std::shared_ptr<JoinState> state = JoinState::Open(dir / "tray-join.json");
  std::unique_ptr<testkit::FakeHub> hub;
  testkit::LogLines logs;
};

// Pins the clamp on hub-requested pauses: none gives 1s; values under 50ms, negatives included,
// rise to 50ms; values in range pass through; anything above 30s is cut to 30s.
TEST(ClampWaitTest, PausesTheHubAsksFor) {
  EXPECT_EQ(ClampWait(std::nullopt), 1s);
  EXPECT_EQ(ClampWait(10), 50ms);
  EXPECT_EQ(ClampWait(-5), 50ms);
  EXPECT_EQ(ClampWait(1500), 1500ms);
  EXPECT_EQ(ClampWait(120000), 30s);
}

// Two LEADER_NOT_READY waits of 10ms and 20ms are each logged as 50ms because ClampWait raises
// them. The third attach, with the script used up, lets the dial succeed. All three attaches must
// carry one controller id, unlike the redirects in the next test.
TEST_F(FollowerTest, WaitsWhileTheLeaderIsNotReadyWithOneControllerID) {
  auto wait = [](bj::object result) {
    result["action"] = "wait";
    return Json(200, {{"role", "follower"}, {"result", std::move(result)}});
  };
  ASSERT_FALSE(hub->Script("t1", {wait({{"code", "LEADER_NOT_READY"}, {"retryAfterMs", 10}}),
                                  wait({{"code", "LEADER_NOT_READY"}, {"retryAfterMs", 20}})}));
  ASSERT_FALSE(hub->Tray("t1"));
  auto f = follower();
  auto s = dial(*f);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(logs.Count("tray: waiting for the leader (LEADER_NOT_READY), next attach in 50ms"), 2) << logs.Dump();
  auto attaches = requests("attach");
  ASSERT_EQ(attaches.size(), 3u);
  for (const auto& a : attaches) EXPECT_EQ(a.at("body").at("controllerId"), attaches[0].at("body").at("controllerId"));
  EXPECT_EQ(attaches[0].at("body").at("runtime"), "zelk-link/1");
  // The URL that signalled is remembered, though it is the one given.
  EXPECT_EQ(state->Current(hub->JoinURL("t1")), hub->JoinURL("t1"));
}

// Each token from t1 to t6 is scripted to supersede to the next one, so the follower follows five
// redirects and fails on the sixth move with TRAY_SUPERSEDED_CHAIN_EXHAUSTED. OnJoinURLChanged
// fires once per followed hop, ending at t6, and each of the six attaches uses a distinct
// controller id.
TEST_F(FollowerTest, FollowsFiveMovesAndTheSixthEndsTheDial) {
  for (int i = 1; i <= 6; ++i) {
    ASSERT_FALSE(hub->Script("t" + std::to_string(i), {Supersede(hub->JoinURL("t" + std::to_string(i + 1)))}));
  }
  std::vector<std::string> changed;
  auto f = follower("t1", Config{.OnJoinURLChanged = [&](const std::string& u) { changed.push_back(u); }});
  auto s = dial(*f);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "tray hub: the tray moved 5 times without settling (TRAY_SUPERSEDED_CHAIN_EXHAUSTED)");
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(logs.Count(fmt::format("tray: superseded, following redirect {}/5", i)), 1) << logs.Dump();
  }
  ASSERT_EQ(changed.size(), 5u);
  EXPECT_EQ(changed.back(), hub->JoinURL("t6"));
  EXPECT_TRUE(f->Redirected());
  // Each hop attaches with a new controller id.
  auto attaches = requests("attach");
  ASSERT_EQ(attaches.size(), 6u);
  std::set<std::string> ids;
  for (const auto& a : attaches) ids.insert(std::string(a.at("body").at("controllerId").as_string()));
  EXPECT_EQ(ids.size(), 6u);
  // A later follower of the first URL starts at the last one.
  EXPECT_EQ(follower()->Current(), hub->JoinURL("t6"));
  // Nothing of the URLs shows in the lines.
  EXPECT_EQ(logs.Count("/join/"), 0) << logs.Dump();
}

// Two dials consume the two scripted replies in turn: an empty successor gives
// TRAY_SUPERSEDED_MISSING_JOIN_URL, and a successor that is not a valid join URL is reported as
// BAD_RESPONSE.
TEST_F(FollowerTest, MovesWithoutAUsableSuccessorEndTheDial) {
  ASSERT_FALSE(hub->Script("t1", {Supersede(""), Supersede("https://elsewhere.example/nojoin")}));
  auto f = follower();
  EXPECT_EQ(ErrorCode(dial(*f).error()), "TRAY_SUPERSEDED_MISSING_JOIN_URL");
  EXPECT_EQ(dial(*f).error().Text(), "tray hub: the tray was superseded by an invalid join URL (BAD_RESPONSE)");
}

// Each case is scripted just before its own dial on the same follower, so each dial consumes one
// reply. The cases are a missing result, an explicit fail carrying the hub's code, a signal action
// without a bootstrap, and an unknown action quoted in the text.
TEST_F(FollowerTest, AttachFailuresAndOddActions) {
  struct Case {
    bj::object reply;
    std::string text;
  } cases[] = {
      {Json(200, {{"role", "follower"}}), "tray hub: hub answered attach without a result (BAD_RESPONSE)"},
      {Json(200, {{"role", "follower"}, {"result", bj::object{{"action", "fail"}, {"code", "TRAY_EXPIRED"}}}}),
       "tray hub: attach failed (TRAY_EXPIRED)"},
      {Json(200, {{"role", "follower"}, {"result", bj::object{{"action", "signal"}}}}),
       "tray hub: hub signalled without a bootstrap (BAD_RESPONSE)"},
      {Json(200, {{"role", "follower"}, {"result", bj::object{{"action", "dance"}}}}),
       R"(tray hub: hub answered attach with action "dance" (BAD_RESPONSE))"},
  };
  auto f = follower();
  for (const auto& c : cases) {
    ASSERT_FALSE(hub->Script("t1", {c.reply}));
    EXPECT_EQ(dial(*f).error().Text(), c.text);
  }
}

// The superseding poll reply carries its successor only in a Link header with
// rel=successor-version. Recv fails with TRAY_SUPERSEDED, yet Current already points at t2, so the
// next Dial attaches with token t2 without any new configuration.
TEST_F(FollowerTest, AMoveDuringAPollAdvancesTheFollowerForTheNextDial) {
  auto f = follower();
  auto s = session(*f);
  ASSERT_TRUE(s);
  bj::object moved{{"status", 200},
                   {"action", "poll"},
                   {"headers", OneHeader("Link", "<" + hub->JoinURL("t2") + ">; rel=successor-version")},
                   {"text", "moved"}};
  ASSERT_FALSE(hub->Script("t1", {moved}));
  auto ev = loop::BlockOn(s->Recv(base::Context::Background()));
  ASSERT_FALSE(ev.ok());
  EXPECT_EQ(ev.error().Text(), "tray hub: the tray moved to a new join URL; dial again (TRAY_SUPERSEDED)");
  EXPECT_EQ(logs.Count("tray: superseded during the bootstrap"), 1);
  EXPECT_EQ(f->Current(), hub->JoinURL("t2"));
  ASSERT_FALSE(hub->Tray("t2"));
  auto next = dial(*f);
  ASSERT_TRUE(next.ok()) << next.error();
  auto attach = hub->Next("attach");
  ASSERT_TRUE(attach);
  EXPECT_EQ(attach->at("token"), "t2");
}

// The first poll sends cursor 0 and gets candidates out of order (3, 1, 7). Recv delivers them in
// reply order, while the next poll's cursor is 7, the highest sequence seen, rather than the last
// one or the reply's cursor of 5.
TEST_F(FollowerTest, PollsKeepTheHighestSequenceAndStopAtAFailure) {
  auto f = follower();
  auto s = session(*f);
  ASSERT_TRUE(s);
  std::string id = s->BootstrapID();
  auto candidate = [](int seq) {
    return bj::object{{"sequence", seq},
                      {"type", "bootstrap.ice_candidate"},
                      {"candidate", bj::object{{"candidate", "c" + std::to_string(seq)}}}};
  };
  bj::object bootstrap{{"bootstrapId", id}, {"attempt", 1}, {"cursor", 5}};
  ASSERT_FALSE(hub->Script("t1", {Json(200, {{"role", "follower"},
                                             {"bootstrap", bootstrap},
                                             {"events", bj::array{candidate(3), candidate(1), candidate(7)}}})}));
  for (const char* want : {"c3", "c1", "c7"}) {
    auto ev = loop::BlockOn(s->Recv(base::Context::Background()));
    ASSERT_TRUE(ev.ok()) << ev.error();
    EXPECT_EQ(ev->kind, EventKind::kCandidate);
    EXPECT_EQ(ev->candidate.candidate, want);
  }
  // A failure ends the poll: the offer after it in the same reply is dropped.
  bj::object failedEvent{{"sequence", 8},
                         {"type", "bootstrap.failed"},
                         {"failure", bj::object{{"code", "LEADER_GONE"}, {"message", "gone"}}}};
  bj::object offer{{"sequence", 9}, {"type", "bootstrap.offer"}, {"offer", bj::object{{"sdp", "v=0"}}}};
  ASSERT_FALSE(hub->Script(
      "t1", {Json(200, {{"role", "follower"}, {"bootstrap", bootstrap}, {"events", bj::array{failedEvent, offer}}})}));
  auto ev = loop::BlockOn(s->Recv(base::Context::Background()));
  ASSERT_FALSE(ev.ok());
  EXPECT_EQ(ev.error().Text(), "tray hub: gone (LEADER_GONE)");
  // Only two polls are made: after the failure nothing polls again.
  auto polls = requests("poll");
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(polls[0].at("body").at("cursor"), 0);
  EXPECT_EQ(polls[1].at("body").at("cursor"), 7);
}

// The tray allows one retry. A retryable ICE_FAILED with retryAfterMs 10 sends the connection a
// bye with reason "restart" for the first bootstrap, is logged with a 50ms wait after clamping,
// and starts attempt 2 under a new bootstrap id. An offer for the new id then reaches the
// connection as a version 1 offer tagged with that id.
TEST_F(FollowerTest, ARetryableFailureRestartsTheBootstrap) {
  ASSERT_FALSE(hub->Tray("t1", {{"retries", 1}}));
  auto f = follower();
  auto s = dial(*f);
  ASSERT_TRUE(s.ok()) << s.error();
  Conn conn(*s);
  std::string first = (*s)->BootstrapID();
  ASSERT_FALSE(hub->Fail(first,
                         {{"code", "ICE_FAILED"}, {"message", "no route"}, {"retryable", true}, {"retryAfterMs", 10}},
                         /*asEvent=*/false));
  auto bye = loop::BlockOn(conn.Recv(base::Context::Background()));
  ASSERT_TRUE(bye.ok()) << bye.error();
  EXPECT_EQ(bye->t, "bye");
  EXPECT_EQ(bye->nonce, first);
  EXPECT_EQ(bye->reason, "restart");
  EXPECT_EQ(logs.Count("tray: bootstrap failed (ICE_FAILED), retrying in 50ms"), 1) << logs.Dump();
  std::string second = (*s)->BootstrapID();
  EXPECT_NE(second, first);
  EXPECT_EQ((*s)->Attempt(), 2);
  ASSERT_FALSE(hub->Offer(second, "v=0\r\n"));
  auto offer = loop::BlockOn(conn.Recv(base::Context::Background()));
  ASSERT_TRUE(offer.ok()) << offer.error();
  EXPECT_EQ(offer->t, "offer");
  EXPECT_EQ(offer->v, 1);
  EXPECT_EQ(offer->nonce, second);
  // No retries left: the failure ends the session's receive.
  ASSERT_FALSE(hub->Fail(second, {{"code", "ICE_FAILED"}, {"message", "again"}, {"retryable", true}}, true));
  auto end = loop::BlockOn(conn.Recv(base::Context::Background()));
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().Text(), "tray hub: again (ICE_FAILED)");
}

// A retry reply naming the same bootstrap id as the failed one is not taken as a new bootstrap, so
// the failure ends Recv with the hub's message.
TEST_F(FollowerTest, ARetryThatKeepsTheFailedBootstrapEndsTheSession) {
  ASSERT_FALSE(hub->Tray("t1", {{"retries", 1}}));
  auto f = follower();
  auto s = session(*f);
  ASSERT_TRUE(s);
  std::string id = s->BootstrapID();
  bj::object same = Json(200, {{"role", "follower"}, {"bootstrap", bj::object{{"bootstrapId", id}}}});
  same["action"] = "retry";
  ASSERT_FALSE(hub->Script("t1", {same}));
  ASSERT_FALSE(hub->Fail(id, {{"code", "ICE_FAILED"}, {"message", "no route"}, {"retryable", true}}, false));
  auto ev = loop::BlockOn(s->Recv(base::Context::Background()));
  ASSERT_FALSE(ev.ok());
  EXPECT_EQ(ev.error().Text(), "tray hub: no route (ICE_FAILED)");
}

// Candidates sent before the answer are held: nothing reaches the hub until the answer is posted;
// then c1 follows it and c2 goes straight out. A blank candidate and one tagged with another
// bootstrap's nonce are dropped without error, so exactly three requests are recorded.
TEST_F(FollowerTest, CandidatesWaitForTheAnswer) {
  auto f = follower();
  auto s = session(*f);
  ASSERT_TRUE(s);
  Conn conn(s);
  std::string id = s->BootstrapID();
  auto send = [&](signal::Message m) { return loop::BlockOn(conn.Send(base::Context::Background(), std::move(m))); };
  auto candidate = [&](std::string text, std::string nonce) {
    return signal::Message{.t = "candidate",
                           .nonce = std::move(nonce),
                           .candidate = signal::Candidate{.candidate = std::move(text), .sdpMLineIndex = 0}};
  };
  ASSERT_FALSE(send(candidate("c1", id)));
  ASSERT_FALSE(send(candidate("  ", id)));
  ASSERT_FALSE(send(candidate("c-old", "an-older-bootstrap")));
  EXPECT_TRUE(requests("ice-candidate").empty());
  ASSERT_FALSE(send(signal::Message{.t = "answer", .nonce = id, .sdp = "v=0 answer"}));
  ASSERT_FALSE(send(candidate("c2", id)));
  auto all = hub->Take("request");
  ASSERT_EQ(all.size(), 3u);
  // Pins the answer body's exact serialised form, with its key order and with type "answer" beside
  // the sdp.
  EXPECT_EQ(bj::serialize(all[0].at("body")),
            R"({"action":"answer","answer":{"sdp":"v=0 answer","type":"answer"},"bootstrapId":")" + id +
                R"(","controllerId":")" + s->ControllerID() + R"("})");
  EXPECT_EQ(bj::serialize(all[1].at("body").at("candidate")), R"({"candidate":"c1","sdpMLineIndex":0})");
  EXPECT_EQ(all[2].at("body").at("candidate").at("candidate"), "c2");
  // A whitespace-only answer is refused with INVALID_ANSWER.
  EXPECT_EQ(ErrorCode(loop::BlockOn(s->SendAnswer(base::Context::Background(), " \n"))), "INVALID_ANSWER");
}

// With OfferTimeout at 200ms and no offer ever scripted, Recv fails with OFFER_TIMEOUT, naming the
// configured duration.
TEST_F(FollowerTest, NoOfferInTimeEndsTheBootstrap) {
  auto f = follower("t1", Config{.OfferTimeout = 200ms});
  auto s = session(*f);
  ASSERT_TRUE(s);
  auto ev = loop::BlockOn(s->Recv(base::Context::Background()));
  ASSERT_FALSE(ev.ok());
  EXPECT_EQ(ev.error().Text(), "tray hub: no offer from the tray leader within 200ms (OFFER_TIMEOUT)");
}

// After Settle the connection stops polling. A Recv with a 200ms deadline ends only by that
// deadline, at most the one poll already under way is recorded, and Close makes both the pending
// Recv and any later one return EOF without further requests.
TEST_F(FollowerTest, ASettledConnectionAsksTheHubNothing) {
  auto f = follower();
  auto s = session(*f);
  ASSERT_TRUE(s);
  auto conn = std::make_shared<Conn>(s);
  // A poll in flight is cancelled by the settle.
  std::promise<base::Result<signal::Message>> got;
  // Starts a Recv on the loop so that a poll is under way before Settle; the promise hands its
  // result back to the test thread.
  loop::Spawn([](std::shared_ptr<Conn> c, std::promise<base::Result<signal::Message>>* out) -> loop::Task<void> {
    out->set_value(co_await c->Recv(base::Context::Background()));
  }(conn, &got));
  // Waiting on Take also removes that poll's record, so the later counts cover only requests made
  // after it.
  ASSERT_TRUE(testkit::WaitUntil([&] { return !hub->Take("request").empty(); }, "a poll"));
  conn->Settle();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  auto r = loop::BlockOn(conn->Recv(ctx));
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded)) << r.error();
  // At most the poll that was on its way when the connection settled.
  EXPECT_LE(hub->Take("request").size(), 1u);
  EXPECT_FALSE(conn->Close());
  auto first = got.get_future().get();
  EXPECT_TRUE(base::Is(first.error(), base::ErrEOF)) << first.error();
  EXPECT_TRUE(base::Is(loop::BlockOn(conn->Recv(base::Context::Background())).error(), base::ErrEOF));
  EXPECT_TRUE(hub->Take("request").empty());
}

// Rejoin rejects a URL on another hub with ErrNotOnHub and a hub URL with an extra path segment
// with ErrNotJoinURL, leaving Current unchanged. A URL on this hub with surrounding spaces is
// trimmed, becomes Current, is saved in JoinState as t1's successor, and is redacted whole from
// text.
TEST_F(FollowerTest, RejoinStaysOnTheHub) {
  auto f = follower();
  EXPECT_EQ(loop::BlockOn(f->Rejoin("https://other.example/join/t9")), ErrNotOnHub);
  EXPECT_TRUE(base::Is(loop::BlockOn(f->Rejoin(hub->JoinURL("t9") + "/x")), joinurl::ErrNotJoinURL));
  EXPECT_EQ(f->Current(), hub->JoinURL("t1"));
  ASSERT_FALSE(loop::BlockOn(f->Rejoin(" " + hub->JoinURL("t9") + " ")));
  EXPECT_EQ(f->Current(), hub->JoinURL("t9"));
  EXPECT_EQ(state->Current(hub->JoinURL("t1")), hub->JoinURL("t9"));
  EXPECT_EQ(f->Redact("see " + hub->JoinURL("t9")), "see <redacted>");
}

// Every join URL in use is judged as it is used: a successor, and a URL
// the page sends, whatever the spelling of its host.
TEST_F(FollowerTest, SuccessorsAndRejoinsAreJudgedByTheAddressConnectedTo) {
  const std::string named = fmt::format("http://localhost:{}/join/t2", hub->Port());
  ASSERT_FALSE(hub->Script("t1", {Supersede(named)}));
  ASSERT_FALSE(hub->Tray("t2"));
  // The network's resolver puts the name partly elsewhere.
  Config cfg;
  cfg.Lookup = [](const base::Context&, std::string_view, std::string_view) -> base::Result<std::vector<policy::Addr>> {
    std::vector<policy::Addr> out;
    out.push_back(*policy::Addr::Parse("127.0.0.1"));
    out.push_back(*policy::Addr::Parse("10.9.9.9"));
    return out;
  };
  auto f = follower("t1", std::move(cfg));
  auto s = dial(*f);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(ErrorCode(s.error()), "NETWORK");
  EXPECT_EQ(s.error().Text(),
            "tray hub: refused plain http to localhost: 10.9.9.9 is not a loopback address (NETWORK)");
  EXPECT_EQ(requests("attach").size(), 1u) << "the successor was never posted to";

  // The page's join URL names this hub as 127.0.0.1.: no resolver is asked.
  const std::string dotted = fmt::format("http://127.0.0.1.:{}/join/t3", hub->Port());
  ASSERT_FALSE(hub->Tray("t3"));
  // g starts on t4 but Rejoin moves it to t3 before its first dial, so the attach carries token
  // t3; the trailing dot on the literal does not stop the URL from being accepted as this hub.
  auto g = follower("t4");
  ASSERT_FALSE(loop::BlockOn(g->Rejoin(dotted)));
  auto t = dial(*g);
  ASSERT_TRUE(t.ok()) << t.error();
  auto attach = hub->Next("attach");
  ASSERT_TRUE(attach);
  EXPECT_EQ(attach->at("token"), "t3") << bj::serialize(*attach);
}

// An empty SDP reports zeros and "none" for media. In the sample, media types come from the m=
// lines in order, every a=candidate line counts whatever follows it, and of the two fingerprints
// only the first, sha-256, is reported.
TEST(SummarizeSDPTest, Summaries) {
  EXPECT_EQ(SummarizeSDP(""), "0 bytes, 0 media (none), 0 candidates");
  std::string sdp =
      "v=0\r\nm=audio 9 UDP 0\r\na=candidate:1 1 udp 1 10.0.0.1 9 typ host\r\nm=application 9 UDP/DTLS/SCTP x\r\n"
      "a=candidate:2\r\na=candidate:3\r\na=fingerprint:sha-256 AB:CD\r\na=fingerprint:sha-1 00\r\n";
  EXPECT_EQ(SummarizeSDP(sdp), fmt::format("{} bytes, 2 media (audio,application), 3 candidates, fingerprint "
                                           "sha-256 AB:CD",
                                           sdp.size()));
}

}  // namespace
}  // namespace zelk::signal::tray
