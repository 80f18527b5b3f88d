// Asset taint over scripted DevTools transcripts: redirect chains seen by the
// navigation guards, protected stylesheets and scripts, and what the page
// may then do with them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "caps/cdp/guard.h"
#include "caps/cdp/guard_test_util.h"
#include "caps/cdp/navguard_test_util.h"
#include "protect/urls.h"

namespace zelk::caps::cdp {
namespace {

using testing::AddNavGuard;
using testing::AddSession;
using testing::Domain;
using testing::Event;
using testing::Info;
using testing::Logged;
using testing::Parsed;

const std::string kRedirects = "that URL redirects to wendle's origin";
const std::string kFromWendle = "the response came from wendle's origin";

std::string ReasonOf(const std::string& reply) {
  json::Value v = Parsed(reply);
  const json::Value* e = v.Find("error");
  const json::Value* m = e != nullptr ? e->Find("message") : nullptr;
  return m != nullptr && m->IsString() ? m->GetString() : std::string();
}

// A plain page T (session S, navigation guard session N), a second page T2
// (S2, N2) and a service worker W (SW, NW), all guarded and ready.
class TaintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_.SetRelaySession("RELAY");
    g_.ObserveAll({Info("T", "page", "https://other.test/"), Info("T2", "page", "https://other.test/2"),
                   Info("W", "service_worker", "https://other.test/sw.js")});
    AddSession(g_, "S", "T", "page");
    AddSession(g_, "S2", "T2", "page");
    AddSession(g_, "SW", "W", "service_worker");
    AddNavGuard(g_, "T", "N");
    AddNavGuard(g_, "T2", "N2");
    AddNavGuard(g_, "W", "NW")->worker = true;
  }

  // A request as the target's navigation guard sees it.
  void Hop(const std::string& nav, const std::string& request, const std::string& url, bool redirect) {
    std::string params = R"({"requestId":")" + request + R"(","request":{"url":")" + url + R"("})";
    if (redirect) params += R"(,"redirectResponse":{"status":302})";
    (void)g_.FromBrowser(R"({"method":"Network.requestWillBeSent","sessionId":")" + nav + R"(","params":)" + params +
                         "}}");
  }

  // The page is shown a paused request; its pause id is `pause`.
  void Paused(const std::string& session, const std::string& pause, const std::string& network) {
    testing::ReportRequest(g_, session, network, "https://other.test/x");
    BrowserVerdict v = g_.FromBrowser(R"({"method":"Fetch.requestPaused","sessionId":")" + session +
                                      R"(","params":{"requestId":")" + pause + R"(","networkId":")" + network +
                                      R"(","resourceType":"XHR","request":{"url":"https://other.test/x"}}})");
    ASSERT_FALSE(v.forward.empty());
  }

  CommandResult Send(const std::string& text) { return g_.FromCommand(ParseCommand(text)); }

  bool Tainted(const std::string& target, const std::string& url) {
    GuardLock lock(g_.Mutex());
    return g_.rooms().taint.TaintedKey(target, url);
  }
  bool Clean(const std::string& target, const std::string& url) {
    GuardLock lock(g_.Mutex());
    return g_.rooms().taint.CleanKey(target, url);
  }

  Logged l_;
  Guard& g_ = *l_.guard;
  const std::string d_ = Domain();
  const std::string prot_ = "https://app." + d_ + "/login";
};

