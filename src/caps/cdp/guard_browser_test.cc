// The browser-message guard over scripted transcripts: browser messages (and
// the page commands they answer) against one browser state.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "caps/cdp/guard.h"
#include "caps/cdp/guard_test_util.h"

namespace zelk::caps::cdp {
namespace {

using testing::AddNavGuard;
using testing::AddSession;
using testing::Domain;
using testing::Info;
using testing::Logged;
using testing::Parsed;

// What a verdict must show.
enum class Fate { kSame, kRewritten, kDropped };

// Expected outcome of one verdict; transcript tables fill it positionally as fate, has, hasNot,
// sends, lost, hold, so {Fate::kDropped, {}, {}, {}, true} expects a drop, no sends and lost set.
struct Expect {
  Fate fate = Fate::kSame;
  std::vector<std::string> has;     // texts the forwarded message holds
  std::vector<std::string> hasNot;  // texts it must not hold
  std::vector<std::string> sends;   // methods sent to the browser, in order
  // Must equal the verdict's lost flag; only the relay session's own detach expects it true.
  bool lost = false;
  // Session ids the verdict must report as held, compared as an exact ordered list; an attach
  // without a URL expects {"N7"}.
  std::vector<std::string> hold;
};

// Checks one verdict against an Expect: first the fate-specific shape of forward and forwardRead,
// then substring checks, then the ordered methods of the messages sent to the browser, then lost
// and hold; SCOPED_TRACE tags every failure with the case name and input.
void Check(const BrowserVerdict& v, const std::string& in, const Expect& e, const std::string& name) {
  SCOPED_TRACE(name + ": " + in);
  switch (e.fate) {
    case Fate::kSame:
      // kSame demands byte equality, so whitespace and number spellings such as 1.50 must survive
      // untouched.
      EXPECT_EQ(v.forward, in);
      // The scrubber trusts this reading instead of the bytes.
      EXPECT_TRUE(v.forwardRead.has_value());
      // The reading is compared through Encode on both sides, so it must hold the same JSON as the
      // input, not merely exist.
      if (v.forwardRead) EXPECT_EQ(Encode(*v.forwardRead), Encode(Parsed(in)));
      break;
    case Fate::kRewritten:
      // kRewritten needs a nonempty forward that differs from the input; a drop would be an empty
      // string and fail here.
      EXPECT_FALSE(v.forward.empty());
      EXPECT_NE(v.forward, in);
      // A rewritten message must not carry the reading of the original bytes, because it would
      // describe something other than what is forwarded.
      EXPECT_FALSE(v.forwardRead.has_value()) << "a reading of other bytes than those forwarded";
      break;
    case Fate::kDropped:
      // A drop is an empty forward string with no reading.
      EXPECT_EQ(v.forward, "");
      EXPECT_FALSE(v.forwardRead.has_value());
      break;
  }
  // Plain substring search: an entry like the bare domain in hasNot fails if it appears anywhere
  // in the forwarded text.
  for (const std::string& h : e.has) EXPECT_NE(v.forward.find(h), std::string::npos) << h << " in " << v.forward;
  for (const std::string& h : e.hasNot) EXPECT_EQ(v.forward.find(h), std::string::npos) << h << " in " << v.forward;
  // Reduces each sent message to its method name, or "?" when it has none, so sends is compared by
  // name and order only, not by params.
  std::vector<std::string> sent;
  for (const std::string& s : v.send) {
    json::Value v = Parsed(s);
    const json::Value* m = v.Find("method");
    sent.push_back(m != nullptr ? m->GetString() : "?");
  }
  // Exact vector equality: an empty sends list asserts nothing was sent to the browser.
  EXPECT_EQ(sent, e.sends);
  EXPECT_EQ(v.lost, e.lost);
  EXPECT_EQ(v.hold, e.hold);
}

// Wraps inner in levels layers of {"x": ... }, building depth from the inside out; Nested(2, "A")
// gives {"x":{"x":A}}, so transcripts can place an origin at a chosen depth.
std::string Nested(int levels, const std::string& inner) {
  std::string s = inner;
  for (int i = 0; i < levels; ++i) s = R"({"x":)" + s + "}";
  return s;
}

// A browser with: a plain page T1 (S1), a product page T2 (S2, refused), a
// page T3 whose document is being confirmed (S3), a page T5 showing the
// error page of a protected URL (S5), a shared worker SHW
// (session SH1, waiting for the debugger), a browser_ui target, the relay's
// own session RELAY, a held session HELD for the page T6 without a URL, a
// hidden session H1 and a protected service-worker registration sw-1.
class BrowserGuardTest : public ::testing::Test {
 protected:
  // Builds the shared browser state; transcript loops call it again before each case, which
  // replaces d_ and l_ with a fresh guard, so a case that detaches the relay or registers sessions
  // cannot leak into the next.
  void SetUp() override {
    d_ = Domain();
    l_ = Logged();
    Guard& g = *l_.guard;
    // Detach events naming RELAY are treated as the guard losing its own session, as the "relay
    // session detached" case and the DetachesAndLosesFollowTheRecord test show.
    g.SetRelaySession("RELAY");
    // T2 alone gets a URL on the protected domain; T6 and UI have empty URLs.
    g.ObserveAll({Info("T1", "page", "https://other.test/"), Info("T2", "page", "https://app." + d_ + "/"),
                  Info("T3", "page", "https://other.test/3"), Info("SHW", "shared_worker", "https://other.test/w.js"),
                  Info("T6", "page", ""), Info("T5", "page", "https://other.test/5"), Info("UI", "browser_ui", "")});
    AddSession(g, "S1", "T1", "page");
    AddSession(g, "S2", "T2", "page");
    AddSession(g, "S3", "T3", "page");
    // The trailing true makes SH1 wait for the debugger, which is why its crash event expects
    // Runtime.runIfWaitingForDebugger before Target.detachFromTarget.
    AddSession(g, "SH1", "SHW", "shared_worker", "", true);
    AddNavGuard(g, "T1", "G1");
    // An unfinished confirmation on T3 makes most S3 events drop while navigation and target
    // events still pass.
    AddNavGuard(g, "T3", "G3")->confirmation = Confirmation{.done = false};
    // T5's guard records a protected error URL, so ordinary S5 events are dropped while target
    // events pass.
    AddNavGuard(g, "T5", "G5")->errorURL = "https://app." + d_ + "/secret";
    AddSession(g, "S5", "T5", "page");
    // Every direct touch of rooms() in these tests happens while a GuardLock on the guard's mutex
    // is held.
    GuardLock lock(g.Mutex());
    // Refusal is marked both in the refused set and on the session record; the refused-stream test
    // sets both the same way.
    g.rooms().sessions.State().refused.Add("S2");
    g.rooms().sessions.State().sessions["S2"].refused = true;
    g.rooms().sessions.State().hidden.insert("H1");
    // T6 has no URL yet, so its session is filed as held rather than registered; later tests
    // release or hide it once a URL arrives.
    g.rooms().held.File("HELD", HeldSession{"T6", "", "page", Parsed(R"({"sessionId":"HELD","targetInfo":{}})"), true});
    // Versions of registration sw-1 count as protected, which empties them in workerVersionUpdated
    // and refuses them in later commands.
    g.rooms().targets.State().swProtected.insert("sw-1");
  }

