// Frame ownership over scripted browser messages: which page holds a
// protected out-of-process iframe, and the probes that find out.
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
using testing::Logged;
using testing::Parsed;

// Builds target info in browser context C, the only context the fixture's pages use; a page passes
// no parent frame, so its parentFrameId stays empty.
TargetInfo Frame(std::string id, std::string type, std::string url, std::string parentFrame = "") {
  TargetInfo i;
  i.targetId = std::move(id);
  i.type = std::move(type);
  i.url = std::move(url);
  i.parentFrameId = std::move(parentFrame);
  i.browserContextId = "C";
  return i;
}

// One command the guard sent toward the browser, decoded so a test can match it by method and
// answer it by its id and session.
struct Sent {
  std::string method;
  std::string session;
  std::int64_t id = 0;
  json::Value params;
};

// Assumes every sent command carries a method and an id; sessionId and params are optional and
// stay empty when absent, so an empty session marks a browser-level command.
std::vector<Sent> Decode(const std::vector<std::string>& send) {
  std::vector<Sent> out;
  for (const std::string& s : send) {
    json::Value v = Parsed(s);
    Sent x;
    x.method = v.Find("method")->GetString();
    if (const json::Value* session = v.Find("sessionId")) x.session = session->GetString();
    x.id = *v.Find("id")->Int64();
    if (const json::Value* p = v.Find("params")) x.params = *p;
    out.push_back(std::move(x));
  }
  return out;
}

// Keeps the commands of one method, in the order they were sent.
std::vector<Sent> Only(const std::vector<Sent>& sent, std::string_view method) {
  std::vector<Sent> out;
  for (const Sent& s : sent) {
    if (s.method == method) out.push_back(s);
  }
  return out;
}

// Two pages P1 (session S1, guard session G1) and P2 (S2, G2) in browser
// context C; the relay's own session is RELAY.
class FrameOwnershipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prot_ = "https://app." + Domain() + "/";
    Guard& g = *l_.guard;
    g.SetRelaySession("RELAY");
    Observe(Frame("P1", "page", "https://one.test/"));
    Observe(Frame("P2", "page", "https://two.test/"));
    AddSession(g, "S1", "P1", "page");
    AddSession(g, "S2", "P2", "page");
    AddNavGuard(g, "P1", "G1");
    AddNavGuard(g, "P2", "G2");
  }

  // Targets::Observe needs the guard's lock, so the helper takes it; what Observe returns is
  // dropped.
  void Observe(const TargetInfo& info) {
    GuardLock lock(l_.guard->Mutex());
    (void)l_.guard->rooms().targets.Observe(info);
  }
  bool Holds(const std::string& page) {
    GuardLock lock(l_.guard->Mutex());
    return l_.guard->rooms().worlds.FramesProtected(page);
  }
  std::vector<Sent> In(const std::string& raw) { return Decode(l_.guard->FromBrowser(raw).send); }
  // Reports a main-frame navigation of the page; a new loaderId stands for a new document, which
  // is what moves an iframe off the document it was bound to.
  std::vector<Sent> Commit(const std::string& session, const std::string& page, const std::string& loader) {
    return In(R"({"method":"Page.frameNavigated","sessionId":")" + session + R"(","params":{"frame":{"id":")" + page +
              R"(","loaderId":")" + loader + R"(","url":"https://one.test/","securityOrigin":"https://one.test"}}})");
  }
  // A reply carries the command's id and, only when the command had one, its session, as the
  // browser would answer.
  std::vector<Sent> Answer(const Sent& to, const std::string& body) {
    std::string session = to.session.empty() ? "" : R"(,"sessionId":")" + to.session + R"(")";
    return In(R"({"id":)" + std::to_string(to.id) + session + "," + body + "}");
  }

  std::string prot_;
  Logged l_;
};

TEST_F(FrameOwnershipTest, ProtectedIframeCountsForItsPageUntilThePageCommitsANewDocument) {
  Commit("S1", "P1", "L1");
  // F1 is bound to L1, the document committed when it appeared.
  Observe(Frame("F1", "iframe", prot_, "P1"));
  EXPECT_TRUE(Holds("P1"));
  EXPECT_FALSE(Holds("P2"));
  // Committing L2 leaves F1 with L1, so P1 no longer holds it.
  Commit("S1", "P1", "L2");
  EXPECT_FALSE(Holds("P1"));
}

