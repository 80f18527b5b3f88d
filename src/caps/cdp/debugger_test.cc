// The debugger gate over scripted DevTools transcripts: which commands pass,
// what their answers change, and what becomes of scripts and pauses.
#include "caps/cdp/debugger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "caps/cdp/debugger_test_util.h"
#include "caps/cdp/guard.h"
#include "loop/clock.h"

namespace zelk::caps::cdp {
namespace {

using testing::DebuggerWorld;
using testing::Methods;

// The refusal reason `Refuses` looks for when the gate keeps a target or its answers out.
constexpr std::string_view kProtected = "target is on wendle's origin";

bool Refuses(const std::string& reply, std::string_view reason) {
  // Matches the refusal prefix followed by the reason anywhere in the reply, so a refusal embedded
  // in a larger message still counts.
  return reply.find("zelk: refused: " + std::string(reason)) != std::string::npos;
}

TEST(DebuggerGateTest, CommandsBeforeAnyState) {
  struct Case {
    std::string method, session, params;
    std::string_view reason;  // "" allows
  };
  // An empty reason means the command passes, which Send reports as an empty reply.
  const std::vector<Case> cases = {
      {"Debugger.getScriptSource", "S1", R"({"scriptId":"1"})", kDebuggerMethods},
      {"Debugger.evaluateOnCallFrame", "S1", R"({"callFrameId":"-1.7.1","expression":"1"})", kDebuggerMethods},
      {"Debugger.setBreakpointByUrl", "S1", R"({"url":"https://site.test/app.js","lineNumber":1})", kDebuggerMethods},
      {"Debugger.getScriptSource", "S2", R"({"scriptId":"1"})", kProtected},  // the session check comes first
      {"DOMDebugger.setDOMBreakpoint", "S1", R"({"nodeId":1,"type":"attribute-modified"})", kDebuggerMethods},
      {"EventBreakpoints.setInstrumentationBreakpoint", "S1", R"({"eventName":"x"})", kDebuggerMethods},
      {"Debugger.enable", "S3", "{}", kProtected},
      {"Debugger.enable", "S4", "{}", kExtensionContext},
      {"Debugger.enable", "S2", "{}", kProtected},
      {"Debugger.setInstrumentationBreakpoint", "S1", R"({"instrumentation":"beforeScriptExecution"})", kProtected},
      {"Debugger.resume", "S1", "{}", kProtected},
      {"Debugger.removeBreakpoint", "S1", R"({"breakpointId":"b"})", kProtected},
      {"Profiler.enable", "S1", "{}", ""},
      {"Debugger.enable", "S1", "{}", ""},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh world, so no case sees state left by another.
    DebuggerWorld w;
    std::string reply = w.Send(w.Command(c.method, c.session, c.params));
    if (c.reason.empty()) {
      EXPECT_EQ(reply, "") << c.method << " on " << c.session;
    } else {
      EXPECT_TRUE(Refuses(reply, c.reason)) << c.method << " on " << c.session << ": " << reply;
    }
  }
}

TEST(DebuggerGateTest, OneDebuggingSessionPerTarget) {
  DebuggerWorld w;
  ASSERT_EQ(w.Send(w.Command("Debugger.enable", "S1")), "");
  // While S1's enable waits for its answer, an enable on another session is refused.
  EXPECT_TRUE(Refuses(w.Send(w.Command("Debugger.enable", "S1B")), kProtected));
  // Until the browser has answered the enable, nothing else passes.
  EXPECT_TRUE(Refuses(w.Send(w.Command("Debugger.setInstrumentationBreakpoint", "S1",
                                       R"({"instrumentation":"beforeScriptExecution"})")),
                      kProtected));
  // Enabling the same session again is fine.
  EXPECT_EQ(w.Send(w.Command("Debugger.enable", "S1")), "");
}

TEST(DebuggerGateTest, InstrumentationBreakpointsAreKnownByTheirIds) {
  DebuggerWorld w;
  w.Enable("S1");
  w.Breakpoint("S1", "bp1");
  // An unknown id is refused, and so is a numeric id: only an id the gate recorded as a string is
  // known.
  EXPECT_TRUE(Refuses(w.Send(w.Command("Debugger.removeBreakpoint", "S1", R"({"breakpointId":"bp9"})")), kProtected));
  EXPECT_TRUE(Refuses(w.Send(w.Command("Debugger.removeBreakpoint", "S1", R"({"breakpointId":7})")), kProtected));
  EXPECT_EQ(w.Send(w.Command("Debugger.removeBreakpoint", "S1", R"({"breakpointId":"bp1"})")), "");
  // The forwarded answer to the removal forgets "bp1", so the same removal is refused afterwards.
  EXPECT_FALSE(w.Answer("S1").forward.empty());
  EXPECT_TRUE(Refuses(w.Send(w.Command("Debugger.removeBreakpoint", "S1", R"({"breakpointId":"bp1"})")), kProtected));
}

TEST(DebuggerGateTest, AnswersOutlivedByTheDocumentOrTheState) {
  {
    // A disable answered after the page moved on counts for nothing, and
    // the page is not told it succeeded.
    DebuggerWorld w;
    w.Enable("S1");
    ASSERT_EQ(w.Send(w.Command("Debugger.disable", "S1")), "");
    w.Navigate("L2");
    BrowserVerdict v = w.Answer("S1");
    EXPECT_TRUE(Refuses(v.forward, kProtected)) << v.forward;
    // The stale disable answer leaves the state in place.
    EXPECT_NE(w.State("S1"), nullptr);
  }
  {
    // An enable's answer is applied across documents.
    DebuggerWorld w;
    ASSERT_EQ(w.Send(w.Command("Debugger.enable", "S1")), "");
    w.Navigate("L2");
    BrowserVerdict v = w.Answer("S1", "{}");
    // An enable's answer still reaches the page after the navigation and marks the state enabled.
    EXPECT_NE(v.forward.find(R"("result")"), std::string::npos) << v.forward;
    ASSERT_NE(w.State("S1"), nullptr);
    EXPECT_TRUE(w.State("S1")->enabled);
  }
  {
    // A failed enable drops the state, so a breakpoint set meanwhile is
    // refused when its answer comes.
    DebuggerWorld w;
    ASSERT_EQ(w.Send(w.Command("Debugger.enable", "S1")), "");
    // The command just sent took `nextId - 1`; keeping it lets the test answer that enable later.
    std::int64_t enableId = w.nextId - 1;
    w.Enable("S1");
    ASSERT_EQ(w.Send(w.Command("Debugger.setInstrumentationBreakpoint", "S1", R"({"instrumentation":"x"})")), "");
    std::int64_t bpId = w.nextId - 1;
    // The first enable fails; its error reaches the page and its state is dropped, even though a
    // later enable was already answered.
    BrowserVerdict failed = w.guard->FromBrowser(R"({"id":)" + std::to_string(enableId) +
                                                 R"(,"sessionId":"S1","error":{"code":-32000,"message":"no"}})");
    EXPECT_NE(failed.forward.find("no"), std::string::npos);
    EXPECT_EQ(w.State("S1"), nullptr);
    BrowserVerdict late = w.guard->FromBrowser(R"({"id":)" + std::to_string(bpId) +
                                               R"(,"sessionId":"S1","result":{"breakpointId":"bp1"}})");
    // The breakpoint's answer arrives with no state left to record it in, so the page gets a
    // refusal rather than the result.
    EXPECT_TRUE(Refuses(late.forward, kProtected)) << late.forward;
  }
  {
    // On a session the page may no longer use, a stale answer is still
    // replaced by a refusal, so the page's call completes.
    DebuggerWorld w;
    w.Enable("S1");
    ASSERT_EQ(w.Send(w.Command("Debugger.disable", "S1")), "");
    w.Navigate("L2");
    {
      GuardLock lock(w.guard->Mutex());
      // The session is marked refused both in its own entry and in the refused set.
      w.guard->rooms().sessions.State().sessions["S1"].refused = true;
      w.guard->rooms().sessions.State().refused.Add("S1");
    }
    BrowserVerdict v = w.Answer("S1", R"({"secret":1})");
    // The reply is exactly the refusal for the disable's id, so the browser's result never reaches
    // the page.
    EXPECT_EQ(v.forward, Refusal(w.nextId - 1, "S1", kProtected));
  }
  {
    // A disable answered in its document drops the state.
    DebuggerWorld w;
    w.Enable("S1");
    ASSERT_EQ(w.Send(w.Command("Debugger.disable", "S1")), "");
    EXPECT_FALSE(w.Answer("S1").forward.empty());
    EXPECT_EQ(w.State("S1"), nullptr);
  }
}

TEST(DebuggerGateTest, EventsNeverPassUnchecked) {
  DebuggerWorld w;
  // Without a state: scripts are dropped, a pause is resumed unseen.
  EXPECT_EQ(w.Script("S1", "1").forward, "");
  // Without a state the pause is resumed at once and no verifier read is started.
  BrowserVerdict p = w.guard->FromBrowser(DebuggerWorld::PausedEvent("S1", {"1"}));
  EXPECT_EQ(p.forward, "");
  EXPECT_EQ(Methods(p.send), std::vector<std::string>{"Debugger.resume"});
  EXPECT_TRUE(p.debuggerReads.empty());
  w.Enable("S1");
  for (const std::string& e :
       {std::string(R"({"method":"Debugger.scriptFailedToParse","sessionId":"S1","params":{"scriptId":"2",)"
                    R"("executionContextId":7,"url":"https://site.test/b.js"}})"),
        std::string(R"({"method":"Debugger.breakpointResolved","sessionId":"S1","params":{"breakpointId":"b"}})"),
        std::string(R"({"method":"Debugger.resumed","sessionId":"S1","params":{}})")}) {
    // Each of these events is swallowed, with no reply to the page and no command to the browser.
    BrowserVerdict v = w.guard->FromBrowser(e);
    EXPECT_EQ(v.forward, "") << e;
    EXPECT_TRUE(v.send.empty()) << e;
  }
  EXPECT_EQ(w.Script("S1", "1").forward, "");
  ASSERT_NE(w.State("S1"), nullptr);
  // Two held scripts: "1", fed after the enable, and "2" from scriptFailedToParse; the "1" fed
  // before the enable was dropped.
  EXPECT_EQ(w.State("S1")->scripts.size(), 2u);
}

TEST(DebuggerGateTest, ScriptsThatCannotBeVouchedForTurnTheDebuggerOff) {
  struct Case {
    std::string name;
    std::function<void(DebuggerWorld&)> feed;
  };
  const std::vector<Case> cases = {
      {"protected url", [](DebuggerWorld& w) { w.Script("S1", "1", 7, "https://app." + testing::Domain() + "/a.js"); }},
      {"context 0", [](DebuggerWorld& w) { w.Script("S1", "1", 0); }},
      {"no script id", [](DebuggerWorld& w) { w.Script("S1", "", 7); }},
      {"4097th script",
       [](DebuggerWorld& w) {
         // i runs 0 to 4096 inclusive, giving 4097 scripts; the last one makes the state full.
         for (int i = 0; i <= 4096; ++i) w.Script("S1", std::to_string(i));
       }},
      {"event above 1 MiB",
       [](DebuggerWorld& w) { w.Script("S1", "1", 7, "https://site.test/a.js", std::string(1 << 20, 'x')); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DebuggerWorld w;
    w.Enable("S1");
    c.feed(w);
    std::shared_ptr<DebuggerState> st = w.State("S1");
    ASSERT_NE(st, nullptr);
    EXPECT_TRUE(st->full);
    // A full state keeps no script and gives back every held byte and every reservation.
    EXPECT_TRUE(st->scripts.empty());
    EXPECT_EQ(w.HeldBytes(), 0);
    EXPECT_EQ(*w.reservations, 0);
    EXPECT_TRUE(Refuses(w.Send(w.Command("Debugger.enable", "S1")), kProtected));
    // A pause of a full state is resumed unseen.
    BrowserVerdict p = w.guard->FromBrowser(DebuggerWorld::PausedEvent("S1", {"1"}));
    EXPECT_EQ(Methods(p.send), std::vector<std::string>{"Debugger.resume"});
    EXPECT_TRUE(p.debuggerReads.empty());
    // The next document clears it.
    w.Navigate("L2");
    EXPECT_FALSE(w.State("S1")->full);
    EXPECT_EQ(w.Send(w.Command("Debugger.enable", "S1")), "");
  }
}

TEST(DebuggerGateTest, BudgetFromTheEnvironment) {
  struct Case {
    const char* value;
    std::int64_t want;
  };
  // Surrounding whitespace is accepted; a value that is too large, negative or in exponent form
  // gives the default budget.
  for (const Case& c : {Case{" 1024\n", 1024}, Case{"1", 1}, Case{"100000000", kDebuggerBudget},
                        Case{"-5", kDebuggerBudget}, Case{"1e3", kDebuggerBudget}}) {
    setenv("ZELK_CDP_DEBUGGER_BYTES", c.value, 1);
    EXPECT_EQ(DebuggerBudgetFromEnv(), c.want) << c.value;
  }
  setenv("ZELK_CDP_DEBUGGER_BYTES", "1", 1);
  // The world reads the budget once when built, so unsetting the variable afterwards has no effect
  // on it.
  DebuggerWorld w;  // reads the budget once
  unsetenv("ZELK_CDP_DEBUGGER_BYTES");
  w.Enable("S1");
  // A 1-byte budget cannot hold even one script, so the state turns full and nothing stays
  // reserved.
  w.Script("S1", "1");
  ASSERT_NE(w.State("S1"), nullptr);
  EXPECT_TRUE(w.State("S1")->full);
  EXPECT_EQ(*w.reservations, 0);
}

TEST(DebuggerGateTest, ScriptsAreHeldAndCountedOnce) {
  DebuggerWorld w;
  w.Enable("S1");
  w.Script("S1", "12");
  // The same id again is neither passed on nor counted again; the first copy stays, with its
  // `unique` value.
  BrowserVerdict again = w.Script("S1", "12", 7, "https://site.test/again.js");
  EXPECT_EQ(again.forward, "");
  std::shared_ptr<DebuggerState> st = w.State("S1");
  ASSERT_EQ(st->scripts.size(), 1u);
  EXPECT_EQ(st->scripts["12"].unique, "U7");
  // Held bytes count the id's length plus the data: "12" adds 2.
  EXPECT_EQ(w.HeldBytes(), static_cast<std::int64_t>(2 + st->scripts["12"].data.size()));
  EXPECT_EQ(*w.reservedBytes, w.HeldBytes());
  EXPECT_EQ(*w.reservations, 2);
  // A refused reservation keeps nothing of the event.
  *w.refuse = true;
  w.Script("S1", "13");
  // A refused reservation leaves no trace of the script at all.
  EXPECT_EQ(st->scriptInfo.count("13"), 0u);
  *w.refuse = false;
  w.guard->ReleaseAllocations();
  EXPECT_EQ(*w.reservations, 0);
  EXPECT_EQ(*w.reservedBytes, 0);
  EXPECT_EQ(w.HeldBytes(), 0);
}

// A held pause on S1 over scripts "5" and "12", both shown.
struct HeldPause {
  std::shared_ptr<loop::ManualClock> clock = std::make_shared<loop::ManualClock>();
  DebuggerWorld w{clock};
  std::shared_ptr<DebuggerPause> pause;
  HeldPause(const std::string& extra = "") {
    w.Enable("S1");
    w.Script("S1", "5");
    w.Script("S1", "12");
    BrowserVerdict v = w.guard->FromBrowser(DebuggerWorld::PausedEvent("S1", {"5", "12"}, "other", extra));
    EXPECT_EQ(v.forward, "");
    EXPECT_TRUE(v.send.empty());
    // `pause` is set only when the guard both started one verifier read and armed one deadline.
    if (v.debuggerReads.size() == 1 && v.debuggerDeadlines.size() == 1) pause = v.debuggerReads[0];
    EXPECT_NE(pause, nullptr);
    EXPECT_EQ(v.debuggerDeadlines.size(), 1u);
  }
  void Publish() {
    // The three messages are the two scripts and the pause.
    BrowserVerdict v = w.guard->PublishDebugger(pause, DebuggerWorld::Tree());
    ASSERT_EQ(v.page.size(), 3u) << Methods(v.send).size();
    // Gives the publication's reservations back, since the test writes nothing to a page.
    ReleaseReservations(v.releases);
    GuardLock lock(w.guard->Mutex());
    // Marks the pause published as a verifier would after writing it, and only if the guard still
    // finds it publishable.
    ASSERT_TRUE(w.guard->rooms().debugger.Publishable(*pause, nullptr));
    w.guard->rooms().debugger.Published(*pause);
  }
};

TEST(DebuggerPauseTest, PublicationOrdersScriptsByIdThenThePause) {
  HeldPause h;
  BrowserVerdict v = h.w.guard->PublishDebugger(h.pause, DebuggerWorld::Tree());
  ASSERT_EQ(v.page.size(), 3u);
  EXPECT_TRUE(v.send.empty());
  EXPECT_NE(v.page[0].find(R"("scriptId":"12")"), std::string::npos);
  EXPECT_NE(v.page[1].find(R"("scriptId":"5")"), std::string::npos);
  EXPECT_NE(v.page[2].find("Debugger.paused"), std::string::npos);
  // One release for each page message.
  EXPECT_EQ(v.releases.size(), 3u);
  ReleaseReservations(v.releases);
}

TEST(DebuggerPauseTest, UncleanPausesAreResumedUnseen) {
  const std::string d = testing::Domain();
  struct Case {
    std::string name;
    Message tree;
    std::string extra = "";  // more params of the paused event
    std::vector<std::string> scripts = {"5", "12"};
  };
  const std::vector<Case> cases = {
      {"data iframe", DebuggerWorld::Tree(DebuggerWorld::Child("F1", "data:text/html,x", "://"))},
      {"protected iframe",
       DebuggerWorld::Tree(DebuggerWorld::Child("F1", "https://app." + d + "/", "https://app." + d))},
      {"error page",
       DebuggerWorld::Tree(DebuggerWorld::Child("F1", "chrome-error://chromewebdata/", "://", "https://gone.test/"))},
      {"inherited blank", DebuggerWorld::Tree(DebuggerWorld::Child("F1", "about:blank", "https://site.test"))},
      {"old document", DebuggerWorld::Tree("", "L0")},
      {"failed read", FailedDebuggerRead()},
      {"unheld script on top", DebuggerWorld::Tree(), "", {"99", "5"}},
      {"object of another context", DebuggerWorld::Tree(), R"(,"data":{"objectId":"-1.8.3"})"},
      {"unheld script in an async trace", DebuggerWorld::Tree(),
       R"(,"asyncStackTrace":{"callFrames":[{"scriptId":"77"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DebuggerWorld w;
    w.Enable("S1");
    w.Script("S1", "5");
    w.Script("S1", "12");
    BrowserVerdict held = w.guard->FromBrowser(DebuggerWorld::PausedEvent("S1", c.scripts, "other", c.extra));
    ASSERT_EQ(held.debuggerReads.size(), 1u);
    BrowserVerdict v = w.guard->PublishDebugger(held.debuggerReads[0], c.tree);
    EXPECT_TRUE(v.page.empty());
    EXPECT_EQ(Methods(v.send), std::vector<std::string>{"Debugger.resume"});
    EXPECT_EQ(w.State("S1")->pause, nullptr);
    // Only the scripts are still held.
    std::int64_t scripts = 0;
    // Sums id length plus data for each held script, the accounting used in
    // ScriptsAreHeldAndCountedOnce.
    for (const auto& [id, s] : w.State("S1")->scripts) scripts += static_cast<std::int64_t>(id.size() + s.data.size());
    EXPECT_EQ(w.HeldBytes(), scripts);
  }
}

TEST(DebuggerPauseTest, PlacementWaitsOnlyForUncommittedChildFrames) {
  const std::string d = testing::Domain();
  struct Case {
    std::string name;
    Message tree;
    bool pending;
  };
  // Only a child that is blank or empty with no real origin counts as unsettled. An inherited
  // origin, a data URL, a protected sibling or a failed read all end the wait at once.
  const std::vector<Case> cases = {
      {"settled", DebuggerWorld::Tree(DebuggerWorld::Child("F1", "https://a.test/", "https://a.test")), false},
      {"blank, no origin", DebuggerWorld::Tree(DebuggerWorld::Child("F1", "about:blank", "")), true},
      {"empty, opaque origin", DebuggerWorld::Tree(DebuggerWorld::Child("F1", "", "://")), true},
      {"blank with an inherited origin",
       DebuggerWorld::Tree(DebuggerWorld::Child("F1", "about:blank", "https://site.test")), false},
      {"data", DebuggerWorld::Tree(DebuggerWorld::Child("F1", "data:text/html,x", "")), false},
      {"blank beside a protected frame",
       DebuggerWorld::Tree(DebuggerWorld::Child("F1", "about:blank", "") + "," +
                           DebuggerWorld::Child("F2", "https://app." + d + "/", "https://app." + d)),
       false},
      {"failed read", FailedDebuggerRead(), false},
  };
  for (const Case& c : cases) {
    HeldPause h;
    EXPECT_EQ(h.w.guard->DebuggerPlacementPending(h.pause, c.tree), c.pending) << c.name;
  }
}

TEST(DebuggerPauseTest, APublishedPauseIsResumedByThePageOrAtItsDeadline) {
  {
    HeldPause h;
    h.Publish();
    // The page may resume a pause it was shown.
    ASSERT_EQ(h.w.Send(h.w.Command("Debugger.resume", "S1")), "");
    EXPECT_FALSE(h.w.Answer("S1").forward.empty());
    BrowserVerdict resumed = h.w.guard->FromBrowser(R"({"method":"Debugger.resumed","sessionId":"S1","params":{}})");
    EXPECT_FALSE(resumed.forward.empty());
    // After the resume only the scripts' bytes stay held; the pause's bytes were given back.
    EXPECT_EQ(
        h.w.HeldBytes(), 0 + [&] {
          std::int64_t n = 0;
          for (const auto& [id, s] : h.w.State("S1")->scripts)
            n += static_cast<std::int64_t>(id.size() + s.data.size());
          return n;
        }());
  }
  {
    HeldPause h;
    h.Publish();
    std::optional<std::string> resume = h.w.guard->ExpireDebugger(h.pause);
    ASSERT_TRUE(resume.has_value());
    EXPECT_EQ(Methods({*resume}), std::vector<std::string>{"Debugger.resume"});
    // Only the first timer of a pause acts.
    EXPECT_FALSE(h.w.guard->ExpireDebugger(h.pause).has_value());
    // Once the guard has resumed the pause, the page's own resume is refused.
    EXPECT_TRUE(Refuses(h.w.Send(h.w.Command("Debugger.resume", "S1")), kProtected));
    BrowserVerdict resumed = h.w.guard->FromBrowser(R"({"method":"Debugger.resumed","sessionId":"S1","params":{}})");
    EXPECT_FALSE(resumed.forward.empty());
  }
  {
    // Past its 5 s the page may no longer resume it.
    HeldPause h;
    h.Publish();
    loop::TimePoint deadline;
    {
      GuardLock lock(h.w.guard->Mutex());
      deadline = h.pause->deadline;
    }
    // Moves the clock exactly to the deadline; the deadline counts as passed, so the page's resume
    // is refused.
    h.clock->Advance(deadline - h.clock->Now());
    EXPECT_TRUE(Refuses(h.w.Send(h.w.Command("Debugger.resume", "S1")), kProtected));
  }
}

TEST(DebuggerPauseTest, PausesTheBrowserMustNotKeep) {
  {
    // A second pause while one is verified resumes, and gives its bytes back.
    HeldPause h;
    BrowserVerdict v = h.w.guard->FromBrowser(DebuggerWorld::PausedEvent("S1", {"5"}));
    EXPECT_EQ(Methods(v.send), std::vector<std::string>{"Debugger.resume"});
    EXPECT_EQ(h.w.State("S1")->pause, nullptr);
    // The replaced pause publishes nothing and sends no second resume.
    EXPECT_FALSE(h.w.guard->PublishDebugger(h.pause, DebuggerWorld::Tree()).send.size() > 0);
  }
  {
    // A pause above 1 MiB.
    DebuggerWorld w;
    w.Enable("S1");
    w.Script("S1", "5");
    BrowserVerdict v = w.guard->FromBrowser(
        DebuggerWorld::PausedEvent("S1", {"5"}, "other", R"(,"pad":")" + std::string(1 << 20, 'x') + R"(")"));
    EXPECT_EQ(v.forward, "");
    EXPECT_EQ(Methods(v.send), std::vector<std::string>{"Debugger.resume"});
    EXPECT_TRUE(v.debuggerReads.empty());
  }
  {
    // The page navigates while a pause is held: the pause is resumed and the
    // held scripts go.
    HeldPause h;
    {
      GuardLock lock(h.w.guard->Mutex());
      // The document changes under the guard's lock, and the next browser message makes the guard
      // notice it.
      auto& t = *h.w.guard->rooms().targets.State().targets["T1"];
      t.document = "L2";
      ++t.documentRevision;
    }
    BrowserVerdict v = h.w.guard->FromBrowser(R"({"method":"Page.loadEventFired","sessionId":"S1","params":{}})");
    EXPECT_EQ(Methods(v.send), std::vector<std::string>{"Debugger.resume"});
    EXPECT_TRUE(h.w.State("S1")->scripts.empty());
    EXPECT_EQ(h.w.HeldBytes(), 0);
    EXPECT_EQ(*h.w.reservations, 0);
  }
  {
    // A published pause whose context went away is revoked and resumed.
    HeldPause h;
    h.Publish();
    BrowserVerdict v = h.w.guard->FromBrowser(
        R"({"method":"Runtime.executionContextDestroyed","sessionId":"S1","params":{"executionContextId":7}})");
    EXPECT_EQ(Methods(v.send), std::vector<std::string>{"Debugger.resume"});
    // The revocation counter shows the state was revoked once.
    EXPECT_EQ(h.w.State("S1")->revocation, 1u);
  }
}

TEST(DebuggerPauseTest, LostAdmissionRevokesTheState) {
  HeldPause h;
  ASSERT_EQ(h.w.Send(h.w.Command("Debugger.disable", "S1")), "");
  {
    // The navigation guard starts confirming the page's document.
    GuardLock lock(h.w.guard->Mutex());
    // A confirmation that is still running costs the page its admission to the debugger.
    h.w.guard->rooms().navs.State().navTargets["T1"]->confirmation = Confirmation{.done = false};
  }
  BrowserVerdict v = h.w.guard->FromBrowser(R"({"method":"Page.loadEventFired","sessionId":"S1","params":{}})");
  EXPECT_EQ(Methods(v.send), std::vector<std::string>{"Debugger.resume"});
  EXPECT_GE(h.w.State("S1")->revocation, 1u);
  EXPECT_TRUE(h.w.State("S1")->scripts.empty());
  EXPECT_EQ(h.w.HeldBytes(), 0);
  {
    std::string reason;
    GuardLock lock(h.w.guard->Mutex());
    reason = h.w.guard->rooms().debugger.Admission("S1");
    EXPECT_EQ(reason, "zelk can't keep wendle's origin out of this target");
  }
  // The disable was sent before the revocation: its answer is refused.
  EXPECT_TRUE(Refuses(h.w.Answer("S1").forward, kProtected));
  EXPECT_NE(h.w.State("S1"), nullptr);
}

TEST(DebuggerPauseTest, InstrumentationPauseBecomesAnOrdinaryOne) {
  DebuggerWorld w;
  w.Enable("S1");
  w.Breakpoint("S1", "bp1");
  w.Script("S1", "5");
  BrowserVerdict first =
      w.guard->FromBrowser(DebuggerWorld::PausedEvent("S1", {"5"}, "instrumentation", R"(,"data":{"scriptId":"5"})"));
  EXPECT_EQ(first.forward, "");
  // The guard does not show the instrumentation pause. It asks the browser to pause and arms a
  // deadline without starting a verifier read.
  ASSERT_EQ(Methods(first.send), std::vector<std::string>{"Debugger.pause"});
  EXPECT_EQ(first.debuggerDeadlines.size(), 1u);
  EXPECT_TRUE(first.debuggerReads.empty());
  // The guard's own pause is answered: it lets the browser go on to the
  // next statement.
  json::Value ask = testing::Parsed(first.send[0]);
  BrowserVerdict answered =
      w.guard->FromBrowser(R"({"id":)" + ask.Find("id")->NumberText() + R"(,"sessionId":"S1","result":{}})");
  EXPECT_EQ(answered.forward, "");
  EXPECT_EQ(Methods(answered.send), std::vector<std::string>{"Debugger.resume"});
  BrowserVerdict next = w.guard->FromBrowser(DebuggerWorld::PausedEvent("S1", {"5"}));
  ASSERT_EQ(next.debuggerReads.size(), 1u);
  // The ordinary pause that follows reuses the pause object armed at the instrumentation pause.
  EXPECT_EQ(next.debuggerReads[0], first.debuggerDeadlines[0]);
  // A second instrumentation pause on the same pause object is resumed.
  BrowserVerdict again =
      w.guard->FromBrowser(DebuggerWorld::PausedEvent("S1", {"5"}, "instrumentation", R"(,"data":{"scriptId":"5"})"));
  EXPECT_EQ(Methods(again.send), std::vector<std::string>{"Debugger.resume"});
}

TEST(DebuggerPauseTest, InstrumentationPauseWithoutBreakpointsIsResumed) {
  DebuggerWorld w;
  w.Enable("S1");
  w.Script("S1", "5");
  BrowserVerdict v = w.guard->FromBrowser(DebuggerWorld::PausedEvent("S1", {"5"}, "instrumentation"));
  EXPECT_EQ(Methods(v.send), std::vector<std::string>{"Debugger.resume"});
}

TEST(DebuggerPauseTest, RelayEndGivesEverythingBack) {
  HeldPause h;
  EXPECT_GT(*h.w.reservations, 0);
  // Ending the relay gives every byte and reservation back and drops the state.
  h.w.guard->ReleaseAllocations();
  EXPECT_EQ(*h.w.reservations, 0);
  EXPECT_EQ(*h.w.reservedBytes, 0);
  EXPECT_EQ(h.w.HeldBytes(), 0);
  EXPECT_EQ(h.w.State("S1"), nullptr);
  // A pause held before the end publishes nothing and sends nothing afterwards.
  EXPECT_TRUE(h.w.guard->PublishDebugger(h.pause, DebuggerWorld::Tree()).send.empty());
}

TEST(DebuggerPauseTest, AGoneSessionOrTargetTakesItsStateAndEveryHeldByte) {
  struct Case {
    std::string name;
    std::function<void(Guard&)> end;
    bool answerRefused;  // an answer still to come on the session
  };
  for (const Case& c : std::vector<Case>{
           {"session forgotten", [](Guard& g) ZELK_REQUIRES(kGuardLock) { g.rooms().sessions.Forget("S1"); }, false},
           // The session outlives its target here; its answers are still
           // refused, not passed on as if the state had never been.
           {"target destroyed", [](Guard& g) ZELK_REQUIRES(kGuardLock) { g.rooms().targets.Destroyed("T1"); }, true},
       }) {
    HeldPause h;
    ASSERT_EQ(h.w.Send(h.w.Command("Debugger.disable", "S1")), "") << c.name;
    {
      // The notice alone, without a browser message after it.
      GuardLock lock(h.w.guard->Mutex());
      // Only the notice is given, with no browser message after it, yet the state and every held
      // byte go at once.
      c.end(*h.w.guard);
    }
    EXPECT_EQ(h.w.State("S1"), nullptr) << c.name;
    EXPECT_EQ(h.w.HeldBytes(), 0) << c.name;
    EXPECT_EQ(*h.w.reservations, 0) << c.name;
    EXPECT_TRUE(h.w.guard->PublishDebugger(h.pause, DebuggerWorld::Tree()).page.empty()) << c.name;
    // Only a destroyed target leaves the session in place, so an answer still to come there is
    // refused.
    if (c.answerRefused) EXPECT_TRUE(Refuses(h.w.Answer("S1").forward, kProtected)) << c.name;
  }
}

TEST(DebuggerPauseTest, RemoteContextIds) {
  struct Case {
    std::string id;
    std::optional<std::int64_t> want;
  };
  // The middle of three dotted parts, or an integer `injectedScriptId`, gives the context; any
  // other spelling gives none.
  for (const Case& c : {Case{"-5134046009133094084.7.12", 7}, Case{R"({"injectedScriptId":3,"id":1})", 3},
                        Case{"1.2", std::nullopt}, Case{"1.2.3.4", std::nullopt}, Case{"a.b.c", std::nullopt},
                        Case{R"({"injectedScriptId":"3"})", std::nullopt}, Case{"", std::nullopt},
                        // Read only in the plain spelling; the browser reads
                        // these as 7 too, which the form tells.
                        Case{"1.+7.2", std::nullopt}, Case{"1. 7.2", std::nullopt}, Case{"1.07.2", std::nullopt},
                        Case{R"({"injectedScriptId":7.0})", std::nullopt}}) {
    EXPECT_EQ(DebuggerRemoteContext(c.id), c.want) << c.id;
  }
  // These have the shape of an id although no context can be read from them, so a caller can tell
  // them apart from values that are not ids at all.
  for (const std::string id : {"1.+7.2", "a.b.c", R"({"injectedScriptId":7.0})"}) {
    EXPECT_TRUE(DebuggerRemoteIdForm(id)) << id;
  }
  for (const std::string id : {"1.2", "1.2.3.4", "7"}) {
    EXPECT_FALSE(DebuggerRemoteIdForm(id)) << id;
  }
}

}  // namespace
}  // namespace zelk::caps::cdp