  // Feeds one raw browser message to the guard and returns its verdict.
  BrowserVerdict In(const std::string& raw) { return l_.guard->FromBrowser(raw); }
  // Admits a page command so that its answer belongs to the page.
  void Admit(const std::string& command) {
    // An ASSERT failure here returns only from Admit, so the calling test goes on and fails later
    // on the answer instead.
    CommandResult r = l_.guard->FromCommand(ParseCommand(command));
    ASSERT_FALSE(r.forward.empty()) << command << " refused: " << r.reply;
  }

  std::string d_;
  // Holds the guard under test and the log lines it writes.
  Logged l_;
};

// Table-driven events: each case is one browser message against a freshly built state, checked
// with Check.
TEST_F(BrowserGuardTest, EventTranscripts) {
  // Copied into a local so the table can build URLs without naming the fixture member.
  const std::string d = d_;
  const std::string prot = "https://app." + d + "/login";
  struct Case {
    std::string name;
    std::string in;
    Expect e;
  };
  // Cases are independent; notably a message nested 30 levels deep is dropped even with a plain
  // origin, while 10 levels with a protected origin is found and dropped.
  const std::vector<Case> cases = {
      {"not JSON", "{oops", {Fate::kDropped}},
      {"browser_ui created",
       R"({"method":"Target.targetCreated","params":{"targetInfo":{"targetId":"UI2","type":"browser_ui","url":""}}})",
       {Fate::kDropped}},
      {"unparseable target",
       R"({"method":"Target.targetCreated","params":{"targetInfo":{"targetId":"T9","type":"page","url":"http://[x"}}})",
       {Fate::kDropped}},
      {"protected target redacted",
       R"({"method":"Target.targetCreated","params":{"targetInfo":{"targetId":"T8","type":"page","url":")" + prot +
           R"(","title":"Log in"}}})",
       {Fate::kRewritten,
        {R"("title":"https://app.)" + d + R"(")", R"("url":"https://app.)" + d + R"(")"},
        {"login", "Log in"}}},
      {"plain target byte for byte",
       R"({"method":"Target.targetInfoChanged", "params":{"targetInfo":{"targetId":"T1","type":"page","url":"https://other.test/","n":1.50}}})",
       {Fate::kSame}},
      {"browser_ui destroyed", R"({"method":"Target.targetDestroyed","params":{"targetId":"UI"}})", {Fate::kDropped}},
      {"protected target destroyed", R"({"method":"Target.targetDestroyed","params":{"targetId":"T2"}})", {Fate::kSame}},
      {"attach to protected target hidden, resumed and detached",
       R"({"method":"Target.attachedToTarget","params":{"sessionId":"N2","waitingForDebugger":true,"targetInfo":{"targetId":"T2","type":"page","url":")" +
           prot + R"("}}})",
       {Fate::kDropped, {}, {}, {"Runtime.runIfWaitingForDebugger", "Target.detachFromTarget"}}},
      {"auto-attach without URL held",
       R"({"method":"Target.attachedToTarget","params":{"sessionId":"N7","waitingForDebugger":false,"targetInfo":{"targetId":"T7","type":"page","url":""}}})",
       {Fate::kDropped, {}, {}, {}, false, {"N7"}}},
      {"relay session detached",
       R"({"method":"Target.detachedFromTarget","params":{"sessionId":"RELAY"}})",
       {Fate::kDropped, {}, {}, {}, true}},
      {"held session detached",
       R"({"method":"Target.detachedFromTarget","params":{"sessionId":"HELD"}})",
       {Fate::kDropped}},
      {"hidden session detached",
       R"({"method":"Target.detachedFromTarget","params":{"sessionId":"H1"}})",
       {Fate::kDropped}},
      {"inner message of protected session",
       R"({"method":"Target.receivedMessageFromTarget","params":{"sessionId":"S2","message":"{}"}})",
       {Fate::kDropped}},
      {"inner message of plain session",
       R"({"method":"Target.receivedMessageFromTarget","params":{"sessionId":"S1","message":"{}"}})",
       {Fate::kSame}},
      {"main frame on protected origin",
       R"({"method":"Page.frameNavigated","sessionId":"S1","params":{"frame":{"id":"T1","loaderId":"L","url":")" +
           prot + R"(","securityOrigin":"https://app.)" + d + R"("}}})",
       {Fate::kDropped, {}, {}, {"Target.detachFromTarget"}}},
      {"subframe navigation untouched",
       R"({"method":"Page.frameNavigated","sessionId":"S1","params":{"frame":{"id":"F1","parentId":"T1","url":")" +
           prot + R"(","securityOrigin":"https://app.)" + d + R"("}}})",
       {Fate::kSame}},
      {"default world on protected origin",
       R"({"method":"Runtime.executionContextCreated","sessionId":"S1","params":{"context":{"id":1,"origin":"https://app.)" +
           d + R"(","auxData":{"isDefault":true,"frameId":"T1"}}}})",
       {Fate::kDropped, {}, {}, {"Target.detachFromTarget"}}},
      {"extension world",
       R"({"method":"Runtime.executionContextCreated","sessionId":"S1","params":{"context":{"id":2,"origin":"chrome-extension://abc","auxData":{"isDefault":false,"type":"isolated","frameId":"T1"}}}})",
       {Fate::kDropped}},
      {"page world",
       R"({"method":"Runtime.executionContextCreated","sessionId":"S1","params":{"context":{"id":3,"origin":"https://other.test","auxData":{"isDefault":true,"frameId":"T1"}}}})",
       {Fate::kSame}},
      {"version of a protected registration",
       R"({"method":"ServiceWorker.workerVersionUpdated","params":{"versions":[{"versionId":"v9","registrationId":"sw-1","scriptURL":"https://other.test/sw.js"}]}})",
       {Fate::kRewritten, {R"("versions":[])"}}},
      {"registration on protected scope",
       R"({"method":"ServiceWorker.workerRegistrationUpdated","params":{"registrations":[{"registrationId":"r1","scopeURL":"https://other.test/"},{"registrationId":"r2","scopeURL":")" +
           prot + R"("}]}})",
       {Fate::kRewritten, {R"("registrationId":"r1")"}, {"r2", d}}},
      {"registration with nothing to remove",
       R"({"method":"ServiceWorker.workerRegistrationUpdated", "params":{"registrations":[{"registrationId":"r1","scopeURL":"https://other.test/"}]}})",
       {Fate::kSame}},
      {"error of a protected registration",
       R"({"method":"ServiceWorker.workerErrorReported","params":{"errorMessage":{"registrationId":"sw-1","errorMessage":"x"}}})",
       {Fate::kDropped}},
      {"protected storage key",
       R"({"method":"DOMStorage.domStorageItemAdded","params":{"storageId":{"storageKey":"https://app.)" + d +
           R"(/","isLocalStorage":true},"key":"k"}})",
       {Fate::kDropped}},
      {"protected origin deep in a storage event",
       R"({"method":"Storage.x","params":)" + Nested(10, R"({"origin":"https://app.)" + d + R"("})") + "}",
       {Fate::kDropped}},
      {"storage event deeper than inspected",
       R"({"method":"Storage.x","params":)" + Nested(30, R"({"origin":"https://other.test"})") + "}",
       {Fate::kDropped}},
      {"plain storage event", R"({"method":"Storage.x","params":{"origin":"https://other.test"}})", {Fate::kSame}},
      {"shared worker ended",
       R"({"method":"Inspector.targetCrashed","sessionId":"SH1","params":{}})",
       {Fate::kSame, {}, {}, {"Runtime.runIfWaitingForDebugger", "Target.detachFromTarget"}}},
      {"event on refused session", R"({"method":"Page.loadEventFired","sessionId":"S2","params":{}})", {Fate::kDropped}},
      {"event during pending confirmation",
       R"({"method":"Page.javascriptDialogOpening","sessionId":"S3","params":{"url":"https://other.test/3"}})",
       {Fate::kDropped}},
      {"navigation event during pending confirmation",
       R"({"method":"Page.loadEventFired","sessionId":"S3","params":{}})",
       {Fate::kSame}},
      {"event on a protected error page",
       R"({"method":"Runtime.consoleAPICalled","sessionId":"S5","params":{"executionContextId":1}})",
       {Fate::kDropped}},
      {"target event on a protected error page",
       R"({"method":"Target.targetDestroyed","sessionId":"S5","params":{"targetId":"X"}})",
       {Fate::kSame}},
      {"target event during pending confirmation",
       R"({"method":"Target.targetDestroyed","sessionId":"S3","params":{"targetId":"X"}})",
       {Fate::kSame}},
      {"debugger without its gate",
       R"({"method":"Debugger.scriptParsed","sessionId":"S1","params":{}})",
       {Fate::kDropped}},
      {"log entry from a protected origin",
       R"({"method":"Log.entryAdded","sessionId":"S1","params":{"entry":{"source":"network","level":"error","text":"x","url":")" +
           prot + R"("}}})",
       {Fate::kDropped}},
      // The asset record files a protected stylesheet; the scrub empties it.
      {"stylesheet", R"({"method":"CSS.styleSheetAdded","sessionId":"S1","params":{}})", {Fate::kSame}},
      {"console message without url",
       R"({"method":"Console.messageAdded","sessionId":"S1","params":{"message":{"text":"t"}}})",
       {Fate::kDropped}},
      {"console profile on a page",
       R"({"method":"Profiler.consoleProfileStarted","sessionId":"S1","params":{}})",
       {Fate::kDropped}},
      {"other event", R"({"method":"Page.loadEventFired","sessionId":"S1","params":{"timestamp":1.0}})", {Fate::kSame}},
  };
  for (const Case& c : cases) {
    // Also rebuilds the state for the first case, discarding the one made by the fixture's own
    // SetUp.
    SetUp();  // every case starts from the same state
    Check(In(c.in), c.in, c.e, c.name);
  }
}

