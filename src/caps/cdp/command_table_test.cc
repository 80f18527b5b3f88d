// The command guard over scripted page messages: each case is one message
// as the page wrote it, against one browser state.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "caps/cdp/command_table.h"
#include "caps/cdp/guard.h"
#include "caps/cdp/guard_tables.h"
#include "caps/cdp/guard_test_util.h"
#include "protect/urls.h"

namespace zelk::caps::cdp {
namespace {

using testing::AddNavGuard;
using testing::AddSession;
using testing::Domain;
using testing::Info;
using testing::Logged;
using testing::Parsed;

const std::string kR = "target is on wendle's origin";
const std::string kNotGuarded = "zelk can't keep wendle's origin out of this target";
const std::string kFromWendle = "the response came from wendle's origin";
const std::string kCookies = "cookies on wendle's origin";

// A browser with: a plain page T1 (session S1, guard ready), a product page
// T2 (session S2), a worker W1 whose guard is not ready (session SW1), a
// page without a guard T4 (S4), a page T3 whose document is being confirmed
// (S3), a page T5 showing the error page of a protected URL (S5), a
// browser_ui target, the relay's own session RELAY, a browser session B1,
// a hidden session H1, a session U1 that never resolved, and the evidence
// the rules read.
class CommandGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string d = Domain();
    Guard& g = *l_.guard;
    g.SetRelaySession("RELAY");
    g.ObserveAll({Info("T1", "page", "https://other.test/"), Info("T2", "page", "https://app." + d + "/"),
                  Info("T3", "page", "https://other.test/3"), Info("T4", "page", "https://other.test/4"),
                  Info("T5", "page", "https://other.test/5"), Info("W1", "service_worker", "https://other.test/sw.js"),
                  Info("UI", "browser_ui", "")});
    AddSession(g, "S1", "T1", "page");
    AddSession(g, "S2", "T2", "page");
    AddSession(g, "S3", "T3", "page");
    AddSession(g, "S4", "T4", "page");
    AddSession(g, "S5", "T5", "page");
    AddSession(g, "SW1", "W1", "service_worker");
    nav1_ = AddNavGuard(g, "T1", "G1");
    AddNavGuard(g, "T3", "G3")->confirmation = Confirmation{.done = false, .reason = "its guard wasn't ready in 5m0s"};
    AddNavGuard(g, "T5", "G5")->errorURL = "https://app." + d + "/secret";
    AddNavGuard(g, "W1", "GW")->done = false;
    GuardLock lock(g.Mutex());
    g.rooms().sessions.State().browserSessions.insert("B1");
    g.rooms().sessions.State().hidden.insert("H1");
    g.rooms().sessions.State().ownContexts.insert("CTX1");
    auto unknown = std::make_shared<UnknownWait>();
    unknown->reason = "its guard failed";
    g.rooms().navs.State().unknown["U1"] = unknown;
    g.rooms().targets.State().swProtected.insert("sw-1");
    // p1 is the fourth pause handed to the page.
    for (const char* pause : {"p-a", "p-b", "p-c", "p1"}) g.rooms().net.Hand(RequestKey{"S1", pause});
    g.rooms().net.Mark("S1", "r-marked");
    g.rooms().bodies.AddStream("stream-1");
    g.rooms().taint.AddAsset("S1", "sheet:css-1");
    g.rooms().gate.WorldRequest("T1", "r-world");
    g.rooms().extras.Settle("S1", "r-seen", 1);
    g.rooms().taint.AddTainted("T1", "https://other.test/redir");
  }

  CommandResult Send(std::string_view text) { return l_.guard->FromCommand(ParseCommand(text)); }

  Logged l_;
  std::shared_ptr<NavGuard> nav1_;
};

// A protected "url" `levels` objects below the parameters object.
std::string Nested(int levels, const std::string& leaf) {
  std::string open, close;
  for (int i = 0; i < levels; ++i) {
    open += R"({"x":)";
    close += "}";
  }
  return open + leaf + close;
}

