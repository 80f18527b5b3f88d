// Execution worlds and protected paint over scripted DevTools transcripts:
// each step is one browser message or one page command against the guard,
// in order, with what the page and the browser get.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "caps/cdp/debugger.h"
#include "caps/cdp/guard.h"
#include "caps/cdp/guard_test_util.h"
#include "caps/cdp/navguard_test_util.h"

namespace zelk::caps::cdp {
namespace {

using testing::AddNavGuard;
using testing::AddSession;
using testing::Domain;
using testing::Info;
using testing::Logged;
using testing::Methods;

// Reason texts the guard puts after "zelk: refused: ". Refused strips that prefix, so steps
// compare against these exactly.
const std::string kOnOrigin = "target is on wendle's origin";
const std::string kExtension = "that execution context belongs to a browser extension";
const std::string kFrame = "that execution context belongs to a protected frame";
const std::string kNotExposed = "that execution context is not exposed";

// One step of a transcript: a browser message (forwarded or not) or a page
// command (sent on or refused with a reason).
struct Step {
  std::string name;
  // The whole wire message, as the browser would send it or as the page would send the command.
  std::string in;
  // Chooses the path in Run: a command is checked against reason, a browser message against
  // forwarded.
  bool command = false;
  bool forwarded = false;  // browser messages
  std::string reason;      // commands: "" when sent on
};

// A browser with a plain page T1 (the page's session S1, its navigation
// guard's session G1), a second plain page T2 (S2, G2) and the relay's own
// session RELAY.
class WorldsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    d_ = Domain();
    Guard& g = *l_.guard;
    g.SetRelaySession("RELAY");
    g.ObserveAll({Info("T1", "page", "https://other.test/"), Info("T2", "page", "https://two.test/")});
    AddSession(g, "S1", "T1", "page");
    AddSession(g, "S2", "T2", "page");
    AddNavGuard(g, "T1", "G1");
    AddNavGuard(g, "T2", "G2");
  }

  // The uniqueId is "u" plus the id, so uniqueContextId "u7" names the same context as contextId
  // 7. For example, Created("S1", 7, ext, false, "T1", "Ext") gives id 7, uniqueId u7, isDefault
  // false and type "isolated".
  static std::string Created(std::string_view session, std::int64_t id, std::string_view origin, bool isDefault,
                             std::string_view frame, std::string_view name = "") {
    return fmt::format(
        R"({{"method":"Runtime.executionContextCreated","sessionId":"{}","params":{{"context":{{"id":{},"origin":"{}","name":"{}","uniqueId":"u{}","auxData":{{"isDefault":{},"type":"{}","frameId":"{}"}}}}}}}})",
        session, id, origin, name, id, isDefault, isDefault ? "default" : "isolated", frame);
  }
  // extra goes right after the expression inside params, so it must start with a comma, as in
  // R"(,"contextId":3)".
  static std::string Evaluate(std::int64_t id, std::string_view extra, std::string_view session = "S1") {
    return fmt::format(R"({{"id":{},"method":"Runtime.evaluate","params":{{"expression":"1"{}}},"sessionId":"{}"}})",
                       id, extra, session);
  }

  // What the page gets for a command: "" when it goes to the browser, else
  // the refusal's reason.
  std::string Refused(const std::string& command) {
    // A forwarded command yields "". A kept one yields error.message without the prefix, and any
    // other text is marked "(not a refusal)" so it can never equal an expected reason.
    CommandResult r = l_.guard->FromCommand(ParseCommand(command));
    if (!r.forward.empty()) return "";
    auto v = json::ParseValue(r.reply);
    const json::Value* e = v.ok() ? v->Find("error") : nullptr;
    const json::Value* m = e != nullptr ? e->Find("message") : nullptr;
    std::string text = m != nullptr ? m->GetString() : r.reply;
    const std::string prefix = "zelk: refused: ";
    return text.starts_with(prefix) ? text.substr(prefix.size()) : "(not a refusal) " + text;
  }

  BrowserVerdict In(const std::string& raw) { return l_.guard->FromBrowser(raw); }

