// Held and unknown sessions, the guard's bounds and its watchdog, over
// scripted browser transcripts and page commands.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/text.h"
#include "caps/cdp/guard.h"
#include "caps/cdp/guard_test_util.h"
#include "caps/cdp/navguard_test_util.h"

namespace zelk::caps::cdp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::AddSession;
using testing::Domain;
using testing::Info;
using testing::Logged;
using testing::Methods;
using testing::Parsed;
using testing::Read;

// The refusal text for a command on a session the guard cannot place; replies are compared with it
// alone or with the watchdog's reason appended.
const std::string kUnknown = "zelk doesn't know which target this session belongs to";

// Builds a browser Target.attachedToTarget event. An empty parent leaves out the top sessionId,
// which makes it a browser-level attach. An empty url is the no-URL case that makes the guard hold
// the session.
std::string Attached(const std::string& parent, const std::string& session, const std::string& target,
                     const std::string& type, const std::string& url, bool waiting) {
  std::string out = R"({"method":"Target.attachedToTarget",)";
  if (!parent.empty()) out += R"("sessionId":")" + parent + R"(",)";
  return out + R"("params":{"sessionId":")" + session + R"(","waitingForDebugger":)" + (waiting ? "true" : "false") +
         R"(,"targetInfo":{"targetId":")" + target + R"(","type":")" + type + R"(","url":")" + url +
         R"(","attached":true}}})";
}

// Builds a targetInfoChanged event on the relay session RELAY. This is the event that gives a held
// target its URL.
std::string InfoChanged(const std::string& target, const std::string& type, const std::string& url) {
  return R"({"method":"Target.targetInfoChanged","sessionId":"RELAY","params":{"targetInfo":{"targetId":")" + target +
         R"(","type":")" + type + R"(","url":")" + url + R"(","title":")" + url + R"("}}})";
}

// Matches a log line by its prefix alone, ignoring the trailing fields.
bool Logs(const Logged& l, std::string_view prefix) {
  return std::any_of(l.lines->begin(), l.lines->end(), [&](const std::string& s) { return s.starts_with(prefix); });
}

// A relay session RELAY, a plain page P (its session SP from the browser
// level) whose iframe I has no URL yet.
class HoldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_.SetRelaySession("RELAY");
    g_.ObserveAll({Info("P", "page", "https://other.test/")});
    AddSession(g_, "SP", "P", "page");
  }

  // Logged owns the guard and collects the log lines. g_ is initialised from l_, so l_ must stay
  // declared first.
  Logged l_;
  Guard& g_ = *l_.guard;
};

TEST_F(HoldTest, AWaitingIframeWithoutAURLIsResumedHeldAndReleasedOnAnOrdinaryURL) {
  // An iframe under SP with an empty URL that is waiting for the debugger. Nothing reaches the
  // page, the only command resumes C1, and hold names C1 as now held.
  BrowserVerdict held = g_.FromBrowser(Attached("SP", "C1", "I", "iframe", "", true));
  EXPECT_EQ(held.forward, "");
  EXPECT_TRUE(held.page.empty());
  EXPECT_EQ(Methods(held.send), std::vector<std::string>{"Runtime.runIfWaitingForDebugger"});
  EXPECT_EQ(Read(held.send[0]).session, "C1");
  EXPECT_EQ(held.hold, std::vector<std::string>{"C1"});
  // While held, the page can use nothing of the session.
  EXPECT_EQ(g_.FromCommand(ParseCommand(R"({"id":1,"method":"Runtime.evaluate","sessionId":"C1"})")).reply,
            Refusal(1, "C1", kOnProtectedOrigin));
  EXPECT_EQ(g_.FromBrowser(R"({"method":"Runtime.consoleAPICalled","sessionId":"C1","params":{}})").forward, "");

  // An unprotected first URL releases C1: the page receives one replayed attach under SP, with
  // waitingForDebugger false and the new URL.
  BrowserVerdict released = g_.FromBrowser(InfoChanged("I", "iframe", "https://other.test/frame"));
  EXPECT_EQ(released.forward, "");
  ASSERT_EQ(released.page.size(), 1u);
  json::Value event = Parsed(released.page[0]);
  EXPECT_EQ(event.Find("method")->GetString(), "Target.attachedToTarget");
  EXPECT_EQ(event.Find("sessionId")->GetString(), "SP");
  EXPECT_EQ(event.Find("params")->Find("sessionId")->GetString(), "C1");
  EXPECT_FALSE(event.Find("params")->Find("waitingForDebugger")->GetBool());
  EXPECT_EQ(event.Find("params")->Find("targetInfo")->Find("url")->GetString(), "https://other.test/frame");
  // The release starts the frame's navigation guard.
  EXPECT_EQ(Methods(released.send), std::vector<std::string>{"Target.attachToTarget"});
  GuardLock lock(g_.Mutex());
  ASSERT_NE(g_.rooms().sessions.Find("C1"), nullptr);
  EXPECT_FALSE(g_.rooms().sessions.Find("C1")->waiting);
  EXPECT_FALSE(g_.rooms().held.Holds("C1"));
}

