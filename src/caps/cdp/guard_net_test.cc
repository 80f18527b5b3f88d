// The network guard over scripted network events on a page session.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "caps/cdp/guard.h"
#include "caps/cdp/guard_test_util.h"
#include "caps/cdp/navguard_test_util.h"

namespace zelk::caps::cdp {
namespace {

using testing::Domain;
using testing::Event;
using testing::Parsed;
using testing::Read;

class NetGuardTest : public testing::OnePageGuardTest {
 protected:
  // Runs one filter; gives the verdict and the params as they would go on.
  template <typename F>
  std::pair<ParamsVerdict, std::string> Run(F filter, const std::string& method, const std::string& params) {
    // The filter edits this parsed copy, while the event it is handed carries the original text on
    // session "S"; the encoded copy is what would go on to the page.
    json::Value p = Parsed(params);
    // Every event filter requires the guard's lock, so the lock is held for exactly the one call.
    GuardLock lock(g_.Mutex());
    ParamsVerdict v = (g_.rooms().net.*filter)(Event(method, "S", params), p);
    return {std::move(v), Encode(p)};
  }

  const std::string d_ = Domain();
};

TEST_F(NetGuardTest, ProtectedCookiesAreFilteredOut) {
  const protect::Origins o = protect::MustNew({});
  // The domain without its first label, so a cookie set for ".parent" is one the protected host
  // would also receive.
  std::string parent = d_.substr(d_.find('.') + 1);
  // Cookies a to d each tie to the protected domain: a by exact domain, b by a dotted parent
  // domain, c by a partitionKey object's topLevelSite, d by a partitionKey string. Only e is
  // unrelated.
  json::Value in = Parsed(R"([{"name":"a","domain":")" + d_ + R"("},{"name":"b","domain":".)" + parent +
                          R"("},)"
                          R"({"name":"c","domain":"other.test","partitionKey":{"topLevelSite":"https://)" +
                          d_ + R"("}},{"name":"d","domain":"other.test","partitionKey":"https://)" + d_ +
                          R"("},)"
                          R"({"name":"e","domain":"other.test"},"not a cookie"])");
  // a to d go, while e and the item that is not an object stay in place; Encode writes keys in
  // sorted order, so "domain" comes before "name".
  EXPECT_EQ(Encode(FilterCookies(o, in)), R"([{"domain":"other.test","name":"e"},"not a cookie"])");
  // Input that is not an array comes back unchanged.
  EXPECT_EQ(Encode(FilterCookies(o, Parsed(R"({"x":1})"))), R"({"x":1})");
}