  // Steps share the guard, so each sees the state the earlier ones left. SCOPED_TRACE names the
  // failing step and its message.
  void Run(const std::vector<Step>& steps) {
    for (const Step& s : steps) {
      SCOPED_TRACE(s.name + ": " + s.in);
      if (s.command) {
        EXPECT_EQ(Refused(s.in), s.reason);
      } else {
        // A browser message passes only unchanged; a rewritten forward counts as a failure, like a
        // dropped one.
        EXPECT_EQ(In(s.in).forward, s.forwarded ? s.in : "");
      }
    }
  }

  std::string d_;
  Logged l_;
};

TEST_F(WorldsTest, AnExtensionWorldIsKeptFromThePage) {
  const std::string ext = "chrome-extension://abcdefghijklmnop";
  // Console and exception events of context 7 are dropped. A binding call without a context counts
  // as context 0 and passes. Object ids are read as parts split at dots, the middle part being the
  // context: "5.7.9" in arguments names 7, but the same text nested in a value does not. A
  // three-part id names a context, a four-part id does not. Destruction counts only with the
  // matching unique id: "u-other" leaves world 7 hidden, "u7" removes it.
  const std::vector<Step> steps = {
      {"the page's main world", Created("S1", 3, "https://other.test", true, "T1"), false, true},
      {"an extension's isolated world", Created("S1", 7, ext, false, "T1", "Ext"), false, false},
      {"an isolated world the page made", Created("S1", 8, "https://other.test", false, "T1", "mine"), false, true},
      {"evaluate in the main world", Evaluate(1, R"(,"contextId":3)"), true, false, ""},
      {"evaluate in the page's own isolated world", Evaluate(2, R"(,"contextId":8)"), true, false, ""},
      {"evaluate in the extension's world", Evaluate(3, R"(,"contextId":7)"), true, false, kExtension},
      {"by its unique id", Evaluate(4, R"(,"uniqueContextId":"u7")"), true, false, kExtension},
      {"a context never announced", Evaluate(5, R"(,"contextId":99)"), true, false, kNotExposed},
      {"a unique id never announced", Evaluate(6, R"(,"uniqueContextId":"u99")"), true, false, kNotExposed},
      {"another target's context", Evaluate(7, R"(,"contextId":3)", "S2"), true, false, kNotExposed},
      {"its console output",
       R"({"method":"Runtime.consoleAPICalled","sessionId":"S1","params":{"type":"log","args":[],"executionContextId":7}})",
       false, false},
      {"its exception",
       R"({"method":"Runtime.exceptionThrown","sessionId":"S1","params":{"exceptionDetails":{"exceptionId":1,"executionContextId":7}}})",
       false, false},
      {"the page's console output",
       R"({"method":"Runtime.consoleAPICalled","sessionId":"S1","params":{"type":"log","args":[],"executionContextId":3}})",
       false, true},
      {"a binding called without a context id counts as context 0",
       R"({"method":"Runtime.bindingCalled","sessionId":"S1","params":{"name":"b","payload":"p"}})", false, true},
      {"call on an object of the extension's world",
       R"({"id":8,"method":"Runtime.callFunctionOn","params":{"functionDeclaration":"f","objectId":"1.3.4","arguments":[{"objectId":"5.7.9"}]},"sessionId":"S1"})",
       true, false, kExtension},
      {"the same id inside a value is the page's data",
       R"({"id":9,"method":"Runtime.callFunctionOn","params":{"functionDeclaration":"f","objectId":"1.3.4","arguments":[{"value":{"objectId":"5.7.9"}}]},"sessionId":"S1"})",
       true, false, ""},
      {"an object id in its JSON form",
       R"({"id":10,"method":"Runtime.getProperties","params":{"objectId":"{\"injectedScriptId\":7,\"id\":2}"},"sessionId":"S1"})",
       true, false, kExtension},
      {"a call frame: the debugger check comes first",
       R"({"id":11,"method":"Debugger.evaluateOnCallFrame","params":{"callFrameId":"x.7.y","expression":"1"},"sessionId":"S1"})",
       true, false, std::string(kDebuggerMethods)},
      {"the world's name",
       R"({"id":12,"method":"Runtime.evaluate","params":{"expression":"1","executionContextName":"Ext"},"sessionId":"S1"})",
       true, false, kExtension},
      {"an object id of four parts names no context",
       R"({"id":13,"method":"Runtime.getProperties","params":{"objectId":"1.7.2.3"},"sessionId":"S1"})", true, false,
       ""},
      {"another context reusing the world's id is destroyed",
       R"({"method":"Runtime.executionContextDestroyed","sessionId":"S1","params":{"executionContextId":7,"executionContextUniqueId":"u-other"}})",
       false, true},
      {"the world is still hidden",
       R"({"id":15,"method":"Runtime.getProperties","params":{"objectId":"1.7.2"},"sessionId":"S1"})", true, false,
       kExtension},
      {"the extension's world destroyed",
       R"({"method":"Runtime.executionContextDestroyed","sessionId":"S1","params":{"executionContextId":7,"executionContextUniqueId":"u7"}})",
       false, false},
      {"the main world destroyed",
       R"({"method":"Runtime.executionContextDestroyed","sessionId":"S1","params":{"executionContextId":3,"executionContextUniqueId":"u3"}})",
       false, true},
      {"the main world is gone", Evaluate(14, R"(,"contextId":3)"), true, false, kNotExposed},
  };
  // Order matters: the last step is refused only because the main world's destruction came before
  // it.
  Run(steps);
}