TEST_F(HoldTest, AHeldSessionWhoseTargetTurnsOutProtectedIsDetachedUnseen) {
  const std::string d = Domain();
  (void)g_.FromBrowser(Attached("SP", "C1", "I", "iframe", "", true));
  BrowserVerdict v = g_.FromBrowser(InfoChanged("I", "iframe", "https://app." + d + "/"));
  EXPECT_EQ(v.forward, "");
  EXPECT_TRUE(v.page.empty());
  // Waiting when held: resumed again so it can be let go, then detached
  // from its parent.
  // (Frame-ownership probes of the page may follow.)
  ASSERT_GE(v.send.size(), 2u);
  EXPECT_EQ(Methods({v.send[0], v.send[1]}),
            (std::vector<std::string>{"Runtime.runIfWaitingForDebugger", "Target.detachFromTarget"}));
  EXPECT_EQ(Read(v.send[0]).session, "C1");
  // Any further commands are frame probes on other sessions; none of them may touch C1 again.
  for (std::size_t i = 2; i < v.send.size(); ++i) EXPECT_NE(Read(v.send[i]).session, "C1") << v.send[i];
  // The detach goes on the parent session SP and names C1 in its params.
  testing::Sent detach = Read(v.send[1]);
  EXPECT_EQ(detach.session, "SP");
  EXPECT_EQ(Encode(detach.params), R"({"sessionId":"C1"})");
  // The browser's detach that follows is not shown either.
  EXPECT_EQ(
      g_.FromBrowser(R"({"method":"Target.detachedFromTarget","sessionId":"SP","params":{"sessionId":"C1"}})").forward,
      "");
}

TEST_F(HoldTest, AHeldSessionThatNeverGetsAURLIsHiddenAtExpiry) {
  // Each round builds a fresh guard, so the waiting and non-waiting cases share no state.
  for (bool waiting : {false, true}) {
    Logged l;
    Guard& g = *l.guard;
    g.SetRelaySession("RELAY");
    g.ObserveAll({Info("P", "page", "https://other.test/")});
    (void)g.FromBrowser(Attached("", "C1", "X", "page", "", waiting));
    // ExpireHold runs the expiry directly, without waiting out the hold.
    std::vector<std::string> sent = g.ExpireHold("C1");
    std::vector<std::string> want = {"Target.detachFromTarget"};
    if (waiting) want.insert(want.begin(), "Runtime.runIfWaitingForDebugger");
    EXPECT_EQ(Methods(sent), want) << waiting;
    EXPECT_EQ(Read(sent.back()).session, "") << "detached from the browser level";
    EXPECT_TRUE(Logs(l, "cdp: an auto-attached target never got a URL target=X session=C1"));
    // Once only: a second expiry, and a URL that comes late, do nothing.
    EXPECT_TRUE(g.ExpireHold("C1").empty());
    BrowserVerdict late = g.FromBrowser(InfoChanged("X", "page", "https://other.test/x"));
    EXPECT_TRUE(late.page.empty());
    GuardLock lock(g.Mutex());
    // The expired session stays hidden rather than forgotten.
    EXPECT_EQ(g.rooms().sessions.State().hidden.count("C1"), 1u);
  }
}

