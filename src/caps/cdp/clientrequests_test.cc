// Client-issued requests over scripted transcripts: which page commands
// change a paused request's destination, where they are allowed, and how the
// requests they make are followed to their later hops.
#include <gtest/gtest.h>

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
using testing::Logged;
using testing::Methods;
using testing::Parsed;
using testing::Read;

// Must equal kRefused in clientrequests.cc word for word, since the tests compare the reply's
// error message after the "zelk: refused: " prefix.
const std::string kClient = "zelk can't classify every redirect of this client-issued request before sending it";
// The refusal for the legacy interception command carrying url or rawResponse. ClientMutation
// returns false for it, so this refusal comes from another rule.
const std::string kLegacy =
    "Network.continueInterceptedRequest with url or rawResponse follows redirects without hop control; use Fetch "
    "instead";
// Expected for S4, whose guard is not done. ClientRequests::Rule would answer kClient for that, so
// an earlier check decides this case.
const std::string kNotGuarded = "zelk can't keep wendle's origin out of this target";

// The error message of a reply, or "" when it carries no error object or a non-string message; an
// empty result therefore means the command was not refused.
std::string ReasonOf(const std::string& reply) {
  json::Value v = Parsed(reply);
  const json::Value* e = v.Find("error");
  const json::Value* m = e != nullptr ? e->Find("message") : nullptr;
  return m != nullptr && m->IsString() ? m->GetString() : std::string();
}

// Pages T (session S, guard N, ready), T3 (S3, documents-only), T4 (S4, its
// guard not settled) and a service worker W (SW, guard NW).
class ClientRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_.SetRelaySession("RELAY");
    // Every target sits on other.test, so nothing here is protected until a test uses prot_.
    g_.ObserveAll({Info("T", "page", "https://other.test/"), Info("T3", "page", "https://other.test/3"),
                   Info("T4", "page", "https://other.test/4"),
                   Info("W", "service_worker", "https://other.test/sw.js")});
    AddSession(g_, "S", "T", "page");
    AddSession(g_, "S3", "T3", "page");
    AddSession(g_, "S4", "T4", "page");
    AddSession(g_, "SW", "W", "service_worker");
    // T's guard is left as AddNavGuard makes it, which the tests rely on as ready: pause p1 on S
    // may change its destination.
    AddNavGuard(g_, "T", "N");
    // A documents-only guard makes Rule refuse any destination change on S3.
    AddNavGuard(g_, "T3", "N3")->documentsOnly = true;
    nav4_ = AddNavGuard(g_, "T4", "N4");
    // Not done yet: S4 is refused until the test sets done under the lock.
    nav4_->done = false;
    // A worker guard makes Rule refuse destination changes on SW.
    AddNavGuard(g_, "W", "NW")->worker = true;
  }

  // Reports the network request first so the guard knows its URL, then pauses it on `session`; the
  // returned verdict shows what reached the page.
  BrowserVerdict Paused(const std::string& session, const std::string& pause, const std::string& network,
                        const std::string& url = "https://other.test/x",
                        const std::string& method = "Fetch.requestPaused") {
    testing::ReportRequest(g_, session, network, url);
    std::string params = R"({"requestId":")" + pause + R"(","resourceType":"XHR","request":{"url":")" + url + R"("})";
    // With no network the pause carries no networkId, so no link is filed and any destination
    // change on it is refused.
    if (!network.empty()) params += R"(,"networkId":")" + network + R"(")";
    return g_.FromBrowser(R"({"method":")" + method + R"(","sessionId":")" + session + R"(","params":)" + params +
                          "}}");
  }

  CommandResult Send(const std::string& text) { return g_.FromCommand(ParseCommand(text)); }

  // Fetch.continueRequest on S that sends the paused request to `url`.
  static std::string Redirect(int id, const std::string& pause, const std::string& url) {
    // Always on S; callers pick ids that no pending command on S already holds.
    return R"({"id":)" + std::to_string(id) + R"(,"method":"Fetch.continueRequest","params":{"requestId":")" + pause +
           R"(","url":")" + url + R"("},"sessionId":"S"})";
  }

  // The browser answers page command `id` on S.
  void Answer(std::int64_t id, bool failed) {
    // The answer carries sessionId S, so it lands on CallKey (S, id) just as the command did.
    std::string body = failed ? R"("error":{"code":-32000,"message":"Invalid state"})" : R"("result":{})";
    (void)g_.FromBrowser(R"({"id":)" + std::to_string(id) + "," + body + R"(,"sessionId":"S"})");
  }

  // Owned requires kGuardLock; the lock is released when the function returns.
  bool Tracked(const std::string& target, const std::string& request) {
    GuardLock lock(g_.Mutex());
    return g_.rooms().clients.Owned(target, request);
  }

  // Declared before g_ because g_ is bound to the guard l_ owns, and members initialise in
  // declaration order.
  Logged l_;
  Guard& g_ = *l_.guard;
  // Kept so a test can mark T4's guard done later.
  std::shared_ptr<NavGuard> nav4_;
  // A URL on the protected domain, used as the target of later hops.
  const std::string prot_ = "https://app." + Domain() + "/login";
};