TEST_F(CommandGuardTest, Transcript) {
  const std::string d = Domain();
  const std::string unparseable = std::string(protect::UnparseableRefusal()).substr(15);
  const std::string about =
      "a browser-side navigation to about: gives the page the origin of whatever drives the browser, so the guard "
      "doesn\u2019t send it; open a new tab on about:blank instead";
  const std::string sessionWide =
      "settings for a whole session (headers, user agent, locale, time zone, cache, network conditions, blocked "
      "URLs, emulation) could reach wendle\u2019s pages or the vault, so the guard doesn\u2019t allow them; change a "
      "request through Fetch instead";
  const std::string later =
      "scripts and bindings for later documents could run in wendle\u2019s pages or the vault, so the guard "
      "doesn\u2019t allow them; run a script in the page you see with Runtime.evaluate instead";
  const std::string deepURL = R"({"url":"https://app.)" + d + R"(/"})";
  enum Want { kForward, kRefuse, kDrop };
  struct Case {
    std::string msg;
    Want want;
    std::string reason;  // for kRefuse
  };
  const Case cases[] = {
      // Messages without a usable id are dropped; with one they are answered.
      {R"({"id":"1","method":"Page.enable"})", kDrop, ""},
      {R"({"id":1.5,"method":"Page.enable"})", kDrop, ""},
      {R"({"id":1e2,"method":"Page.enable"})", kDrop, ""},
      {R"({"method":"Page.enable"})", kDrop, ""},
      {R"({"id":1,"method":"Page.enable"} x)", kDrop, ""},
      {R"([1])", kDrop, ""},
      {R"({"id":3})", kRefuse, "not a CDP command"},
      {R"({"id":3,"method":""})", kRefuse, "not a CDP command"},
      {R"({"id":4,"method":"Page.enable","sessionId":5})", kRefuse, "not a CDP command"},
      {R"({"id":5,"method":"Page.enable","params":[1]})", kRefuse, "not a CDP command"},
      {R"({"id":-7,"method":7})", kRefuse, "not a CDP command"},
      {R"({"id":6,"method":"Page.enable","method":"Tracing.start"})", kRefuse, "not a CDP command"},
      // Plain commands go on; negative ids are ids like any other.
      {R"({"id":10,"method":"Runtime.evaluate","params":{"expression":"'https://app.)" + d +
           R"(/'"},"sessionId":"S1"})",
       kForward, ""},
      {R"({"id":-11,"method":"Page.enable","params":null,"sessionId":"S1"})", kForward, ""},
      {R"({"id":12,"method":"Target.getTargets"})", kForward, ""},
      // The guard's own range.
      {R"({"id":1879048192,"method":"Page.enable","sessionId":"S1"})", kRefuse, "id 1879048192 is reserved"},
      {R"({"id":1879048192,"method":"Zelk.action"})", kRefuse, "id 1879048192 is reserved"},
      // Navigations.
      {R"({"id":20,"method":"Page.navigate","params":{"url":"about:blank"},"sessionId":"S1"})", kRefuse, about},
      {R"({"id":21,"method":"Page.navigate","params":{"url":""},"sessionId":"S1"})", kRefuse, about},
      {R"({"id":22,"method":"Page.navigate","params":{"url":"/relative"},"sessionId":"S1"})", kRefuse, about},
      {R"({"id":23,"method":"Page.navigate","params":{"url":7},"sessionId":"S1"})", kRefuse, about},
      // An absolute URL that does not parse is refused for that, not as about:.
      {"{\"id\":29,\"method\":\"Page.navigate\",\"params\":{\"url\":\"\u00a0file:///etc/passwd\"},"
       "\"sessionId\":\"S1\"}",
       kRefuse, unparseable},
      {R"({"id":19,"method":"Page.navigate","params":{"url":"http://[::1"},"sessionId":"S1"})", kRefuse, unparseable},
      {R"({"id":24,"method":"Page.navigate","params":{"url":"https://)" + d + R"(/"},"sessionId":"S1"})", kRefuse, kR},
      {R"j({"id":25,"method":"Page.navigate","params":{"url":"javascript:alert(1)"},"sessionId":"S1"})j", kRefuse,
       "Page.navigate to a javascript: URL runs script in the page; use Runtime.evaluate"},
      {R"({"id":26,"method":"Page.navigate","params":{"url":"https://other.test/x"},"sessionId":"S1"})", kForward, ""},
      {R"({"id":27,"method":"Target.createTarget","params":{"url":"view-source:https://)" + d + R"(/"}})", kRefuse, kR},
      {R"({"id":28,"method":"Network.continueInterceptedRequest","params":{"interceptionId":"p1","rawResponse":""},)"
       R"("sessionId":"S1"})",
       kRefuse,
       "Network.continueInterceptedRequest with url or rawResponse follows redirects without hop control; use Fetch "
       "instead"},
      // Whole-session settings and later documents, on every session.
      {R"({"id":30,"method":"Network.setExtraHTTPHeaders","params":{"headers":{}},"sessionId":"S1"})", kRefuse,
       sessionWide},
      {R"({"id":31,"method":"Emulation.setDeviceMetricsOverride","sessionId":"S1"})", kRefuse, sessionWide},
      {R"({"id":32,"method":"Emulation.addScreen"})", kRefuse, sessionWide},
      {R"({"id":33,"method":"Emulation.clearDeviceMetricsOverride","sessionId":"S1"})", kForward, ""},
      {R"({"id":34,"method":"Emulation.settle","sessionId":"S1"})", kForward, ""},
      {R"({"id":35,"method":"Runtime.addBinding","params":{"name":"b"}})", kRefuse, later},
      {R"({"id":36,"method":"Page.addScriptToEvaluateOnNewDocument","sessionId":"S2"})", kRefuse, later},
      // Sessions.
      {R"({"id":40,"method":"Page.enable","sessionId":"ZZ"})", kRefuse,
       "zelk doesn't know which target this session belongs to"},
      {R"({"id":41,"method":"Page.enable","sessionId":"U1"})", kRefuse,
       "zelk doesn't know which target this session belongs to: its guard failed"},
      {R"({"id":42,"method":"Page.enable","sessionId":"S2"})", kRefuse, kR},
      {R"({"id":43,"method":"Page.enable","sessionId":"H1"})", kRefuse, kR},
      {R"({"id":44,"method":"Page.enable","sessionId":"RELAY"})", kRefuse, kR},
      {R"({"id":45,"method":"Page.enable","sessionId":"G1"})", kRefuse, kR},
      {R"({"id":46,"method":"Target.detachFromTarget","params":{"sessionId":"S2"}})", kForward, ""},
      {R"({"id":47,"method":"Target.detachFromTarget","params":{"sessionId":"RELAY"}})", kRefuse, kR},
      {R"({"id":48,"method":"Target.detachFromTarget","params":{"sessionId":"G1"}})", kRefuse, kR},
      {R"({"id":49,"method":"Target.setAutoAttach","params":{"sessionId":"S2"}})", kRefuse, kR},
      // Navigation guards.
      {R"({"id":50,"method":"Runtime.runIfWaitingForDebugger","sessionId":"SW1"})", kForward, ""},
      {R"({"id":51,"method":"Runtime.enable","sessionId":"SW1"})", kRefuse, kNotGuarded},
      {R"({"id":52,"method":"Runtime.enable","sessionId":"S4"})", kRefuse, kNotGuarded},
      {R"({"id":53,"method":"Runtime.enable","sessionId":"S3"})", kRefuse,
       kNotGuarded + ": its guard wasn't ready in 5m0s"},
      {R"({"id":54,"method":"Target.attachToTarget","params":{"targetId":"T3"}})", kRefuse,
       kNotGuarded + ": its guard wasn't ready in 5m0s"},
      // A page showing the error page of a protected URL.
      {R"({"id":55,"method":"Runtime.evaluate","params":{"expression":"1"},"sessionId":"S5"})", kRefuse,
       "the target shows Chrome's error page for a protected URL, which names it; zelk only lets a page navigate, "
       "reload or close it"},
      {R"({"id":56,"method":"Page.reload","params":{"scriptToEvaluateOnLoad":""},"sessionId":"S5"})", kRefuse,
       "the target shows Chrome's error page for a protected URL, which names it; zelk only lets a page navigate, "
       "reload or close it"},
      {R"({"id":57,"method":"Page.reload","sessionId":"S5"})", kForward, ""},
      {R"({"id":58,"method":"Network.enable","sessionId":"S5"})", kForward, ""},
      // The rule table.
      {R"({"id":60,"method":"Target.exposeDevToolsProtocol","params":{"targetId":"T1"}})", kRefuse,
       "Target.exposeDevToolsProtocol gives a page the whole browser, wendle included"},
      {R"({"id":61,"method":"Target.sendMessageToTarget"})", kRefuse,
       "Target.sendMessageToTarget can't be checked; attach with flatten: true"},
      {R"({"id":62,"method":"Tracing.start"})", kRefuse, "Tracing.start records every tab, wendle's too"},
      {R"({"id":63,"method":"Extensions.loadUnpacked","params":{"path":"/x"}})", kRefuse,
       "Extensions.loadUnpacked could load an extension into wendle's origin"},
      {R"({"id":64,"method":"Target.getTargetInfo","params":{"targetId":"UI"}})", kRefuse, kR},
      {R"({"id":65,"method":"Target.getTargetInfo","params":{"targetId":"T2"}})", kForward, ""},
      {R"({"id":66,"method":"Fetch.enable"})", kRefuse, "Fetch.enable on the browser intercepts wendle's requests too"},
      {R"({"id":67,"method":"Fetch.enable","sessionId":"B1"})", kRefuse,
       "Fetch.enable on the browser intercepts wendle's requests too"},
      {R"({"id":68,"method":"Fetch.enable","sessionId":"S1"})", kForward, ""},
      {R"({"id":69,"method":"Network.loadNetworkResource","params":{"url":"https://other.test/"},"sessionId":"S1"})",
       kRefuse, "Network.loadNetworkResource follows redirects inside the browser, so it could load wendle's pages"},
      {R"({"id":70,"method":"Network.loadNetworkResource","params":{"url":"https://)" + d + R"(/"},"sessionId":"S1"})",
       kRefuse, kR},
      {R"({"id":71,"method":"Page.captureSnapshot","sessionId":"S1"})", kRefuse,
       "Page.captureSnapshot serialises every frame, error pages for wendle's URLs included"},
      {R"({"id":72,"method":"IO.read","params":{"handle":"stream-2"}})", kRefuse,
       "zelk didn't hand out this stream, so it could be wendle's"},
      {R"({"id":73,"method":"IO.read","params":{"handle":"stream-1"}})", kForward, ""},
      {R"({"id":74,"method":"Network.replayXHR","params":{"requestId":"r-seen"},"sessionId":"S1"})", kRefuse,
       "Network.replayXHR follows redirects inside the browser, so it could send a request to wendle's pages or the "
       "vault"},
      {R"({"id":75,"method":"Network.replayXHR","params":{"requestId":"r-new"},"sessionId":"S1"})", kRefuse,
       "zelk hasn't seen this request, so it could be wendle's"},
      {R"({"id":76,"method":"Network.replayXHR","params":{"requestId":"r-world"},"sessionId":"S1"})", kRefuse,
       kFromWendle},
      {R"({"id":77,"method":"Page.getResourceContent","params":{"url":"https://other.test/redir#x"},"sessionId":"S1"})",
       kRefuse, kFromWendle},
      {R"({"id":78,"method":"Page.getResourceContent","params":{"url":"https://other.test/a"},"sessionId":"S1"})",
       kForward, ""},
      {R"({"id":79,"method":"Network.clearBrowserCookies","sessionId":"S1"})", kRefuse, kCookies},
      {R"({"id":80,"method":"Storage.clearCookies","params":{"browserContextId":"CTX1"}})", kForward, ""},
      {R"({"id":81,"method":"Storage.clearCookies"})", kRefuse, kCookies},
      {R"({"id":82,"method":"Browser.resetPermissions","params":{"browserContextId":"CTX2"}})", kRefuse,
       "Browser.resetPermissions resets wendle's permissions too"},
      {R"({"id":83,"method":"Browser.grantPermissions","params":{"permissions":["geolocation"]}})", kRefuse,
       "Browser.grantPermissions without an origin reaches wendle's origin too"},
      {R"({"id":84,"method":"Browser.setPermission","params":{"origin":"https://other.test"}})", kForward, ""},
      {R"({"id":85,"method":"Browser.setPermission","params":{"origin":"https://)" + d + R"("}})", kRefuse, kR},
      {R"({"id":86,"method":"Network.setCookie","params":{"name":"a","domain":".)" + d + R"("},"sessionId":"S1"})",
       kRefuse, kCookies},
      {R"({"id":87,"method":"Network.setCookie","params":{"domain":"other.test","url":"https://)" + d +
           R"(/"},"sessionId":"S1"})",
       kRefuse, kR},
      {R"({"id":88,"method":"Network.setCookie","params":{"url":"https://sub.)" + d + R"(/"},"sessionId":"S1"})",
       kRefuse, kCookies},
      {R"({"id":89,"method":"Network.setCookie","params":{"url":"not a url"},"sessionId":"S1"})", kRefuse, unparseable},
      {R"({"id":90,"method":"Network.setCookies","params":{"cookies":[{"domain":"other.test"},)"
       R"({"name":"b","partitionKey":{"topLevelSite":"https://)" +
           d + R"("}}]},"sessionId":"S1"})",
       kRefuse, kCookies},
      {R"({"id":91,"method":"Network.getCookies","params":{"urls":["https://)" + d + R"(/"]},"sessionId":"S1"})",
       kForward, ""},
      {R"({"id":92,"method":"Network.getCookies","params":{"urls":["https://other.test/","not a url"]},)"
       R"("sessionId":"S1"})",
       kRefuse, unparseable},
      {R"({"id":93,"method":"Storage.getCookies","params":{"urls":["https://)" + d + R"(/"]}})", kRefuse, kR},
      // The scan.
      {R"({"id":100,"method":"Storage.getUsageAndQuota","params":{"x":[{"origin":"https://)" + d + R"("}]}})", kRefuse,
       kR},
      {R"({"id":101,"method":"Runtime.callFunctionOn","params":{"arguments":[{"value":{"origin":"https://)" + d +
           R"("}}],"functionDeclaration":"f"},"sessionId":"S1"})",
       kForward, ""},
      {R"({"id":102,"method":"Storage.getStorageKey","params":{"storageKey":"https://other.test/^0https://)" + d +
           R"("}})",
       kRefuse, kR},
      {R"({"id":103,"method":"CacheStorage.requestEntries","sessionId":"S1","params":{"cacheId":"https://)" + d +
           R"(/|c1"}})",
       kRefuse, kR},
      {R"({"id":104,"method":"Storage.x","params":{"topLevelSite":"https://)" + d + R"("}})", kRefuse, kR},
      {R"({"id":105,"method":"Page.x","params":{"frameId":"T2"},"sessionId":"S1"})", kRefuse, kR},
      {R"({"id":106,"method":"CSS.getStyleSheetText","params":{"styleSheetId":"css-1"},"sessionId":"S1"})", kRefuse,
       kFromWendle},
      {R"({"id":107,"method":"CSS.getStyleSheetText","params":{"styleSheetId":"css-2"},"sessionId":"S1"})", kForward,
       ""},
      {R"({"id":108,"method":"ServiceWorker.stopWorker","sessionId":"S1","params":{"versionId":"sw-1"}})", kRefuse, kR},
      {R"({"id":109,"method":"Network.getResponseBody","params":{"requestId":"r-marked"},"sessionId":"S1"})", kRefuse,
       kFromWendle},
      {R"({"id":110,"method":"Network.getResponseBody","params":{"requestId":"r-world"},"sessionId":"S1"})", kRefuse,
       kFromWendle},
      {R"({"id":111,"method":"Network.getResponseBody","params":{"requestId":"r-seen"},"sessionId":"S1"})", kForward,
       ""},
      {R"({"id":112,"method":"Fetch.continueRequest","params":{"requestId":"p-other"},"sessionId":"S1"})", kRefuse,
       "zelk didn't pass this paused request to the page, so it could be wendle's"},
      {R"({"id":113,"method":"Fetch.continueRequest","params":{"requestId":"p1"},"sessionId":"S1"})", kForward, ""},
      {R"({"id":114,"method":"Fetch.continueRequest","params":{"requestId":"p1","url":"https://other.test/redir"},)"
       R"("sessionId":"S1"})",
       kRefuse, "that URL redirects to wendle's origin"},
      {R"({"id":115,"method":"Fetch.continueRequest","params":{"url":"https://other.test/"},"sessionId":"S1"})",
       kRefuse, "zelk can't classify every redirect of this client-issued request before sending it"},
      {R"({"id":116,"method":"Fetch.continueRequest","params":{"requestId":"p1","url":"https://other.test/"},)"
       R"("sessionId":"S1"})",
       kRefuse, "zelk can't classify every redirect of this client-issued request before sending it"},
      {R"({"id":117,"method":"HeapProfiler.takeHeapSnapshot","sessionId":"S1"})", kRefuse,
       "HeapProfiler reads the page's whole renderer, browser extensions' worlds included"},
      {R"({"id":118,"method":"HeapProfiler.enable","sessionId":"S1"})", kForward, ""},
      // Depth: every object and list is one level; what lies deeper than
      // the scan looks is refused, not passed unseen.
      {R"({"id":120,"method":"X.y","params":)" + Nested(24, deepURL) + "}", kRefuse, kR},
      {R"({"id":121,"method":"X.y","params":)" + Nested(25, deepURL) + "}", kRefuse,
       "the parameters are nested too deeply for zelk to check them"},
      {R"({"id":122,"method":"X.y","params":)" + Nested(25, R"({"url":"https://other.test/"})") + "}", kRefuse,
       "the parameters are nested too deeply for zelk to check them"},
      {R"({"id":123,"method":"X.y","params":)" + Nested(25, "{}") + "}", kForward, ""},
      {R"({"id":124,"method":"X.y","params":{"value":)" + Nested(40, deepURL) + "}}", kForward, ""},
  };
  for (const Case& tc : cases) {
    ParsedCommand p = ParseCommand(tc.msg);
    CommandResult r = l_.guard->FromCommand(p);
    EXPECT_FALSE(r.history) << tc.msg;
    EXPECT_EQ(r.wait, nullptr) << tc.msg;
    switch (tc.want) {
      case kDrop:
        EXPECT_TRUE(r.forward.empty() && r.reply.empty()) << tc.msg;
        break;
      case kForward:
        EXPECT_EQ(r.forward, tc.msg);
        EXPECT_EQ(r.reply, "") << tc.msg;
        break;
      case kRefuse: {
        ASSERT_TRUE(p.id.has_value()) << tc.msg;
        std::string session = p.command ? p.command->session : "";
        EXPECT_EQ(r.reply, Refusal(*p.id, session, tc.reason)) << tc.msg;
        EXPECT_EQ(r.forward, "") << tc.msg;
        break;
      }
    }
  }
}

