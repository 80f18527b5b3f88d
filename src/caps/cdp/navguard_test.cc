// The navigation guard over scripted browser answers: what it sends to set
// itself up, what it does with navigation events on its own session, and
// how target confirmation settles.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "caps/cdp/guard.h"
#include "caps/cdp/guard_test_util.h"
#include "caps/cdp/navguard_test_util.h"

namespace zelk::caps::cdp {
namespace {

using testing::AddSession;
using testing::AnswerLocked;
using testing::Domain;
using testing::Event;
using testing::Info;
using testing::Logged;
using testing::Methods;
using testing::Read;

// The refusal text for commands on a target whose guard is missing, not ready or failed, or whose
// confirmation is pending or failed. A failed confirmation with a reason appends ": " and the
// reason.
const std::string kNotGuarded = "zelk can't keep wendle's origin out of this target";

class NavGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A relay session is required before Touch attaches anything. The four targets cover a page,
    // an iframe, a service worker, and an "other" type that never gets a guard.
    g_.SetRelaySession("RELAY");
    g_.ObserveAll({Info("T", "page", "https://other.test/"), Info("I", "iframe", "https://other.test/f"),
                   Info("W", "service_worker", "https://other.test/sw.js"), Info("X", "other", "")});
    // Client sessions S, SI and SW are mapped to their targets, so FromCommand can apply the
    // command rules to them.
    AddSession(g_, "S", "T", "page");
    AddSession(g_, "SI", "I", "iframe");
    AddSession(g_, "SW", "W", "service_worker");
  }

  // Attaches the guard of `target` as `own` and answers every set-up step;
  // gives the commands sent after the last step.
  std::vector<std::string> SetUpGuard(const std::string& target, const std::string& type, const std::string& own)
      ZELK_REQUIRES(kGuardLock) {
    // Touch yields exactly one attach. Answering it with `own` as the session id records the guard
    // session and yields the set-up steps, each answered with "{}".
    std::vector<std::string> attach = g_.rooms().navs.Touch(target, type);
    EXPECT_EQ(Methods(attach), std::vector<std::string>{"Target.attachToTarget"});
    if (attach.empty()) return {};
    std::vector<std::string> steps = AnswerLocked(g_, attach[0], R"({"sessionId":")" + own + R"("})");
    std::vector<std::string> after;
    for (const std::string& s : steps) {
      // Only the answer to the last step yields commands; for a page that is the
      // Page.getNavigationHistory read, which is left unanswered for the caller.
      for (std::string& c : AnswerLocked(g_, s, "{}")) after.push_back(std::move(c));
    }
    return after;
  }

  // Returns only the reply, which is empty when the command was forwarded instead of refused.
  std::string Refused(const std::string& msg) {
    CommandResult r = g_.FromCommand(ParseCommand(msg));
    return r.reply;
  }

  Logged l_;
  Guard& g_ = *l_.guard;
};