// Arrays, string ids and fractional ids are treated the same as broken JSON: dropped, with exactly
// one log line each.
TEST_F(BrowserGuardTest, MessagesThatAreNotJSONAreLoggedAndDropped) {
  for (const std::string in : {"{oops", "[1]", R"({"id":"7","result":{}})", R"({"id":1.5,"result":{}})"}) {
    // Clearing per input makes the log expectation apply to that single message.
    l_.lines->clear();
    BrowserVerdict v = In(in);
    EXPECT_EQ(v.forward, "") << in;
    EXPECT_EQ(*l_.lines, std::vector<std::string>{"cdp: dropped a browser message that isn't JSON"}) << in;
  }
}

// After the relay session detaches, page commands are refused with a "lost track" reply, and a
// held session's detach removes it from the held room.
TEST_F(BrowserGuardTest, DetachesAndLosesFollowTheRecord) {
  In(R"({"method":"Target.detachedFromTarget","params":{"sessionId":"RELAY"}})");
  // Page.enable on S1 would normally be admitted; here it must come back as a reply instead of
  // being forwarded.
  CommandResult r = l_.guard->FromCommand(ParseCommand(R"({"id":1,"method":"Page.enable","sessionId":"S1"})"));
  EXPECT_EQ(r.forward, "");
  EXPECT_NE(r.reply.find("lost track"), std::string::npos) << r.reply;
  In(R"({"method":"Target.detachedFromTarget","params":{"sessionId":"HELD"}})");
  GuardLock lock(l_.guard->Mutex());
  EXPECT_FALSE(l_.guard->rooms().held.Holds("HELD"));
}