// The browser takes "+7", " 7" and "007" in an object id for context 7, and
// 7.0 or 70e-1 in a context id: a hidden world is refused in every spelling
// the browser reads, the page's own world only in the plain one.
TEST_F(WorldsTest, AHiddenWorldIsRefusedInEverySpellingTheBrowserReads) {
  const std::string ext = "chrome-extension://abcdefghijklmnop";
  // With site isolation off a protected frame runs in the page's renderer.
  const std::string frameWorld = Created("S1", 20, "https://app." + d_, true, "F2");
  // World 3 is the page's own, 7 an extension's, and 20 a protected frame's; the loops below refer
  // to them by id.
  std::vector<Step> steps = {
      {"the page's main world", Created("S1", 3, "https://other.test", true, "T1"), false, true},
      {"an extension's isolated world", Created("S1", 7, ext, false, "T1", "Ext"), false, false},
      {"a protected frame's world", frameWorld, false, false},
  };
  auto object = [](int id, const std::string& objectId) {
    return R"({"id":)" + std::to_string(id) + R"(,"method":"Runtime.getProperties","params":{"objectId":")" + objectId +
           R"("},"sessionId":"S1"})";
  };
  const auto misspelt = [](const std::string& key) {
    return key + " must be written as a plain integer, the one spelling zelk and the browser read alike";
  };
  int id = 100;
  // Every non-plain object-id spelling draws the extension reason, even for frame world 20 and for
  // "-0". A context-id number is refused for its form, naming its key.
  for (const std::string hidden : {"7", "20"}) {
    for (const std::string part : {"+" + hidden, " " + hidden, "0" + hidden, hidden + " ", std::string("-0")}) {
      // For hidden 7 and part "+7" the object id is "-61.+7.1".
      steps.push_back({"object id with context " + part, object(++id, "-61." + part + ".1"), true, false, kExtension});
      steps.push_back(
          {"call frame with context " + part,
           R"({"id":)" + std::to_string(++id) +
               R"(,"method":"Runtime.callFunctionOn","params":{"functionDeclaration":"f","arguments":[{"objectId":"1.)" +
               part + R"(.2"}]},"sessionId":"S1"})",
           true, false, kExtension});
    }
    for (const std::string number : {hidden + ".0", hidden + "e0", hidden + "0e-1", hidden + ".00000000000000001"}) {
      steps.push_back(
          {"context id " + number, Evaluate(++id, R"(,"contextId":)" + number), true, false, misspelt("contextId")});
      steps.push_back(
          {"execution context id " + number,
           R"({"id":)" + std::to_string(++id) +
               R"(,"method":"Runtime.callFunctionOn","params":{"functionDeclaration":"f","executionContextId":)" +
               number + R"(},"sessionId":"S1"})",
           true, false, misspelt("executionContextId")});
    }
    // Only the plain spelling gets each world's own reason: 7 the extension's, 20 the protected
    // frame's.
    steps.push_back({"an object id of a hidden world " + hidden, object(++id, "-61." + hidden + ".1"), true, false,
                     hidden == "7" ? kExtension : kFrame});
  }
  steps.push_back({"an object id of the page's world", object(++id, "-61.3.1"), true, false, ""});
  // "03" names the page's world 3, yet gets the extension reason like every other non-plain
  // spelling.
  steps.push_back({"the page's world in another spelling", object(++id, "-61.03.1"), true, false, kExtension});
  Run(steps);
}