TEST_F(NavGuardTest, SetUpStepsPerTargetType) {
  struct Case {
    std::string target, type;
    std::vector<std::string> steps;
    bool history;  // a page reads its history before it is ready
  };
  // Pages and iframes get all five steps in this order, while a service worker gets only
  // Network.enable.
  const std::vector<std::string> five = {"Fetch.enable", "Network.enable", "Network.setBypassServiceWorker",
                                         "Runtime.enable", "Page.enable"};
  for (const Case& tc : std::vector<Case>{{"T", "page", five, true},
                                          {"I", "iframe", five, false},
                                          {"W", "service_worker", {"Network.enable"}, false}}) {
    GuardLock lock(g_.Mutex());
    std::vector<std::string> attach = g_.rooms().navs.Touch(tc.target, tc.type);
    ASSERT_EQ(attach.size(), 1u);
    testing::Sent a = Read(attach[0]);
    EXPECT_EQ(a.session, "RELAY");
    // The attach goes out on the relay session with flatten set, so the guard's session is a flat
    // session id on the same connection.
    EXPECT_EQ(Encode(a.params), R"({"flatten":true,"targetId":")" + tc.target + R"("})");
    // A second touch sends nothing.
    EXPECT_TRUE(g_.rooms().navs.Touch(tc.target, tc.type).empty());
    // The guard is recorded at Touch, before its attach is answered, so the test can watch `done`
    // change as the steps are answered.
    std::shared_ptr<NavGuard> nt = g_.rooms().navs.State().navTargets.at(tc.target);
    std::vector<std::string> steps = AnswerLocked(g_, attach[0], R"({"sessionId":"G-)" + tc.target + R"("})");
    EXPECT_EQ(Methods(steps), tc.steps) << tc.type;
    for (const std::string& s : steps) EXPECT_EQ(Read(s).session, "G-" + tc.target);
    // Network.enable is step 1 of the five and step 0 of the single step. Its params zero all
    // three buffer sizes.
    EXPECT_EQ(Encode(Read(steps[tc.steps.size() == 1 ? 0 : 1]).params),
              R"({"maxPostDataSize":0,"maxResourceBufferSize":0,"maxTotalBufferSize":0})");
    std::vector<std::string> after;
    for (const std::string& s : steps) {
      // `done` stays false while any step is unanswered, including the last one.
      EXPECT_FALSE(nt->done);
      after = AnswerLocked(g_, s, "{}");
    }
    // A page reads its history after the last step and is done only once that read is answered; a
    // clean answer sends nothing more.
    if (tc.history) {
      ASSERT_EQ(Methods(after), std::vector<std::string>{"Page.getNavigationHistory"});
      EXPECT_FALSE(nt->done);
      EXPECT_TRUE(testing::AnswerInitialLocked(g_, after[0]).empty());
    } else {
      EXPECT_TRUE(after.empty());
    }
    EXPECT_TRUE(nt->done && !nt->failed) << tc.type;
    // The ready signal is closed on success, which releases commands waiting on the guard.
    EXPECT_TRUE(nt->ready->Closed());
    EXPECT_FALSE(nt->historyLocked);
  }
}

TEST_F(NavGuardTest, NoGuardWithoutARelaySessionOrForUnguardedTypes) {
  GuardLock lock(g_.Mutex());
  // No guard is started for the "other" and "browser" types or for an empty target id.
  EXPECT_TRUE(g_.rooms().navs.Touch("X", "other").empty());
  EXPECT_TRUE(g_.rooms().navs.Touch("B", "browser").empty());
  EXPECT_TRUE(g_.rooms().navs.Touch("", "page").empty());
  // With the relay session cleared even the page gets no attach, so its client session is refused
  // as not guarded.
  g_.rooms().core.SetRelaySession("");
  EXPECT_TRUE(g_.rooms().navs.Touch("T", "page").empty());
  lock.unlock();
  EXPECT_EQ(Refused(R"({"id":1,"method":"Runtime.evaluate","sessionId":"S"})"), Refusal(1, "S", kNotGuarded));
}

TEST_F(NavGuardTest, CommandsWaitForReadinessAndFailWithTheGuard) {
  // Each fault is run in a fresh guard so that one fault's state cannot leak into the next.
  enum Fault { kNone, kAttachError, kEmptySession, kStepError, kLostAfterReady, kDestroyed };
  const std::string evaluate = R"({"id":1,"method":"Runtime.evaluate","sessionId":"S"})";
  for (Fault f : {kNone, kAttachError, kEmptySession, kStepError, kLostAfterReady, kDestroyed}) {
    Logged l;
    Guard& g = *l.guard;
    g.SetRelaySession("RELAY");
    g.ObserveAll({Info("T", "page", "https://other.test/")});
    AddSession(g, "S", "T", "page");
    GuardLock lock(g.Mutex());
    std::vector<std::string> attach = g.rooms().navs.Touch("T", "page");
    std::shared_ptr<NavGuard> nt = g.rooms().navs.State().navTargets.at("T");
    lock.unlock();
    // Before the attach is answered the guard is not ready, and the command is refused.
    EXPECT_EQ(g.FromCommand(ParseCommand(evaluate)).reply, Refusal(1, "S", kNotGuarded)) << "not ready yet";
    lock.lock();
    // An attach answered with an error, or with an empty session id, fails the guard before any
    // step is sent.
    if (f == kAttachError || f == kEmptySession) {
      AnswerLocked(g, attach[0], f == kEmptySession ? R"({"sessionId":""})" : "",
                   f == kAttachError ? R"({"code":-32000,"message":"No target with given id"})" : "");
    } else {
      std::vector<std::string> steps = AnswerLocked(g, attach[0], R"({"sessionId":"G"})");
      std::vector<std::string> after;
      for (std::size_t i = 0; i < steps.size(); ++i) {
        // Only the third step, Network.setBypassServiceWorker of the page's five, gets an error
        // answer.
        bool fail = f == kStepError && i == 2;
        after = AnswerLocked(g, steps[i], fail ? "" : "{}", fail ? R"({"code":-32601,"message":"nope"})" : "");
      }
      // The history read exists only when the last step sent one; answering it completes set-up.
      if (!after.empty()) testing::AnswerInitialLocked(g, after[0]);
      // Losing the guard session after set-up fails a guard that was already ready.
      if (f == kLostAfterReady) g.rooms().navs.Detached("G");
      if (f == kDestroyed) g.rooms().targets.Destroyed("T");
    }
    // The ready signal is closed whether the guard succeeded or failed, so waiting commands never
    // hang.
    EXPECT_TRUE(nt->ready->Closed()) << f;
    EXPECT_EQ(nt->failed, f != kNone) << f;
    lock.unlock();
    CommandResult r = g.FromCommand(ParseCommand(evaluate));
    if (f == kNone) {
      EXPECT_EQ(r.forward, evaluate);
    } else if (f != kDestroyed) {
      EXPECT_EQ(r.reply, Refusal(1, "S", kNotGuarded)) << f;
    }
    // The attach error is logged with the browser's error object verbatim.
    if (f == kAttachError) {
      EXPECT_NE(
          std::find(
              l.lines->begin(), l.lines->end(),
              R"(cdp: couldn't guard a target's navigations: {"code":-32000,"message":"No target with given id"})"),
          l.lines->end());
    }
  }
}