// Each answer is checked after admitting the matching command, since an answer only belongs to the
// page when its id and session match an admitted call.
TEST_F(BrowserGuardTest, AnswerTranscripts) {
  const std::string d = d_;
  const std::string prot = "https://app." + d + "/login";
  struct Case {
    std::string name;
    // Empty means nothing is admitted, so the answer has no owner and must be dropped.
    std::string command;  // admitted first; empty for none
    std::string answer;
    Expect e;
  };
  // In the filtered list, browser_ui and unparseable targets vanish, T2 keeps only its origin as
  // url and title, and the non-object 7 stays in place; the expected order targetId, title, type,
  // url shows the entry is encoded again rather than edited in place.
  const std::vector<Case> cases = {
      {"target list filtered",
       R"({"id":1,"method":"Target.getTargets"})",
       R"({"id":1,"result":{"targetInfos":[{"targetId":"UI","type":"browser_ui","url":""},{"targetId":"T9","type":"page","url":"http://[x"},{"targetId":"T2","type":"page","url":")" +
           prot +
           R"(","title":"secret"},7,{"targetId":"T1","type":"page","url":"https://other.test/","title":"ok"}]}})",
       {Fate::kRewritten,
        {R"("targetInfos":[{"targetId":"T2","title":"https://app.)" + d + R"(","type":"page","url":"https://app.)" + d +
         R"("},7,{"targetId":"T1")"},
        {"browser_ui", "T9", "secret", "login"}}},
      {"target list without list",
       R"({"id":2,"method":"Target.getTargets"})",
       R"({"id":2,"result":{}})",
       {Fate::kRewritten, {R"({"id":2,"result":{"targetInfos":[]}})"}}},
      {"protected target info",
       R"({"id":3,"method":"Target.getTargetInfo","params":{"targetId":"T1"}})",
       R"({"id":3,"result":{"targetInfo":{"targetId":"T2","type":"page","url":")" + prot + R"(","title":"t"}}})",
       {Fate::kRewritten, {R"("url":"https://app.)" + d + R"(")", R"("targetId":"T2")"}, {"login"}}},
      {"cookie read without cookies",
       R"({"id":4,"method":"Network.getCookies","sessionId":"S1"})",
       R"({"id":4,"sessionId":"S1","result":{}})",
       {Fate::kRewritten, {R"("cookies":null)"}}},
      // What is no list cannot be filtered cookie by cookie, so none of it
      // reaches the page.
      {"cookie read whose cookies are no list",
       R"({"id":9,"method":"Network.getCookies","sessionId":"S1"})",
       R"({"id":9,"sessionId":"S1","result":{"cookies":{"name":"s","value":"zk-secret","domain":".)" + d + R"("}}})",
       {Fate::kRewritten, {R"("cookies":[])"}, {"zk-secret"}}},
      {"protected history entry loses its title",
       R"({"id":8,"method":"Page.getNavigationHistory","sessionId":"S1"})",
       R"({"id":8,"sessionId":"S1","result":{"currentIndex":1,"entries":[{"id":1,"title":"mine","url":"https://other.test/","userTypedURL":"https://other.test/"},{"id":2,"title":"secret","url":")" +
           prot +
           R"(","userTypedURL":"https://other.test/go"},{"id":3,"title":"typed","url":"https://other.test/x","userTypedURL":")" +
           prot + R"("},5]}})",
       {Fate::kRewritten,
        {R"("title":"mine")", R"("title":"https://app.)" + d + R"(","url")", R"({"id":3,"title":"https://app.)" + d},
        {"secret", "typed"}}},
      {"answer for nobody", "", R"({"id":5,"result":{}})", {Fate::kDropped}},
      {"plain answer byte for byte",
       R"({"id":6,"method":"Page.enable","sessionId":"S1"})",
       R"({"id":6,"sessionId":"S1","result":{ "x":1.50 }})",
       {Fate::kSame}},
      {"error answer to a list",
       R"({"id":7,"method":"Target.getTargets"})",
       R"({"id":7,"error":{"code":-32000,"message":"no"}})",
       {Fate::kSame}},
  };
  for (const Case& c : cases) {
    SetUp();
    // Admission happens after SetUp so the call record belongs to the fresh guard.
    if (!c.command.empty()) Admit(c.command);
    Check(In(c.answer), c.answer, c.e, c.name);
  }
}

