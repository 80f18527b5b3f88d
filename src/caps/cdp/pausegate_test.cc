// World requests and the paused-request gate over scripted transcripts:
// the navigation guard's session reports requests, the page's session
// pauses them, and the guard holds, continues or hands them on.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "caps/cdp/guard.h"
#include "caps/cdp/guard_test_util.h"
#include "caps/cdp/navguard_test_util.h"

namespace zelk::caps::cdp {
namespace {

using testing::AddNavGuard;
using testing::AddSession;
using testing::Domain;
using testing::Info;
using testing::Methods;
using testing::Read;

// An initiator whose only frame is an extension script, which the stack scrub treats as a hidden
// world.
const std::string kExtensionStack =
    R"({"type":"script","stack":{"callFrames":[{"functionName":"f","scriptId":"9","url":"chrome-extension://abc/content.js","lineNumber":1,"columnNumber":2}]}})";
const std::string kPageStack =
    R"({"type":"script","stack":{"callFrames":[{"functionName":"f","scriptId":"4","url":"https://other.test/app.js","lineNumber":1,"columnNumber":2}]}})";

// A report on G1, the navigation guard's session of T1.
std::string Reported(std::string_view request, std::string_view initiator) {
  return fmt::format(
      R"({{"method":"Network.requestWillBeSent","sessionId":"G1","params":{{"requestId":"{}","loaderId":"L","request":{{"url":"https://other.test/api","method":"GET","headers":{{}}}},"initiator":{}}}}})",
      request, initiator);
}

// A Fetch pause with its pause id and network id, on S1 unless a session is given.
std::string Paused(std::string_view pause, std::string_view network, std::string_view session = "S1") {
  return fmt::format(
      R"({{"method":"Fetch.requestPaused","sessionId":"{}","params":{{"requestId":"{}","networkId":"{}","resourceType":"XHR","frameId":"T1","request":{{"url":"https://other.test/api","method":"GET","headers":{{}}}}}}}})",
      session, pause, network);
}

// Reservations the guard takes and gives back, counted.
struct Budget {
  // Counts hold calls that got a reservation.
  int taken = 0;
  // Counts reservations given back.
  int given = 0;
  // When set, the hold callback refuses.
  bool refuse = false;
};

// A browser with a plain page T1 (the page's session S1, its navigation
// guard's session G1) whose reservations come from a counted budget.
class PauseGateTest : public ::testing::Test {
 protected:
  // T2 gets no navigation guard, so pauses on S2 are never held.
  void SetUp() override {
    Guard& g = *l_.guard;
    g.SetRelaySession("RELAY");
    g.ObserveAll({Info("T1", "page", "https://other.test/"), Info("T2", "page", "https://two.test/")});
    AddSession(g, "S1", "T1", "page");
    AddSession(g, "S2", "T2", "page");
    AddNavGuard(g, "T1", "G1");
    // Captured by shared pointer so the counts can be checked after the guard gives reservations
    // back.
    auto budget = budget_;
    g.SetRelay(
        [budget](std::size_t) -> std::optional<Reservation> {
          if (budget->refuse) return std::nullopt;
          ++budget->taken;
          return Reservation{[budget] { ++budget->given; }};
        },
        nullptr);
  }

  BrowserVerdict In(const std::string& raw) { return l_.guard->FromBrowser(raw); }
  bool Said(std::string_view line) const {
    return std::find(l_.lines->begin(), l_.lines->end(), line) != l_.lines->end();
  }