// C1 is held under SP and C2 at browser level, both for target I; one URL change must release
// both.
TEST_F(HoldTest, OneURLReleasesEveryHeldSessionOfItsTarget) {
  (void)g_.FromBrowser(Attached("SP", "C1", "I", "iframe", "", false));
  (void)g_.FromBrowser(Attached("", "C2", "I", "iframe", "", false));
  BrowserVerdict v = g_.FromBrowser(InfoChanged("I", "iframe", "https://other.test/frame"));
  ASSERT_EQ(v.page.size(), 2u);
  std::vector<std::string> parents;
  for (const std::string& p : v.page) {
    json::Value e = Parsed(p);
    // Events without a top sessionId are the browser-level ones; sorting makes the check
    // independent of their order.
    parents.push_back(e.Find("sessionId") ? e.Find("sessionId")->GetString() : "(browser)");
  }
  std::sort(parents.begin(), parents.end());
  EXPECT_EQ(parents, (std::vector<std::string>{"(browser)", "SP"}));
}

TEST_F(HoldTest, ABlockedChildHidesItsHeldSessionsAndTheTableIsBounded) {
  (void)g_.FromBrowser(Attached("SP", "C1", "I", "iframe", "", false));
  GuardLock lock(g_.Mutex());
  std::vector<std::string> sent = g_.rooms().targets.BlockChild("P", "I");
  EXPECT_EQ(Methods(sent), std::vector<std::string>{"Target.detachFromTarget"});
  EXPECT_EQ(g_.rooms().sessions.State().hidden.count("C1"), 1u);
  EXPECT_EQ(g_.rooms().targets.State().blockedChildren.at("I"), "P");
  // A same-id or half-named pair records nothing.
  EXPECT_TRUE(g_.rooms().targets.BlockChild("P", "P").empty());
  EXPECT_TRUE(g_.rooms().targets.BlockChild("", "F").empty());
  EXPECT_EQ(g_.rooms().targets.State().blockedChildren.size(), 1u);
  // A parent that navigates forgets its children.
  g_.rooms().targets.ClearBlockedChildren("P");
  EXPECT_TRUE(g_.rooms().targets.State().blockedChildren.empty());

  // Fills the table to kMaxBlockedChildren by hand so that the next BlockChild meets a full table.
  for (std::size_t i = 0; i < kMaxBlockedChildren; ++i)
    g_.rooms().targets.State().blockedChildren["f" + std::to_string(i)] = "P";
  // FromBrowser is called without the caller holding the lock, so the lock is released around it.
  lock.unlock();
  (void)g_.FromBrowser(Attached("SP", "C2", "J", "iframe", "", false));
  lock.lock();
  EXPECT_EQ(Methods(g_.rooms().targets.BlockChild("P", "J")), std::vector<std::string>{"Target.detachFromTarget"})
      << "a full table still hides the held session";
  EXPECT_EQ(g_.rooms().targets.State().blockedChildren.count("J"), 0u);
  // The full table hides J's session but neither grows nor records J.
  EXPECT_EQ(g_.rooms().targets.State().blockedChildren.size(), kMaxBlockedChildren);
}

TEST_F(HoldTest, ADestroyedTargetsHeldSessionsBecomeHiddenWithoutACommand) {
  (void)g_.FromBrowser(Attached("SP", "C1", "I", "iframe", "", false));
  BrowserVerdict v =
      g_.FromBrowser(R"({"method":"Target.targetDestroyed","sessionId":"RELAY","params":{"targetId":"I"}})");
  EXPECT_TRUE(v.send.empty());
  // The hold is already gone, so a late expiry finds nothing.
  EXPECT_TRUE(g_.ExpireHold("C1").empty());
  GuardLock lock(g_.Mutex());
  EXPECT_EQ(g_.rooms().sessions.State().hidden.count("C1"), 1u);
  EXPECT_FALSE(g_.rooms().held.Take("C1").has_value());
}

// --- Bounds ------------------------------------------------------------------