TEST_F(TaintTest, ARedirectIntoAProtectedOriginTaintsTheWholeChain) {
  Hop("N", "r1", "https://other.test/a", false);
  Hop("N", "r1", prot_, true);
  Hop("N", "r2", "https://other.test/b", false);
  EXPECT_TRUE(Tainted("T", "https://other.test/a"));
  EXPECT_TRUE(Tainted("T", prot_));
  EXPECT_FALSE(Tainted("T", "https://other.test/b"));
  EXPECT_TRUE(Clean("T", "https://other.test/b"));
  EXPECT_FALSE(Tainted("T2", "https://other.test/a"));
  {
    GuardLock lock(g_.Mutex());
    EXPECT_TRUE(g_.rooms().taint.KnownRedirectKey("https://other.test/a"));
  }

  Paused("S", "p1", "n1");
  Paused("S2", "p2", "n2");
  struct Case {
    std::string msg, reason;  // reason "" : sent to the browser
  };
  const std::string unparseable = protect::UnparseableRefusal().substr(std::string("zelk: refused: ").size());
  for (
      const Case& tc : std::vector<Case>{
          // Tainted for the target, with or without a fragment.
          {R"({"id":1,"method":"Fetch.continueRequest","params":{"requestId":"p1","url":"https://other.test/a"},"sessionId":"S"})",
           kRedirects},
          {R"({"id":2,"method":"Fetch.continueRequest","params":{"requestId":"p1","url":"https://other.test/a#f"},"sessionId":"S"})",
           kRedirects},
          // Another target knows it only as a redirect of the relay.
          {R"({"id":3,"method":"Fetch.continueRequest","params":{"requestId":"p2","url":"https://other.test/a"},"sessionId":"S2"})",
           kRedirects},
          {R"({"id":4,"method":"Fetch.continueRequest","params":{"requestId":"p1","url":"https://other.test/b"},"sessionId":"S"})",
           ""},
          // Reading a resource by a tainted URL.
          {R"({"id":5,"method":"Page.getResourceContent","params":{"frameId":"F","url":"https://other.test/a"},"sessionId":"S"})",
           kFromWendle},
          {R"({"id":6,"method":"Page.searchInResource","params":{"frameId":"F","url":"https://other.test/a","query":"q"},"sessionId":"S"})",
           kFromWendle},
          {R"({"id":7,"method":"Page.getResourceContent","params":{"frameId":"F","url":"http://[::1"},"sessionId":"S"})",
           unparseable},
          {R"({"id":8,"method":"Page.getResourceContent","params":{"frameId":"F","url":"https://other.test/b"},"sessionId":"S"})",
           ""},
          // The taint is the target's: the second page may read it.
          {R"({"id":9,"method":"Page.getResourceContent","params":{"frameId":"F","url":"https://other.test/a"},"sessionId":"S2"})",
           ""},
      }) {
    CommandResult r = Send(tc.msg);
    if (tc.reason.empty()) {
      EXPECT_FALSE(r.forward.empty()) << tc.msg << " -> " << r.reply;
    } else {
      EXPECT_EQ(ReasonOf(r.reply), "zelk: refused: " + tc.reason) << tc.msg;
    }
  }
}

TEST_F(TaintTest, AChainKeepsItsNewestURLsAndANewRequestStartsOver) {
  Hop("N", "r1", prot_, false);
  auto hop = [](int i) { return "https://other.test/hop" + std::to_string(i); };
  for (int i = 1; i <= 32; ++i) Hop("N", "r1", hop(i), true);
  // Hop 31 was filed while the protected URL was among the newest 32; hop 32
  // arrived after it fell out.
  EXPECT_TRUE(Tainted("T", hop(31)));
  EXPECT_FALSE(Tainted("T", hop(32)));
  EXPECT_TRUE(Clean("T", hop(32)));

  // The same id without a redirect response is a new request.
  Hop("N", "r2", prot_, false);
  Hop("N", "r2", "https://other.test/fresh", false);
  EXPECT_FALSE(Tainted("T", "https://other.test/fresh"));

  // A destroyed target's chains go with it: a redirect reported after that
  // has nothing to join.
  Hop("N2", "r3", prot_, false);
  {
    GuardLock lock(g_.Mutex());
    g_.rooms().targets.Destroyed("T2");
    EXPECT_FALSE(g_.rooms().taint.HasTainted("T2"));
    EXPECT_FALSE(g_.rooms().taint.HasChain(RequestKey{"T2", "r3"}));
  }
}

TEST_F(TaintTest, AProtectedStylesheetIsEmptiedForThePageAndCannotBeNamed) {
  const std::string added =
      R"({"method":"CSS.styleSheetAdded","params":{"header":{"styleSheetId":"css-9","origin":"regular",)"
      R"("sourceURL":")" +
      prot_ + R"(","title":"t","length":10}},"sessionId":"S"})";
  BrowserVerdict v = g_.FromBrowser(added);
  EXPECT_EQ(v.forward, added);
  EXPECT_EQ(
      g_.Scrub(v.forward),
      R"({"method":"CSS.styleSheetAdded","params":{"header":{"origin":"regular","styleSheetId":"css-9"}},"sessionId":"S"})");

  // A stylesheet from a tainted URL is one too; an ordinary one is not.
  Hop("N", "r1", "https://other.test/t.css", false);
  Hop("N", "r1", prot_, true);
  (void)g_.FromBrowser(
      R"({"method":"CSS.styleSheetAdded","params":{"header":{"styleSheetId":"css-t","sourceURL":"https://other.test/t.css"}},"sessionId":"S"})");
  const std::string plain =
      R"({"method":"CSS.styleSheetAdded","params":{"header":{"origin":"regular","sourceURL":"https://other.test/ok.css","styleSheetId":"css-ok"}},"sessionId":"S"})";
  EXPECT_EQ(g_.Scrub(g_.FromBrowser(plain).forward), plain);

  for (std::string id : {"css-9", "css-t"}) {
    CommandResult r =
        Send(R"({"id":3,"method":"CSS.getStyleSheetText","params":{"styleSheetId":")" + id + R"("},"sessionId":"S"})");
    EXPECT_EQ(ReasonOf(r.reply), "zelk: refused: " + kFromWendle) << id;
  }
  EXPECT_FALSE(Send(R"({"id":4,"method":"CSS.getStyleSheetText","params":{"styleSheetId":"css-ok"},"sessionId":"S"})")
                   .forward.empty());

  // Named deep inside a later answer: emptied the same way; others untouched.
  EXPECT_EQ(
      g_.Scrub(
          R"({"id":5,"result":{"matched":[{"rule":{"styleSheetId":"css-9","selectorList":{"text":"a"},)"
          R"("origin":"regular","style":{"cssText":"x"}}},{"rule":{"styleSheetId":"css-ok","origin":"regular"}}]},)"
          R"("sessionId":"S"})"),
      R"({"id":5,"result":{"matched":[{"rule":{"origin":"regular","styleSheetId":"css-9"}},)"
      R"({"rule":{"origin":"regular","styleSheetId":"css-ok"}}]},"sessionId":"S"})");
  // The asset belongs to its session: the same id elsewhere is someone else's.
  const std::string other = R"({"id":6,"result":{"header":{"styleSheetId":"css-9","title":"x"}},"sessionId":"S2"})";
  EXPECT_EQ(g_.Scrub(other), other);
}

