// Documents-only browsers: the set-up retry, the command rules, local
// answers, plain errors and frame re-reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "caps/cdp/guard.h"
#include "caps/cdp/guard_test_util.h"
#include "caps/cdp/navguard_test_util.h"

namespace zelk::caps::cdp {
namespace {

using testing::AnswerLocked;
using testing::Domain;
using testing::Event;
using testing::Logged;
using testing::Methods;
using testing::Read;

// Tests a one-page guard whose browser refuses full interception and falls back to pausing only
// documents. SetUpGuard walks the guard's set-up through scripted browser answers: the first
// Fetch.enable is refused, the retry asks for documents only, and the frame-tree read and history
// read follow. The tests then send client commands through FromCommand and check whether each is
// forwarded, refused with a reason, acknowledged locally or told to wait on a frames gate. Direct
// access to the guard's rooms happens under GuardLock, and the lock is released before any Send.
const std::string kR1 =
    "zelk can't see inside this browser's frames, so it allows only the commands measured not to reach one; read "
    "the page with Runtime.evaluate instead";
// The refusal reason for commands that name a frame or context other than the page's main one, or
// a context by name (case 19), and for DOM.getDocument (case 2).
const std::string kR2 =
    "zelk can't see inside this browser's frames, so a command can't name a frame or an execution context here";
// Given for page commands sent with no session (case 20) or on the browser session B (case 21);
// TheScopeRuleHoldsOnAnyBrowser shows it applies even outside documents-only mode.
const std::string kNeedsPage =
    "this command needs a page's session; attach to a tab with Target.attachToTarget and send it there";
// The error answer for the first Fetch.enable, which makes the guard retry with document-only
// patterns.
const std::string kRefusal = R"({"code":-32000,"message":"Fetch.enable failed","data":"documents-only"})";
// A lone main frame T on an origin outside Domain(), so FramesClean accepts it.
const std::string kCleanTree =
    R"({"frameTree":{"frame":{"id":"T","url":"https://other.test/","securityOrigin":"https://other.test"}}})";

// The page T (session S) on a browser that pauses only documents; the
// guard's set-up runs through the browser's answers given.
class DocumentsOnlyTest : public testing::OnePageGuardTest {
 protected:
  // Registers B as a browser-level session so that cases 21 and 22 can address it.
  void SetUp() override {
    OnePageGuardTest::SetUp();
    GuardLock lock(g_.Mutex());
    g_.rooms().sessions.State().browserSessions.insert("B");
  }

  // Sets the guard up; `second` answers the documents-only Fetch.enable,
  // `tree` the frame read that follows. Gives the guard.
  std::shared_ptr<NavGuard> SetUpGuard(const std::string& second, const std::string& tree = kCleanTree) {
    GuardLock lock(g_.Mutex());
    // Touch attaches to T, and the attach answer gives the guard its session G; `steps` are the
    // set-up commands it then sends on G.
    std::vector<std::string> attach = g_.rooms().navs.Touch("T", "page");
    std::vector<std::string> steps = AnswerLocked(g_, attach[0], R"({"sessionId":"G"})");
    std::shared_ptr<NavGuard> nt = g_.rooms().navs.State().navTargets.at("T");
    // Answers the first step with kRefusal as an error, which marks documentsAsked and yields
    // exactly one retry.
    std::vector<std::string> retry = AnswerLocked(g_, steps[0], "", kRefusal);
    EXPECT_TRUE(nt->documentsAsked);
    EXPECT_EQ(Methods(retry), std::vector<std::string>{"Fetch.enable"});
    testing::Sent s = Read(retry[0]);
    EXPECT_EQ(s.session, "G");
    // Every retry pattern must pause Document requests at the Request stage, and nothing else.
    for (const json::Value& p : s.params.Find("patterns")->Items()) {
      EXPECT_EQ(p.Find("resourceType")->GetString(), "Document");
      EXPECT_EQ(p.Find("requestStage")->GetString(), "Request");
    }
    // `second` answers the retry; "{}" carries no holdsDocuments, and the guard fails.
    std::vector<std::string> after = AnswerLocked(g_, retry[0], second);
    // The rest of the set-up is answered with {}; `after` keeps the commands from whichever answer
    // came last, and that answer is what sends the frame read.
    for (std::size_t i = 1; i < steps.size(); ++i) after = AnswerLocked(g_, steps[i], "{}");
    // A failed guard sends no frame read, so there is nothing more to answer.
    if (nt->failed) return nt;
    EXPECT_EQ(Methods(after), std::vector<std::string>{"Page.getFrameTree"});
    // The frame read must come before the history read; AnswerInitialLocked then finishes the
    // set-up.
    after = AnswerLocked(g_, after[0], tree);
    EXPECT_EQ(Methods(after), std::vector<std::string>{"Page.getNavigationHistory"});
    testing::AnswerInitialLocked(g_, after[0]);
    return nt;
  }