class ScopedEnv {
 public:
  // Saves any current value before setting the variable, or unsetting it for a null value, so the
  // destructor can put the environment back.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(GuardBoundsTest, VariablesCanOnlyShortenTheBounds) {
  struct Case {
    const char* idle;
    const char* limit;
    std::chrono::milliseconds wantIdle, wantLimit, period;
  };
  // Null means unset. A duration shorter than the default (30 s idle, 300 s limit) takes effect.
  // Longer, zero, negative, unitless, unparsable or overflowing values keep the default.
  // Surrounding whitespace and a leading plus are accepted.
  for (const Case& tc : std::vector<Case>{
           {nullptr, nullptr, 30s, 300s, 7500ms},
           {"1m", nullptr, 30s, 300s, 7500ms},
           {"0", nullptr, 30s, 300s, 7500ms},
           {"-5s", nullptr, 30s, 300s, 7500ms},
           {"abc", nullptr, 30s, 300s, 7500ms},
           {"10", nullptr, 30s, 300s, 7500ms},
           {"10s", nullptr, 10s, 300s, 2500ms},
           {" +10s\n", nullptr, 10s, 300s, 2500ms},
           {"1.5s", "1m30s", 1500ms, 90s, 375ms},
           {".5m", "2h", 30s, 300s, 7500ms},
           {"99999999999999h", nullptr, 30s, 300s, 7500ms},
           {nullptr, "100ms", 30s, 100ms, 50ms},
       }) {
    // Both variables are restored at the end of each iteration, so no case sees another's values.
    ScopedEnv idle("ZELK_CDP_GUARD_IDLE", tc.idle);
    ScopedEnv limit("ZELK_CDP_GUARD_LIMIT", tc.limit);
    SCOPED_TRACE(std::string(tc.idle ? tc.idle : "(unset)") + " / " + (tc.limit ? tc.limit : "(unset)"));
    Bounds b = BoundsFromEnv();
    EXPECT_EQ(b.idle, tc.wantIdle);
    EXPECT_EQ(b.limit, tc.wantLimit);
    Guard g(protect::MustNew({}), nullptr);
    // The period is a quarter of the idle bound in these rows: 30 s gives 7500 ms, 10 s gives 2500
    // ms, 1.5 s gives 375 ms. With a 100 ms limit it is 50 ms instead.
    EXPECT_EQ(g.WatchPeriod(), tc.period);
  }
}

TEST(GuardBoundsTest, DurationsReadAsTheVariablesAreWritten) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string text;
  };
  // Inner zero units are kept (5m0s, 1h0m1s); below a second the value is written in ms, and
  // fractions as decimals.
  for (const Case& tc : std::vector<Case>{{30s, "30s"},
                                          {5min, "5m0s"},
                                          {90s, "1m30s"},
                                          {250ms, "250ms"},
                                          {1500ms, "1.5s"},
                                          {1h + 1s, "1h0m1s"},
                                          {0s, "0s"}}) {
    EXPECT_EQ(base::FormatDuration(tc.d), tc.text);
  }
}

TEST(GuardBoundsTest, TimeAwayFromReadingIsNotIdleTime) {
  const Bounds b;
  const auto now = Clock::now();
  const auto start = now - 60s;
  struct Case {
    std::string name;
    Clock::time_point progress;
    std::chrono::nanoseconds awayAt, away;
    std::string want;
  };
  // Idle is now minus the later of progress and start, less the time away since progress (away
  // minus awayAt); under 30 s passes. Row one: 40 − 15 = 25 s. Row three: its 15 s away was all
  // before progress, so 40 s counts. The last two clamp progress to start, 60 s back, leaving 29 s
  // and 31 s.
  for (const Case& tc : std::vector<Case>{
           {"40s quiet, 15s of it away", now - 40s, 0s, 15s, ""},
           {"40s quiet, reading all along", now - 40s, 0s, 0s, "its guard made no progress in 30s"},
           {"away before the last progress counts for nothing", now - 40s, 15s, 15s,
            "its guard made no progress in 30s"},
           {"progress before start reads as start", start - 1s, 0s, 31s, ""},
           {"progress before start reads as start, quiet", start - 1s, 0s, 29s, "its guard made no progress in 30s"},
       }) {
    EXPECT_EQ(BoundsExpired(b, start, tc.progress, tc.awayAt, now, tc.away), tc.want) << tc.name;
  }
  // 300 s since start fails on the 5-minute limit even with fresh progress.
  EXPECT_EQ(BoundsExpired(b, now - 300s, now, 0s, now, 0s), "its guard wasn't ready in 5m0s");
}

// Left opens a stretch away from reading, and a second Left keeps the first start. Back closes the
// stretch and returns its length. Away is the closed total plus any open stretch.
TEST(ReadClockTest, StretchesAwayAddUp) {
  ReadClock c;
  const auto t = Clock::now();
  EXPECT_EQ(c.Back(t), 0s) << "nothing open";
  c.Left(t);
  c.Left(t + 5s);  // an open stretch is kept
  EXPECT_EQ(c.Away(t + 7s), 7s);
  EXPECT_EQ(c.Back(t + 10s), 10s);
  EXPECT_EQ(c.Away(t + 20s), 10s);
  c.Left(t + 20s);
  EXPECT_EQ(c.Back(t + 19s), 0s) << "a clock that went back counts nothing";
  // Closing at t+19 added nothing, so the total stays 10 s.
  EXPECT_EQ(c.Away(t + 30s), 10s);
}