TEST_F(TaintTest, ScriptsOfAWorkerAreProtectedUnlessSeenFetchedCleanly) {
  Hop("NW", "w1", "https://other.test/lib.js", false);
  Hop("NW", "w2", "https://other.test/bad.js", false);
  Hop("NW", "w2", prot_, true);
  struct Case {
    std::string session, scriptId, url;
    bool asset;
  };
  for (const Case& tc : std::vector<Case>{
           {"SW", "1", "https://other.test/sw.js", false},    // the worker's own main script
           {"SW", "2", "https://other.test/lib.js", false},   // seen in a clean chain
           {"SW", "3", "https://other.test/never.js", true},  // never seen fetched
           {"SW", "4", "https://other.test/bad.js", true},    // tainted
           {"SW", "5", "http://[::1", true},                  // no canonical form
           {"SW", "6", "", false},
           {"S", "7", "https://other.test/never.js", false},  // pages are judged by taint alone
           {"S", "8", "https://app." + d_ + "/a.js", true},
       }) {
    GuardLock lock(g_.Mutex());
    g_.rooms().taint.NoteScript(Event("Debugger.scriptParsed", tc.session,
                                      R"({"scriptId":")" + tc.scriptId + R"(","url":")" + tc.url + R"("})"));
    EXPECT_EQ(g_.rooms().taint.AssetHeld(tc.session, "script:" + tc.scriptId), tc.asset) << tc.scriptId;
  }
  // The debugger gate refuses reading a script's source before the asset
  // rule is asked; either way the protected script stays unread.
  EXPECT_THAT(
      ReasonOf(Send(R"({"id":1,"method":"Debugger.getScriptSource","params":{"scriptId":"8"},"sessionId":"S"})").reply),
      ::testing::StartsWith("zelk: refused: "));
}

// The browser's script events reach the asset record through the debugger
// gate, whether or not a debugger holds the script.
TEST_F(TaintTest, ScriptsTheBrowserReportsAreFiledThroughTheDebuggerGate) {
  struct Case {
    std::string method, scriptId, url;
    bool asset;
  };
  for (const Case& tc : std::vector<Case>{
           {"Debugger.scriptParsed", "9", prot_, true},
           {"Debugger.scriptFailedToParse", "10", prot_, true},
           {"Debugger.scriptParsed", "11", "https://other.test/a.js", false},
       }) {
    BrowserVerdict v = g_.FromBrowser(R"({"method":")" + tc.method + R"(","sessionId":"S","params":{"scriptId":")" +
                                      tc.scriptId + R"(","url":")" + tc.url + R"(","executionContextId":1}})");
    EXPECT_EQ(v.forward, "");
    GuardLock lock(g_.Mutex());
    EXPECT_EQ(g_.rooms().taint.AssetHeld("S", "script:" + tc.scriptId), tc.asset) << tc.scriptId;
  }
  EXPECT_EQ(ReasonOf(Send(R"({"id":1,"method":"Runtime.runScript","params":{"scriptId":"9"},"sessionId":"S"})").reply),
            "zelk: refused: the response came from wendle's origin");
  CommandResult plain = Send(R"({"id":2,"method":"Runtime.runScript","params":{"scriptId":"11"},"sessionId":"S"})");
  EXPECT_FALSE(plain.forward.empty()) << plain.reply;
}