TEST_F(NavGuardTest, AnAttachAnsweredAfterTheTargetWentIsUndone) {
  GuardLock lock(g_.Mutex());
  std::vector<std::string> attach = g_.rooms().navs.Touch("T", "page");
  // The target goes away while its attach is still unanswered.
  g_.rooms().targets.Destroyed("T");
  // The late answer opens a session that nothing needs. The guard detaches it on the relay session
  // and never records it.
  std::vector<std::string> out = AnswerLocked(g_, attach[0], R"({"sessionId":"G"})");
  ASSERT_EQ(Methods(out), std::vector<std::string>{"Target.detachFromTarget"});
  EXPECT_EQ(Read(out[0]).session, "RELAY");
  EXPECT_EQ(Encode(Read(out[0]).params), R"({"sessionId":"G"})");
  EXPECT_EQ(g_.rooms().navs.State().navSessions.count("G"), 0u);
}

TEST_F(NavGuardTest, OpenerFramesOfPagesWithProtectedFramesAreNotOrdinary) {
  const std::string d = Domain();
  GuardLock lock(g_.Mutex());
  // Execution contexts are filed on T for frames F1 and F2, with only F1's context in the default
  // world.
  testing::FileContext(g_, "T", "", 1, "", true, "F1", "u1");
  testing::FileContext(g_, "T", "", 2, "", false, "F2", "u2");
  std::shared_ptr<Target> page = g_.rooms().targets.Find("T");
  EXPECT_TRUE(g_.rooms().frames.OrdinaryOpenerFrame(*page, "F1"));
  EXPECT_FALSE(g_.rooms().frames.OrdinaryOpenerFrame(*page, "F2"));  // not the default world
  EXPECT_FALSE(g_.rooms().frames.OrdinaryOpenerFrame(*page, "F3"));
  // An iframe child of T on the protected origin marks T as known to hold protected frames. From
  // then on none of T's frames count as ordinary openers.
  TargetInfo frame = Info("IF", "iframe", "https://app." + d + "/");
  frame.parentFrameId = "T";
  (void)g_.rooms().targets.Observe(frame);
  EXPECT_TRUE(g_.rooms().frames.KnownProtected("T"));
  EXPECT_FALSE(g_.rooms().frames.OrdinaryOpenerFrame(*page, "F1"));
}