TEST_F(WorldsTest, APageThatGainsAProtectedFrameStopsPainting) {
  const std::string frameWorld = Created("S1", 20, "https://app." + d_, true, "F2");
  const std::vector<Step> before = {
      {"a screencast", R"({"id":1,"method":"Page.startScreencast","params":{"format":"png"},"sessionId":"S1"})", true,
       false, ""},
      {"a screenshot", R"({"id":2,"method":"Page.captureScreenshot","sessionId":"S1"})", true, false, ""},
      {"a frame of the screencast",
       R"({"method":"Page.screencastFrame","sessionId":"S1","params":{"data":"x","sessionId":1}})", false, true},
  };
  Run(before);
  // A protected frame's world is withheld from the page. In answer, the guard sends
  // Page.stopScreencast on S1 itself, through send rather than forward.
  BrowserVerdict v = In(frameWorld);
  EXPECT_EQ(v.forward, "");
  ASSERT_EQ(Methods(v.send), std::vector<std::string>{"Page.stopScreencast"});
  EXPECT_EQ(testing::Read(v.send[0]).session, "S1");
  // From here on, paint, DOM reads, input, the frame tree and layers on T1 are refused, while
  // DOM.enable and a world in main frame T1 still pass, and S2 is untouched.
  const std::vector<Step> after = {
      {"a later frame", R"({"method":"Page.screencastFrame","sessionId":"S1","params":{"data":"x","sessionId":2}})",
       false, false},
      {"a new screencast", R"({"id":3,"method":"Page.startScreencast","sessionId":"S1"})", true, false, kOnOrigin},
      {"DOM.enable", R"({"id":4,"method":"DOM.enable","sessionId":"S1"})", true, false, ""},
      {"DOM.getDocument", R"({"id":5,"method":"DOM.getDocument","sessionId":"S1"})", true, false, kOnOrigin},
      {"input", R"({"id":6,"method":"Input.dispatchKeyEvent","params":{"type":"char"},"sessionId":"S1"})", true, false,
       kOnOrigin},
      {"the frame tree", R"({"id":7,"method":"Page.getFrameTree","sessionId":"S1"})", true, false, kOnOrigin},
      {"a world in the protected frame",
       R"({"id":8,"method":"Page.createIsolatedWorld","params":{"frameId":"F2"},"sessionId":"S1"})", true, false,
       kOnOrigin},
      {"a world in the main frame",
       R"({"id":9,"method":"Page.createIsolatedWorld","params":{"frameId":"T1"},"sessionId":"S1"})", true, false, ""},
      {"script in the protected frame's world", Evaluate(10, R"(,"contextId":20)"), true, false, kFrame},
      {"by its unique id", Evaluate(13, R"(,"uniqueContextId":"u20")"), true, false, kFrame},
      {"an object of that world",
       R"({"id":14,"method":"Runtime.getProperties","params":{"objectId":"5.20.1"},"sessionId":"S1"})", true, false,
       kFrame},
      {"an isolated world on the protected origin", Created("S1", 22, "https://app." + d_, false, "F2"), false, false},
      {"script there", Evaluate(15, R"(,"contextId":22)"), true, false, kFrame},
      {"an extension's world beside them", Created("S1", 23, "chrome-extension://abc", false, "T1"), false, false},
      {"is still an extension's", Evaluate(16, R"(,"contextId":23)"), true, false, kExtension},
      {"layers", R"({"id":11,"method":"LayerTree.makeSnapshot","params":{"layerId":"1"},"sessionId":"S1"})", true,
       false, kOnOrigin},
      {"the other page still paints", R"({"id":12,"method":"Page.captureScreenshot","sessionId":"S2"})", true, false,
       ""},
  };
  Run(after);
  bool logged = false;
  // The screencast stop must also be logged with this exact text.
  for (const std::string& line : *l_.lines) {
    logged = logged || line == "cdp: stopped a screencast on a target that now holds a protected frame";
  }
  EXPECT_TRUE(logged);
}

