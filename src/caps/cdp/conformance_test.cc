// History conformance: the history lock's command rule, remembered history
// refusals and a new page's first history check, over scripted answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "caps/cdp/guard.h"
#include "caps/cdp/guard_test_util.h"
#include "caps/cdp/navguard_test_util.h"

namespace zelk::caps::cdp {
namespace {

using testing::AddNavGuard;
using testing::AddSession;
using testing::AnswerLocked;
using testing::Domain;
using testing::Info;
using testing::Logged;
using testing::Methods;
using testing::Read;

// The refusal reason the first test expects for every command a history-locked page may not send.
const std::string kMayRestore = "the target's history may restore a protected document";

// Builds a scripted answer with id 1 from a raw result text and an optional error text; the cases
// give an empty result when they script an error answer.
Message Answer(std::string result, std::string error = "") {
  Message m;
  m.id = 1;
  m.result = std::move(result);
  m.error = std::move(error);
  return m;
}

// A relay session RELAY; a plain page P (session SP, guard G ready) and a
// service worker W (session SW, guard GW ready).
class ConformanceTest : public ::testing::Test {
 protected:
  // GW is flagged as a worker so the first test can show that a worker's session escapes its
  // guard's history lock while the page session SP does not.
  void SetUp() override {
    d_ = Domain();
    g_.SetRelaySession("RELAY");
    g_.ObserveAll({Info("P", "page", "https://other.test/"), Info("W", "service_worker", "https://other.test/sw.js")});
    AddSession(g_, "SP", "P", "page");
    AddSession(g_, "SW", "W", "service_worker");
    nav_ = AddNavGuard(g_, "P", "G");
    worker_ = AddNavGuard(g_, "W", "GW");
    worker_->worker = true;
  }