TEST_F(NavGuardTest, PausedRequestsOnTheGuardSession) {
  const std::string d = Domain();
  GuardLock lock(g_.Mutex());
  SetUpGuard("T", "page", "G");
  std::shared_ptr<NavGuard> nt = g_.rooms().navs.State().navTargets.at("T");
  // Network id "net-client" is recorded as a request the client issued on T; its paused copy is
  // failed even though it is not a document.
  g_.rooms().clients.MarkCommitted(RequestKey{"T", "net-client"});
  struct Case {
    std::string url, type, frame, network;
    std::string want;  // the answer's method
    bool locks;        // the target's history
  };
  const std::string prot = "https://app." + d + "/x";
  // A protected image and an ordinary document continue, while a client's protected XHR and a
  // protected document are failed. A document in unknown frame F9 is failed without locking T's
  // history; only main-frame or frameless documents lock it.
  const std::vector<Case> cases = {
      {prot, "Image", "T", "n1", "Fetch.continueRequest", false},
      {"https://other.test/", "Document", "T", "n2", "Fetch.continueRequest", false},
      {prot, "XHR", "T", "net-client", "Fetch.failRequest", false},
      {prot, "Document", "F9", "n3", "Fetch.failRequest", false},
      {prot, "Document", "T", "n4", "Fetch.failRequest", true},
      {prot, "Document", "", "n5", "Fetch.failRequest", true},
  };
  int n = 0;
  for (const Case& tc : cases) {
    // Reset each round, so every case shows only whether its own request locks history.
    nt->historyLocked = false;
    std::string id = "p" + std::to_string(++n);
    std::vector<std::string> out = g_.rooms().navs.Event(
        nt, Event("Fetch.requestPaused", "G",
                  R"({"requestId":")" + id + R"(","networkId":")" + tc.network + R"(","frameId":")" + tc.frame +
                      R"(","resourceType":")" + tc.type + R"(","request":{"url":")" + tc.url + R"("}})"));
    ASSERT_EQ(out.size(), 1u) << tc.url << tc.type;
    testing::Sent s = Read(out[0]);
    EXPECT_EQ(s.method, tc.want) << tc.type << " " << tc.frame;
    EXPECT_EQ(s.session, "G");
    // A failed request always carries BlockedByClient as its reason; a continued one carries only
    // its id.
    std::string params = tc.want == "Fetch.failRequest"
                             ? R"({"errorReason":"BlockedByClient","requestId":")" + id + "\"}"
                             : R"({"requestId":")" + id + "\"}";
    EXPECT_EQ(Encode(s.params), params);
    EXPECT_EQ(nt->historyLocked, tc.locks) << tc.type << " " << tc.frame;
  }
  // The protected document paused in F9 records F9 as a blocked child of T.
  EXPECT_EQ(g_.rooms().targets.State().blockedChildren.at("F9"), "T");
  // A paused request without an id is left alone.
  EXPECT_TRUE(g_.rooms().navs.Event(nt, Event("Fetch.requestPaused", "G", R"({"request":{"url":"x"}})")).empty());
}