// --- The watchdog ------------------------------------------------------------

TEST_F(HoldTest, TheWatchdogFailsGuardsPastTheirBoundsButNotThoseAwayFromReading) {
  // Touch creates P's guard. Start and progress are set 40 s back, with awayAt the away total at
  // that moment.
  GuardLock lock(g_.Mutex());
  (void)g_.rooms().navs.Touch("P", "page");
  std::shared_ptr<NavGuard> nt = g_.rooms().navs.State().navTargets.at("P");
  const auto now = Clock::now();
  nt->start = nt->progress = now - 40s;
  nt->awayAt = g_.Reads().Away(now - 40s);
  lock.unlock();
  // Away from reading from now−20 s to now−5 s, 15 s in all: at now, idle is 40 − 15 = 25 s.
  g_.Reads().Left(now - 20s);
  (void)g_.Reads().Back(now - 5s);
  g_.NavWatch(now);
  EXPECT_FALSE(nt->done) << "25s idle is within 30s";

  // Six seconds on, idle is 46 − 15 = 31 s, past 30 s, so the guard fails and its page's commands
  // are refused with that reason.
  g_.NavWatch(now + 6s);
  EXPECT_TRUE(nt->done && nt->failed);
  EXPECT_EQ(nt->reason, "its guard made no progress in 30s");
  EXPECT_TRUE(Logs(l_,
                   "cdp: a target's navigation guard failed: its guard made no progress in 30s; refusing its "
                   "commands"));
  EXPECT_EQ(g_.FromCommand(ParseCommand(R"({"id":1,"method":"Runtime.evaluate","sessionId":"SP"})")).reply,
            Refusal(1, "SP", "zelk can't keep wendle's origin out of this target: its guard made no progress in 30s"));
}

TEST_F(HoldTest, ThePendingConfirmationOfAReadyGuardFailsInTheWatchdog) {
  std::shared_ptr<NavGuard> nt = testing::AddNavGuard(g_, "P", "G");
  const auto now = Clock::now();
  {
    GuardLock lock(g_.Mutex());
    // Started 301 s ago, past the 300 s limit: the watchdog fails only the confirmation and closes
    // its signal, and the guard itself stays unfailed.
    nt->confirmation = Confirmation{.ready = std::make_shared<base::Signal>(), .start = now - 301s};
  }
  g_.NavWatch(now);
  EXPECT_FALSE(nt->failed);
  EXPECT_TRUE(nt->confirmation->done && nt->confirmation->failed);
  EXPECT_TRUE(nt->confirmation->ready->Closed());
  EXPECT_EQ(nt->confirmation->reason, "its guard wasn't ready in 5m0s");
}

TEST_F(HoldTest, MessagesOfAGuardsSessionAreItsProgress) {
  std::shared_ptr<NavGuard> nt = testing::AddNavGuard(g_, "P", "G");
  const auto before = Clock::now() - 1h;
  // Both an event and a command reply on the guard's session G move its progress forward.
  for (const std::string& msg : {std::string(R"({"method":"Page.frameStoppedLoading","sessionId":"G","params":{}})"),
                                 std::string(R"({"id":5,"sessionId":"G","result":{}})")}) {
    nt->progress = before;
    (void)g_.FromBrowser(msg);
    EXPECT_GT(nt->progress, before) << msg;
  }
  nt->progress = before;
  (void)g_.FromBrowser(R"({"method":"Page.frameStoppedLoading","sessionId":"SP","params":{}})");
  EXPECT_EQ(nt->progress, before) << "the page's own session is not the guard's";
}

// --- Unknown sessions --------------------------------------------------------

Command Cmd(const std::string& text) {
  // Records a failure for text that doesn't parse and returns an empty Command, so the test can go
  // on.
  ParsedCommand p = ParseCommand(text);
  EXPECT_TRUE(p.command) << text;
  return p.command ? *p.command : Command{};
}