// An answer carrying a stream handle for a refused session is dropped, and the guard closes the
// stream itself with IO.close.
TEST_F(BrowserGuardTest, AnswerOnRefusedSessionClosesItsStream) {
  Guard& g = *l_.guard;
  {
    GuardLock lock(g.Mutex());
    // The call and its body record are filed by hand under key S1/9, matching the answer id below.
    g.rooms().calls.Admit(CallKey{"S1", 9}, CallKind::kOther);
    g.rooms().bodies.FileCall(CallKey{"S1", 9}, BodyCall{RequestKey{"S1", "r"}, 2, true});
    // S1 becomes refused only after the call was filed, so the answer arrives for a call admitted
    // before the refusal.
    g.rooms().sessions.State().sessions["S1"].refused = true;
    g.rooms().sessions.State().refused.Add("S1");
  }
  std::string in = R"({"id":9,"sessionId":"S1","result":{"stream":"h-1"}})";
  BrowserVerdict v = In(in);
  Check(v, in, {Fate::kDropped, {}, {}, {"IO.close"}}, "refused");
  // The close must name the handle from the dropped answer, so the stream is not left open.
  EXPECT_NE(v.send[0].find(R"("handle":"h-1")"), std::string::npos) << v.send[0];
}

// The commit mark records the commit count c when the call was noted; the counter then moves to
// c+1, which becomes failCommit, then to c+2, so the failure lies after the mark and the answer is
// refused.
TEST_F(BrowserGuardTest, AnswerThatOutlivedAProtectedErrorPageIsRefused) {
  Guard& g = *l_.guard;
  Admit(R"({"id":11,"method":"Runtime.evaluate","sessionId":"S1","params":{"expression":"1"}})");
  {
    GuardLock lock(g.Mutex());
    auto nav = g.rooms().navs.State().navTargets["T1"];
    // The false in CommitMark is passed as given; the test depends only on the recorded count.
    g.rooms().calls.NoteCommit(CallKey{"S1", 11}, CommitMark{nav, nav->commits, false});
    ++nav->commits;
    nav->failCommit = nav->commits;
    ++nav->commits;  // an ordinary page after it does not wash it out
  }
  BrowserVerdict v = In(R"({"id":11,"sessionId":"S1","result":{"result":{"value":"secret"}}})");
  // Refused with an exact reply naming id 11 and session S1 instead of forwarding the evaluated
  // value.
  EXPECT_EQ(v.forward, Refusal(11, "S1",
                               "the target committed Chrome's error page for a protected URL while this command ran, "
                               "so zelk dropped its answer"));
}

// With mark c and one ordinary commit to c+1, failCommit is untouched, so the answer is forwarded
// byte for byte.
TEST_F(BrowserGuardTest, AnswerThatOutlivedAnOrdinaryCommitIsForwarded) {
  Guard& g = *l_.guard;
  Admit(R"({"id":12,"method":"Runtime.evaluate","sessionId":"S1","params":{"expression":"1"}})");
  {
    GuardLock lock(g.Mutex());
    auto nav = g.rooms().navs.State().navTargets["T1"];
    g.rooms().calls.NoteCommit(CallKey{"S1", 12}, CommitMark{nav, nav->commits, false});
    ++nav->commits;
  }
  std::string answer = R"({"id":12,"sessionId":"S1","result":{"result":{"value":2}}})";
  EXPECT_EQ(In(answer).forward, answer);
}