TEST_F(NavGuardTest, CommitsErrorPagesAndLoadingState) {
  const std::string d = Domain();
  GuardLock lock(g_.Mutex());
  SetUpGuard("T", "page", "G");
  std::shared_ptr<NavGuard> nt = g_.rooms().navs.State().navTargets.at("T");
  // Commits a main-frame navigation of T. Loader "L" is used unless a case needs a specific
  // loader.
  auto commit = [&](const std::string& url, const std::string& unreachable, const std::string& loader = "L") {
    GuardLockHeld();
    g_.rooms().navs.Event(nt, Event("Page.frameNavigated", "G",
                                    R"({"frame":{"id":"T","loaderId":")" + loader + R"(","url":")" + url +
                                        R"(","unreachableUrl":")" + unreachable + R"("},"type":"Navigation"})"));
  };
  commit("https://other.test/a", "");
  EXPECT_EQ(nt->commits, 1u);
  EXPECT_FALSE(nt->historyLocked);
  // An ordinary commit counts once and raises the revision, which a confirmation in progress
  // compares against.
  EXPECT_EQ(nt->revision, 1u);
  // The browser's error page for a protected URL.
  commit("chrome-error://chromewebdata/", "https://app." + d + "/0");
  EXPECT_TRUE(nt->historyLocked);
  EXPECT_EQ(nt->failCommit, 2u);
  EXPECT_TRUE(g_.rooms().navs.ErrorPageSession("S"));
  // Seventeen more error commits, /0 to /16, follow the earlier /0, making 18 failed URLs. Only
  // the newest 16 are kept, so both /0 entries drop and /1 to /16 remain.
  for (int i = 0; i < 17; ++i) commit("chrome-error://chromewebdata/", "https://app." + d + "/" + std::to_string(i));
  ASSERT_EQ(nt->failedURLs.size(), 16u);
  EXPECT_EQ(nt->failedURLs.front(), "https://app." + d + "/1");
  EXPECT_EQ(nt->failedURLs.back(), "https://app." + d + "/16");
  // A frame of the page commits nothing.
  std::uint64_t commits = nt->commits;
  // A frame with a parentId is not the main frame, so its navigation is not counted.
  g_.rooms().navs.Event(nt, Event("Page.frameNavigated", "G",
                                  R"({"frame":{"id":"F","parentId":"T","loaderId":"x","url":"https://other.test/"}})"));
  EXPECT_EQ(nt->commits, commits);

  // Sixty-four pending navigations are tracked; the sixty-fifth makes the
  // loading state unsure until the frame stops loading.
  for (int i = 0; i < 65; ++i) {
    // Each start uses a new loader id. Loaders L0 to L63 are tracked, and L64 is one too many and
    // makes the state unsure.
    g_.rooms().navs.Event(nt, Event("Page.frameStartedNavigating", "G",
                                    R"({"frameId":"T","loaderId":"L)" + std::to_string(i) +
                                        R"(","navigationType":"differentDocument","url":"https://other.test/"})"));
    EXPECT_EQ(nt->unsure, i == 64) << i;
  }
  EXPECT_TRUE(nt->loading);
  // Stopping loading on the main frame clears both unsure and loading, whatever was tracked.
  g_.rooms().navs.Event(nt, Event("Page.frameStoppedLoading", "G", R"({"frameId":"T"})"));
  EXPECT_FALSE(nt->unsure || nt->loading);
  // A commit clears the navigations started before its own.
  for (const char* loader : {"A", "B", "C"}) {
    g_.rooms().navs.Event(
        nt, Event("Page.frameStartedNavigating", "G",
                  std::string(R"({"frameId":"T","navigationType":"differentDocument","loaderId":")") + loader + "\"}"));
  }
  g_.rooms().navs.Event(nt, Event("Page.frameStartedNavigating", "G",
                                  R"({"frameId":"T","navigationType":"sameDocument","loaderId":"D"})"));
  // Committing B removes A and B. C is left, and the same-document start D is not among the
  // tracked loaders.
  commit("https://other.test/b", "", "B");
  EXPECT_EQ(nt->loaders.size(), 1u);
  EXPECT_EQ(nt->loaders.count("C"), 1u);
  // A loadingFailed whose requestId is C's loader ends C, and with it the page's loading.
  g_.rooms().navs.Event(nt, Event("Network.loadingFailed", "G", R"({"requestId":"C"})"));
  EXPECT_FALSE(nt->loading);
  // An event that cannot be parsed leaves the guard unable to tell, so it becomes unsure and
  // treats the page as loading.
  g_.rooms().navs.Event(nt, Event("Page.frameNavigated", "G", "not json"));
  EXPECT_TRUE(nt->unsure && nt->loading);
}

TEST_F(NavGuardTest, ErrorPageEventsAndUnheldStarts) {
  for (const char* m : {"Fetch.requestPaused", "Network.loadingFailed", "Target.attachedToTarget", "Inspector.detached",
                        "Page.frameNavigated", "Runtime.executionContextsCleared"}) {
    EXPECT_TRUE(ErrorPageEvent(m)) << m;
  }
  for (const char* m : {"Runtime.consoleAPICalled", "Page.javascriptDialogOpening", "DOM.documentUpdated", "Page"}) {
    EXPECT_FALSE(ErrorPageEvent(m)) << m;
  }
  // SS is a shared-worker session on W, used for the unheld checks below.
  AddSession(g_, "SS", "W", "shared_worker");
  struct Case {
    std::string msg;
    bool unheld;
  };
  // Only runIfWaitingForDebugger on a worker session starts unheld. A page session, another method
  // and an unknown session all do not.
  for (const Case& tc :
       std::vector<Case>{{R"({"id":1,"method":"Runtime.runIfWaitingForDebugger","sessionId":"SW"})", true},
                         {R"({"id":1,"method":"Runtime.runIfWaitingForDebugger","sessionId":"SS"})", true},
                         {R"({"id":1,"method":"Runtime.runIfWaitingForDebugger","sessionId":"S"})", false},
                         {R"({"id":1,"method":"Runtime.evaluate","sessionId":"SW"})", false},
                         {R"({"id":1,"method":"Runtime.runIfWaitingForDebugger","sessionId":"nobody"})", false}}) {
    EXPECT_EQ(g_.StartsUnheld(*ParseCommand(tc.msg).command), tc.unheld) << tc.msg;
  }
}