  std::string d_;
  Logged l_;
  // Binds to the guard owned by l_, so l_ must stay declared before g_ or the reference would read
  // an unconstructed member.
  Guard& g_ = *l_.guard;
  std::shared_ptr<NavGuard> nav_, worker_;
};

// The lock's rule traced: navigation, history reads, domain enable/disable and a plain reload
// pass. A reload whose scriptToEvaluateOnLoad is null passes like one without it, while a script
// string is refused. Evaluation, DOM.enable and an unknown Runtime method are refused too.
TEST_F(ConformanceTest, AHistoryLockedPageTakesOnlyNavigationHistoryAndDomainSwitches) {
  struct Case {
    std::string msg;
    bool passes;
  };
  const std::vector<Case> cases = {
      {R"({"id":1,"method":"Page.navigate","params":{"url":"https://other.test/next"},"sessionId":"SP"})", true},
      {R"({"id":2,"method":"Network.enable","sessionId":"SP"})", true},
      {R"({"id":3,"method":"Runtime.disable","sessionId":"SP"})", true},
      {R"({"id":4,"method":"Page.reload","params":{"scriptToEvaluateOnLoad":null},"sessionId":"SP"})", true},
      {R"({"id":5,"method":"Page.reload","sessionId":"SP"})", true},
      {R"({"id":6,"method":"Page.getNavigationHistory","sessionId":"SP"})", true},
      {R"({"id":7,"method":"Runtime.evaluate","params":{"expression":"1"},"sessionId":"SP"})", false},
      {R"({"id":8,"method":"DOM.enable","sessionId":"SP"})", false},
      {R"({"id":9,"method":"Page.reload","params":{"scriptToEvaluateOnLoad":"1"},"sessionId":"SP"})", false},
      {R"({"id":10,"method":"Runtime.enableSomething","sessionId":"SP"})", false},
  };
  // The lock is set directly on the record, so only Rule is exercised, not the evidence that would
  // file it.
  nav_->historyLocked = true;
  for (const Case& tc : cases) {
    ParsedCommand p = ParseCommand(tc.msg);
    ASSERT_TRUE(p.command) << tc.msg;
    CommandResult r = g_.FromCommand(p);
    if (tc.passes) {
      // A passing command must come out byte for byte as sent; the reply is printed on failure to
      // show which refusal got in the way.
      EXPECT_EQ(r.forward, tc.msg) << r.reply;
    } else {
      // The refusal carries the command's own id and session, so the reply goes back on SP.
      EXPECT_EQ(r.reply, Refusal(p.command->id, "SP", kMayRestore)) << tc.msg;
    }
  }
  // A worker's session is not judged by its guard's history lock, and an
  // unlocked page takes everything.
  worker_->historyLocked = true;
  const std::string workerEval =
      R"({"id":11,"method":"Runtime.evaluate","params":{"expression":"1"},"sessionId":"SW"})";
  EXPECT_EQ(g_.FromCommand(ParseCommand(workerEval)).forward, workerEval);
  nav_->historyLocked = false;
  const std::string eval = R"({"id":12,"method":"Runtime.evaluate","params":{"expression":"1"},"sessionId":"SP"})";
  EXPECT_EQ(g_.FromCommand(ParseCommand(eval)).forward, eval);
}

// Traces Status. An empty history at index -1 is clean. A missing or textual index, an index past
// the entries, -1 with entries, no entries, an entry without a URL, an error and a non-object
// result are incomplete. Any protected URL wins, even a typed one or one after an incomplete
// entry. So does a URL that does not parse.
TEST_F(ConformanceTest, HistoryStatus) {
  struct Case {
    std::string name, result, error;
    HistoryState want;
  };
  // A protected origin; appending "x" keeps a URL on it, as the second protected case relies on.
  const std::string p = "https://app." + d_ + "/";
  const std::vector<Case> cases = {
      {"empty and at -1", R"({"currentIndex":-1,"entries":[]})", "", HistoryState::kClean},
      {"one clean entry", R"({"currentIndex":0,"entries":[{"id":1,"url":"https://other.test/","userTypedURL":""}]})",
       "", HistoryState::kClean},
      {"no current index", R"({"entries":[]})", "", HistoryState::kIncomplete},
      {"index as text", R"({"currentIndex":"0","entries":[{"id":1,"url":"https://other.test/"}]})", "",
       HistoryState::kIncomplete},
      {"index past the entries", R"({"currentIndex":1,"entries":[{"id":1,"url":"https://other.test/"}]})", "",
       HistoryState::kIncomplete},
      {"-1 with entries", R"({"currentIndex":-1,"entries":[{"id":1,"url":"https://other.test/"}]})", "",
       HistoryState::kIncomplete},
      {"no entries", R"({"currentIndex":-1})", "", HistoryState::kIncomplete},
      {"an entry without a URL", R"({"currentIndex":0,"entries":[{"id":1,"url":""}]})", "", HistoryState::kIncomplete},
      {"a typed protected URL", R"({"currentIndex":0,"entries":[{"id":1,"url":"","userTypedURL":")" + p + R"("}]})", "",
       HistoryState::kProtected},
      {"protected after an incomplete entry", R"({"entries":[{"id":1},{"id":2,"url":")" + p + R"(x"}]})", "",
       HistoryState::kProtected},
      {"a URL that does not parse", R"({"currentIndex":0,"entries":[{"id":1,"url":"http://[bad"}]})", "",
       HistoryState::kProtected},
      {"an error", "", R"({"code":-32000,"message":"x"})", HistoryState::kIncomplete},
      {"not an object", "[]", "", HistoryState::kIncomplete},
  };
  // Status is called without the guard's lock, as an answer reading uses only the origins.
  for (const Case& tc : cases) EXPECT_EQ(g_.rooms().history.Status(Answer(tc.result, tc.error)), tc.want) << tc.name;
}

// Remember files protected entries by their id as text. Of the four protected entries here, only
// the integer id 3 (protected through its typed URL) is kept. The ids -1, 1.5 and "7" are dropped,
// and the clean entry 4 is never filed.
TEST_F(ConformanceTest, ProtectedEntriesAreRememberedAndRefusedWithoutAHistoryRead) {
  const std::string p = "https://app." + d_ + "/";
  const Message history = Answer(R"({"currentIndex":0,"entries":[)"
                                 R"({"id":3,"url":"","userTypedURL":")" +
                                 p +
                                 R"("},)"
                                 R"({"id":-1,"url":")" +
                                 p +
                                 R"(a"},)"
                                 R"({"id":1.5,"url":")" +
                                 p +
                                 R"(b"},)"
                                 R"({"id":"7","url":")" +
                                 p +
                                 R"(c"},)"
                                 R"({"id":4,"url":"https://other.test/"}]})");
  {
    GuardLock lock(g_.Mutex());
    // A null guard is accepted. Together with the error answer on the next line, it must leave the
    // page unlocked, as checked just after.
    g_.rooms().history.Remember(nullptr, history);
    g_.rooms().history.Remember(nav_.get(), Answer("", R"({"code":1,"message":"x"})"));
    EXPECT_FALSE(nav_->historyLocked);
    g_.rooms().history.Remember(nav_.get(), history);
  }
  EXPECT_TRUE(nav_->historyLocked);
  // The map holds only key "3" with the protected-origin reason; the lock came from the third call
  // alone.
  EXPECT_EQ(nav_->protectedHistory, (std::map<std::string, std::string>{{"3", std::string(kOnProtectedOrigin)}}));

  const std::string entry3 =
      R"({"id":1,"method":"Page.navigateToHistoryEntry","params":{"entryId":3},"sessionId":"SP"})";
  // Entry 3 is refused straight from the filed map, and history stays false, so no history read is
  // asked for first.
  CommandResult refused = g_.FromCommand(ParseCommand(entry3));
  EXPECT_EQ(refused.reply, Refusal(1, "SP", kOnProtectedOrigin));
  EXPECT_FALSE(refused.history);
  // A textual entryId "3" does not match the filed key, and entry 4 was never filed; both need a
  // history read instead of a refusal.
  for (const std::string& other :
       {std::string(R"({"id":2,"method":"Page.navigateToHistoryEntry","params":{"entryId":"3"},"sessionId":"SP"})"),
        std::string(R"({"id":3,"method":"Page.navigateToHistoryEntry","params":{"entryId":4},"sessionId":"SP"})")}) {
    EXPECT_TRUE(g_.FromCommand(ParseCommand(other)).history) << other;
  }
}