// The browser reads 4.0, 4e0 or 40e-1 as the integer 4: an id the guard
// judges must be refused in any spelling but the plain one, or the guard
// would judge one id and the browser act on another.
TEST_F(CommandGuardTest, IdsTheGuardJudgesAreTakenOnlyInTheirPlainSpelling) {
  struct Param {
    std::string key;
    std::string msg;  // N stands for the number, ID for a fresh command id
  };
  const Param params[] = {
      {"contextId",
       R"({"id":ID,"method":"Runtime.evaluate","params":{"expression":"1","contextId":N},"sessionId":"S1"})"},
      {"executionContextId",
       R"({"id":ID,"method":"Runtime.callFunctionOn","params":{"functionDeclaration":"f","executionContextId":N},"sessionId":"S1"})"},
      {"executionContextId",
       R"({"id":ID,"method":"Runtime.compileScript","params":{"o":[{"executionContextId":N}],"expression":"1"},"sessionId":"S1"})"},
      {"entryId", R"({"id":ID,"method":"Page.navigateToHistoryEntry","params":{"entryId":N},"sessionId":"S1"})"},
      {"responseCode",
       R"({"id":ID,"method":"Fetch.fulfillRequest","params":{"requestId":"p1","responseCode":N},"sessionId":"S1"})"},
  };
  std::int64_t id = 0;
  auto with = [&id](std::string msg, const std::string& number) {
    msg.replace(msg.find("ID"), 2, std::to_string(++id));
    return msg.replace(msg.find('N'), 1, number);
  };
  const std::string browserNumber = "the browser can't read a number this large, so it would never answer the command";
  for (const Param& p : params) {
    const std::string misspelt =
        p.key + " must be written as a plain integer, the one spelling zelk and the browser read alike";
    for (const std::string number :
         {"4.0", "4e0", "40e-1", "4E+0", "4.00000000000000001", "-4.0", "-0", "99999999999999999999", "1e-400"}) {
      SCOPED_TRACE(p.key + " " + number);
      CommandResult r = Send(with(p.msg, number));
      EXPECT_EQ(r.reply, Refusal(id, "S1", misspelt));
      EXPECT_EQ(r.forward, "");
    }
    // Spellings that no JSON reader or no browser takes.
    const std::string huge = with(p.msg, "1e400");
    EXPECT_EQ(Send(huge).reply, Refusal(id, "S1", browserNumber)) << p.key;
    const std::string leadingZero = with(p.msg, "04");
    EXPECT_EQ(Send(leadingZero).reply, Refusal(id, "", "not a CDP command")) << p.key;
    // The plain spelling goes on to the rules that judge the id.
    CommandResult plain = Send(with(p.msg, p.key == "responseCode" ? "200" : "4"));
    EXPECT_EQ(plain.reply.find("plain integer"), std::string::npos) << p.key << ": " << plain.reply;
  }
}