TEST_F(FrameOwnershipTest, IframeIsBoundToTheDocumentShownWhenItAppears) {
  Commit("S1", "P1", "L1");
  Observe(Frame("F1", "iframe", prot_, "P1"));
  // No question was asked in between, yet the commit leaves the iframe
  // with the document it appeared in.
  Commit("S1", "P1", "L2");
  EXPECT_FALSE(Holds("P1"));
  // A protected iframe that appears in the new document counts.
  Observe(Frame("F2", "iframe", prot_, "P1"));
  EXPECT_TRUE(Holds("P1"));
}

TEST_F(FrameOwnershipTest, PlainIframeCountsForNobody) {
  Observe(Frame("F1", "iframe", "https://three.test/", "P1"));
  EXPECT_FALSE(Holds("P1"));
  EXPECT_FALSE(Holds("P2"));
}

TEST_F(FrameOwnershipTest, UnresolvedIframeCountsForEveryPageAndIsProbedAtMostTwice) {
  // XF is no known page, so the owner is unknown and every page of context C counts as holding F2.
  Observe(Frame("F2", "iframe", prot_, "XF"));
  EXPECT_TRUE(Holds("P1"));
  EXPECT_TRUE(Holds("P2"));
  // Any browser message lets the guard send its pending probes: here one attach per candidate
  // page, over the relay's own session.
  std::vector<Sent> attaches =
      Only(In(R"({"method":"Target.targetInfoChanged","params":{}})"), "Target.attachToTarget");
  ASSERT_EQ(attaches.size(), 2u);
  for (const Sent& a : attaches) {
    EXPECT_EQ(a.session, "RELAY");
    EXPECT_TRUE(a.params.Find("flatten")->GetBool());
  }
  // The two attaches may come in either order, so they are told apart by target id.
  const Sent& first = attaches[0].params.Find("targetId")->GetString() == "P1" ? attaches[0] : attaches[1];
  const Sent& second = &first == &attaches[0] ? attaches[1] : attaches[0];

  // P1's attach fails: it is probed once more, then never again.
  std::vector<Sent> retry = Only(Answer(first, R"("error":{"code":-32000,"message":"no"})"), "Target.attachToTarget");
  ASSERT_EQ(retry.size(), 1u);
  EXPECT_EQ(retry[0].params.Find("targetId")->GetString(), "P1");
  EXPECT_TRUE(Only(Answer(retry[0], R"("error":{"code":-32000,"message":"no"})"), "Target.attachToTarget").empty());
  EXPECT_EQ(std::count(l_.lines->begin(), l_.lines->end(),
                       "cdp: Target.attachToTarget did not resolve a frame parent; keeping frame reads locked"),
            2);

  // P2's tree shows the frame: the iframe belongs to P2 alone.
  std::vector<Sent> tree = Only(Answer(second, R"("result":{"sessionId":"PROBE2"})"), "Page.getFrameTree");
  ASSERT_EQ(tree.size(), 1u);
  EXPECT_EQ(tree[0].session, "PROBE2");
  // XF shows up as a child of P2, so P2 becomes the owner and the probe session is detached.
  std::vector<Sent> detach =
      Only(Answer(tree[0], R"("result":{"frameTree":{"frame":{"id":"P2"},"childFrames":[{"frame":{"id":"XF"}}]}})"),
           "Target.detachFromTarget");
  ASSERT_EQ(detach.size(), 1u);
  EXPECT_EQ(detach[0].params.Find("sessionId")->GetString(), "PROBE2");
  EXPECT_FALSE(Holds("P1"));
  EXPECT_TRUE(Holds("P2"));
}

TEST_F(FrameOwnershipTest, FrameClaimedByTwoPagesHasNoOwner) {
  // One page's frameAttached makes it the owner, but only within context C.
  In(R"({"method":"Page.frameAttached","sessionId":"S1","params":{"frameId":"XF","parentFrameId":"P1"}})");
  {
    GuardLock lock(l_.guard->Mutex());
    std::shared_ptr<Target> owner = l_.guard->rooms().frames.Owner("XF", "C");
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->id, "P1");
    EXPECT_FALSE(l_.guard->rooms().frames.Owner("XF", "other-context"));
  }
  // A second page claiming the same frame leaves it with no owner at all.
  In(R"({"method":"Page.frameAttached","sessionId":"S2","params":{"frameId":"XF","parentFrameId":"P2"}})");
  GuardLock lock(l_.guard->Mutex());
  EXPECT_FALSE(l_.guard->rooms().frames.Owner("XF", "C"));
}