// A frame of its own target that is protected by more than its origin (an
// opener, an error page): its world is kept from the page however clean
// the origin it reports.
TEST_F(WorldsTest, AWorldOfAProtectedFrameTargetIsHiddenWhateverItsOrigin) {
  Guard& g = *l_.guard;
  // F3 is observed as its own iframe target so it can be marked protected by flag rather than by
  // origin.
  g.ObserveAll({Info("T1", "page", "https://other.test/"), Info("T2", "page", "https://two.test/"),
                Info("F3", "iframe", "https://clean.test/")});
  {
    // The lock is taken before reaching rooms() directly, since guard calls work on the same
    // state.
    GuardLock lock(g.Mutex());
    g.rooms().targets.Find("F3")->isProtected = true;
  }
  EXPECT_EQ(In(Created("S1", 30, "https://clean.test", true, "F3")).forward, "");
  EXPECT_EQ(Refused(Evaluate(1, R"(,"contextId":30)")), kFrame);
  // F4 has no target entry, so only the clean origin decides, and the world passes.
  const std::string plain = Created("S1", 31, "https://clean.test", true, "F4");
  EXPECT_EQ(In(plain).forward, plain);  // a frame that is no protected target
}

TEST_F(WorldsTest, APendingScreenshotIsRefusedWhenAProtectedFrameAppears) {
  ASSERT_EQ(Refused(R"({"id":2,"method":"Page.captureScreenshot","sessionId":"S1"})"), "");
  // The screenshot was already forwarded when the protected world appeared.
  EXPECT_EQ(In(Created("S1", 20, "https://app." + d_, true, "F2")).forward, "");
  // The answer with id 2 on S1 is the one for that screenshot; the guard is expected to swap its
  // data for a refusal.
  BrowserVerdict shot = In(R"({"id":2,"sessionId":"S1","result":{"data":"iVBOR"}})");
  EXPECT_NE(shot.forward.find("zelk: refused: " + kOnOrigin), std::string::npos) << shot.forward;
  EXPECT_EQ(shot.forward.find("iVBOR"), std::string::npos);
  // An error answer carries no pixels and reaches the page as is.
  ASSERT_EQ(Refused(R"({"id":3,"method":"Page.captureScreenshot","sessionId":"S2"})"), "");
  std::string err = R"({"id":3,"sessionId":"S2","error":{"code":-32000,"message":"x"}})";
  EXPECT_EQ(In(err).forward, err);
}