// The browser answers what it cannot read without the command's id; the
// page would wait for that answer forever, so it is answered here.
TEST_F(CommandGuardTest, WhatTheBrowserCannotReadIsAnsweredHere) {
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // The message, its params, the arguments list and its object are four
  // levels above the value.
  auto call = [](int id, const std::string& value) {
    return R"({"id":)" + std::to_string(id) +
           R"(,"method":"Runtime.callFunctionOn","params":{"functionDeclaration":"f","arguments":[{"value":)" + value +
           R"(}]},"sessionId":"S1"})";
  };
  const std::string tooLarge = "the browser can't read a number this large, so it would never answer the command";
  const std::string tooDeep = "the command is nested deeper than the browser reads, so it would never answer it";
  enum Want { kForward, kRefuse, kDrop };
  struct Case {
    std::string name;
    std::string msg;
    Want want;
    std::string reply;
  };
  const Case cases[] = {
      {"a number beyond a double", call(1, "1e400"), kRefuse, Refusal(1, "S1", tooLarge)},
      {"a negative one", call(2, "[-1.5e309]"), kRefuse, Refusal(2, "S1", tooLarge)},
      {"the largest double", call(3, "1.7976931348623157e308"), kForward, ""},
      {"a number too small for a double reads as zero", call(4, "1e-400"), kForward, ""},
      {"as deep as the browser reads", call(5, nested(296)), kForward, ""},
      {"one level deeper", call(6, nested(297)), kRefuse, Refusal(6, "S1", tooDeep)},
      {"deeper than zelk reads", call(7, nested(1200)), kRefuse, Refusal(7, "", "not a CDP command")},
      {"malformed below the top", R"({"id":8,"method":"Page.enable","params":{"a":01},"sessionId":"S1"})", kRefuse,
       Refusal(8, "", "not a CDP command")},
      {"a string holding brackets", R"({"id":9,"params":{"a":"}]"},"method":"Page.enable","x":[}})", kRefuse,
       Refusal(9, "", "not a CDP command")},
      {"malformed at the top", R"({"id":10,"method":"Page.enable",})", kDrop, ""},
      {"brackets that do not pair", R"({"id":11,"params":{]]]})", kDrop, ""},
      {"an unterminated string", R"({"id":12,"params":{"a":"}})", kDrop, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    CommandResult r = Send(tc.msg);
    EXPECT_EQ(r.forward, tc.want == kForward ? tc.msg : "");
    EXPECT_EQ(r.reply, tc.reply);
  }
}