TEST(ClientMutationTest, WhatChangesAPausedRequestsDestination) {
  struct Case {
    std::string method, params;
    bool changes;
  };
  // An explicit null url still counts. 3.99e2 is 399 and 399.5 truncates to 399, both redirects;
  // 299.9 truncates to 299 and is not. A string code is not numeric. Header names match
  // case-insensitively. The legacy interception command is not a Fetch method and is left to
  // another rule.
  for (const Case& tc : std::vector<Case>{
           {"Fetch.continueRequest", R"({"requestId":"p","headers":[{"name":"A","value":"b"}]})", false},
           {"Fetch.continueRequest", R"({"requestId":"p","url":"https://other.test/x"})", true},
           {"Fetch.continueRequest", R"({"requestId":"p","url":null})", true},
           {"Fetch.continueWithAuth", R"({"requestId":"p"})", true},
           {"Fetch.fulfillRequest", R"({"requestId":"p","responseCode":302})", true},
           {"Fetch.fulfillRequest", R"({"requestId":"p","responseCode":3.99e2})", true},
           {"Fetch.fulfillRequest", R"({"requestId":"p","responseCode":399.5})", true},
           {"Fetch.fulfillRequest", R"({"requestId":"p","responseCode":299.9})", false},
           {"Fetch.fulfillRequest", R"({"requestId":"p","responseCode":"302"})", false},
           {"Fetch.fulfillRequest",
            R"({"requestId":"p","responseCode":200,"responseHeaders":[{"name":"location","value":"/x"}]})", true},
           {"Fetch.fulfillRequest",
            R"({"requestId":"p","responseCode":200,"responseHeaders":[{"name":"Content-Type","value":"text/html"}]})",
            false},
           {"Fetch.fulfillRequest", R"({"requestId":"p","responseCode":200,"binaryResponseHeaders":"AAAA"})", true},
           {"Fetch.continueResponse", R"({"requestId":"p","responseCode":301})", true},
           {"Fetch.continueResponse", R"({"requestId":"p","responseHeaders":[{"name":"LOCATION","value":"/"}]})", true},
           {"Fetch.failRequest", R"({"requestId":"p","errorReason":"Failed"})", false},
           {"Network.continueInterceptedRequest", R"({"interceptionId":"i","url":"https://other.test/"})", false},
       }) {
    // ClientMutation reads only the command, so no guard or session is needed.
    ParsedCommand p = ParseCommand(R"({"id":1,"method":")" + tc.method + R"(","params":)" + tc.params + "}");
    ASSERT_TRUE(p.command) << tc.params;
    EXPECT_EQ(ClientMutation(*p.command), tc.changes) << tc.method << " " << tc.params;
  }
}

TEST_F(ClientRequestTest, DestinationChangesNeedALinkedPauseOnAReadyPage) {
  // p1 links to n1 on the ready page. p-unlinked has no link. The S3, S4 and SW pauses are linked
  // but their guards fail Rule. Each event still reaches the page.
  ASSERT_FALSE(Paused("S", "p1", "n1").forward.empty());
  ASSERT_FALSE(Paused("S", "p-unlinked", "").forward.empty());
  ASSERT_FALSE(Paused("S3", "p3", "n3").forward.empty());
  ASSERT_FALSE(Paused("S4", "p4", "n4").forward.empty());
  ASSERT_FALSE(Paused("SW", "pw", "nw").forward.empty());
  // Files interception i1 for n5 so the legacy cases below name a live interception.
  testing::ReportRequest(g_, "S", "n5", "https://other.test/y");
  ASSERT_FALSE(
      g_.FromBrowser(R"({"method":"Network.requestIntercepted","sessionId":"S","params":{"interceptionId":"i1",)"
                     R"("requestId":"n5","resourceType":"XHR","request":{"url":"https://other.test/y"}}})")
          .forward.empty());
  struct Case {
    std::string msg, reason;  // "" : sent to the browser
  };
  int id = 0;
  // Ids count up from 1, so no case reuses a pending id.
  auto cmd = [&id](const std::string& method, const std::string& session, const std::string& params) {
    return R"({"id":)" + std::to_string(++id) + R"(,"method":")" + method + R"(","sessionId":")" + session +
           R"(","params":)" + params + "}";
  };
  // The numeric requestId 5 finds no link and is refused. Requests without url or a redirect code
  // are not destination changes and pass even on S3. The legacy command passes when it only fails
  // the request.
  for (const Case& tc : std::vector<Case>{
           {cmd("Fetch.continueRequest", "S", R"({"requestId":"p1","url":"https://other.test/z"})"), ""},
           {cmd("Fetch.continueWithAuth", "S", R"({"requestId":"p1","authChallengeResponse":{"response":"Default"}})"),
            ""},
           {cmd("Fetch.fulfillRequest", "S", R"({"requestId":"p1","responseCode":302})"), ""},
           {cmd("Fetch.continueRequest", "S", R"({"requestId":"p-unlinked"})"), ""},
           {cmd("Fetch.continueRequest", "S", R"({"requestId":"p-unlinked","url":"https://other.test/z"})"), kClient},
           {cmd("Fetch.continueRequest", "S", R"({"requestId":5,"url":"https://other.test/z"})"), kClient},
           {cmd("Fetch.continueRequest", "S3", R"({"requestId":"p3","url":"https://other.test/z"})"), kClient},
           {cmd("Fetch.continueRequest", "S3", R"({"requestId":"p3"})"), ""},
           {cmd("Fetch.continueRequest", "SW", R"({"requestId":"pw","url":"https://other.test/z"})"), kClient},
           {cmd("Fetch.continueRequest", "S4", R"({"requestId":"p4","url":"https://other.test/z"})"), kNotGuarded},
           {cmd("Network.continueInterceptedRequest", "S", R"({"interceptionId":"i1","url":"https://other.test/"})"),
            kLegacy},
           {cmd("Network.continueInterceptedRequest", "S", R"({"interceptionId":"i1","rawResponse":"SFRUUA=="})"),
            kLegacy},
           {cmd("Network.continueInterceptedRequest", "S", R"({"interceptionId":"i1","errorReason":"Failed"})"), ""},
       }) {
    CommandResult r = Send(tc.msg);
    if (tc.reason.empty()) {
      // Sent on, or (documents-only) acknowledged in the browser's stead.
      EXPECT_TRUE(!r.forward.empty() || (!r.reply.empty() && ReasonOf(r.reply).empty())) << tc.msg << " -> " << r.reply;
    } else {
      EXPECT_EQ(ReasonOf(r.reply), "zelk: refused: " + tc.reason) << tc.msg;
    }
  }
  // Once the page's guard is ready, the same change passes.
  {
    // nav4_ is guard state, so it changes only under the guard's lock.
    GuardLock lock(g_.Mutex());
    nav4_->done = true;
  }
  // p4 has been linked since the pauses above and the id is fresh, so only the guard's readiness
  // changed.
  EXPECT_FALSE(
      Send(cmd("Fetch.continueRequest", "S4", R"({"requestId":"p4","url":"https://other.test/z"})")).forward.empty());
}

TEST_F(ClientRequestTest, AClientRequestLastsWhileAChangeIsPendingOrOneTookEffect) {
  ASSERT_FALSE(Paused("S", "p1", "n1").forward.empty());
  ASSERT_FALSE(Paused("S", "p2", "n2").forward.empty());
  // Headers alone are no destination change: nothing to follow.
  ASSERT_FALSE(
      Send(R"({"id":1,"method":"Fetch.continueRequest","params":{"requestId":"p2"},"sessionId":"S"})").forward.empty());
  // A continue without url is no ClientMutation, so Note files nothing for n2.
  EXPECT_FALSE(Tracked("T", "n2"));

  // First fails, second succeeds: followed.
  ASSERT_FALSE(Send(Redirect(2, "p1", "https://other.test/a")).forward.empty());
  // A second change on the same pause: (T,n1) now has two changes pending.
  ASSERT_FALSE(
      Send(
          R"({"id":3,"method":"Fetch.continueWithAuth","params":{"requestId":"p1","authChallengeResponse":{"response":"Default"}},"sessionId":"S"})")
          .forward.empty());
  // Followed from admission on: Note creates the entry before any answer.
  EXPECT_TRUE(Tracked("T", "n1"));
  // Pending drops from 2 to 1 with nothing committed; the entry stays while a change is pending.
  Answer(2, true);
  EXPECT_TRUE(Tracked("T", "n1"));
  // Pending reaches 0 but committed is now true, so the entry is kept.
  Answer(3, false);
  EXPECT_TRUE(Tracked("T", "n1"));
  // A late or repeated answer counts for nothing.
  Answer(3, true);
  // The mark for (S,3) was taken by the first answer, so Answered returns early.
  EXPECT_TRUE(Tracked("T", "n1"));

  // Both fail: forgotten when the second answer arrives.
  ASSERT_FALSE(Paused("S", "p3", "n3").forward.empty());
  // A 307 counts as a change too, so n3 ends with two pending.
  ASSERT_FALSE(Send(Redirect(4, "p3", "https://other.test/b")).forward.empty());
  ASSERT_FALSE(
      Send(R"({"id":5,"method":"Fetch.fulfillRequest","params":{"requestId":"p3","responseCode":307},"sessionId":"S"})")
          .forward.empty());
  // Pending goes from 2 to 1, still uncommitted.
  Answer(4, true);
  EXPECT_TRUE(Tracked("T", "n3"));
  // Pending reaches 0 with nothing committed, so the entry is erased.
  Answer(5, true);
  EXPECT_FALSE(Tracked("T", "n3"));
  GuardLock lock(g_.Mutex());
  // Every admitted change was answered, so no call mark is left.
  EXPECT_EQ(g_.rooms().clients.UnansweredCount(), 0u);
}

TEST_F(ClientRequestTest, ALaterHopIntoAProtectedOriginIsBlockedByTheClient) {
  ASSERT_FALSE(Paused("S", "p1", "n1").forward.empty());
  ASSERT_FALSE(Send(Redirect(1, "p1", "https://other.test/go")).forward.empty());
  // A successful answer commits (T,n1), so its later hops are followed.
  Answer(1, false);

  // The navigation guard pauses the redirect's next hop.
  auto hop = [&](const std::string& network) -> testing::Sent {
    // The hop is paused on T's guard session N with the given networkId; the last command the
    // guard sends settles it.
    std::vector<std::string> send =
        g_.FromBrowser(R"({"method":"Fetch.requestPaused","sessionId":"N","params":{"requestId":"q-)" + network +
                       R"(","networkId":")" + network + R"(","frameId":"F","resourceType":"XHR","request":{"url":")" +
                       prot_ + R"("}}})")
            .send;
    // Guards back() on an empty vector; the case fails instead of crashing.
    if (send.empty()) {
      ADD_FAILURE() << "nothing sent for " << network;
      return {};
    }
    return Read(send.back());
  };
  // n1 is a followed client request, so its hop into the protected URL is failed.
  testing::Sent failed = hop("n1");
  EXPECT_EQ(failed.method, "Fetch.failRequest");
  EXPECT_EQ(failed.session, "N");
  EXPECT_EQ(Encode(failed.params), R"({"errorReason":"BlockedByClient","requestId":"q-n1"})");
  // A request the page never redirected goes on as the browser decides.
  EXPECT_EQ(hop("n-other").method, "Fetch.continueRequest");

  // On the page's own session the protected hop is settled the refusing way.
  struct Case {
    std::string method, network, want;
  };
  // The same pause id h is reused with a new link each time. A followed request is failed or has
  // its auth cancelled, and any other request continues or gets the default auth answer.
  for (const Case& tc : std::vector<Case>{
           {"Fetch.requestPaused", "n1", R"({"errorReason":"BlockedByClient","requestId":"h"})"},
           {"Fetch.requestPaused", "n-other", R"({"requestId":"h"})"},
           {"Fetch.authRequired", "n1", R"({"authChallengeResponse":{"response":"CancelAuth"},"requestId":"h"})"},
           {"Fetch.authRequired", "n-other", R"({"authChallengeResponse":{"response":"Default"},"requestId":"h"})"},
       }) {
    // The verdict keeps the event from the page, and the guard answers the pause itself.
    BrowserVerdict v = Paused("S", "h", tc.network, prot_, tc.method);
    EXPECT_TRUE(v.forward.empty());
    ASSERT_FALSE(v.send.empty());
    EXPECT_EQ(Encode(Read(v.send.back()).params), tc.want) << tc.method << " " << tc.network;
  }
}

TEST_F(ClientRequestTest, ForgettingTheGuardForgetsClientRequestsAndPauseLinks) {
  ASSERT_FALSE(Paused("S", "p1", "n1").forward.empty());
  ASSERT_FALSE(Send(Redirect(1, "p1", "https://other.test/go")).forward.empty());
  {
    GuardLock lock(g_.Mutex());
    // Forgetting the guard notifies ClientRequests, whose ForgetTarget drops every entry naming T:
    // the client request, the (S,1) mark and the p1 link.
    g_.rooms().navs.Forget("T");
    EXPECT_FALSE(g_.rooms().clients.Owned("T", "n1"));
    EXPECT_EQ(g_.rooms().clients.LinkOf(RequestKey{"S", "p1"}), std::nullopt);
    EXPECT_EQ(g_.rooms().clients.UnansweredCount(), 0u);
  }
  // A late answer finds nothing to count against.
  Answer(1, true);
  // No mark for (S,1) remains, so the failed answer changes nothing.
  EXPECT_FALSE(Tracked("T", "n1"));

  // The old pause has lost its link; a newly paused request has one.
  AddNavGuard(g_, "T", "N5");
  // p1's link went with the old guard, so even under the new ready guard N5 its change is refused.
  EXPECT_EQ(ReasonOf(Send(Redirect(2, "p1", "https://other.test/go")).reply), "zelk: refused: " + kClient);
  // A new pause re-links to n1, so the change after it passes.
  ASSERT_FALSE(Paused("S", "p1-again", "n1").forward.empty());
  EXPECT_FALSE(Send(Redirect(3, "p1-again", "https://other.test/go")).forward.empty());
}

TEST_F(ClientRequestTest, FullTablesRefuseNewDestinationChanges) {
  ASSERT_FALSE(Paused("S", "p1", "n1").forward.empty());
  // (T,n1) is now followed with one change pending.
  ASSERT_FALSE(Send(Redirect(1, "p1", "https://other.test/a")).forward.empty());
  {
    GuardLock lock(g_.Mutex());
    ClientRequests& clients = g_.rooms().clients;
    // Dummy links (X,i) to (TX,n) fill links_ exactly to kMaxPauseLinks.
    for (std::size_t i = 0; clients.LinkCount() < kMaxPauseLinks; ++i) {
      clients.FileLink(RequestKey{"X", std::to_string(i)}, RequestKey{"TX", "n"});
    }
  }
  // A new pause goes unlinked; an existing link may still be rewritten.
  ASSERT_FALSE(Paused("S", "p2", "n2").forward.empty());
  // p1 already has a link, so it is rewritten to n1b despite the bound.
  ASSERT_FALSE(Paused("S", "p1", "n1b").forward.empty());
  EXPECT_EQ(ReasonOf(Send(Redirect(2, "p2", "https://other.test/a")).reply), "zelk: refused: " + kClient);
  {
    GuardLock lock(g_.Mutex());
    ClientRequests& clients = g_.rooms().clients;
    EXPECT_EQ(clients.LinkOf(RequestKey{"S", "p1"}), (RequestKey{"T", "n1b"}));
    // Dropping TX erases the dummy links. MarkCommitted then fills requests_, which already holds
    // (T,n1), up to kMaxClientRequests.
    clients.ForgetTarget("TX");
    for (std::size_t i = 0; clients.Count() < kMaxClientRequests; ++i) {
      clients.MarkCommitted(RequestKey{"TX", std::to_string(i)});
    }
  }
  // With the client requests full, only a request already followed may
  // change its destination again.
  ASSERT_FALSE(Paused("S", "p3", "n3").forward.empty());
  // p4 links to n1, whose client request is already followed.
  ASSERT_FALSE(Paused("S", "p4", "n1").forward.empty());
  // n3 is not followed and requests_ is full, so Rule refuses.
  EXPECT_EQ(ReasonOf(Send(Redirect(3, "p3", "https://other.test/a")).reply), "zelk: refused: " + kClient);
  // n1 already has an entry, so the bound check passes it.
  EXPECT_FALSE(Send(Redirect(4, "p4", "https://other.test/a")).forward.empty());
}

TEST_F(ClientRequestTest, AForgottenSessionLeavesItsClientRequestFollowed) {
  ASSERT_FALSE(Paused("S", "p1", "n1").forward.empty());
  ASSERT_FALSE(Send(Redirect(1, "p1", "https://other.test/a")).forward.empty());
  GuardLock lock(g_.Mutex());
  // The session-gone notice drops the (S,1) mark. (T,n1) keeps its pending count of 1 and so stays
  // followed.
  g_.rooms().sessions.Forget("S");
  EXPECT_EQ(g_.rooms().clients.UnansweredCount(), 0u);
  EXPECT_TRUE(g_.rooms().clients.Owned("T", "n1"));
}

}  // namespace
}  // namespace zelk::caps::cdp