TEST_F(WorldsTest, ContextsClearedOnOneSessionKeepThoseOnlyAnotherSaw) {
  // The navigation guard's session announces its own contexts; they never
  // reach the page but are filed for the target.
  BrowserVerdict own = In(Created("G1", 5, "https://other.test", true, "T1"));
  EXPECT_EQ(own.forward, "");
  EXPECT_EQ(In(Created("G1", 6, "chrome-extension://abc", false, "T1", "Ext")).forward, "");
  EXPECT_EQ(In(Created("G1", 11, "https://other.test", false, "T1")).forward, "");
  // After S1 clears: 5, seen only by G1, stays shown; 11, seen by both, goes; 9 goes; 6 stays
  // hidden; 10 becomes unknown rather than an extension's.
  const std::vector<Step> steps = {
      {"the page's session sees a world of its own", Created("S1", 9, "https://other.test", false, "T1"), false, true},
      {"and one the guard's session saw too", Created("S1", 11, "https://other.test", false, "T1"), false, true},
      {"and the extension's", Created("S1", 10, "chrome-extension://abc", false, "T1", "Ext2"), false, false},
      {"the page's session clears", R"({"method":"Runtime.executionContextsCleared","sessionId":"S1","params":{}})",
       false, true},
      {"the world only the guard's session saw stays", Evaluate(1, R"(,"contextId":5)"), true, false, ""},
      {"one both saw is gone", Evaluate(7, R"(,"contextId":11)"), true, false, kNotExposed},
      {"the page's own world is gone", Evaluate(2, R"(,"contextId":9)"), true, false, kNotExposed},
      {"the extension world only the guard's session saw stays hidden", Evaluate(3, R"(,"contextId":6)"), true, false,
       kExtension},
      {"the one only the page's session saw is forgotten", Evaluate(4, R"(,"contextId":10)"), true, false, kNotExposed},
  };
  Run(steps);
  // Once the page's session is gone, a clear of the guard's session takes
  // the rest.
  {
    // S1 is forgotten under the lock, so G1's clear is the only one left to remove 5 and 6. S1 is
    // added back only so commands can name T1 again.
    GuardLock lock(l_.guard->Mutex());
    l_.guard->rooms().sessions.Forget("S1");
  }
  In(R"({"method":"Runtime.executionContextsCleared","sessionId":"G1","params":{}})");
  AddSession(*l_.guard, "S1", "T1", "page");
  EXPECT_EQ(Refused(Evaluate(5, R"(,"contextId":5)")), kNotExposed);
  EXPECT_EQ(Refused(Evaluate(6, R"(,"contextId":6)")), kNotExposed);
}

TEST_F(WorldsTest, AContextAnnouncedAgainMovesBetweenTheSets) {
  // Each announcement of the same id overrides the last, for its unique id "u4" as well as for the
  // id.
  const std::vector<Step> steps = {
      {"shown first", Created("S1", 4, "https://other.test", false, "T1"), false, true},
      {"then hidden under the same id", Created("S1", 4, "chrome-extension://abc", false, "T1"), false, false},
      {"it is hidden now", Evaluate(1, R"(,"contextId":4)"), true, false, kExtension},
      {"shown again", Created("S1", 4, "https://other.test", false, "T1"), false, true},
      {"it is shown now", Evaluate(2, R"(,"contextId":4)"), true, false, ""},
      {"its unique id is no extension's any more", Evaluate(3, R"(,"uniqueContextId":"u4")"), true, false, ""},
  };
  Run(steps);
}