TEST_F(FrameOwnershipTest, AbsentAnswerCountsOnlyForTheProbedRevisionAndSession) {
  Observe(Frame("F1", "iframe", prot_, "P1"));
  // P1 is the iframe's page, so the guard asks DOM.getFrameOwner on P1's navigation guard session
  // G1 rather than on S1.
  std::vector<Sent> probes = Only(In(R"({"method":"Target.targetInfoChanged","params":{}})"), "DOM.getFrameOwner");
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].session, "G1");
  EXPECT_EQ(probes[0].params.Find("frameId")->GetString(), "F1");
  EXPECT_TRUE(Holds("P1"));
  // This error text, with its final period, means the frame is absent from P1, so P1 stops
  // counting.
  Answer(probes[0], R"("error":{"code":-32000,"message":"Frame with the given id was not found."})");
  EXPECT_FALSE(Holds("P1"));
  {
    GuardLock lock(l_.guard->Mutex());
    // The absent answer holds only for the session it came through; a new guard session makes P1
    // count again.
    l_.guard->rooms().navs.State().navTargets["P1"]->session = "G1b";
  }
  EXPECT_TRUE(Holds("P1"));
}

TEST_F(FrameOwnershipTest, OtherProbeErrorsAndStaleAnswersChangeNothing) {
  Observe(Frame("F1", "iframe", prot_, "P1"));
  std::vector<Sent> probes = Only(In(R"({"method":"Target.targetInfoChanged","params":{}})"), "DOM.getFrameOwner");
  ASSERT_EQ(probes.size(), 1u);
  // Without the final period the text is some other error, and nothing changes.
  Answer(probes[0], R"("error":{"code":-32000,"message":"Frame with the given id was not found"})");
  EXPECT_TRUE(Holds("P1"));
  // A new document: the iframe is asked about again, and an answer for
  // the old document no longer counts.
  std::vector<Sent> again = Only(Commit("S1", "P1", "L1"), "DOM.getFrameOwner");
  EXPECT_EQ(again.size(), 1u);
  Answer(probes[0], R"("error":{"code":-32000,"message":"Frame with the given id was not found."})");
  EXPECT_TRUE(Holds("P1"));
}

TEST_F(FrameOwnershipTest, IframeChainThatLoopsHasNoPage) {
  // I1 and I2 name each other as parents, so following parents never reaches a page; the owner
  // stays unknown and both pages count.
  Observe(Frame("I1", "iframe", prot_, "I2"));
  Observe(Frame("I2", "iframe", "https://three.test/", "I1"));
  {
    GuardLock lock(l_.guard->Mutex());
    EXPECT_FALSE(l_.guard->rooms().frames.IframePage(*l_.guard->rooms().targets.Find("I1")));
  }
  EXPECT_TRUE(Holds("P1"));
  EXPECT_TRUE(Holds("P2"));
}

TEST_F(FrameOwnershipTest, ContextsOfAProtectedFrameCountButExtensionWorldsDoNot) {
  // An isolated world from an extension origin is not forwarded, yet it does not make P1 count.
  std::string world =
      R"({"method":"Runtime.executionContextCreated","sessionId":"S1","params":{"context":{"id":2,"origin":"chrome-extension://abc","name":"ext","auxData":{"isDefault":false,"type":"isolated","frameId":"P1"}}}})";
  EXPECT_EQ(l_.guard->FromBrowser(world).forward, "");
  EXPECT_FALSE(Holds("P1"));
  std::string frame =
      R"({"method":"Runtime.executionContextCreated","sessionId":"S1","params":{"context":{"id":3,"origin":"https://app.)" +
      Domain() + R"(","auxData":{"isDefault":true,"frameId":"SUB"}}}})";
  EXPECT_EQ(l_.guard->FromBrowser(frame).forward, "");
  EXPECT_TRUE(Holds("P1"));
  In(R"({"method":"Runtime.executionContextsCleared","sessionId":"S1","params":{}})");
  EXPECT_FALSE(Holds("P1"));
}

TEST_F(FrameOwnershipTest, ScreencastOfAPageThatGainsAProtectedFrameIsStopped) {
  {
    GuardLock lock(l_.guard->Mutex());
    // Marks S1 as casting, as though a screencast had been started there.
    l_.guard->rooms().worlds.NoteCast("S1", "Page.startScreencast");
  }
  Commit("S1", "P1", "L1");
  Observe(Frame("F1", "iframe", prot_, "P1"));
  // Once P1 holds a protected iframe, the guard stops the cast on S1 and forwards no further
  // frames from it.
  std::vector<Sent> stops = Only(In(R"({"method":"Target.targetInfoChanged","params":{}})"), "Page.stopScreencast");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].session, "S1");
  std::string frame = R"({"method":"Page.screencastFrame","sessionId":"S1","params":{"data":"x","sessionId":1}})";
  EXPECT_EQ(l_.guard->FromBrowser(frame).forward, "");
}

}  // namespace
}  // namespace zelk::caps::cdp