// An unfiled entry 9 needs a history read. The read's result has one entry with a non-numeric id,
// so entry 9 is refused as unknown. Yet the protected entry 5 is still filed, so a later
// navigation to 5 is refused without another read.
TEST_F(ConformanceTest, AHistoryReadThatIsPartlyMalformedStillFilesItsProtectedEntries) {
  const std::string msg = R"({"id":1,"method":"Page.navigateToHistoryEntry","params":{"entryId":9},"sessionId":"SP"})";
  ParsedCommand p = ParseCommand(msg);
  ASSERT_TRUE(g_.FromCommand(p).history);
  const json::Value history =
      testing::Parsed(R"({"currentIndex":0,"entries":[{"id":"odd","url":"https://other.test/"},)"
                      R"({"id":5,"url":"https://app.)" +
                      d_ + R"(/"}]})");
  EXPECT_EQ(g_.AfterHistory(*p.command, true, &history).reply,
            Refusal(1, "SP", "can't tell where the history entry leads"));
  const std::string five = R"({"id":2,"method":"Page.navigateToHistoryEntry","params":{"entryId":5},"sessionId":"SP"})";
  EXPECT_EQ(g_.FromCommand(ParseCommand(five)).reply, Refusal(2, "SP", kOnProtectedOrigin));
}