TEST_F(NavGuardTest, ASharedWorkerThatCrashesIsLetGo) {
  g_.ObserveAll({Info("SH", "shared_worker", "https://other.test/w.js")});
  GuardLock lock(g_.Mutex());
  SetUpGuard("SH", "shared_worker", "GS");
  std::shared_ptr<NavGuard> nt = g_.rooms().navs.State().navTargets.at("SH");
  // A crashed shared worker's guard is let go: its session is detached on the relay session, the
  // target and session are forgotten, and the guard is marked failed.
  std::vector<std::string> out = g_.rooms().navs.Event(nt, Event("Inspector.targetCrashed", "GS", "{}"));
  ASSERT_EQ(out.size(), 1u);
  testing::Sent s = Read(out[0]);
  EXPECT_EQ(s.method, "Target.detachFromTarget");
  EXPECT_EQ(s.session, "RELAY");
  EXPECT_EQ(Encode(s.params), R"({"sessionId":"GS"})");
  EXPECT_EQ(g_.rooms().navs.State().navTargets.count("SH"), 0u);
  EXPECT_EQ(g_.rooms().navs.State().navSessions.count("GS"), 0u);
  EXPECT_TRUE(nt->failed);
}

// Target confirmation: each case begins one on a ready page guard and
// answers its frame-tree read.
TEST_F(NavGuardTest, Confirmations) {
  const std::string d = Domain();
  struct Case {
    std::string name;
    std::string url;    // the target's URL as reported
    std::string frame;  // the frame tree's main frame
    bool failed;
    std::string reason;
    bool isProtected = false;
  };
  // The main frame's id must match the target (P) and its origin must not be empty. An about:blank
  // popup inherits its document and confirms only through a ready guard on its opener O.
  const std::vector<Case> cases = {
      {"ordinary", "https://other.test/",
       R"({"id":"P","url":"https://other.test/","securityOrigin":"https://other.test"})", false, ""},
      {"protected", "https://other.test/",
       R"({"id":"P","url":"https://app.)" + d + R"(/","securityOrigin":"https://app.)" + d + R"("})", false, "", true},
      {"wrong frame", "https://other.test/",
       R"({"id":"Q","url":"https://other.test/","securityOrigin":"https://other.test"})", true, ""},
      {"no origin", "https://other.test/", R"({"id":"P","url":"https://other.test/","securityOrigin":""})", true, ""},
      {"popup of a ready page", "about:blank",
       R"({"id":"P","url":"about:blank","securityOrigin":"https://other.test"})", false, ""},
      {"popup of a gone page", "about:blank", R"({"id":"P","url":"about:blank","securityOrigin":"https://other.test"})",
       true, "inherited document has a gone opener or parent"},
      {"popup of an unguarded page", "about:blank",
       R"({"id":"P","url":"about:blank","securityOrigin":"https://other.test"})", true,
       "inherited document has an unknown opener or parent; zelk never confirmed it"},
  };
  for (const Case& tc : cases) {
    Logged l;
    Guard& g = *l.guard;
    g.SetRelaySession("RELAY");
    // P is opened by O, which the popup cases rely on.
    g.ObserveAll({Info("O", "page", "https://other.test/o"), Info("P", "page", tc.url, "O")});
    AddSession(g, "SP", "P", "page");
    GuardLock lock(g.Mutex());
    // Brings a page guard to ready: attach, answer every step, then answer the history read with a
    // clean history.
    auto ready = [&](const std::string& target, const std::string& own) {
      GuardLockHeld();
      std::vector<std::string> attach = g.rooms().navs.Touch(target, "page");
      std::vector<std::string> after;
      for (const std::string& s : AnswerLocked(g, attach[0], R"({"sessionId":")" + own + "\"}")) {
        after = AnswerLocked(g, s, "{}");
      }
      testing::AnswerInitialLocked(g, after[0]);
      return g.rooms().navs.State().navTargets.at(target);
    };
    // The unguarded case never starts O's guard; the gone case starts it and then destroys O.
    if (tc.name != "popup of an unguarded page") ready("O", "GO");
    if (tc.name == "popup of a gone page") g.rooms().targets.Destroyed("O");
    std::shared_ptr<NavGuard> nt = ready("P", "GP");
    g.rooms().navs.BeginConfirm(*nt);
    // One frame-tree read is sent on P's guard session.
    std::vector<std::string> read = g.rooms().navs.ConfirmTarget(nt);
    ASSERT_EQ(Methods(read), std::vector<std::string>{"Page.getFrameTree"}) << tc.name;
    EXPECT_EQ(Read(read[0]).session, "GP");
    // One read at a time.
    EXPECT_TRUE(g.rooms().navs.ConfirmTarget(nt).empty());
    lock.unlock();
    // While the confirmation is pending, P's commands are refused.
    EXPECT_EQ(g.FromCommand(ParseCommand(R"({"id":1,"method":"Runtime.evaluate","sessionId":"SP"})")).reply,
              Refusal(1, "SP", kNotGuarded))
        << "pending";
    lock.lock();
    std::vector<std::string> more = AnswerLocked(g, read[0], R"({"frameTree":{"frame":)" + tc.frame + "}}");
    ASSERT_TRUE(nt->confirmation->done) << tc.name;
    EXPECT_EQ(nt->confirmation->failed, tc.failed) << tc.name;
    EXPECT_EQ(nt->confirmation->reason, tc.reason) << tc.name;
    EXPECT_EQ(g.rooms().targets.Find("P")->isProtected, tc.isProtected) << tc.name;
    // A confirmed protected document detaches the target, and later commands get the
    // protected-origin refusal.
    if (tc.isProtected) {
      EXPECT_EQ(Methods(more), std::vector<std::string>{"Target.detachFromTarget"});
    }
    lock.unlock();
    std::string reply = g.FromCommand(ParseCommand(R"({"id":2,"method":"Runtime.evaluate","sessionId":"SP"})")).reply;
    if (tc.isProtected) {
      EXPECT_EQ(reply, Refusal(2, "SP", kOnProtectedOrigin));
    } else if (tc.failed) {
      // A failed confirmation refuses with the plain text, or with ": " and the reason when there
      // is one.
      EXPECT_EQ(reply, Refusal(2, "SP", tc.reason.empty() ? kNotGuarded : kNotGuarded + ": " + tc.reason));
    } else {
      // A confirmed ordinary page forwards the command, so the reply is empty.
      EXPECT_EQ(reply, "") << tc.name;
    }
  }
}

TEST_F(NavGuardTest, AConfirmationOvertakenByNavigationReadsAgain) {
  const std::string d = Domain();
  GuardLock lock(g_.Mutex());
  SetUpGuard("T", "page", "G");
  std::shared_ptr<NavGuard> nt = g_.rooms().navs.State().navTargets.at("T");
  g_.rooms().navs.BeginConfirm(*nt);
  std::vector<std::string> first = g_.rooms().navs.ConfirmTarget(nt);
  ASSERT_EQ(first.size(), 1u);
  // A navigation starting after the read was sent makes its answer stale: another read goes out
  // and the confirmation stays open.
  g_.rooms().navs.Event(nt, Event("Page.frameStartedNavigating", "G",
                                  R"({"frameId":"T","loaderId":"L","navigationType":"differentDocument"})"));
  std::vector<std::string> again = AnswerLocked(
      g_, first[0],
      R"({"frameTree":{"frame":{"id":"T","url":"https://other.test/","securityOrigin":"https://other.test"}}})");
  ASSERT_EQ(Methods(again), std::vector<std::string>{"Page.getFrameTree"});
  EXPECT_FALSE(nt->confirmation->done);
  // The browser's error page for a protected URL confirms and is counted
  // as a commit of that URL.
  const std::string failed = "https://app." + d + "/secret";
  // The browser's error page with a protected unreachableUrl confirms the target, locks its
  // history and records the URL as a failed commit.
  AnswerLocked(g_, again[0],
               R"({"frameTree":{"frame":{"id":"T","url":"chrome-error://chromewebdata/","securityOrigin":"://",)"
               R"("unreachableUrl":")" +
                   failed + R"("}}})");
  EXPECT_TRUE(nt->confirmation->done && !nt->confirmation->failed);
  EXPECT_TRUE(nt->historyLocked);
  EXPECT_EQ(nt->failedURLs, std::vector<std::string>{failed});
}

}  // namespace
}  // namespace zelk::caps::cdp