  // Sends a client command the way the relay would; the result holds forward, reply or wait.
  CommandResult Send(const std::string& msg) { return g_.FromCommand(ParseCommand(msg)); }
};

// The retry answer lacks holdsDocuments, so the guard fails, documentsOnly stays false, the mode
// is never entered and the reason is logged.
TEST_F(DocumentsOnlyTest, TheBrowserMustSayItHoldsDocuments) {
  std::shared_ptr<NavGuard> nt = SetUpGuard("{}");
  EXPECT_TRUE(nt->failed);
  EXPECT_FALSE(nt->documentsOnly);
  GuardLock lock(g_.Mutex());
  EXPECT_FALSE(g_.rooms().documents.On());
  EXPECT_EQ(l_.lines->back(),
            R"(cdp: couldn't guard a target's navigations: {"message":"the browser didn't say it holds documents"})");
}

// Child frame F sits on app.<Domain()>, which is protected; the guard still finishes without
// failing, but it locks the target's history.
TEST_F(DocumentsOnlyTest, AProtectedFrameInTheFirstReadLocksTheHistory) {
  const std::string d = Domain();
  std::shared_ptr<NavGuard> nt = SetUpGuard(
      R"({"holdsDocuments":true})",
      R"({"frameTree":{"frame":{"id":"T","url":"https://other.test/","securityOrigin":"https://other.test"},)"
      R"("childFrames":[{"frame":{"id":"F","url":"https://app.)" +
          d + R"(/","securityOrigin":"https://app.)" + d + R"("}}]}})");
  EXPECT_TRUE(nt->done && !nt->failed);
  EXPECT_TRUE(nt->historyLocked);
}