// Traces InitialFrame. A protected URL, security origin or unreachable URL gives kProtected even
// when the frame's id is not the target's. Otherwise a different id, an empty URL, no origin, no
// frame or an error leave the evidence incomplete.
TEST_F(ConformanceTest, InitialFrameStatus) {
  const std::string p = "https://app." + d_;
  auto tree = [](const std::string& frame) { return R"({"frameTree":{"frame":)" + frame + "}}"; };
  struct Case {
    std::string name, result, error;
    HistoryState want;
  };
  const std::vector<Case> cases = {
      {"clean", tree(R"({"id":"P","url":"https://other.test/","securityOrigin":"https://other.test"})"), "",
       HistoryState::kClean},
      {"protected URL", tree(R"({"id":"P","url":")" + p + R"(/","securityOrigin":"https://other.test"})"), "",
       HistoryState::kProtected},
      {"protected origin of another frame id",
       tree(R"({"id":"X","url":"https://other.test/","securityOrigin":")" + p + R"("})"), "", HistoryState::kProtected},
      {"protected unreachable URL",
       tree(R"({"id":"P","url":"chrome-error://chromewebdata/","securityOrigin":"://","unreachableUrl":")" + p +
            R"(/"})"),
       "", HistoryState::kProtected},
      {"another frame id", tree(R"({"id":"X","url":"https://other.test/","securityOrigin":"https://other.test"})"), "",
       HistoryState::kIncomplete},
      {"no URL yet", tree(R"({"id":"P","url":"","securityOrigin":"https://other.test"})"), "",
       HistoryState::kIncomplete},
      {"no origin", tree(R"({"id":"P","url":"https://other.test/"})"), "", HistoryState::kIncomplete},
      {"no frame", R"({"frameTree":{}})", "", HistoryState::kIncomplete},
      {"an error", "", R"({"code":-32000,"message":"x"})", HistoryState::kIncomplete},
  };
  // "P" is the target whose main frame id the answer must carry.
  for (const Case& tc : cases)
    EXPECT_EQ(g_.rooms().history.InitialFrame("P", Answer(tc.result, tc.error)), tc.want) << tc.name;
}

// --- The first history check of a new page --------------------------------

struct Check {
  // Names the case in the trace of a failing expectation.
  std::string name;
  std::string history;
  // An empty info stands for the browser's "no target with given id" error.
  std::string info;      // the Target.getTargetInfo result; "" answers an error
  std::string frame;     // the Page.getFrameTree result, when one is read
  // Empty when the frame answer must end the check without a second read.
  std::string history2;  // the second history read's result, when one is made
  // The expected history lock once the reads are answered.
  bool locked = false;
  // True when the guard must end done with no retry request; false when exactly one retry must be
  // asked for.
  bool settled = true;  // else a retry was asked for
};

// A guard with the relay session RELAY and a plain page P; `retries`
// records the relay's retry requests (none hooked when null).
struct PageGuard {
  // Declared before g, which binds to the guard it owns.
  Logged l;
  Guard& g = *l.guard;
  std::shared_ptr<NavGuard> nt;

  // A null `retries` hooks no relay, so no retry can be scheduled and incomplete evidence must
  // lock and settle instead.
  explicit PageGuard(std::vector<std::shared_ptr<NavGuard>>* retries) {
    g.SetRelaySession("RELAY");
    g.ObserveAll({Info("P", "page", "https://other.test/")});
    if (retries != nullptr) {
      g.SetRelay(nullptr, [retries](const std::shared_ptr<NavGuard>& n) { retries->push_back(n); });
    }
  }

  // Sets the page's guard up (lock held); gives its first history read.
  std::string Start() ZELK_REQUIRES(kGuardLock) {
    // Answers the attach with session G, then each follow-up command with "{}". Only the last
    // batch is kept and must be the single history read.
    std::vector<std::string> attach = g.rooms().navs.Touch("P", "page");
    nt = g.rooms().navs.State().navTargets.at("P");
    std::vector<std::string> after;
    for (const std::string& s : AnswerLocked(g, attach[0], R"({"sessionId":"G"})")) after = AnswerLocked(g, s, "{}");
    EXPECT_EQ(Methods(after), std::vector<std::string>{"Page.getNavigationHistory"});
    // Returns an empty string rather than indexing an empty batch; the expectation above already
    // records that failure.
    return after.empty() ? std::string() : after[0];
  }

  // Answers the check's reads as the case says (lock held).
  void Run(const Check& tc, const std::string& historyRead) ZELK_REQUIRES(kGuardLock) {
    // The chain is: history answer, then Target.getTargetInfo on RELAY; its answer gives either
    // nothing or Page.getFrameTree on G. The frame answer gives either nothing or a second history
    // read, whose answer ends the check.
    std::vector<std::string> next = AnswerLocked(g, historyRead, tc.history);
    ASSERT_EQ(Methods(next), std::vector<std::string>{"Target.getTargetInfo"});
    testing::Sent info = Read(next[0]);
    EXPECT_EQ(info.session, "RELAY");
    EXPECT_EQ(Encode(info.params), R"({"targetId":"P"})");
    next = tc.info.empty()
               ? AnswerLocked(g, next[0], "", R"({"code":-32602,"message":"No target with given id found"})")
               : AnswerLocked(g, next[0], tc.info);
    // With no frame scripted, the info answer must already have settled the guard or asked for a
    // retry.
    if (tc.frame.empty()) {
      EXPECT_TRUE(next.empty());
      return;
    }
    ASSERT_EQ(Methods(next), std::vector<std::string>{"Page.getFrameTree"});
    EXPECT_EQ(Read(next[0]).session, "G");
    next = AnswerLocked(g, next[0], tc.frame);
    if (tc.history2.empty()) {
      EXPECT_TRUE(next.empty());
      return;
    }
    ASSERT_EQ(Methods(next), std::vector<std::string>{"Page.getNavigationHistory"});
    EXPECT_TRUE(AnswerLocked(g, next[0], tc.history2).empty());
  }

  // An exact match against every log line captured so far.
  bool Logs(const std::string& line) const {
    return std::find(l.lines->begin(), l.lines->end(), line) != l.lines->end();
  }
};

// Logged only when the check goes on to the main frame, so the first check test expects it exactly
// for the cases with a frame.
const std::string kConfirming = "cdp: confirming a target's initial frame while its setup evidence is incomplete";
const std::string kCleanHistory =
    R"({"currentIndex":0,"entries":[{"id":1,"url":"https://other.test/","userTypedURL":""}]})";
// Without a current index, Status gives kIncomplete, as the HistoryStatus case "no current index"
// shows.
const std::string kIncompleteHistory = R"({"entries":[]})";
const std::string kInfo = R"({"targetInfo":{"targetId":"P","type":"page","url":"https://other.test/"}})";
const std::string kFrame =
    R"({"frameTree":{"frame":{"id":"P","url":"https://other.test/","securityOrigin":"https://other.test"}}})";
// A clean frame whose id is not P: incomplete rather than protected, which drives the retry cases.
const std::string kOtherFrame =
    R"({"frameTree":{"frame":{"id":"X","url":"https://other.test/","securityOrigin":"https://other.test"}}})";

// Clean history and info settle unlocked. A protected entry (even one with an unfiled negative id)
// settles locked, and so do info of another target, refused info, info without a target and a
// protected info URL. Incomplete history or a blank info URL leads to the frame; a clean frame and
// second history settle unlocked. An incomplete frame or second history asks for a retry, and a
// protected one locks.
TEST(InitialCheckTest, EvidenceSettlesTheGuardOrAsksForARetry) {
  const std::string p = "https://app." + Domain() + "/";
  const std::string blank = R"({"targetInfo":{"targetId":"P","type":"page","url":""}})";
  const std::vector<Check> cases = {
      {"clean history and URL", kCleanHistory, kInfo, "", "", false, true},
      {"a protected entry with a negative id", R"({"currentIndex":0,"entries":[{"id":-2,"url":")" + p + R"("}]})",
       kInfo, "", "", true, true},
      {"info of another target", kCleanHistory, R"({"targetInfo":{"targetId":"Q","url":"https://other.test/"}})", "",
       "", true, true},
      {"info refused", kCleanHistory, "", "", "", true, true},
      {"info without a target", kCleanHistory, "{}", "", "", true, true},
      {"a protected URL in the info", kCleanHistory,
       R"({"targetInfo":{"targetId":"P","type":"page","url":")" + p + R"("}})", "", "", true, true},
      {"incomplete history, clean frame and history", kIncompleteHistory, kInfo, kFrame, kCleanHistory, false, true},
      {"no URL yet, clean frame and history", kCleanHistory, blank, kFrame, kCleanHistory, false, true},
      {"a frame of another id", kIncompleteHistory, kInfo, kOtherFrame, "", false, false},
      {"a frame answer that does not decode", kIncompleteHistory, kInfo, "null", "", false, false},
      {"a protected frame", kIncompleteHistory, kInfo,
       R"({"frameTree":{"frame":{"id":"P","url":")" + p + R"(","securityOrigin":"https://other.test"}}})", "", true,
       true},
      {"the second history still incomplete", kIncompleteHistory, kInfo, kFrame, kIncompleteHistory, false, false},
      {"the second history protected", kIncompleteHistory, kInfo, kFrame,
       R"({"currentIndex":0,"entries":[{"id":4,"url":")" + p + R"("}]})", true, true},
  };
  for (const Check& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::shared_ptr<NavGuard>> retries;
    PageGuard pg(&retries);
    // Held across Start and Run, both of which require the guard's lock.
    GuardLock lock(pg.g.Mutex());
    pg.Run(tc, pg.Start());
    EXPECT_EQ(pg.nt->done, tc.settled);
    EXPECT_FALSE(pg.nt->failed);
    EXPECT_EQ(pg.nt->historyLocked, tc.locked);
    // At most one retry request per case, and it must name this page's own guard.
    ASSERT_EQ(retries.size(), tc.settled ? 0u : 1u);
    if (!retries.empty()) {
      EXPECT_EQ(retries[0], pg.nt);
    }
    EXPECT_EQ(pg.Logs(kConfirming), !tc.frame.empty());
  }
}

// After a retry request, RetryInitial gives a fresh history read on G. Clean evidence then settles
// the guard unlocked, and a settled guard gets no further retry.
TEST(InitialCheckTest, ARetryStartsAgainWithTheHistory) {
  std::vector<std::shared_ptr<NavGuard>> retries;
  PageGuard pg(&retries);
  {
    GuardLock lock(pg.g.Mutex());
    pg.Run({"a frame of another id", kIncompleteHistory, kInfo, kOtherFrame, "", false, false}, pg.Start());
  }
  ASSERT_EQ(retries.size(), 1u);
  // Called after the lock scope has closed.
  std::optional<std::string> retry = pg.g.RetryInitial(pg.nt);
  ASSERT_TRUE(retry);
  EXPECT_EQ(Read(*retry).method, "Page.getNavigationHistory");
  EXPECT_EQ(Read(*retry).session, "G");
  {
    GuardLock lock(pg.g.Mutex());
    pg.Run({"now clean", kCleanHistory, kInfo, "", "", false, true}, *retry);
  }
  EXPECT_TRUE(pg.nt->done && !pg.nt->failed && !pg.nt->historyLocked);
  EXPECT_FALSE(pg.g.RetryInitial(pg.nt)) << "settled";
}

// No retry command once the core is lost, once P's entry holds a different guard, or once target P
// is destroyed.
TEST(InitialCheckTest, NoRetryForAGuardThatIsLostOrReplaced) {
  for (std::string how : {"lost", "replaced", "forgotten"}) {
    std::vector<std::shared_ptr<NavGuard>> retries;
    PageGuard pg(&retries);
    {
      GuardLock lock(pg.g.Mutex());
      pg.Run({"a frame of another id", kIncompleteHistory, kInfo, kOtherFrame, "", false, false}, pg.Start());
      if (how == "lost") pg.g.rooms().core.SetLost();
      // pg.nt is no longer the guard filed for P.
      if (how == "replaced") pg.g.rooms().navs.State().navTargets["P"] = std::make_shared<NavGuard>();
      if (how == "forgotten") pg.g.rooms().targets.Destroyed("P");
    }
    EXPECT_FALSE(pg.g.RetryInitial(pg.nt)) << how;
  }
}

// With no retry hook, the incomplete frame case locks the history and settles. The guard's ready
// signal ends up closed, and it is not failed.
TEST(InitialCheckTest, WithoutARetryHookIncompleteEvidenceLocksTheHistory) {
  PageGuard pg(nullptr);
  GuardLock lock(pg.g.Mutex());
  pg.Run({"a frame of another id", kIncompleteHistory, kInfo, kOtherFrame, "", true, true}, pg.Start());
  EXPECT_TRUE(pg.nt->done && !pg.nt->failed);
  EXPECT_TRUE(pg.nt->historyLocked);
  EXPECT_TRUE(pg.nt->ready->Closed());
}

}  // namespace
}  // namespace zelk::caps::cdp