TEST_F(HoldTest, ACommandOnASessionAnnouncedLaterWaitsForIt) {
  const std::string eval = R"({"id":1,"method":"Runtime.evaluate","sessionId":"N1"})";
  // N1 is unknown, so the command gets a fresh open signal and the guard logs that it is holding
  // commands.
  std::shared_ptr<base::Signal> wait = g_.CommandWait(Cmd(eval));
  ASSERT_NE(wait, nullptr);
  EXPECT_FALSE(wait->Closed());
  EXPECT_TRUE(Logs(l_, "cdp: holding commands on a session zelk doesn't know yet"));
  EXPECT_EQ(g_.CommandWait(Cmd(eval)), wait) << "one entry per session";
  // An event of the unknown session is its progress.
  const auto before = Clock::now() - 1h;
  {
    GuardLock lock(g_.Mutex());
    g_.rooms().navs.State().unknown.at("N1")->progress = before;
  }
  (void)g_.FromBrowser(R"({"method":"Runtime.consoleAPICalled","sessionId":"N1","params":{}})");
  {
    GuardLock lock(g_.Mutex());
    EXPECT_GT(g_.rooms().navs.State().unknown.at("N1")->progress, before);
  }
  (void)g_.FromBrowser(Attached("", "N1", "Q", "page", "https://other.test/q", false));
  // The attach of N1 settles its unknown entry: the signal closes and the entry goes.
  EXPECT_TRUE(wait->Closed());
  GuardLock lock(g_.Mutex());
  EXPECT_EQ(g_.rooms().navs.State().unknown.count("N1"), 0u);
  lock.unlock();
  // Known now: the command waits on the page's navigation guard instead.
  std::shared_ptr<base::Signal> next = g_.CommandWait(Cmd(eval));
  lock.lock();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next, g_.rooms().navs.State().navTargets.at("Q")->ready);
}

TEST_F(HoldTest, ACommandOnASessionNeverAnnouncedIsRefusedWithTheWatchdogsReason) {
  const std::string eval = R"({"id":1,"method":"Runtime.evaluate","sessionId":"N1"})";
  std::shared_ptr<base::Signal> wait = g_.CommandWait(Cmd(eval));
  ASSERT_NE(wait, nullptr);
  (void)g_.NavWatch(Clock::now() + 29s);
  // 29 s is still within the 30 s idle bound; at 31 s the watchdog fails the entry and closes its
  // signal.
  EXPECT_FALSE(wait->Closed());
  (void)g_.NavWatch(Clock::now() + 31s);
  EXPECT_TRUE(wait->Closed());
  EXPECT_TRUE(Logs(l_,
                   "cdp: a session zelk doesn't know never registered: its guard made no progress in 30s; "
                   "refusing its commands"));
  // A failed entry gives no wait, and the refusal carries kUnknown with the watchdog's reason.
  EXPECT_EQ(g_.CommandWait(Cmd(eval)), nullptr);
  const std::string reason = kUnknown + ": its guard made no progress in 30s";
  EXPECT_EQ(g_.FromCommand(ParseCommand(eval)).reply, Refusal(1, "N1", reason));
  // The failed entry stays while commands wait on it, and goes when the
  // queue drained; then a command waits afresh.
  g_.ForgetUnknown("N1");
  EXPECT_EQ(g_.FromCommand(ParseCommand(eval)).reply, Refusal(1, "N1", kUnknown));
  ASSERT_NE(g_.CommandWait(Cmd(eval)), nullptr);
  g_.ForgetUnknown("N1");
  GuardLock lock(g_.Mutex());
  EXPECT_EQ(g_.rooms().navs.State().unknown.count("N1"), 1u) << "an unsettled entry is kept";
}

TEST_F(HoldTest, UnknownSessionsAreBoundedAndPastTheBoundRefusedAtOnce) {
  // 4096 unknown sessions each get an entry; MORE then finds the table full, gets no wait and is
  // refused at once.
  for (int i = 0; i < 4096; ++i) {
    ASSERT_NE(g_.CommandWait(Cmd(R"({"id":1,"method":"Runtime.evaluate","sessionId":"N)" + std::to_string(i) + "\"}")),
              nullptr);
  }
  const std::string more = R"({"id":1,"method":"Runtime.evaluate","sessionId":"MORE"})";
  EXPECT_EQ(g_.CommandWait(Cmd(more)), nullptr);
  EXPECT_EQ(g_.FromCommand(ParseCommand(more)).reply, Refusal(1, "MORE", kUnknown));
}