TEST_F(WorldsTest, AFullHiddenSetHidesEveryContextOfItsTarget) {
  const std::string main = Created("S1", 1, "https://other.test", true, "T1");
  EXPECT_EQ(In(main).forward, main);
  // Ids 100 up to 100 + kMaxWorlds - 1 fill the hidden set exactly. Until the next one, commands
  // on world 1 and a screenshot still pass.
  for (std::int64_t id = 100; id < 100 + static_cast<std::int64_t>(kMaxWorlds); ++id) {
    In(Created("S1", id, "chrome-extension://abc", false, "T1"));
  }
  EXPECT_EQ(Refused(Evaluate(1, R"(,"contextId":1)")), "");
  EXPECT_EQ(Refused(R"({"id":2,"method":"Page.captureScreenshot","sessionId":"S1"})"), "");
  // One more hidden world overflows the set. The test expects the whole target to be marked, the
  // extension reason for any context, script id or context name, no paint, and dropped console
  // output.
  In(Created("S1", 99999, "chrome-extension://abc", false, "T1"));
  const std::vector<Step> steps = {
      {"the page's own world counts as hidden", Evaluate(3, R"(,"contextId":1)"), true, false, kExtension},
      {"every script id", R"({"id":4,"method":"Runtime.runScript","params":{"scriptId":"12"},"sessionId":"S1"})", true,
       false, kExtension},
      {"every context name",
       R"({"id":5,"method":"Runtime.evaluate","params":{"expression":"1","executionContextName":"any"},"sessionId":"S1"})",
       true, false, kExtension},
      {"the target paints nothing", R"({"id":6,"method":"Page.captureScreenshot","sessionId":"S1"})", true, false,
       kOnOrigin},
      {"console output of any context",
       R"({"method":"Runtime.consoleAPICalled","sessionId":"S1","params":{"type":"log","args":[],"executionContextId":1}})",
       false, false},
      {"the other target is untouched",
       R"({"id":7,"method":"Runtime.runScript","params":{"scriptId":"12"},"sessionId":"S2"})", true, false, ""},
      {"a clear empties the set", R"({"method":"Runtime.executionContextsCleared","sessionId":"S1","params":{}})",
       false, true},
      {"and lifts the mark", R"({"id":8,"method":"Page.captureScreenshot","sessionId":"S1"})", true, false, ""},
  };
  Run(steps);
  // The overflow message is expected once for this single overflow.
  int logged = 0;
  for (const std::string& line : *l_.lines) {
    logged += line ==
              "cdp: a target has more extension worlds than zelk tracks; refusing every command there that "
              "names an execution context";
  }
  EXPECT_EQ(logged, 1);
}

// A protected main world that names no frame marks its whole target, and
// only a clear on a session that announced it lifts the mark: another
// session's clear leaves the target holding it.
TEST_F(WorldsTest, AFramelessProtectedWorldStaysMarkedUntilItsOwnSessionClears) {
  AddSession(*l_.guard, "S3", "T1", "page");
  // An empty frame id gives this protected main world no frame to mark, so the whole of T1 is
  // marked instead.
  EXPECT_EQ(In(Created("S1", 40, "https://app." + d_, true, "")).forward, "");
  const std::vector<Step> steps = {
      {"the target paints nothing", R"({"id":1,"method":"Page.captureScreenshot","sessionId":"S1"})", true, false,
       kOnOrigin},
      {"another session of the target clears",
       R"({"method":"Runtime.executionContextsCleared","sessionId":"S3","params":{}})", false, true},
      {"that session still gets no paint", R"({"id":2,"method":"Page.captureScreenshot","sessionId":"S3"})", true,
       false, kOnOrigin},
      {"nor does the first", R"({"id":3,"method":"Page.captureScreenshot","sessionId":"S1"})", true, false, kOnOrigin},
      {"the session that saw it clears",
       R"({"method":"Runtime.executionContextsCleared","sessionId":"S1","params":{}})", false, true},
      {"and lifts the mark", R"({"id":4,"method":"Page.captureScreenshot","sessionId":"S1"})", true, false, ""},
  };
  Run(steps);
}

// When the announcing session goes without clearing, the world is still
// there, but no session is left to lift the mark: the next clear of any
// session of the target does.
TEST_F(WorldsTest, AFramelessWorldOfAGoneSessionIsLiftedByTheNextClear) {
  AddSession(*l_.guard, "S3", "T1", "page");
  // S3 stays registered on T1 after S1 is forgotten, so it is the session whose clear is tested.
  In(Created("S1", 40, "https://app." + d_, true, ""));
  {
    GuardLock lock(l_.guard->Mutex());
    l_.guard->rooms().sessions.Forget("S1");
  }
  const std::vector<Step> steps = {
      {"the target still paints nothing", R"({"id":1,"method":"Page.captureScreenshot","sessionId":"S3"})", true, false,
       kOnOrigin},
      {"another session clears", R"({"method":"Runtime.executionContextsCleared","sessionId":"S3","params":{}})", false,
       true},
      {"and lifts the mark", R"({"id":2,"method":"Page.captureScreenshot","sessionId":"S3"})", true, false, ""},
  };
  Run(steps);
}