// No command may make the browser read or write a file the page names: a
// page would hand any file the browser's user can read to its own tab, or
// drop files where it likes.
TEST_F(CommandGuardTest, NoCommandTouchesALocalFileThePageNames) {
  const std::string d = Domain();
  const std::string files =
      "the browser would read or write a file on this computer that the page names, so zelk doesn't allow it";
  struct Case {
    std::string msg;
    std::string reason;  // "" when sent on
  };
  const Case cases[] = {
      {R"({"id":1,"method":"DOM.setFileInputFiles","params":{"files":["/etc/passwd"],"backendNodeId":5},"sessionId":"S1"})",
       files},
      {R"({"id":2,"method":"DOM.setFileInputFiles","params":{"files":[],"nodeId":5},"sessionId":"S1"})", files},
      {R"({"id":3,"method":"Input.dispatchDragEvent","params":{"type":"drop","x":1,"y":1,"data":{"items":[],"files":["/etc/passwd"],"dragOperationsMask":1}},"sessionId":"S1"})",
       files},
      {R"({"id":4,"method":"Input.dispatchDragEvent","params":{"type":"drop","x":1,"y":1,"data":{"items":[],"files":"/etc","dragOperationsMask":1}},"sessionId":"S1"})",
       files},
      {R"({"id":5,"method":"Input.dispatchDragEvent","params":{"type":"drop","x":1,"y":1,"data":{"items":[],"files":[],"dragOperationsMask":1}},"sessionId":"S1"})",
       ""},
      {R"({"id":6,"method":"Input.dispatchDragEvent","params":{"type":"dragEnter","x":1,"y":1,"data":{"items":[{"mimeType":"text/plain","data":"file:///etc/passwd"}],"dragOperationsMask":1}},"sessionId":"S1"})",
       ""},
      {R"({"id":7,"method":"Page.setInterceptFileChooserDialog","params":{"enabled":true},"sessionId":"S1"})", files},
      {R"({"id":8,"method":"Page.handleFileChooser","params":{"action":"accept","files":["/etc/passwd"]},"sessionId":"S1"})",
       files},
      {R"({"id":9,"method":"Browser.setDownloadBehavior","params":{"behavior":"allow","downloadPath":"/home/u/.config/autostart"}})",
       files},
      {R"({"id":10,"method":"Browser.setDownloadBehavior","params":{"behavior":"deny"}})", ""},
      {R"({"id":11,"method":"Page.setDownloadBehavior","params":{"behavior":"allow","downloadPath":"/tmp"},"sessionId":"S1"})",
       files},
      {R"({"id":12,"method":"Network.loadNetworkResource","params":{"frameId":"T1","url":"file:///etc/passwd","options":{"disableCache":true,"includeCredentials":false}},"sessionId":"S1"})",
       files},
      {R"({"id":13,"method":"Page.navigate","params":{"url":"file:///etc/passwd"},"sessionId":"S1"})", files},
      {R"({"id":14,"method":"Target.createTarget","params":{"url":"view-source:FILE:///etc/passwd"}})", files},
      {R"({"id":18,"method":"Target.createTarget","params":{"url":" fi\tle:/etc/passwd"}})", files},
      {R"({"id":19,"method":"Page.navigate","params":{"url":"file://localhost/etc/passwd"},"sessionId":"S1"})", files},
      {R"({"id":15,"method":"PWA.install","params":{"manifestId":"https://other.test/app","installUrlOrBundleUrl":"file:///tmp/app.swbn"}})",
       files},
      {R"({"id":16,"method":"PWA.launchFilesInApp","params":{"manifestId":"https://other.test/app","files":["/etc/passwd"]}})",
       files},
      // The install location under either name is judged as a destination.
      {R"({"id":17,"method":"PWA.install","params":{"manifestId":"https://other.test/app","installUrlOrBundleUrl":"https://)" +
           d + R"(/app"}})",
       kR},
  };
  for (const Case& tc : cases) {
    CommandResult r = Send(tc.msg);
    if (tc.reason.empty()) {
      EXPECT_EQ(r.forward, tc.msg) << r.reply;
    } else {
      ParsedCommand p = ParseCommand(tc.msg);
      ASSERT_TRUE(p.command.has_value()) << tc.msg;
      EXPECT_EQ(r.reply, Refusal(*p.id, p.command->session, tc.reason)) << tc.msg;
    }
  }
}