TEST_F(BrowserGuardTest, OwnCallAnswersNeverReachThePage) {
  Guard& g = *l_.guard;
  // A call issued by the guard itself; its id comes from call.key, so the answer below is built
  // with that id.
  Guard::OwnCall call = g.Call("S1", "Page.getFrameTree", std::nullopt);
  std::string answer = R"({"id":)" + std::to_string(call.key.id) + R"(,"sessionId":"S1","result":{"frameTree":{}}})";
  BrowserVerdict v = In(answer);
  // The answer goes to the call's channel instead of the page.
  EXPECT_EQ(v.forward, "");
  auto got = call.call->ch->Take(base::Context());
  ASSERT_TRUE(got.ok());
  // The channel receives only the text of the result object, not the whole answer.
  EXPECT_EQ(got->result, R"({"frameTree":{}})");
  // A second answer with the same id belongs to nobody.
  EXPECT_EQ(In(answer).forward, "");
}

TEST_F(BrowserGuardTest, HeldSessionIsReleasedWhenItsTargetGetsAURL) {
  // A URL arriving for T6 over the relay session releases its held session instead of forwarding
  // the change.
  BrowserVerdict v = In(
      R"({"method":"Target.targetInfoChanged","sessionId":"RELAY","params":{"targetInfo":{"targetId":"T6","type":"page","url":"https://other.test/6"}}})");
  EXPECT_EQ(v.forward, "");
  // The release is a single message for the page: a replayed Target.attachedToTarget that no
  // longer waits for the debugger and shows the new URL.
  ASSERT_EQ(v.page.size(), 1u);
  json::Value replay = Parsed(v.page[0]);
  EXPECT_EQ(replay.Find("method")->GetString(), "Target.attachedToTarget");
  EXPECT_FALSE(replay.Find("params")->Find("waitingForDebugger")->GetBool());
  EXPECT_EQ(replay.Find("params")->Find("targetInfo")->Find("url")->GetString(), "https://other.test/6");
  GuardLock lock(l_.guard->Mutex());
  // After release the session is registered against T6.
  ASSERT_NE(l_.guard->rooms().sessions.Find("HELD"), nullptr);
  EXPECT_EQ(l_.guard->rooms().sessions.Find("HELD")->target, "T6");
}

// When the held target's URL turns out protected, nothing is replayed to the page; the session is
// moved to hidden and never registered.
TEST_F(BrowserGuardTest, HeldSessionOfAProtectedTargetIsHidden) {
  BrowserVerdict v = In(
      R"({"method":"Target.targetInfoChanged","sessionId":"RELAY","params":{"targetInfo":{"targetId":"T6","type":"page","url":"https://app.)" +
      d_ + R"(/"}}})");
  EXPECT_TRUE(v.page.empty());
  GuardLock lock(l_.guard->Mutex());
  EXPECT_EQ(l_.guard->rooms().sessions.State().hidden.count("HELD"), 1u);
  EXPECT_EQ(l_.guard->rooms().sessions.Find("HELD"), nullptr);
}

// Unlike the auto-attach of T7 without URL, which is held, an attach the page asked for is
// forwarded unchanged and registered even though T6 has no URL.
TEST_F(BrowserGuardTest, ExplicitAttachIsForwardedAndRegistered) {
  Admit(R"({"id":21,"method":"Target.attachToTarget","params":{"targetId":"T6","flatten":true}})");
  std::string event =
      R"({"method":"Target.attachedToTarget","params":{"sessionId":"N6","waitingForDebugger":false,"targetInfo":{"targetId":"T6","type":"page","url":""}}})";
  EXPECT_EQ(In(event).forward, event);
  GuardLock lock(l_.guard->Mutex());
  ASSERT_NE(l_.guard->rooms().sessions.Find("N6"), nullptr);
  EXPECT_EQ(l_.guard->rooms().sessions.Find("N6")->target, "T6");
}