TEST_F(WorldsTest, AFullShownSetExposesNoNewerContext) {
  // Ids 1 to kMaxWorlds fill the shown set. 5000 still reaches the page unchanged but is not
  // filed, so commands naming it are refused as not exposed.
  for (std::int64_t id = 1; id <= static_cast<std::int64_t>(kMaxWorlds); ++id) {
    In(Created("S1", id, "https://other.test", false, "T1"));
  }
  EXPECT_EQ(In(Created("S1", 5000, "https://other.test", false, "T1")).forward,
            Created("S1", 5000, "https://other.test", false, "T1"));
  EXPECT_EQ(Refused(Evaluate(1, R"(,"contextId":4096)")), "");
  EXPECT_EQ(Refused(Evaluate(2, R"(,"contextId":5000)")), kNotExposed);
  // A destroyed context does not make room while the set is marked full.
  In(R"({"method":"Runtime.executionContextDestroyed","sessionId":"S1","params":{"executionContextId":1}})");
  In(Created("S1", 5001, "https://other.test", false, "T1"));
  EXPECT_EQ(Refused(Evaluate(3, R"(,"contextId":5001)")), kNotExposed);
  In(R"({"method":"Runtime.executionContextsCleared","sessionId":"S1","params":{}})");
  In(Created("S1", 5002, "https://other.test", false, "T1"));
  EXPECT_EQ(Refused(Evaluate(4, R"(,"contextId":5002)")), "");
}

TEST_F(WorldsTest, ADestroyedTargetForgetsItsWorlds) {
  // T1 holds both an extension world and a protected frame world before its target is destroyed.
  In(Created("S1", 7, "chrome-extension://abc", false, "T1"));
  In(Created("S1", 20, "https://app." + d_, true, "F2"));
  {
    GuardLock lock(l_.guard->Mutex());
    Worlds& worlds = l_.guard->rooms().worlds;
    EXPECT_TRUE(worlds.FramesProtected("T1"));
    // Destroying the target through targets is expected to drop its worlds as well: unique ids,
    // the frame mark and the frame world.
    l_.guard->rooms().targets.Destroyed("T1");
    EXPECT_FALSE(worlds.FramesProtected("T1"));
    EXPECT_FALSE(worlds.KnowsUnique("u7"));
    EXPECT_FALSE(worlds.KnowsUnique("u20"));
    EXPECT_FALSE(worlds.ProtectedFrameWorld("T1"));
  }
}

TEST_F(WorldsTest, ConsoleEventsOfPages) {
  // W1 is a service worker session, whose console and profiler events are judged apart from a
  // page's.
  AddSession(*l_.guard, "W1", "SW", "service_worker");
  const std::string prot = "https://app." + d_ + "/x.js";
  // On a page, a message passes only with a script URL off the protected origin, and an empty URL
  // is dropped. A worker's message without a URL passes. Profiler events are dropped on a page but
  // pass on a worker.
  const std::vector<Step> steps = {
      {"a page's message from its own script",
       R"({"method":"Console.messageAdded","sessionId":"S1","params":{"message":{"source":"console-api","level":"log","text":"t","url":"https://other.test/a.js"}}})",
       false, true},
      {"from a protected script",
       R"({"method":"Console.messageAdded","sessionId":"S1","params":{"message":{"source":"console-api","level":"log","text":"t","url":")" +
           prot + R"("}}})",
       false, false},
      {"from no script",
       R"({"method":"Console.messageAdded","sessionId":"S1","params":{"message":{"text":"t","url":""}}})", false,
       false},
      {"a worker's message without url",
       R"({"method":"Console.messageAdded","sessionId":"W1","params":{"message":{"text":"t"}}})", false, true},
      {"a profile on a page", R"({"method":"Profiler.consoleProfileFinished","sessionId":"S1","params":{"id":"1"}})",
       false, false},
      {"a profile on a worker", R"({"method":"Profiler.consoleProfileStarted","sessionId":"W1","params":{"id":"1"}})",
       false, true},
  };
  Run(steps);
}

}  // namespace
}  // namespace zelk::caps::cdp
