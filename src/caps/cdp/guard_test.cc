#include "caps/cdp/guard.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "caps/cdp/guard_test_util.h"

namespace zelk::caps::cdp {
namespace {

using testing::AddNavGuard;
using testing::AddSession;
using testing::Domain;
using testing::Info;
using testing::Logged;
using testing::Parsed;

TEST(GuardWireTest, EncodeAndRefusal) {
  // Keys sorted, numbers as written, no HTML escaping.
  EXPECT_EQ(Encode(Parsed(R"({"b":1.50,"a":"<&>","c":[1e3,-0]})")), R"({"a":"<&>","b":1.50,"c":[1e3,-0]})");
  EXPECT_EQ(Refusal(7, "", "not a CDP command"),
            R"({"error":{"code":-32000,"message":"zelk: refused: not a CDP command"},"id":7})");
  EXPECT_EQ(Refusal(-3, "S1", "target is on wendle's origin"),
            R"({"error":{"code":-32000,"message":"zelk: refused: target is on wendle's origin"},"id":-3,)"
            R"("sessionId":"S1"})");
}

TEST(GuardWireTest, InterceptionPatternsCoverEveryProtectedHost) {
  Logged l({"http://localhost:5173"});
  Guard& g = *l.guard;
  GuardLock lock(g.Mutex());
  const std::vector<std::string>& patterns = g.rooms().navs.State().patterns;
  std::vector<std::string> hosts = protect::MustNew({"http://localhost:5173"}).DocumentPatterns();
  ASSERT_EQ(patterns.size(), hosts.size());
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    EXPECT_EQ(patterns[i], R"({"requestStage":"Request","urlPattern":")" + hosts[i] + R"("})");
  }
  EXPECT_EQ(patterns.back(), R"({"requestStage":"Request","urlPattern":"http://*localhost.:5173/*"})");
}

TEST(GuardCallsTest, OwnIdsStartAboveThePageRangeAndSkipPendingOnes) {
  Logged l;
  Guard& g = *l.guard;
  GuardLock lock(g.Mutex());
  Guard::OwnCall first = g.rooms().calls.New("", "Target.getTargets", std::nullopt, false);
  EXPECT_EQ(first.bytes, R"({"id":1879048193,"method":"Target.getTargets"})");
  EXPECT_EQ(first.call->ch, nullptr);
  // A page command pending under the next id on that session is skipped.
  g.rooms().calls.Admit(CallKey{"S1", 1879048194}, CallKind::kOther);
  Guard::OwnCall second = g.rooms().calls.New("S1", "Page.getNavigationHistory", Parsed(R"({"z":1,"a":2})"), true);
  EXPECT_EQ(second.bytes, R"({"id":1879048195,"method":"Page.getNavigationHistory","params":{"a":2,"z":1},)"
                          R"("sessionId":"S1"})");
  EXPECT_NE(second.call->ch, nullptr);
  EXPECT_EQ(g.rooms().calls.OwnCount(), 2u);
}

TEST(GuardCallsTest, CancelRetiresAndRetirementIsBounded) {
  Logged l;
  Guard& g = *l.guard;
  Guard::OwnCall call = g.Call("S1", "Page.getNavigationHistory", std::nullopt);
  g.Cancel(call.call);
  GuardLock lock(g.Mutex());
  EXPECT_EQ(g.rooms().calls.Own(call.key), nullptr);
  EXPECT_TRUE(g.rooms().calls.Retired(call.key));

  // Past 60 s an entry goes at the next retirement.
  auto t0 = std::chrono::steady_clock::now();
  g.rooms().calls.Retire(CallKey{"S1", 5}, t0 + std::chrono::seconds(61));
  EXPECT_FALSE(g.rooms().calls.Retired(call.key));

  // The 4097th retirement within the minute removes the oldest one.
  for (int i = 0; i < 4096; ++i)
    g.rooms().calls.Retire(CallKey{"S2", 100 + i}, t0 + std::chrono::seconds(62) + std::chrono::microseconds(i));
  EXPECT_FALSE(g.rooms().calls.Retired(CallKey{"S1", 5}));
  EXPECT_TRUE(g.rooms().calls.Retired(CallKey{"S2", 100}));
  g.rooms().calls.Retire(CallKey{"S2", 9999}, t0 + std::chrono::seconds(63));
  EXPECT_FALSE(g.rooms().calls.Retired(CallKey{"S2", 100}));
  EXPECT_TRUE(g.rooms().calls.Retired(CallKey{"S2", 101}));
  EXPECT_EQ(g.rooms().calls.RetiredCount(), 4096u);
}

// Targets reported one after another; the verdict after the last one.
TEST(GuardTargetsTest, Verdicts) {
  const std::string d = Domain();
  struct Case {
    std::string name;
    std::vector<TargetInfo> reports;
    bool want;
  };
  const Case cases[] = {
      {"plain page", {Info("T", "page", "https://other.test/")}, false},
      {"product page", {Info("T", "page", "https://app." + d + "/")}, true},
      {"unparseable url", {Info("T", "page", "http://[::1/")}, true},
      {"browser never", {Info("T", "browser", "chrome://settings/")}, false},
      {"browser_ui always", {Info("T", "browser_ui", "https://other.test/")}, true},
      {"empty url, opener unseen", {Info("T", "page", "", "O")}, true},
      {"empty url, opener unseen, later seen unprotected",
       {Info("T", "page", "", "O"), Info("O", "page", "https://other.test/"), Info("T", "page", "", "O")},
       true},
      {"empty url, opener unprotected", {Info("O", "page", "https://other.test/"), Info("T", "page", "", "O")}, false},
      {"empty url, opener protected",
       {Info("O", "page", "https://" + d + "/"), Info("T", "page", "about:blank", "O")},
       true},
      {"protected, then a plain URL",
       {Info("T", "page", "https://" + d + "/"), Info("T", "page", "https://other.test/")},
       false},
      {"protected, then about:blank", {Info("T", "page", "https://" + d + "/"), Info("T", "page", "about:blank")}, true},
  };
  for (const Case& tc : cases) {
    Logged l;
    Guard& g = *l.guard;
    GuardLock lock(g.Mutex());
    for (const TargetInfo& i : tc.reports) (void)g.rooms().targets.Observe(i);
    ASSERT_NE(g.rooms().targets.Find("T"), nullptr) << tc.name;
    EXPECT_EQ(g.rooms().targets.Find("T")->isProtected, tc.want) << tc.name;
  }
}

TEST(GuardTargetsTest, FirstListingDecidesOpenersFirst) {
  const std::string d = Domain();
  Logged l;
  Guard& g = *l.guard;
  // The popups are listed before their openers; a chain of three.
  g.ObserveAll({Info("A", "page", "", "M"), Info("M", "page", "", "Z"), Info("Z", "page", "https://" + d + "/"),
                Info("B", "page", "", "Y"), Info("Y", "page", "https://other.test/"), Info("", "page", "x")});
  GuardLock lock(g.Mutex());
  EXPECT_TRUE(g.rooms().targets.Find("Z")->isProtected);
  EXPECT_TRUE(g.rooms().targets.Find("M")->isProtected);
  EXPECT_TRUE(g.rooms().targets.Find("A")->isProtected);
  EXPECT_FALSE(g.rooms().targets.Find("Y")->isProtected);
  EXPECT_FALSE(g.rooms().targets.Find("B")->isProtected);
  EXPECT_EQ(g.rooms().targets.Find(""), nullptr);
}

TEST(GuardTargetsTest, MovingOntoAProtectedOriginDetachesSessionsResumingWaitingOnesFirst) {
  const std::string d = Domain();
  Logged l;
  Guard& g = *l.guard;
  AddSession(g, "S1", "T", "page", "P", /*waiting=*/true);
  AddSession(g, "S2", "T", "page", "");
  AddSession(g, "S3", "U", "page", "");
  GuardLock lock(g.Mutex());
  EXPECT_TRUE(g.rooms().targets.Observe(Info("T", "page", "https://other.test/")).empty());
  std::vector<std::string> sent = g.rooms().targets.Observe(Info("T", "page", "https://" + d + "/x"));
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], R"({"id":1879048193,"method":"Runtime.runIfWaitingForDebugger","sessionId":"S1"})");
  EXPECT_EQ(sent[1], R"({"id":1879048194,"method":"Target.detachFromTarget","params":{"sessionId":"S1"},)"
                     R"("sessionId":"P"})");
  EXPECT_EQ(sent[2], R"({"id":1879048195,"method":"Target.detachFromTarget","params":{"sessionId":"S2"}})");
  EXPECT_TRUE(g.rooms().sessions.Find("S1")->refused);
  EXPECT_FALSE(g.rooms().sessions.Find("S3")->refused);
  EXPECT_TRUE(g.rooms().sessions.State().refused.Has("S2"));
  // Observed again while protected: nothing more is sent.
  EXPECT_TRUE(g.rooms().targets.Observe(Info("T", "page", "https://" + d + "/y")).empty());
  // The resume's answer is logged.
  std::shared_ptr<RelayCall> resume = g.rooms().calls.Own(CallKey{"S1", 1879048193});
  ASSERT_NE(resume, nullptr);
  ASSERT_TRUE(resume->fn);
  EXPECT_TRUE(resume->fn(Message{}).empty());
  EXPECT_EQ(l.lines->back(), "cdp: resumed an auto-attached session target=T session=S1");
  EXPECT_EQ((*l.lines)[0], "cdp: a target moved onto a protected origin; detaching its sessions target=T");
  EXPECT_EQ((*l.lines)[1], "cdp: detaching a session on a protected origin target=T session=S1 parent=P waiting=true");
}