TEST_F(HoldTest, ACommandOnAForgottenSessionIsRefusedAtOnce) {
  (void)g_.FromBrowser(R"({"method":"Target.detachedFromTarget","params":{"sessionId":"SP"}})");
  // SP was detached at browser level and so forgotten; a command on it is refused at once instead
  // of waiting as unknown.
  const std::string eval = R"({"id":1,"method":"Runtime.evaluate","sessionId":"SP"})";
  EXPECT_EQ(g_.CommandWait(Cmd(eval)), nullptr);
  EXPECT_EQ(g_.FromCommand(ParseCommand(eval)).reply, Refusal(1, "SP", kUnknown));
}

TEST_F(HoldTest, BrowserLevelCommandsWaitOnlyForAConfirmationOfTheTargetTheyName) {
  std::shared_ptr<NavGuard> nt = testing::AddNavGuard(g_, "P", "G");
  {
    // A pending confirmation on P, and B registered as a browser session, so commands on no
    // session or on B are browser-level.
    GuardLock lock(g_.Mutex());
    nt->confirmation = Confirmation{.ready = std::make_shared<base::Signal>()};
    g_.rooms().sessions.State().browserSessions.insert("B");
  }
  struct Case {
    std::string msg;
    bool waits;
  };
  // Only Target.activateTarget naming P waits. Other methods on P, a target without a record, and
  // a command naming no target do not.
  for (const Case& tc : std::vector<Case>{
           {R"({"id":1,"method":"Target.getTargetInfo","params":{"targetId":"P"}})", false},
           {R"({"id":2,"method":"Target.detachFromTarget","params":{"targetId":"P"}})", false},
           {R"({"id":3,"method":"Target.activateTarget","params":{"targetId":"P"}})", true},
           {R"({"id":4,"method":"Target.activateTarget","params":{"targetId":"P"},"sessionId":"B"})", true},
           {R"({"id":5,"method":"Target.activateTarget","params":{"targetId":"NONE"}})", false},
           {R"({"id":6,"method":"Browser.getVersion"})", false},
       }) {
    EXPECT_EQ(g_.CommandWait(Cmd(tc.msg)) != nullptr, tc.waits) << tc.msg;
  }
  EXPECT_TRUE(g_.BrowserScope("") && g_.BrowserScope("B"));
  EXPECT_FALSE(g_.BrowserScope("SP"));
  const std::string activate = R"({"id":3,"method":"Target.activateTarget","params":{"targetId":"P"}})";
  {
    GuardLock lock(g_.Mutex());
    // Once the confirmation settles, the same activate no longer waits.
    nt->confirmation->Settle(false);
  }
  EXPECT_EQ(g_.CommandWait(Cmd(activate)), nullptr);
  // A protected target is never waited for: its own rule refuses it.
  {
    GuardLock lock(g_.Mutex());
    nt->confirmation = Confirmation{.ready = std::make_shared<base::Signal>()};
    g_.rooms().targets.Find("P")->isProtected = true;
  }
  EXPECT_EQ(g_.CommandWait(Cmd(activate)), nullptr);
}

TEST_F(HoldTest, APageSessionWaitsForItsGuardThenItsConfirmationThenItsFramesGate) {
  const std::string eval = R"({"id":1,"method":"Runtime.evaluate","sessionId":"SP"})";
  std::shared_ptr<NavGuard> nt;
  {
    GuardLock lock(g_.Mutex());
    (void)g_.rooms().navs.Touch("P", "page");
    nt = g_.rooms().navs.State().navTargets.at("P");
    nt->confirmation = Confirmation{.ready = std::make_shared<base::Signal>()};
    nt->framesGate = std::make_shared<base::Signal>();
  }
  // The waits come in order: the guard's ready signal, then after it settles the confirmation's,
  // then the frames gate, and none once that gate is closed.
  EXPECT_EQ(g_.CommandWait(Cmd(eval)), nt->ready);
  {
    GuardLock lock(g_.Mutex());
    nt->Settle(false);
  }
  EXPECT_EQ(g_.CommandWait(Cmd(eval)), nt->confirmation->ready);
  {
    GuardLock lock(g_.Mutex());
    nt->confirmation->Settle(false);
  }
  EXPECT_EQ(g_.CommandWait(Cmd(eval)), nt->framesGate);
  nt->framesGate->Close();
  EXPECT_EQ(g_.CommandWait(Cmd(eval)), nullptr);
}

}  // namespace
}  // namespace zelk::caps::cdp