// Versions seen under a protected registration are remembered and refused in commands; once the
// set reaches kMaxSwProtected, every worker command and every version list is refused or emptied,
// whatever its ids.
TEST_F(BrowserGuardTest, ProtectedWorkerIdsAreRefusedLaterAndASaturatedSetRefusesAll) {
  // This marks v9 as protected through registration sw-1.
  In(R"({"method":"ServiceWorker.workerVersionUpdated","params":{"versions":[{"versionId":"v9","registrationId":"sw-1"}]}})");
  CommandResult r = l_.guard->FromCommand(
      ParseCommand(R"({"id":31,"method":"ServiceWorker.stopWorker","params":{"versionId":"v9"}})"));
  EXPECT_EQ(r.forward, "");
  {
    GuardLock lock(l_.guard->Mutex());
    auto& set = l_.guard->rooms().targets.State().swProtected;
    // Fills the set with distinct x ids up to the limit; starting at size 2, it inserts x2 up to
    // x(kMaxSwProtected-1).
    for (std::size_t i = set.size(); i < kMaxSwProtected; ++i) set.insert("x" + std::to_string(i));
  }
  In(R"({"method":"ServiceWorker.workerVersionUpdated","params":{"versions":[{"versionId":"v10","registrationId":"sw-1"}]}})");
  r = l_.guard->FromCommand(
      ParseCommand(R"({"id":32,"method":"ServiceWorker.stopWorker","params":{"versionId":"unrelated"}})"));
  // The id was never seen, so the refusal comes from saturation alone.
  EXPECT_EQ(r.forward, "");
  BrowserVerdict v = In(
      R"({"method":"ServiceWorker.workerVersionUpdated","params":{"versions":[{"versionId":"v11","registrationId":"r5","scriptURL":"https://other.test/a.js"}]}})");
  // An unprotected registration r5 still has its versions emptied once the set is full.
  EXPECT_NE(v.forward.find(R"("versions":[])"), std::string::npos) << v.forward;
}

// The table must hold exactly 40 methods, so adding or removing a row means updating this count;
// each name must contain a dot.
TEST(EventTableTest, EveryRowHasAMethodName) {
  std::vector<std::string> methods = Guard::EventMethods();
  EXPECT_EQ(methods.size(), 40u);
  for (const std::string& m : methods) EXPECT_NE(m.find('.'), std::string::npos) << m;
}

// Network events and navigations reach the network and navigation guards
// through FromBrowser; each step sees the record the steps before it left.
TEST_F(BrowserGuardTest, NetworkAndNavigationEventsReachTheirGuards) {
  // Network steps share one guard without resetting, so marks and pending extra info from earlier
  // steps shape later verdicts.
  const std::string prot = "https://app." + d_ + "/login";
  struct Step {
    std::string name;
    std::string in;
    Expect e;
  };
  // r1 is marked by its protected URL, and its later data is dropped; r3's extra info arrives
  // before any request and is held back; G1 reports n1 and n2, which the S1 pauses then match by
  // networkId.
  const std::vector<Step> network = {
      {"request into a protected origin loses its credentials",
       R"({"method":"Network.requestWillBeSent","sessionId":"S1","params":{"requestId":"r1","request":{"url":")" +
           prot + R"(","headers":{"Cookie":"sid=1","Accept":"*/*"}}}})",
       {Fate::kRewritten, {R"("Accept")", "r1"}, {"Cookie", "sid=1"}}},
      {"data of the marked request",
       R"({"method":"Network.dataReceived","sessionId":"S1","params":{"requestId":"r1"}})",
       {Fate::kDropped}},
      {"response of the marked request loses its cookies",
       R"({"method":"Network.responseReceived","sessionId":"S1","params":{"requestId":"r1","response":{"url":")" +
           prot + R"(","headers":{"Set-Cookie":"sid=2","Content-Type":"text/html"}}}})",
       {Fate::kRewritten, {"Content-Type"}, {"Set-Cookie", "sid=2"}}},
      {"plain request",
       R"({"method":"Network.requestWillBeSent","sessionId":"S1","params":{"requestId":"r2","request":{"url":"https://other.test/","headers":{"Cookie":"a=1"}}}})",
       {Fate::kSame}},
      {"data of a plain request",
       R"({"method":"Network.dataReceived","sessionId":"S1","params":{"requestId":"r2"}})",
       {Fate::kSame}},
      {"socket into a protected origin marks its request",
       R"({"method":"Network.webSocketCreated","sessionId":"S1","params":{"requestId":"ws1","url":"wss://app.)" + d_ +
           R"(/s"}})",
       {Fate::kSame}},
      {"handshake of the marked socket",
       R"({"method":"Network.webSocketWillSendHandshakeRequest","sessionId":"S1","params":{"requestId":"ws1"}})",
       {Fate::kDropped}},
      {"extra info of a marked request keeps no credentials",
       R"({"method":"Network.requestWillBeSentExtraInfo","sessionId":"S1","params":{"requestId":"r1","headers":{"Authorization":"Basic x","Accept":"*/*"}}})",
       {Fate::kRewritten, {"Accept"}, {"Authorization", "Basic x"}}},
      {"extra info arriving before its request waits for it",
       R"({"method":"Network.requestWillBeSentExtraInfo","sessionId":"S1","params":{"requestId":"r3","headers":{"Authorization":"Basic x","Accept":"*/*"}}})",
       {Fate::kDropped}},
      {"end of a load",
       R"({"method":"Network.loadingFinished","sessionId":"S1","params":{"requestId":"r2"}})",
       {Fate::kSame}},
      {"the navigation guard reports the loads about to pause",
       R"({"method":"Network.requestWillBeSent","sessionId":"G1","params":{"requestId":"n1","request":{"url":")" +
           prot + R"("}}})",
       {Fate::kDropped}},
      {"and the next one",
       R"({"method":"Network.requestWillBeSent","sessionId":"G1","params":{"requestId":"n2","request":{"url":"https://other.test/x"}}})",
       {Fate::kDropped}},
      {"paused document load into a protected origin is failed unseen",
       R"({"method":"Fetch.requestPaused","sessionId":"S1","params":{"requestId":"p1","networkId":"n1","resourceType":"Document","frameId":"F9","request":{"url":")" +
           prot + R"("}}})",
       {Fate::kDropped, {}, {}, {"Fetch.failRequest"}}},
      {"paused plain request",
       R"({"method":"Fetch.requestPaused","sessionId":"S1","params":{"requestId":"p2","networkId":"n2","resourceType":"XHR","request":{"url":"https://other.test/x"}}})",
       {Fate::kSame}},
  };
  // No SetUp between steps; each verdict depends on the record left by the steps before.
  for (const Step& s : network) Check(In(s.in), s.in, s.e, s.name);
  {
    GuardLock lock(l_.guard->Mutex());
    // r1 and the protected socket ws1 are marked, the plain r2 is not, and failing the paused
    // document load recorded frame F9 as a blocked child.
    EXPECT_TRUE(l_.guard->rooms().net.Marked("S1", "r1"));
    EXPECT_FALSE(l_.guard->rooms().net.Marked("S1", "r2"));
    EXPECT_TRUE(l_.guard->rooms().net.Marked("S1", "ws1"));
    EXPECT_EQ(l_.guard->rooms().targets.State().blockedChildren.count("F9"), 1u);
  }
  // Continues on the same guard: G1 fails the protected load and continues the plain one, the
  // attach of T7 triggers an attachToTarget for its own navigation guard, and an error page commit
  // starts a confirmation with Page.getFrameTree.
  const std::vector<Step> navigation = {
      {"navigation guard fails a protected document load on its own session",
       R"({"method":"Fetch.requestPaused","sessionId":"G1","params":{"requestId":"g1","networkId":"n3","resourceType":"Document","frameId":"T1","request":{"url":")" +
           prot + R"("}}})",
       {Fate::kDropped, {}, {}, {"Fetch.failRequest"}}},
      {"navigation guard continues a plain load",
       R"({"method":"Fetch.requestPaused","sessionId":"G1","params":{"requestId":"g2","networkId":"n4","resourceType":"Document","frameId":"T1","request":{"url":"https://other.test/next"}}})",
       {Fate::kDropped, {}, {}, {"Fetch.continueRequest"}}},
      {"an attached page gets a navigation guard of its own",
       R"({"method":"Target.attachedToTarget","params":{"sessionId":"S7","waitingForDebugger":false,"targetInfo":{"targetId":"T7","type":"page","url":"https://other.test/7"}}})",
       {Fate::kSame, {}, {}, {"Target.attachToTarget"}}},
      {"error page committed in the main frame begins a confirmation",
       R"({"method":"Page.frameNavigated","sessionId":"S1","params":{"type":"Navigation","frame":{"id":"T1","loaderId":"L1","url":"chrome-error://chromewebdata/","unreachableUrl":"https://other.test/gone","securityOrigin":"://"}}})",
       {Fate::kSame, {}, {}, {"Page.getFrameTree"}}},
  };
  // Steps run in order on the record left by the network steps.
  for (const Step& s : navigation) Check(In(s.in), s.in, s.e, s.name);
  GuardLock lock(l_.guard->Mutex());
  // The navigation guard read the blocked load and the confirmation.
  const std::shared_ptr<NavGuard>& nav = l_.guard->rooms().navs.State().navTargets.at("T1");
  // The failed document load locked history, and the error page commit left a confirmation that is
  // not yet done.
  EXPECT_TRUE(nav->historyLocked);
  ASSERT_TRUE(nav->confirmation.has_value());
  EXPECT_FALSE(nav->confirmation->done);
}