  std::shared_ptr<Budget> budget_ = std::make_shared<Budget>();
  testing::Logged l_;
};

TEST_F(PauseGateTest, AnExtensionsRequestIsCutAndItsPauseContinuedUnseen) {
  // The guard's own session report is not forwarded.
  EXPECT_EQ(In(Reported("r1", kExtensionStack)).forward, "");
  // The page's own view of the request.
  const std::string sent =
      R"({"method":"Network.requestWillBeSent","sessionId":"S1","params":{"requestId":"r1","loaderId":"L","documentURL":"https://other.test/","request":{"url":"https://other.test/api?user=me","method":"POST","postData":"secret=1","hasPostData":true,"headers":{"X-Token":"t"}},"initiator":)" +
      kExtensionStack + "}}";
  BrowserVerdict v = In(sent);
  ASSERT_FALSE(v.forward.empty());
  json::Value page = testing::Parsed(l_.guard->Scrub(v.forward));
  const json::Value& request = *page.Find("params")->Find("request");
  // The URL is cut to its origin.
  EXPECT_EQ(request.Find("url")->GetString(), "https://other.test");
  // The body is removed.
  EXPECT_EQ(request.Find("postData"), nullptr);
  // The header map is emptied.
  EXPECT_TRUE(request.Find("headers")->Members().empty());
  // The initiator's stack no longer names the extension.
  EXPECT_EQ(l_.guard->Scrub(v.forward).find("chrome-extension"), std::string::npos);
  // Its pause never reaches the page: the guard continues it.
  BrowserVerdict paused = In(Paused("p1", "r1"));
  EXPECT_EQ(paused.forward, "");
  ASSERT_EQ(paused.send.size(), 1u);
  testing::Sent c = Read(paused.send[0]);
  EXPECT_EQ(c.method, "Fetch.continueRequest");
  EXPECT_EQ(c.session, "S1");
  // The continue command carries only the pause id.
  EXPECT_EQ(Encode(c.params), R"({"requestId":"p1"})");
  EXPECT_TRUE(Said("cdp: continued a request a browser extension's world made without showing it to the page"));
  // Its auth challenge gets the browser's default answer, unseen.
  BrowserVerdict auth = In(
      R"({"method":"Fetch.authRequired","sessionId":"S1","params":{"requestId":"p1","request":{"url":"https://other.test/api"},"frameId":"T1","resourceType":"XHR","authChallenge":{"source":"Server","origin":"https://other.test","scheme":"basic","realm":"r"}}})");
  EXPECT_EQ(auth.forward, "");
  ASSERT_EQ(auth.send.size(), 1u);
  c = Read(auth.send[0]);
  EXPECT_EQ(c.method, "Fetch.continueWithAuth");
  // The challenge gets the default answer.
  EXPECT_EQ(Encode(c.params), R"({"authChallengeResponse":{"response":"Default"},"requestId":"p1"})");
  // The old interception API, with and without a challenge.
  BrowserVerdict intercepted = In(
      R"({"method":"Network.requestIntercepted","sessionId":"S1","params":{"interceptionId":"i1","requestId":"r1","request":{"url":"https://other.test/api"},"authChallenge":{"origin":"https://other.test","scheme":"basic","realm":"r"}}})");
  ASSERT_EQ(intercepted.send.size(), 1u);
  EXPECT_EQ(Encode(Read(intercepted.send[0]).params),
            R"({"authChallengeResponse":{"response":"Default"},"interceptionId":"i1"})");
  intercepted = In(
      R"({"method":"Network.requestIntercepted","sessionId":"S1","params":{"interceptionId":"i2","requestId":"r1","request":{"url":"https://other.test/api"}}})");
  ASSERT_EQ(intercepted.send.size(), 1u);
  EXPECT_EQ(Read(intercepted.send[0]).method, "Network.continueInterceptedRequest");
  EXPECT_EQ(Encode(Read(intercepted.send[0]).params), R"({"interceptionId":"i2"})");
  // No reservation was taken: a world pause is never held.
  EXPECT_EQ(budget_->taken, 0);
}

TEST_F(PauseGateTest, AMessageNamingAWorldRequestAnywhereIsCut) {
  In(Reported("r1", kExtensionStack));
  struct Case {
    std::string name;
    std::string in;
    std::vector<std::string> has;
    std::vector<std::string> hasNot;
  };
  // Only the first two cases name r1 on T1; r2 and the r1 of T2 keep their full URLs.
  const std::vector<Case> cases = {
      {"an answer naming it under a key ending in RequestId",
       R"({"id":4,"sessionId":"S1","result":{"entries":[{"networkRequestId":"r1","url":"https://other.test/x?y=1","requestHeaders":{"A":"b"}}]}})",
       {R"("url":"https://other.test")", R"("requestHeaders":{})"},
       {"x?y=1", R"("A")"}},
      {"an extra-info event with its cookies",
       R"({"method":"Network.responseReceivedExtraInfo","sessionId":"S1","params":{"requestId":"r1","headersText":"HTTP/1.1 200","blockedCookies":[],"headers":{"Set-Cookie":"a=b"}}})",
       {R"("headers":{})"},
       {"headersText", "blockedCookies", "a=b"}},
      {"another request of the page",
       R"({"method":"Network.loadingFinished","sessionId":"S1","params":{"requestId":"r2","url":"https://other.test/p?q"}})",
       {"/p?q"},
       {}},
      {"the same id on another target",
       R"({"method":"Network.loadingFinished","sessionId":"S2","params":{"requestId":"r1","url":"https://two.test/p?q"}})",
       {"/p?q"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = l_.guard->Scrub(c.in);
    for (const std::string& h : c.has) EXPECT_NE(out.find(h), std::string::npos) << out;
    for (const std::string& h : c.hasNot) EXPECT_EQ(out.find(h), std::string::npos) << out;
  }
  // Once the target is gone its world requests go with it.
  {
    // The gate's state may only be read under the guard's lock.
    GuardLock lock(l_.guard->Mutex());
    // Destruction reaches the gate through its gone notice.
    l_.guard->rooms().targets.Destroyed("T1");
    EXPECT_FALSE(l_.guard->rooms().gate.HasWorldRequests());
    EXPECT_EQ(l_.guard->rooms().gate.ReportedCount(), 0u);
  }
}

TEST_F(PauseGateTest, APauseBeforeItsReportIsHeldUntilTheReport) {
  struct Case {
    std::string name;
    std::string initiator;
    bool shown;  // the pause reaches the page on the report
  };
  const std::vector<Case> cases = {
      {"a request of the page's own script", kPageStack, true},
      {"a request of an extension's script", kExtensionStack, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses fresh ids, r1 then r2.
    std::string network = fmt::format("r{}", ++n);
    std::string pause = fmt::format("p{}", n);
    std::string event = Paused(pause, network);
    BrowserVerdict held = In(event);
    EXPECT_EQ(held.forward, "");
    EXPECT_TRUE(held.send.empty());
    ASSERT_EQ(held.pauses.size(), 1u);
    // The held key's session field carries the target, not the session.
    EXPECT_EQ(held.pauses[0].session, "T1");
    EXPECT_EQ(held.pauses[0].request, network);
    // Each hold takes one; the previous case's reservation was already given back.
    EXPECT_EQ(budget_->taken, n);
    EXPECT_EQ(budget_->given, n - 1);

    BrowserVerdict report = In(Reported(network, c.initiator));
    EXPECT_EQ(report.forward, "");
    if (c.shown) {
      // The page gets the held event byte for byte.
      EXPECT_EQ(report.page, std::vector<std::string>{event});
      EXPECT_TRUE(report.send.empty());
    } else {
      EXPECT_TRUE(report.page.empty());
      // The extension's pause is continued under its pause id instead.
      ASSERT_EQ(Methods(report.send), std::vector<std::string>{"Fetch.continueRequest"});
      EXPECT_EQ(Encode(Read(report.send[0]).params), fmt::format(R"({{"requestId":"{}"}})", pause));
    }
    // The relay gives the reservation back after writing the verdict.
    ReleaseReservations(report.releases);
    EXPECT_EQ(budget_->given, n);
    // The expiry finds nothing left and says nothing.
    Expiry late = l_.guard->ExpirePause("T1", network);
    EXPECT_TRUE(late.page.empty() && late.send.empty() && late.releases.empty());
    // A later pause of the reported request goes through at once.
    BrowserVerdict again = In(Paused(pause + "b", network));
    // Once the request is reported, a new pause of it is not held.
    EXPECT_TRUE(again.pauses.empty());
    // The page's pause is forwarded; the extension's is continued.
    EXPECT_EQ(again.forward.empty(), !c.shown);
  }
  EXPECT_FALSE(Said("cdp: handed out a paused request the navigation guard never reported"));
}

TEST_F(PauseGateTest, APauseNeverReportedIsHandedOnAtItsExpiry) {
  std::string event = Paused("p1", "r1");
  ASSERT_EQ(In(event).pauses.size(), 1u);
  std::string second = Paused("p2", "r1");
  ASSERT_EQ(In(second).pauses.size(), 1u);
  Expiry e = l_.guard->ExpirePause("T1", "r1");
  // Expiry hands both pauses of r1 on, in arrival order.
  EXPECT_EQ(e.page, (std::vector<std::string>{event, second}));
  EXPECT_TRUE(e.send.empty());
  EXPECT_TRUE(Said("cdp: handed out a paused request the navigation guard never reported"));
  // Nothing comes back until the relay releases.
  EXPECT_EQ(budget_->given, 0);
  ReleaseReservations(e.releases);
  EXPECT_EQ(budget_->given, 2);
  // Handed on, each is one the page may now continue.
  CommandResult r = l_.guard->FromCommand(
      ParseCommand(R"({"id":1,"method":"Fetch.continueRequest","params":{"requestId":"p1"},"sessionId":"S1"})"));
  EXPECT_FALSE(r.forward.empty()) << r.reply;
}

TEST_F(PauseGateTest, HeldPausesOfASessionThatWentAreDropped) {
  ASSERT_EQ(In(Paused("p1", "r1")).pauses.size(), 1u);
  {
    GuardLock lock(l_.guard->Mutex());
    // S1 is marked hidden while its pause waits.
    l_.guard->rooms().sessions.State().hidden.insert("S1");
  }
  BrowserVerdict report = In(Reported("r1", kPageStack));
  // The pause is dropped on release, but its reservation still comes back.
  EXPECT_TRUE(report.page.empty());
  EXPECT_TRUE(report.send.empty());
  ReleaseReservations(report.releases);
  EXPECT_EQ(budget_->given, 1);
}

TEST_F(PauseGateTest, WhatNeedsNoHold) {
  struct Case {
    std::string name;
    std::string in;
  };
  // T3 has no navigation guard.
  AddSession(*l_.guard, "S3", "T3", "page");  // a page without a navigation guard
  const std::vector<Case> cases = {
      {"no network id",
       R"({"method":"Fetch.requestPaused","sessionId":"S1","params":{"requestId":"p1","resourceType":"XHR","request":{"url":"https://other.test/"}}})"},
      {"a target without a navigation guard", Paused("p2", "r2", "S3")},
      {"an auth challenge, which has no network id",
       R"({"method":"Fetch.authRequired","sessionId":"S1","params":{"requestId":"p3","request":{"url":"https://other.test/"},"authChallenge":{"origin":"https://other.test","scheme":"basic","realm":"r"}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BrowserVerdict v = In(c.in);
    EXPECT_TRUE(v.pauses.empty());
    // Each pause is forwarded unchanged without a hold.
    EXPECT_EQ(v.forward, c.in);
  }
  // No case took a reservation.
  EXPECT_EQ(budget_->taken, 0);
}

TEST_F(PauseGateTest, AtTheBoundAFurtherPauseIsContinuedUnseen) {
  // Exactly kMaxHeldPauses holds fill the bound.
  for (std::size_t i = 0; i < kMaxHeldPauses; ++i) {
    ASSERT_EQ(In(Paused(fmt::format("p{}", i), fmt::format("r{}", i))).pauses.size(), 1u);
  }
  // The next pause is continued at once.
  BrowserVerdict over = In(Paused("px", "rx"));
  EXPECT_EQ(over.forward, "");
  EXPECT_TRUE(over.pauses.empty());
  ASSERT_EQ(over.send.size(), 1u);
  EXPECT_EQ(Read(over.send[0]).method, "Fetch.continueRequest");
  EXPECT_EQ(Encode(Read(over.send[0]).params), R"({"requestId":"px"})");
  EXPECT_TRUE(Said(
      "cdp: too many paused requests wait for the navigation guard; continuing one without showing it to the page"));
  {
    GuardLock lock(l_.guard->Mutex());
    // Both its pause id and its network id are marked.
    EXPECT_TRUE(l_.guard->rooms().net.Marked("S1", "px"));
    EXPECT_TRUE(l_.guard->rooms().net.Marked("S1", "rx"));
  }
  // A release frees a place.
  Expiry e = l_.guard->ExpirePause("T1", "r0");
  ReleaseReservations(e.releases);
  EXPECT_EQ(In(Paused("py", "ry")).pauses.size(), 1u);
  // The relay ends: every reservation still held comes back once.
  l_.guard->ReleaseAllocations();
  EXPECT_EQ(budget_->given, budget_->taken);
  l_.guard->ReleaseAllocations();
  EXPECT_EQ(budget_->given, budget_->taken);
}

TEST_F(PauseGateTest, ARefusedReservationDropsThePause) {
  budget_->refuse = true;
  // A refused hold drops the pause: nothing is forwarded, held or sent.
  BrowserVerdict v = In(Paused("p1", "r1"));
  EXPECT_EQ(v.forward, "");
  EXPECT_TRUE(v.pauses.empty());
  EXPECT_TRUE(v.send.empty());
  budget_->refuse = false;
  // Nothing was held for the expiry to find.
  EXPECT_TRUE(l_.guard->ExpirePause("T1", "r1").page.empty());
}

TEST_F(PauseGateTest, LogEntries) {
  In(Reported("r1", kExtensionStack));
  // A script URL on the protected domain.
  const std::string prot = "https://app." + Domain() + "/a.js";
  struct Case {
    std::string name;
    std::string entry;
    bool shown;
  };
  const std::vector<Case> cases = {
      {"a plain entry", R"({"source":"javascript","level":"error","text":"t","url":"https://other.test/a.js"})", true},
      {"from a protected script", R"({"source":"javascript","level":"error","text":"t","url":")" + prot + R"("})",
       false},
      {"with a protected frame in its stack",
       R"({"source":"javascript","level":"error","text":"t","stackTrace":{"callFrames":[{"functionName":"a","scriptId":"1","url":"https://other.test/a.js","lineNumber":1,"columnNumber":1},{"functionName":"b","scriptId":"2","url":"chrome-extension://abc/c.js","lineNumber":1,"columnNumber":1}]}})",
       false},
      {"naming a world request", R"({"source":"network","level":"error","text":"t","networkRequestId":"r1"})", false},
      {"naming another request", R"({"source":"network","level":"error","text":"t","networkRequestId":"r2"})", true},
      {"without an entry", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string in = c.entry.empty()
                         ? R"({"method":"Log.entryAdded","sessionId":"S1","params":{}})"
                         : R"({"method":"Log.entryAdded","sessionId":"S1","params":{"entry":)" + c.entry + "}}";
    // A kept entry is forwarded verbatim; any other is dropped whole.
    EXPECT_EQ(In(in).forward, c.shown ? in : "");
  }
}

TEST_F(PauseGateTest, ATargetWithTooManyWorldRequestsCutsEveryRequest) {
  {
    GuardLock lock(l_.guard->Mutex());
    // Exactly kMaxWorldRequests ids fill the set without overflowing it.
    for (std::size_t i = 0; i < kMaxWorldRequests; ++i)
      l_.guard->rooms().gate.WorldRequest("T1", fmt::format("w{}", i));
    // Not full yet, so an unfiled id is unknown.
    EXPECT_FALSE(l_.guard->rooms().gate.Known("T1", "other"));
  }
  EXPECT_FALSE(
      Said("cdp: a target made more requests from extension worlds than zelk tracks; cutting every "
           "request there to its origin"));
  // The first id past the limit marks T1 full; the second logs nothing more.
  In(Reported("r-last", kExtensionStack));
  In(Reported("r-more", kExtensionStack));
  {
    GuardLock lock(l_.guard->Mutex());
    // Any id of T1 is now known; T2 is unaffected.
    EXPECT_TRUE(l_.guard->rooms().gate.Known("T1", "any"));
    EXPECT_FALSE(l_.guard->rooms().gate.Known("T2", "any"));
  }
  int logged = 0;
  for (const std::string& line : *l_.lines) {
    logged += line ==
              "cdp: a target made more requests from extension worlds than zelk tracks; cutting every "
              "request there to its origin";
  }
  EXPECT_EQ(logged, 1);
  // Every pause of the target is continued unseen, reported or not.
  BrowserVerdict v = In(Paused("p1", "r-page"));
  EXPECT_EQ(v.forward, "");
  EXPECT_EQ(Methods(v.send), std::vector<std::string>{"Fetch.continueRequest"});
}

// A held pause goes, once reported, through the same handler as a pause
// that needed no hold: its request is settled as seen by its pause.
TEST_F(PauseGateTest, AReleasedPauseIsSettledLikeOneThatNeededNoHold) {
  // Reads the level the extras keep for a request of S1.
  auto level = [this](const std::string& request) {
    GuardLock lock(l_.guard->Mutex());
    return l_.guard->rooms().extras.Level(RequestKey{"S1", request});
  };
  ASSERT_EQ(In(Paused("p1", "r1")).pauses.size(), 1u);
  // A held pause has not reached the handler.
  EXPECT_EQ(level("p1"), 0);
  BrowserVerdict report = In(Reported("r1", kPageStack));
  EXPECT_EQ(report.page, std::vector<std::string>{Paused("p1", "r1")});
  // On release the handler settles it as an unheld pause would be.
  EXPECT_EQ(level("p1"), 2);
  ReleaseReservations(report.releases);
  ASSERT_TRUE(In(Paused("p2", "r1")).pauses.empty());
  // A pause that needed no hold reaches the same level.
  EXPECT_EQ(level("p2"), 2);
}

// Whatever reads the marks of a request counts a world request as marked:
// its credentials, bodies and replays stay with the browser.
TEST_F(PauseGateTest, AWorldRequestCountsAsMarkedForEveryReader) {
  const std::string body =
      R"({"id":1,"method":"Network.getResponseBody","params":{"requestId":"r1"},"sessionId":"S1"})";
  // Admitted before anything named the request.
  ASSERT_FALSE(l_.guard->FromCommand(ParseCommand(body)).forward.empty());
  In(Reported("r1", kExtensionStack));
  {
    GuardLock lock(l_.guard->Mutex());
    // Marks are keyed by session, so S2's r1 is not marked and neither is an empty id.
    EXPECT_TRUE(l_.guard->rooms().net.Marked("S1", "r1"));
    EXPECT_FALSE(l_.guard->rooms().net.Marked("S2", "r1"));
    EXPECT_FALSE(l_.guard->rooms().net.Marked("S1", ""));
  }
  BrowserVerdict answer = In(R"({"id":1,"result":{"body":"secret","base64Encoded":false},"sessionId":"S1"})");
  // The browser's answer loses its body.
  EXPECT_EQ(answer.forward.find("secret"), std::string::npos) << answer.forward;
  EXPECT_NE(answer.forward.find("the response came from wendle's origin"), std::string::npos) << answer.forward;
  CommandResult again = l_.guard->FromCommand(
      ParseCommand(R"({"id":2,"method":"Network.getResponseBody","params":{"requestId":"r1"},"sessionId":"S1"})"));
  // A repeat is answered by the guard itself.
  EXPECT_NE(again.reply.find("the response came from wendle's origin"), std::string::npos) << again.reply;
  const std::string extra =
      R"({"method":"Network.requestWillBeSentExtraInfo","sessionId":"S1","params":{"requestId":"r1","associatedCookies":[],"headers":{"Cookie":"sid=1","Accept":"*/*"}}})";
  BrowserVerdict v = In(extra);
  // The Cookie header of the world request is cut.
  EXPECT_EQ(v.forward.find("sid=1"), std::string::npos) << v.forward;
}

// The navigation guards' record of reported requests bounds the redirect
// chains: a chain goes with its request's report.
TEST_F(PauseGateTest, ARedirectChainIsForgottenWithItsReport) {
  auto chains = [this](const std::string& request) {
    GuardLock lock(l_.guard->Mutex());
    return l_.guard->rooms().taint.HasChain(RequestKey{"T1", request}) ? 1u : 0u;
  };
  In(Reported("r0", kPageStack));
  In(Reported("r1", kPageStack));
  EXPECT_EQ(chains("r0"), 1u);
  // A socket is reported but has no chain.
  In(R"({"method":"Network.webSocketCreated","sessionId":"G1","params":{"requestId":"ws","url":"wss://other.test/"}})");
  EXPECT_EQ(chains("ws"), 0u);
  {
    GuardLock lock(l_.guard->Mutex());
    EXPECT_TRUE(l_.guard->rooms().gate.Reported(RequestKey{"T1", "ws"}));
    std::shared_ptr<NavGuard> nav = l_.guard->rooms().navs.State().navTargets.at("T1");
    // r0, r1 and ws plus kMaxNavSeen-2 more give kMaxNavSeen+1 reports, so r0, the oldest, is
    // evicted. That leaves kMaxNavSeen reports and kMaxNavSeen-1 chains: ws has no chain and r0's
    // is gone.
    for (std::size_t i = 3; i <= kMaxNavSeen; ++i) {
      // NavRequest takes the guard directly, so the message needs no session.
      Message m{.method = "Network.requestWillBeSent",
                .params = fmt::format(R"({{"requestId":"k{}","request":{{"url":"https://other.test/{}"}}}})", i, i)};
      (void)l_.guard->rooms().gate.NavRequest(nav, m);
    }
    EXPECT_EQ(l_.guard->rooms().gate.ReportedCount(), kMaxNavSeen);
    EXPECT_EQ(l_.guard->rooms().taint.ChainCount(), kMaxNavSeen - 1);
  }
  EXPECT_EQ(chains("r0"), 0u);
  EXPECT_EQ(chains("r1"), 1u);
  // A destroyed target forgets its reports and chains with its world requests.
  GuardLock lock(l_.guard->Mutex());
  // Destroying T1 clears its reports and chains.
  l_.guard->rooms().targets.Destroyed("T1");
  EXPECT_EQ(l_.guard->rooms().gate.ReportedCount(), 0u);
  EXPECT_EQ(l_.guard->rooms().taint.ChainCount(), 0u);
}

}  // namespace
}  // namespace zelk::caps::cdp