TEST_F(CommandGuardTest, RefusalsAreLogged) {
  (void)Send(R"({"id":1,"method":"Tracing.start"})");
  ASSERT_FALSE(l_.lines->empty());
  EXPECT_EQ(l_.lines->back(), "cdp: refused Tracing.start: Tracing.start records every tab, wendle's too");
}

TEST_F(CommandGuardTest, ZelkActionIsAnsweredHereAndSetsInputVerification) {
  CommandResult r = Send(R"({"id":6,"method":"Zelk.action","sessionId":"S1"})");
  EXPECT_EQ(r.reply, R"({"id":6,"result":{},"sessionId":"S1"})");
  EXPECT_EQ(r.forward, "");
  EXPECT_EQ(Send(R"({"id":7,"method":"Zelk.action"})").reply, R"({"id":7,"result":{}})");
  GuardLock lock(l_.guard->Mutex());
  EXPECT_TRUE(l_.guard->rooms().documents.VerifiesInput());
}

TEST_F(CommandGuardTest, AnIdInUseIsRefusedUntilItsSessionGoes) {
  const std::string msg = R"({"id":9,"method":"Page.enable","sessionId":"S1"})";
  EXPECT_EQ(Send(msg).forward, msg);
  EXPECT_EQ(Send(msg).reply, Refusal(9, "S1", "id 9 is in use"));
  // The same id on another session is another command.
  EXPECT_FALSE(Send(R"({"id":9,"method":"Target.getTargets"})").forward.empty());
  {
    GuardLock lock(l_.guard->Mutex());
    l_.guard->rooms().sessions.Forget("S1");
  }
  // S1 is gone now, so it is no longer known.
  EXPECT_EQ(Send(msg).reply, Refusal(9, "S1", "zelk doesn't know which target this session belongs to"));
}