TEST(GuardTargetsTest, AGuardedPageIsConfirmedInsteadOfMarked) {
  const std::string d = Domain();
  Logged l;
  Guard& g = *l.guard;
  AddSession(g, "S1", "T", "page");
  std::shared_ptr<NavGuard> nav = AddNavGuard(g, "T", "G1");
  GuardLock lock(g.Mutex());
  (void)g.rooms().targets.Observe(Info("T", "page", "https://other.test/"));
  // The confirmation reads the frame tree on the guard's own session.
  std::vector<std::string> sent = g.rooms().targets.Observe(Info("T", "page", "https://" + d + "/"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find(R"("method":"Page.getFrameTree","sessionId":"G1")"), std::string::npos) << sent[0];
  EXPECT_FALSE(g.rooms().targets.Find("T")->isProtected);
  EXPECT_TRUE(nav->historyLocked);
  ASSERT_TRUE(nav->confirmation.has_value());
  EXPECT_FALSE(nav->confirmation->done);
  EXPECT_EQ(nav->revision, 2u);
  // A failed guard confirms nothing: the verdict is immediate.
  nav->failed = true;
  (void)g.rooms().targets.Observe(Info("T", "page", "https://other.test/"));
  EXPECT_FALSE(g.rooms().targets.Observe(Info("T", "page", "https://" + d + "/")).empty());
  EXPECT_TRUE(g.rooms().targets.Find("T")->isProtected);
}

TEST(GuardTargetsTest, DestroyedTargetsStayAsTombstonesUntil4096MoreGo) {
  Logged l;
  Guard& g = *l.guard;
  GuardLock lock(g.Mutex());
  (void)g.rooms().targets.Observe(Info("first", "page", "https://other.test/"));
  g.rooms().held.File("H", HeldSession{"first", "", "page", Parsed(R"({"sessionId":"H"})"), false});
  g.rooms().targets.Destroyed("first");
  EXPECT_TRUE(g.rooms().targets.Find("first")->gone);
  EXPECT_EQ(g.rooms().sessions.State().hidden.count("H"), 1u);
  EXPECT_FALSE(g.rooms().held.Holds("H"));
  // Reported again: live again, and destroyed again it is still one tombstone.
  (void)g.rooms().targets.Observe(Info("first", "page", "https://other.test/"));
  EXPECT_FALSE(g.rooms().targets.Find("first")->gone);
  g.rooms().targets.Destroyed("first");
  for (int i = 0; i < 4095; ++i) {
    std::string id = "t" + std::to_string(i);
    (void)g.rooms().targets.Observe(Info(id, "page", "https://other.test/"));
    g.rooms().targets.Destroyed(id);
  }
  ASSERT_NE(g.rooms().targets.Find("first"), nullptr);
  (void)g.rooms().targets.Observe(Info("last", "page", "https://other.test/"));
  g.rooms().targets.Destroyed("last");
  EXPECT_EQ(g.rooms().targets.Find("first"), nullptr);
  EXPECT_NE(g.rooms().targets.Find("t0"), nullptr);
  EXPECT_EQ(g.rooms().targets.Tombstones().size(), 4096u);
  // Destroying an unknown target records nothing.
  g.rooms().targets.Destroyed("never");
  EXPECT_EQ(g.rooms().targets.Find("never"), nullptr);
}

TEST(GuardSessionsTest, ForgettingASessionDropsItsPendingCommands) {
  Logged l;
  Guard& g = *l.guard;
  AddSession(g, "S1", "T", "page");
  AddNavGuard(g, "T", "G1");
  ParsedCommand attach1 =
      ParseCommand(R"({"id":1,"method":"Target.attachToTarget","params":{"targetId":"X"},"sessionId":"S1"})");
  ParsedCommand attach2 =
      ParseCommand(R"({"id":2,"method":"Target.attachToTarget","params":{"targetId":"X"},"sessionId":"S1"})");
  ASSERT_FALSE(g.FromCommand(attach1).forward.empty());
  ASSERT_FALSE(g.FromCommand(attach2).forward.empty());
  GuardLock lock(g.Mutex());
  EXPECT_EQ(g.rooms().calls.Attaching("X"), 2);
  g.rooms().net.Mark("S1", "r1");
  g.rooms().net.Mark("S1", "r2");
  g.rooms().sessions.Forget("S1");
  EXPECT_EQ(g.rooms().sessions.Find("S1"), nullptr);
  EXPECT_TRUE(g.rooms().sessions.State().gone.Has("S1"));
  EXPECT_FALSE(g.rooms().calls.Pending(CallKey{"S1", 1}));
  EXPECT_EQ(g.rooms().calls.Attaching("X"), 0);
  EXPECT_EQ(g.rooms().calls.AttachCallCount(), 0u);
  EXPECT_EQ(g.rooms().net.MarkedCount(), 0u);
}

TEST(GuardSettingsTest, EnvironmentMayOnlyLowerTheBounds) {
  struct Case {
    const char* idle;
    const char* limit;
    const char* budget;
    std::chrono::milliseconds wantIdle, wantLimit;
    std::int64_t wantBudget;
  };
  const std::int64_t kMax = std::int64_t{64} << 20;
  const Case cases[] = {
      {nullptr, nullptr, nullptr, std::chrono::seconds(30), std::chrono::minutes(5), kMax},
      {"5s", "1m30s", "1024", std::chrono::seconds(5), std::chrono::seconds(90), 1024},
      {"1h", "10m", "999999999999", std::chrono::seconds(30), std::chrono::minutes(5), kMax},
      {"-1s", "abc", "0", std::chrono::seconds(30), std::chrono::minutes(5), kMax},
      {"250ms", "0s", "x", std::chrono::milliseconds(250), std::chrono::minutes(5), kMax},
  };
  for (const Case& tc : cases) {
    auto set = [](const char* name, const char* v) { v ? setenv(name, v, 1) : unsetenv(name); };
    set("ZELK_CDP_GUARD_IDLE", tc.idle);
    set("ZELK_CDP_GUARD_LIMIT", tc.limit);
    set("ZELK_CDP_DEBUGGER_BYTES", tc.budget);
    Bounds b = BoundsFromEnv();
    EXPECT_EQ(b.idle, tc.wantIdle) << (tc.idle ? tc.idle : "unset");
    EXPECT_EQ(b.limit, tc.wantLimit) << (tc.limit ? tc.limit : "unset");
    EXPECT_EQ(DebuggerBudgetFromEnv(), tc.wantBudget) << (tc.budget ? tc.budget : "unset");
  }
  unsetenv("ZELK_CDP_GUARD_IDLE");
  unsetenv("ZELK_CDP_GUARD_LIMIT");
  unsetenv("ZELK_CDP_DEBUGGER_BYTES");
}

}  // namespace
}  // namespace zelk::caps::cdp