TEST_F(NetGuardTest, ARedirectFromAProtectedURLLosesItsCredentialsInAnyCase) {
  // The new request goes to other.test, but the redirect came from a protected URL, so both the
  // request and the redirect response lose their credentials.
  auto [v, out] =
      Run(&Network::RequestEvent, "Network.requestWillBeSent",
          R"({"requestId":"r1","request":{"url":"https://other.test/","headers":)"
          R"({"Cookie":"a=b","AUTHORIZATION":"x","proxy-Authorization":"y","Accept":"*/*"}},)"
          R"("redirectResponse":{"url":"https://app.)" +
              d_ +
              R"(/go","headers":{"Set-Cookie":"s=1","SET-COOKIE2":"t","Location":"https://other.test/"},)"
              R"("headersText":"HTTP/1.1 302 Found\r\nSet-Cookie : s=1\r\nLocation: https://other.test/\r\n",)"
              R"("requestHeaders":{"cookie":"a=b"},"requestHeadersText":"GET / HTTP/1.1\r\nCOOKIE: a=b\r\nHost: h"}})");
  EXPECT_TRUE(v.keep);
  EXPECT_TRUE(v.changed);
  // Header names match whatever their case: AUTHORIZATION and proxy-Authorization go, SET-COOKIE2
  // goes, and the "Set-Cookie : s=1" line in headersText goes despite the space before its colon.
  // Accept, Location and the Host line stay, and neither URL changes.
  EXPECT_EQ(out, R"({"redirectResponse":{"headers":{"Location":"https://other.test/"},)"
                 R"("headersText":"HTTP/1.1 302 Found\r\nLocation: https://other.test/\r\n",)"
                 R"("requestHeaders":{},"requestHeadersText":"GET / HTTP/1.1\r\nHost: h","url":"https://app.)" +
                     d_ +
                     R"(/go"},"request":{"headers":{"Accept":"*/*"},"url":"https://other.test/"},"requestId":"r1"})");
  GuardLock lock(g_.Mutex());
  // The mark is kept under the event's requestId only.
  EXPECT_TRUE(g_.rooms().net.Marked("S", "r1"));
  EXPECT_FALSE(g_.rooms().net.Marked("S", "r2"));
}

TEST_F(NetGuardTest, AnOrdinaryRequestGoesOnUnchanged) {
  const std::string params = R"({"requestId":"r1","request":{"url":"https://other.test/","headers":{"Cookie":"a=b"}}})";
  auto [v, out] = Run(&Network::RequestEvent, "Network.requestWillBeSent", params);
  EXPECT_TRUE(v.keep);
  EXPECT_FALSE(v.changed);
  auto [r, rout] = Run(&Network::ResponseEvent, "Network.responseReceived",
                       R"({"requestId":"r1","response":{"url":"https://other.test/","headers":{"Set-Cookie":"x"}}})");
  // Nothing marked r1 and the response URL is not protected, so its Set-Cookie passes through.
  EXPECT_FALSE(r.changed);
  // A response from a protected URL marks its request and loses set-cookie.
  auto [p, pout] =
      Run(&Network::ResponseEvent, "Network.responseReceived",
          R"({"requestId":"r2","response":{"url":"https://app.)" + d_ + R"(/","headers":{"set-cookie":"x","X":"y"}}})");
  EXPECT_TRUE(p.changed);
  EXPECT_EQ(pout.find("set-cookie"), std::string::npos) << pout;
}

TEST_F(NetGuardTest, AWebSocketToAProtectedHostIsMarkedAndItsEventsDropped) {
  auto [v, out] = Run(&Network::SocketCreatedEvent, "Network.webSocketCreated",
                      R"({"requestId":"ws1","url":"  WSS://app.)" + d_ + R"(/socket"})");
  EXPECT_TRUE(v.keep);
  EXPECT_FALSE(v.changed);
  // A WebTransport is marked under its transportId, and its https URL is judged as it stands.
  Run(&Network::SocketCreatedEvent, "Network.webTransportCreated",
      R"({"transportId":"wt1","url":"https://app.)" + d_ + R"(/t"})");
  Run(&Network::SocketCreatedEvent, "Network.webSocketCreated", R"({"requestId":"ws2","url":"ws://other.test/"})");
  struct Case {
    std::string method, id;
    bool keep;
  };
  // Each later event is looked up by requestId alone: ws1 and wt1 (marked under transportId) are
  // dropped, while ws2 to other.test and an empty id pass.
  for (const Case& tc : std::vector<Case>{{"Network.webSocketWillSendHandshakeRequest", "ws1", false},
                                          {"Network.webSocketHandshakeResponseReceived", "ws1", false},
                                          {"Network.webSocketFrameError", "ws1", false},
                                          {"Network.dataReceived", "ws1", false},
                                          {"Network.dataReceived", "wt1", false},
                                          {"Network.dataReceived", "ws2", true},
                                          {"Network.dataReceived", "", true}}) {
    auto [d, _] = Run(&Network::MarkedDropEvent, tc.method, R"({"requestId":")" + tc.id + R"("})");
    EXPECT_EQ(d.keep, tc.keep) << tc.method << " " << tc.id;
  }
  // SocketURL maps only the whole schemes ws and wss, in any case, to http and https, even without
  // "//"; a scheme such as "wsx" is left alone.
  EXPECT_EQ(SocketURL("wss://h/"), "https://h/");
  EXPECT_EQ(SocketURL("Ws:x"), "http:x");
  EXPECT_EQ(SocketURL("wsx://h/"), "wsx://h/");
}

TEST_F(NetGuardTest, ExtraInfoEvents) {
  GuardLock lock(g_.Mutex());
  // A protected associated cookie takes the credential headers with it,
  // even on a request that is not marked.
  json::Value req =
      Parsed(R"({"requestId":"r","associatedCookies":[{"blockedReasons":[],"cookie":{"name":"a","domain":")" + d_ +
             R"("}},{"cookie":{"name":"b","domain":"other.test"}}],"headers":{"Cookie":"a=1; b=2","Accept":"*/*"}})");
  // The protected cookie's entry goes, and with it the whole Cookie header, including b=2, though
  // the request was never marked and strip is false; Accept stays.
  EXPECT_TRUE(g_.rooms().net.RequestExtra(req, false));
  EXPECT_EQ(Encode(req), R"({"associatedCookies":[{"cookie":{"domain":"other.test","name":"b"}}],)"
                         R"("headers":{"Accept":"*/*"},"requestId":"r"})");
  json::Value plain = Parsed(R"({"associatedCookies":[],"headers":{"Cookie":"b=2"}})");
  // Nothing protected and no strip: the filter reports no change.
  EXPECT_FALSE(g_.rooms().net.RequestExtra(plain, false));
  // With strip the Cookie header goes anyway, so it reports a change.
  EXPECT_TRUE(g_.rooms().net.RequestExtra(plain, true));

  const std::string response = R"({"blockedCookies":[{"cookie":{"domain":")" + d_ +
                               R"("}},{"cookie":{"domain":"other.test"}}],"exemptedCookies":[],)"
                               R"("headers":{"Set-Cookie":"x"},"headersText":"HTTP/1.1 200\r\nset-cookie: x\r\n"})";
  json::Value kept = Parsed(response);
  // Without strip only the protected blockedCookies entry goes; the Set-Cookie headers and
  // headersText stay.
  EXPECT_TRUE(g_.rooms().net.ResponseExtra(kept, false));
  EXPECT_EQ(Encode(kept), R"({"blockedCookies":[{"cookie":{"domain":"other.test"}}],"exemptedCookies":[],)"
                          R"("headers":{"Set-Cookie":"x"},"headersText":"HTTP/1.1 200\r\nset-cookie: x\r\n"})");
  json::Value stripped = Parsed(response);
  // With strip, Set-Cookie leaves both headers and headersText, and the blockedCookies and
  // exemptedCookies lists are dropped whole.
  EXPECT_TRUE(g_.rooms().net.ResponseExtra(stripped, true));
  EXPECT_EQ(Encode(stripped), R"({"headers":{},"headersText":"HTTP/1.1 200\r\n"})");
}

TEST_F(NetGuardTest, PausedRequestsIntoProtectedOriginsAreSettledUnseen) {
  {
    GuardLock lock(g_.Mutex());
    // Records that target T's own request n-client was committed by the client; the p3 and p4
    // cases turn on it.
    g_.rooms().clients.MarkCommitted(RequestKey{"T", "n-client"});
  }
  const std::string prot = "https://app." + d_ + "/x";
  struct Case {
    std::string event, params;
    std::string want;    // the guard's answer, "" when the page sees the event
    std::string answer;  // its params
  };
  // Into a protected origin: a subresource is continued as is (p1, p7); a document is failed (p2,
  // p6); a committed client request is failed (p3); an auth challenge is cancelled for a client
  // request (p4) and otherwise answered with Default (p5). p8 is not protected and goes to the
  // page.
  const std::vector<Case> cases = {
      {"Fetch.requestPaused",
       R"({"requestId":"p1","networkId":"n1","resourceType":"Stylesheet","frameId":"T","request":{"url":")" + prot +
           R"("}})",
       "Fetch.continueRequest", R"({"requestId":"p1"})"},
      {"Fetch.requestPaused",
       R"({"requestId":"p2","networkId":"n2","resourceType":"Document","frameId":"F2","request":{"url":")" + prot +
           R"("}})",
       "Fetch.failRequest", R"({"errorReason":"BlockedByClient","requestId":"p2"})"},
      {"Fetch.requestPaused",
       R"({"requestId":"p3","networkId":"n-client","resourceType":"XHR","request":{"url":")" + prot + R"("}})",
       "Fetch.failRequest", R"({"errorReason":"BlockedByClient","requestId":"p3"})"},
      {"Fetch.authRequired",
       R"({"requestId":"p4","networkId":"n-client","request":{"url":")" + prot + R"("},"authChallenge":{}})",
       "Fetch.continueWithAuth", R"({"authChallengeResponse":{"response":"CancelAuth"},"requestId":"p4"})"},
      {"Fetch.authRequired",
       R"({"requestId":"p5","networkId":"n5","request":{"url":")" + prot + R"("},"authChallenge":{}})",
       "Fetch.continueWithAuth", R"({"authChallengeResponse":{"response":"Default"},"requestId":"p5"})"},
      {"Network.requestIntercepted",
       R"({"interceptionId":"i6","requestId":"n6","resourceType":"Document","request":{"url":")" + prot + R"("}})",
       "Network.continueInterceptedRequest", R"({"errorReason":"BlockedByClient","interceptionId":"i6"})"},
      {"Network.requestIntercepted",
       R"({"interceptionId":"i7","requestId":"n7","resourceType":"Image","request":{"url":")" + prot + R"("}})",
       "Network.continueInterceptedRequest", R"({"interceptionId":"i7"})"},
      {"Fetch.requestPaused",
       R"({"requestId":"p8","networkId":"n8","resourceType":"Document","request":{"url":"https://other.test/"}})", "",
       ""},
  };
  for (const Case& tc : cases) {
    json::Value p = Parsed(tc.params);
    // The lock is taken anew for each case, since PausedEvent requires it.
    GuardLock lock(g_.Mutex());
    ParamsVerdict v = g_.rooms().net.PausedEvent(Event(tc.event, "S", tc.params), p);
    if (tc.want.empty()) {
      EXPECT_TRUE(v.keep) << tc.params;
      EXPECT_TRUE(v.send.empty());
      continue;
    }
    // A settled pause is dropped and exactly one answer goes to the browser, on the same session.
    EXPECT_FALSE(v.keep) << tc.params;
    ASSERT_EQ(v.send.size(), 1u) << tc.params;
    testing::Sent s = Read(v.send[0]);
    EXPECT_EQ(s.method, tc.want) << tc.params;
    EXPECT_EQ(s.session, "S");
    EXPECT_EQ(Encode(s.params), tc.answer) << tc.params;
  }
  GuardLock lock(g_.Mutex());
  // Only a pause the page sees is handed and gets a nonzero pause number; p1 was settled by the
  // guard and never handed.
  EXPECT_NE(g_.rooms().net.Handed(RequestKey{"S", "p8"}), 0u);
  EXPECT_EQ(g_.rooms().net.Handed(RequestKey{"S", "p1"}), 0u);
  // Both the Fetch requestId and its networkId are marked.
  EXPECT_TRUE(g_.rooms().net.Marked("S", "p1") && g_.rooms().net.Marked("S", "n1"));
  // The failed document's frame F2 is recorded as a blocked child of T, the target of session S.
  EXPECT_EQ(g_.rooms().targets.State().blockedChildren.at("F2"), "T");
  // The handed pause is linked to the network request of the same target, T/n8.
  EXPECT_EQ(g_.rooms().clients.LinkOf(RequestKey{"S", "p8"}), (RequestKey{"T", "n8"}));
  EXPECT_NE(std::find(l_.lines->begin(), l_.lines->end(),
                      "cdp: failed a document request into a protected origin that a page session paused "
                      "target=T session=S frame=F2"),
            l_.lines->end());
}

TEST_F(NetGuardTest, AHandedPauseOfAMarkedRequestLosesItsCredentials) {
  {
    GuardLock lock(g_.Mutex());
    // Marks the network id in advance, so the pause for n1 counts as a marked request even though
    // its URL is not protected.
    g_.rooms().net.Mark("S", "n1");
  }
  auto [v, out] =
      Run(&Network::PausedEvent, "Fetch.requestPaused",
          R"({"requestId":"p1","networkId":"n1","request":{"url":"https://other.test/","headers":{"Cookie":"a"}},)"
          R"("responseHeaders":[{"name":"SET-COOKIE","value":"x"},{"name":"Location","value":"/"}]})");
  EXPECT_TRUE(v.keep && v.changed);
  // The Cookie header goes, and in the name/value list of responseHeaders the SET-COOKIE entry
  // goes whatever its case, while Location stays.
  EXPECT_EQ(out, R"({"networkId":"n1","request":{"headers":{},"url":"https://other.test/"},"requestId":"p1",)"
                 R"("responseHeaders":[{"name":"Location","value":"/"}]})");
  // Response headers that name a protected URL mark the pause too.
  auto [n, nout] = Run(&Network::PausedEvent, "Fetch.requestPaused",
                       R"({"requestId":"p2","networkId":"n2","request":{"url":"https://other.test/"},)"
                       R"("responseHeaders":[{"name":"Location","value":"https://app.)" +
                           d_ + R"(/"},{"name":"set-cookie","value":"y"}]})");
  EXPECT_TRUE(n.keep && n.changed);
  GuardLock lock(g_.Mutex());
  EXPECT_TRUE(g_.rooms().net.Marked("S", "p2"));
}

TEST_F(NetGuardTest, MarksSaturateTheSession) {
  GuardLock lock(g_.Mutex());
  // The mark count is summed over all sessions, and here every mark goes to S.
  for (std::size_t i = 0; i < kMaxMarked; ++i) g_.rooms().net.Mark("S", "r" + std::to_string(i));
  EXPECT_EQ(g_.rooms().net.MarkedCount(), kMaxMarked);
  // At exactly kMaxMarked the session is not yet saturated.
  EXPECT_FALSE(g_.rooms().net.Marked("S", "unseen"));
  // A duplicate mark adds nothing to the count, so it cannot overflow.
  g_.rooms().net.Mark("S", "r0");  // already marked: no change
  EXPECT_FALSE(g_.rooms().net.Marked("S", "unseen"));
  // The mark that overflows saturates the session that makes it (S2), not the one holding the most
  // marks.
  g_.rooms().net.Mark("S2", "one-more");
  EXPECT_TRUE(g_.rooms().net.Marked("S2", "anything"));
  EXPECT_FALSE(g_.rooms().net.Marked("S", "unseen"));
  // Forgetting S2 through Sessions also lifts its saturation.
  g_.rooms().sessions.Forget("S2");
  EXPECT_FALSE(g_.rooms().net.Marked("S2", "anything"));
}

}  // namespace
}  // namespace zelk::caps::cdp