TEST_F(CommandGuardTest, AdmissionFilesWhatTheAnswersNeed) {
  Guard& g = *l_.guard;
  nav1_->commits = 3;
  ASSERT_FALSE(Send(R"({"id":1,"method":"Page.captureScreenshot","sessionId":"S1"})").forward.empty());
  ASSERT_FALSE(Send(R"({"id":2,"method":"Fetch.takeResponseBodyAsStream","params":{"requestId":"q"},)"
                    R"("sessionId":"S1"})")
                   .forward.empty());
  ASSERT_FALSE(Send(R"({"id":3,"method":"Fetch.failRequest","params":{"requestId":"p1","errorReason":"Failed"},)"
                    R"("sessionId":"S1"})")
                   .forward.empty());
  ASSERT_FALSE(Send(R"({"id":4,"method":"Page.startScreencast","sessionId":"S1"})").forward.empty());
  ASSERT_FALSE(Send(R"({"id":5,"method":"Page.reload","sessionId":"S1"})").forward.empty());
  ASSERT_FALSE(
      Send(R"({"id":6,"method":"Target.attachToTarget","params":{"targetId":"T1","flatten":true}})").forward.empty());
  GuardLock lock(g.Mutex());
  Calls& calls = g.rooms().calls;
  EXPECT_EQ(calls.PendingKind(CallKey{"S1", 1}), CallKind::kRendering);
  EXPECT_EQ(calls.PendingKind(CallKey{"", 6}), CallKind::kAttachToTarget);
  const BodyCall* body = g.rooms().bodies.CallOf(CallKey{"S1", 2});
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->request, (RequestKey{"S1", "q"}));
  EXPECT_EQ(body->level, 2);
  EXPECT_TRUE(body->stream);
  EXPECT_EQ(calls.ContinueOf(CallKey{"S1", 3}), 4u);
  EXPECT_TRUE(g.rooms().worlds.Casting("S1"));
  ASSERT_NE(calls.CommitOf(CallKey{"S1", 1}), nullptr);
  EXPECT_EQ(calls.CommitOf(CallKey{"S1", 1})->commits, 3u);
  EXPECT_EQ(calls.CommitOf(CallKey{"S1", 3}), nullptr);  // a continuation
  EXPECT_EQ(calls.CommitOf(CallKey{"S1", 5}), nullptr);  // a navigation
  EXPECT_EQ(calls.AttachOf(CallKey{"", 6}), "T1");
  EXPECT_EQ(calls.Attaching("T1"), 1);
}

TEST_F(CommandGuardTest, LostTargetsRefuseEverything) {
  {
    GuardLock lock(l_.guard->Mutex());
    l_.guard->rooms().core.SetLost();
  }
  EXPECT_EQ(Send(R"({"id":1,"method":"Page.enable","sessionId":"S1"})").reply,
            Refusal(1, "S1", "zelk lost track of the browser's targets"));
  EXPECT_EQ(Send(R"({"id":2,"method":"Target.getTargets"})").reply,
            Refusal(2, "", "zelk lost track of the browser's targets"));
}

TEST_F(CommandGuardTest, AClosedFramesGateIsWaitedFor) {
  nav1_->framesGate = std::make_shared<base::Signal>();
  const std::string msg = R"({"id":1,"method":"DOM.getDocument","sessionId":"S1"})";
  CommandResult r = Send(msg);
  EXPECT_EQ(r.wait, nav1_->framesGate);
  EXPECT_EQ(r.forward, "");
  nav1_->framesGate->Close();
  EXPECT_EQ(Send(msg).forward, msg);
}

TEST_F(CommandGuardTest, HistoryEntries) {
  const std::string d = Domain();
  const std::string msg = R"({"id":1,"method":"Page.navigateToHistoryEntry","params":{"entryId":2},"sessionId":"S1"})";
  ParsedCommand p = ParseCommand(msg);
  CommandResult first = l_.guard->FromCommand(p);
  EXPECT_TRUE(first.history);
  const json::Value history = Parsed(R"({"currentIndex":0,"entries":[)"
                                     R"({"id":1,"url":"https://other.test/","userTypedURL":"https://other.test/"},)"
                                     R"({"id":2,"url":"https://other.test/b","userTypedURL":"https://)" +
                                     d +
                                     R"(/"},)"
                                     R"({"id":3,"url":"https://other.test/c","userTypedURL":""}]})");
  const std::string unknownEntry = "can't tell where the history entry leads";
  // The typed URL of entry 2 was protected: refused, and remembered.
  EXPECT_EQ(l_.guard->AfterHistory(*p.command, true, &history).reply, Refusal(1, "S1", kR));
  EXPECT_TRUE(nav1_->historyLocked);
  EXPECT_EQ(l_.guard->FromCommand(p).reply, Refusal(1, "S1", kR));
  // Entry 3 is admitted once its history is known.
  ParsedCommand third =
      ParseCommand(R"({"id":4,"method":"Page.navigateToHistoryEntry","params":{"entryId":3},"sessionId":"S1"})");
  EXPECT_TRUE(l_.guard->FromCommand(third).history);
  EXPECT_EQ(l_.guard->AfterHistory(*third.command, true, &history).forward, third.command->raw);
  // No such entry, no answer, or an answer of another shape.
  ParsedCommand missing =
      ParseCommand(R"({"id":5,"method":"Page.navigateToHistoryEntry","params":{"entryId":9},"sessionId":"S1"})");
  EXPECT_EQ(l_.guard->AfterHistory(*missing.command, true, &history).reply, Refusal(5, "S1", unknownEntry));
  EXPECT_EQ(l_.guard->AfterHistory(*missing.command, false, nullptr).reply, Refusal(5, "S1", unknownEntry));
  const json::Value odd = Parsed(R"({"entries":[{"id":"9","url":"https://other.test/"}]})");
  EXPECT_EQ(l_.guard->AfterHistory(*missing.command, true, &odd).reply, Refusal(5, "S1", unknownEntry));
  ParsedCommand textId =
      ParseCommand(R"({"id":6,"method":"Page.navigateToHistoryEntry","params":{"entryId":"3"},"sessionId":"S1"})");
  EXPECT_EQ(l_.guard->AfterHistory(*textId.command, true, &history).reply, Refusal(6, "S1", unknownEntry));
}