// The contexts the page is shown tell which frames may open targets as
// ordinary ones; a context kept from the page, or one of a protected frame,
// never counts.
TEST_F(BrowserGuardTest, ShownContextsFollowTheirEvents) {
  // Builds an executionContextCreated event on S1; doubled braces are literal braces in fmt,
  // uniqueId is "u" plus the id, and the bool prints as true or false.
  auto created = [](int id, std::string_view origin, bool isDefault, std::string_view frame) {
    return fmt::format(
        R"({{"method":"Runtime.executionContextCreated","sessionId":"S1","params":{{"context":{{"id":{},"uniqueId":"u{}","origin":"{}","auxData":{{"isDefault":{},"frameId":"{}"}}}}}}}})",
        id, id, origin, isDefault, frame);
  };
  struct Step {
    std::string name;
    std::string in;
    Fate fate;
    // Checked after each step, so every row states whether F1 counts once that message has been
    // handled.
    bool ordinary;  // frame F1 counts as an ordinary opener frame afterwards
  };
  // Only a shown default world makes F1 ordinary: the dropped extension world leaves it as it was,
  // destroying context 4 or clearing all contexts removes it, and the protected world on F2 is
  // dropped.
  const std::vector<Step> steps = {
      {"default world shown", created(4, "https://other.test", true, "F1"), Fate::kSame, true},
      {"extension world kept", created(5, "chrome-extension://abc", false, "F1"), Fate::kDropped, true},
      {"shown context gone",
       R"({"method":"Runtime.executionContextDestroyed","sessionId":"S1","params":{"executionContextId":4}})",
       Fate::kSame, false},
      {"shown again", created(6, "https://other.test", true, "F1"), Fate::kSame, true},
      {"contexts cleared", R"({"method":"Runtime.executionContextsCleared","sessionId":"S1","params":{}})", Fate::kSame,
       false},
      {"shown after the clear", created(7, "https://other.test", true, "F1"), Fate::kSame, true},
      {"a protected frame's world", created(8, "https://app." + d_, true, "F2"), Fate::kDropped, false},
  };
  for (const Step& s : steps) {
    // Only the fate is checked here; Expect's other fields default to no sends, no lost and no
    // holds.
    Check(In(s.in), s.in, Expect{s.fate}, s.name);
    GuardLock lock(l_.guard->Mutex());
    // Asks the frame record whether F1 of target T1 may open targets as an ordinary frame.
    EXPECT_EQ(l_.guard->rooms().frames.OrdinaryOpenerFrame(*l_.guard->rooms().targets.Find("T1"), "F1"), s.ordinary)
        << s.name;
  }
  GuardLock lock(l_.guard->Mutex());
  // Destroying the target clears its shown worlds along with it.
  l_.guard->rooms().targets.Destroyed("T1");
  EXPECT_TRUE(l_.guard->rooms().worlds.ShownOf("T1").empty());
}

}  // namespace
}  // namespace zelk::caps::cdp