// A tree is clean only when every frame has a parseable url and a securityOrigin outside Domain().
// The failing cases are a child with no securityOrigin, an empty url, a protected origin, a
// protected unreachableUrl, an unparseable url, a missing frame and a childFrames that is not an
// array.
TEST_F(DocumentsOnlyTest, FrameTrees) {
  const std::string d = Domain();
  GuardLock lock(g_.Mutex());
  struct Case {
    std::string tree;
    bool clean;
  };
  // A frame body that passes: its url and securityOrigin are both on other.test.
  const std::string ok = R"("url":"https://other.test/","securityOrigin":"https://other.test")";
  for (const Case& tc : std::vector<Case>{
           {R"({"frame":{)" + ok + "}}", true},
           {R"({"frame":{)" + ok + R"(},"childFrames":[{"frame":{)" + ok + R"(}},{"frame":{)" + ok + "}}]}", true},
           {R"({"frame":{)" + ok + R"(},"childFrames":[{"frame":{"url":"https://other.test/"}}]})", false},
           {R"({"frame":{"url":"","securityOrigin":"https://other.test"}})", false},
           {R"({"frame":{"url":"https://other.test/","securityOrigin":"https://app.)" + d + R"("}})", false},
           {R"({"frame":{)" + ok + R"(,"unreachableUrl":"https://app.)" + d + R"(/"}})", false},
           {R"({"frame":{)" + ok + R"(,"unreachableUrl":"https://other.test/x"}})", true},
           {R"({"frame":{"url":"not a url","securityOrigin":"https://other.test"}})", false},
           {R"({"childFrames":[]})", false},
           {R"({"frame":{)" + ok + R"(},"childFrames":{}})", false},
       }) {
    EXPECT_EQ(g_.rooms().documents.FramesClean(testing::Parsed(tc.tree)), tc.clean) << tc.tree;
  }
}

TEST_F(DocumentsOnlyTest, CommandRules) {
  SetUpGuard(R"({"holdsDocuments":true})");
  {
    GuardLock lock(g_.Mutex());
    EXPECT_TRUE(g_.rooms().documents.On());
    // Files context 7 under main frame T and context 8 under frame F, with unique ids u-7 and u-8,
    // so cases 13 to 16 can tell the main context from another one.
    testing::FileContext(g_, "T", "", 7, "", true, "T", "u-7");
    testing::FileContext(g_, "T", "", 8, "", true, "F", "u-8");
  }
  // With kForward, the command goes out unchanged, or as `reason` when that is set; kRefuse
  // expects a Refusal carrying `reason`, and kLocal an Acknowledgement.
  enum Want { kForward, kRefuse, kLocal };
  struct Case {
    std::string msg;
    Want want;
    std::string reason;  // or the forwarded bytes when they differ
  };
  // Fetch.enable is answered locally only when every pattern is Document at the Request stage
  // (case 6); an extra wildcard or the Response stage gets it refused. setBypassServiceWorker
  // needs a boolean bypass. Case 17 is forwarded with grantUniveralAccess stripped. Fetch.disable
  // is acknowledged without reaching the browser.
  const std::vector<Case> cases = {
      {R"({"id":1,"method":"Runtime.evaluate","params":{"expression":"1"},"sessionId":"S"})", kForward, ""},
      {R"({"id":2,"method":"DOM.getDocument","params":{"pierce":false},"sessionId":"S"})", kRefuse, kR2},
      {R"({"id":3,"method":"Page.captureScreenshot","sessionId":"S"})", kRefuse, kR1},
      {R"({"id":4,"method":"Target.getTargets"})", kForward, ""},
      {R"({"id":5,"method":"Storage.getCookies"})", kRefuse, kR1},
      {R"({"id":6,"method":"Fetch.enable","params":{"patterns":[{"urlPattern":"*","resourceType":"Document","requestStage":"Request"}]},"sessionId":"S"})",
       kLocal, ""},
      {R"({"id":7,"method":"Fetch.enable","params":{"patterns":[{"urlPattern":"*","resourceType":"Document","requestStage":"Request"},{"urlPattern":"*"}]},"sessionId":"S"})",
       kRefuse, kR1},
      {R"({"id":8,"method":"Fetch.enable","params":{"patterns":[{"urlPattern":"*","resourceType":"Document","requestStage":"Response"}]},"sessionId":"S"})",
       kRefuse, kR1},
      {R"({"id":9,"method":"Network.setBypassServiceWorker","params":{"bypass":true},"sessionId":"S"})", kLocal, ""},
      {R"({"id":10,"method":"Network.setBypassServiceWorker","params":{"bypass":"true"},"sessionId":"S"})", kRefuse,
       kR1},
      {R"({"id":11,"method":"Network.setBypassServiceWorker","sessionId":"S"})", kRefuse, kR1},
      {R"({"id":12,"method":"Input.insertText","params":{"text":"a"},"sessionId":"S"})", kForward, ""},
      {R"({"id":13,"method":"Runtime.evaluate","params":{"expression":"1","contextId":7},"sessionId":"S"})", kForward,
       ""},
      {R"({"id":14,"method":"Runtime.evaluate","params":{"expression":"1","contextId":8},"sessionId":"S"})", kRefuse,
       kR2},
      {R"({"id":15,"method":"Runtime.evaluate","params":{"expression":"1","uniqueContextId":"u-7"},"sessionId":"S"})",
       kForward, ""},
      {R"({"id":16,"method":"Runtime.evaluate","params":{"expression":"1","uniqueContextId":"u-8"},"sessionId":"S"})",
       kRefuse, kR2},
      {R"({"id":17,"method":"Page.createIsolatedWorld","params":{"frameId":"T","grantUniveralAccess":true},"sessionId":"S"})",
       kForward, R"({"id":17,"method":"Page.createIsolatedWorld","params":{"frameId":"T"},"sessionId":"S"})"},
      {R"({"id":18,"method":"Page.createIsolatedWorld","params":{"frameId":"F"},"sessionId":"S"})", kRefuse, kR2},
      {R"({"id":19,"method":"Runtime.evaluate","params":{"expression":"1","executionContextName":"x"},"sessionId":"S"})",
       kRefuse, kR2},
      {R"({"id":20,"method":"Page.enable"})", kRefuse, kNeedsPage},
      {R"({"id":21,"method":"DOM.enable","sessionId":"B"})", kRefuse, kNeedsPage},
      {R"({"id":22,"method":"Browser.getVersion","sessionId":"B"})", kForward, ""},
      {R"({"id":23,"method":"Fetch.disable","sessionId":"S"})", kLocal, ""},
  };
  // Because ASSERT_TRUE sits inside a lambda, a failed parse returns only from `check`, and the
  // loop goes on to the next case.
  auto check = [&](const Case& tc) {
    ParsedCommand p = ParseCommand(tc.msg);
    ASSERT_TRUE(p.command) << tc.msg;
    CommandResult r = g_.FromCommand(p);
    switch (tc.want) {
      case kForward:
        EXPECT_EQ(r.forward, tc.reason.empty() ? tc.msg : tc.reason) << tc.msg;
        EXPECT_EQ(r.reply, "") << tc.msg;
        break;
      case kRefuse:
        EXPECT_EQ(r.reply, Refusal(p.command->id, p.command->session, tc.reason)) << tc.msg;
        EXPECT_EQ(r.forward, "") << tc.msg;
        break;
      case kLocal:
        EXPECT_EQ(r.reply, Acknowledgement(p.command->id, p.command->session)) << tc.msg;
        EXPECT_EQ(r.forward, "") << tc.msg;
        break;
    }
  };
  for (const Case& tc : cases) check(tc);
  // Once the page verifies input itself, input is answered here.
  EXPECT_EQ(Send(R"({"id":30,"method":"Zelk.action","sessionId":"S"})").reply, Acknowledgement(30, "S"));
  // Case 12 forwarded Input.insertText; after Zelk.action has been acknowledged, the same command
  // is answered locally.
  check({R"({"id":31,"method":"Input.insertText","params":{"text":"a"},"sessionId":"S"})", kLocal, ""});
}

// Without documents-only mode, a page command with no session is still refused with kNeedsPage,
// but Storage.getCookies gets no reply, since kR1 applies only in the mode.
TEST(DocumentsOnlyRuleTest, TheScopeRuleHoldsOnAnyBrowser) {
  Logged l;
  l.guard->SetRelaySession("RELAY");
  CommandResult r = l.guard->FromCommand(ParseCommand(R"({"id":1,"method":"Page.enable"})"));
  EXPECT_EQ(r.reply, Refusal(1, "", kNeedsPage));
  r = l.guard->FromCommand(ParseCommand(R"({"id":2,"method":"Storage.getCookies"})"));
  EXPECT_EQ(r.reply, "");
}

// Before Enter, PlainError returns the raw answer as it is. After Enter it keeps only code and
// message, so the data naming frame F9 is dropped. An answer with a result passes unchanged.
TEST_F(DocumentsOnlyTest, ErrorAnswersArePlain) {
  Message m;
  m.id = 5;
  m.sessionId = "S";
  m.error = R"({"code":-32602,"message":"Invalid params","data":"frame F9 on https://x/"})";
  const std::string raw = R"({"id":5,"sessionId":"S","error":)" + m.error + "}";
  GuardLock lock(g_.Mutex());
  EXPECT_EQ(g_.rooms().documents.PlainError(m, raw), raw);
  g_.rooms().documents.Enter();
  EXPECT_EQ(g_.rooms().documents.PlainError(m, raw),
            R"({"id":5,"sessionId":"S","error":{"code":-32602,"message":"Invalid params"}})");
  Message ok;
  ok.id = 6;
  ok.result = "{}";
  EXPECT_EQ(g_.rooms().documents.PlainError(ok, R"({"id":6,"result":{}})"), R"({"id":6,"result":{}})");
}

TEST_F(DocumentsOnlyTest, ACommitHoldsCommandsUntilTheFramesAreReadAgain) {
  const std::string d = Domain();
  std::shared_ptr<NavGuard> nt = SetUpGuard(R"({"holdsDocuments":true})");
  EXPECT_FALSE(nt->historyLocked);
  const std::string evaluate = R"({"id":1,"method":"Runtime.evaluate","params":{"expression":"1"},"sessionId":"S"})";
  std::vector<std::string> reads;
  {
    GuardLock lock(g_.Mutex());
    for (int i = 0; i < 2; ++i) {
      // Two commits each send a Page.getFrameTree, and both reads share the one frames gate taken
      // below.
      for (std::string& c : g_.rooms().navs.Event(
               nt, Event("Page.frameNavigated", "G",
                         R"({"frame":{"id":"T","loaderId":"L","url":"https://other.test/"},"type":"Navigation"})"))) {
        reads.push_back(std::move(c));
      }
    }
  }
  ASSERT_EQ(Methods(reads), (std::vector<std::string>{"Page.getFrameTree", "Page.getFrameTree"}));
  std::shared_ptr<base::Signal> gate = nt->framesGate;
  ASSERT_TRUE(gate);
  // While a read is still out, a page command is handed the gate to wait on rather than a reply.
  EXPECT_EQ(Send(evaluate).wait, gate);
  GuardLock lock(g_.Mutex());
  AnswerLocked(g_, reads[0], kCleanTree);
  // After the first, clean answer, Closed() is still false, because the second read is still out.
  EXPECT_FALSE(gate->Closed());
  AnswerLocked(g_, reads[1],
               R"({"frameTree":{"frame":{"id":"T","url":"https://other.test/","securityOrigin":"https://other.test"},)"
               R"("childFrames":[{"frame":{"id":"F","url":"https://app.)" +
                   d + R"(/","securityOrigin":"https://app.)" + d + R"("}}]}})");
  // The second answer, holding protected frame F, makes Closed() true, clears framesGate and locks
  // the history.
  EXPECT_TRUE(gate->Closed());
  EXPECT_EQ(nt->framesGate, nullptr);
  EXPECT_TRUE(nt->historyLocked);
  lock.unlock();
  // With history locked, evaluate is refused, while Page.navigate and Network.enable get no
  // refusal.
  EXPECT_EQ(Send(evaluate).reply, Refusal(1, "S", "the target's history may restore a protected document"));
  EXPECT_EQ(Send(R"({"id":2,"method":"Page.navigate","params":{"url":"https://other.test/"},"sessionId":"S"})").reply,
            "");
  EXPECT_EQ(Send(R"({"id":3,"method":"Network.enable","sessionId":"S"})").reply, "");

  // A read the browser never answers opens the gate after its time, and
  // counts as a protected frame.
  lock.lock();
  // Unlocks by hand so the test can see that the expiry locks the history again.
  nt->historyLocked = false;
  std::vector<std::string> late = g_.rooms().navs.Event(
      nt, Event("Page.frameNavigated", "G", R"({"frame":{"id":"T","loaderId":"M","url":"https://other.test/"}})"));
  ASSERT_EQ(late.size(), 1u);
  gate = nt->framesGate;
  // A gate is not expired at its start; at kFramesGateFor past it, it is expired and counts as a
  // protected frame.
  g_.rooms().documents.ExpireGates(std::chrono::steady_clock::now());
  EXPECT_FALSE(gate->Closed());
  g_.rooms().documents.ExpireGates(std::chrono::steady_clock::now() + kFramesGateFor);
  EXPECT_TRUE(gate->Closed());
  EXPECT_TRUE(nt->historyLocked);
  // Its answer, when it comes at last, opens nothing new.
  AnswerLocked(g_, late[0], kCleanTree);
  EXPECT_EQ(nt->framesGate, nullptr);
}

}  // namespace
}  // namespace zelk::caps::cdp