TEST(CommandBytesTest, PassedOnAsWrittenUnlessTheBrowserCouldReadItOtherwise) {
  struct Case {
    std::string msg;
    std::string want;
  };
  const Case cases[] = {
      // Unchanged bytes, spacing and number texts included.
      {R"({ "sessionId":"S","id":1, "method":"A.b","params":{"n":1.50,"t":"<\u00e9>"} })",
       R"({ "sessionId":"S","id":1, "method":"A.b","params":{"n":1.50,"t":"<\u00e9>"} })"},
      // A lone surrogate reads as U+FFFD here; the browser gets that reading.
      {R"({"id":2,"method":"A.b","params":{"u":"x\ud800y"},"extra":1})",
       "{\"id\":2,\"method\":\"A.b\",\"params\":{\"u\":\"x\xef\xbf\xbdy\"}}"},
      // So does invalid UTF-8.
      {"{\"id\":3,\"method\":\"A.b\",\"params\":{\"u\":\"\xff\"},\"sessionId\":\"S\"}",
       "{\"id\":3,\"method\":\"A.b\",\"params\":{\"u\":\"\xef\xbf\xbd\"},\"sessionId\":\"S\"}"},
  };
  for (const Case& tc : cases) {
    ParsedCommand p = ParseCommand(tc.msg);
    ASSERT_TRUE(p.command.has_value()) << tc.msg;
    EXPECT_EQ(p.command->Bytes(), tc.want);
  }
}

TEST(GuardTablesTest, RuleTableAndMethodsAreConsistent) {
  std::vector<std::string_view> all = TableMethods();
  EXPECT_EQ(kRuleMethods.size(), 25u);
  EXPECT_EQ(kSessionWideSettings.size(), 10u);
  EXPECT_EQ(kNavigationCommands.size(), 17u);
  for (std::string_view m : all) {
    EXPECT_NE(m.find('.'), std::string_view::npos) << m;
  }
}

// Which row of the command table decides a command, and with what kind of
// verdict: the table is where a newcomer looks a rule up, so its names must
// lead to the rule that acted.
TEST_F(CommandGuardTest, TheFirstRowThatDoesNotAllowDecides) {
  struct Case {
    std::string msg;
    std::string row;  // "" when every row allows
    Verdict::Kind kind;
  };
  const std::vector<Case> cases = {
      {R"({"id":1000000000000,"method":"Runtime.evaluate","sessionId":"S1"})", "own id", Verdict::Kind::kRefuse},
      {R"({"id":1,"method":"Emulation.setUserAgentOverride","sessionId":"S1"})", "session-wide setting",
       Verdict::Kind::kRefuse},
      {R"({"id":1,"method":"Runtime.evaluate","sessionId":"NOPE"})", "unknown session", Verdict::Kind::kRefuse},
      {R"({"id":1,"method":"Runtime.evaluate","sessionId":"S3"})", "navigation guard", Verdict::Kind::kRefuse},
      {R"({"id":1,"method":"Runtime.evaluate","sessionId":"B1"})", "page scope (command_rules.cc)",
       Verdict::Kind::kRefuse},
      {R"({"id":1,"method":"Page.navigateToHistoryEntry","params":{"entryId":3},"sessionId":"S1"})",
       "history entry (conformance.cc)", Verdict::Kind::kHold},
      {R"({"id":1,"method":"Runtime.evaluate","params":{"expression":"1"},"sessionId":"S1"})", "",
       Verdict::Kind::kAllow},
  };
  std::vector<std::string_view> names;
  for (const CommandRule& rule : CommandRules()) names.push_back(rule.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << "row names are unique";
  Guard& g = *l_.guard;
  for (const Case& tc : cases) {
    ParsedCommand parsed = ParseCommand(tc.msg);
    ASSERT_TRUE(parsed.command) << tc.msg;
    GuardLock lock(g.Mutex());
    std::string decided;
    Verdict::Kind kind = Verdict::Kind::kAllow;
    for (const CommandRule& rule : CommandRules()) {
      Verdict v = rule.judge(g, Judging{*parsed.command});
      if (v.Allows()) continue;
      decided = rule.name;
      kind = v.kind;
      break;
    }
    EXPECT_EQ(decided, tc.row) << tc.msg;
    EXPECT_EQ(kind, tc.kind) << tc.msg;
  }
}

}  // namespace
}  // namespace zelk::caps::cdp