TEST_F(TaintTest, FullSetsAnswerOnTheSafeSide) {
  {
    GuardLock lock(g_.Mutex());
    Taint& taint = g_.rooms().taint;
    for (std::size_t i = 0; i < kMaxAssetKeys; ++i) {
      taint.AddAsset("S", "sheet:" + std::to_string(i));
      taint.AddClean("W", "https://other.test/c" + std::to_string(i));
    }
    // One more protected stylesheet overflows the session's set.
    (void)taint.StyleSheetEvent(
        Event("CSS.styleSheetAdded", "S", R"({"header":{"styleSheetId":"extra","sourceURL":")" + prot_ + R"("}})"), "");
    EXPECT_TRUE(taint.AssetHeld("S", "script:anything"));
    EXPECT_FALSE(taint.AssetHeld("S2", "script:anything"));
  }
  EXPECT_EQ(g_.Scrub(R"({"id":1,"result":{"styleSheetId":"new","text":"x"},"sessionId":"S"})"),
            R"({"id":1,"result":{"styleSheetId":"new"},"sessionId":"S"})");

  // A full clean set vouches for nothing: a script it holds is unseen now.
  Hop("NW", "w9", "https://other.test/late.js", false);
  {
    GuardLock lock(g_.Mutex());
    EXPECT_TRUE(g_.rooms().taint.UnseenWorkerScript("SW", "https://other.test/c1"));
    EXPECT_TRUE(g_.rooms().taint.UnseenWorkerScript("SW", "https://other.test/late.js"));
    EXPECT_TRUE(g_.rooms().taint.CleanFull("W"));
  }

  // A full tainted set and a full known-redirect set hold every URL.
  {
    GuardLock lock(g_.Mutex());
    for (std::size_t i = 0; i < kMaxAssetKeys; ++i) {
      g_.rooms().taint.AddKnownRedirect("https://other.test/k" + std::to_string(i));
    }
  }
  Hop("N2", "r1", prot_, false);
  Paused("S", "p1", "n1");
  EXPECT_EQ(
      ReasonOf(
          Send(
              R"({"id":2,"method":"Fetch.continueRequest","params":{"requestId":"p1","url":"https://other.test/any"},"sessionId":"S"})")
              .reply),
      "zelk: refused: " + kRedirects);
}

TEST_F(TaintTest, LongURLsAreFiledByDigestAndStillJudged) {
  const std::string longURL = "https://other.test/?" + std::string(100000, 'a');
  Hop("N", "r1", longURL, false);
  Hop("N", "r1", prot_, true);
  Hop("N", "r2", longURL + "b", false);
  Hop("NW", "w1", longURL + "c", false);
  {
    GuardLock lock(g_.Mutex());
    EXPECT_LE(g_.rooms().taint.LongestKey(), 256u);
    EXPECT_FALSE(g_.rooms().taint.UnseenWorkerScript("SW", longURL + "c"));
    EXPECT_TRUE(g_.rooms().taint.UnseenWorkerScript("SW", longURL + "d"));
  }
  Paused("S", "p1", "n1");
  EXPECT_EQ(ReasonOf(Send(R"({"id":1,"method":"Fetch.continueRequest","params":{"requestId":"p1","url":")" + longURL +
                          R"(#frag"},"sessionId":"S"})")
                         .reply),
            "zelk: refused: " + kRedirects);
  EXPECT_FALSE(Send(R"({"id":2,"method":"Fetch.continueRequest","params":{"requestId":"p1","url":")" + longURL +
                    R"(b"},"sessionId":"S"})")
                   .forward.empty());
}

TEST_F(TaintTest, ForgettingAGuardOrSessionDropsItsEvidence) {
  Hop("N", "r1", prot_, false);
  Hop("N", "r2", "https://other.test/ok", false);
  (void)g_.FromBrowser(R"({"method":"CSS.styleSheetAdded","params":{"header":{"styleSheetId":"c","sourceURL":")" +
                       prot_ + R"("}},"sessionId":"S"})");
  GuardLock lock(g_.Mutex());
  g_.rooms().navs.Forget("T");
  Taint& taint = g_.rooms().taint;
  EXPECT_FALSE(taint.HasTainted("T"));
  EXPECT_FALSE(taint.HasClean("T"));
  // The relay still knows the redirect.
  EXPECT_TRUE(taint.KnownRedirectKey(prot_));
  EXPECT_TRUE(taint.AssetHeld("S", "sheet:c"));
  g_.rooms().sessions.Forget("S");
  EXPECT_FALSE(taint.AssetHeld("S", "sheet:c"));
}

}  // namespace
}  // namespace zelk::caps::cdp
