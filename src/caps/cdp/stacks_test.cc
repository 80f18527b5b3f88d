// Stack and initiator scrubbing, seen from the page: messages go through the
// guard's scrub (the last step before the page) or the network guard.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "caps/cdp/guard.h"
#include "caps/cdp/guard_test_util.h"
#include "caps/cdp/navguard_test_util.h"

namespace zelk::caps::cdp {
namespace {

using testing::Domain;
using testing::Event;
using testing::Parsed;

// g_ is the fixture's guard. Its Scrub maps a message's text to the text the page receives, and
// its rooms expose the stacks and network parts.
class StacksTest : public testing::OnePageGuardTest {
 protected:
  // A call frame of a script.
  static std::string Frame(const std::string& fn, const std::string& scriptId, const std::string& url) {
    // Keys are written in sorted order because a changed message comes back re-encoded with sorted
    // keys, and the expected strings must match byte for byte.
    return R"({"columnNumber":1,"functionName":")" + fn + R"(","lineNumber":2,"scriptId":")" + scriptId +
           R"(","url":")" + url + R"("})";
  }

  const std::string d_ = Domain();
  // The expectations below treat this URL as on a protected origin and other.test URLs as not.
  const std::string ext_ = "https://app." + d_ + "/ext.js";
};

// Both the top stack and its async parent lose their protected frames, while the remaining frames
// keep their order.
TEST_F(StacksTest, ProtectedFramesLeaveStackTracesInOrderAtEveryLevel) {
  const std::string a = Frame("a", "11", "https://other.test/a.js");
  const std::string b = Frame("b", "12", "https://other.test/b.js");
  // A frame with no URL stays in a stack trace, since callFrames lists are judged loosely.
  const std::string noURL = Frame("c", "42", "");
  const std::string in = R"({"method":"Runtime.consoleAPICalled","params":{"args":[],"stackTrace":{"callFrames":[)" +
                         a + "," + Frame("x", "13", ext_) + "," + b + "," + noURL + R"(],"parent":{"callFrames":[)" +
                         Frame("y", "14", ext_) + "," + a +
                         R"(],"description":"await"}},"type":"log"},"sessionId":"S"})";
  // Expected: x and y are gone; a, b and the URL-less c are kept; description is untouched.
  EXPECT_EQ(g_.Scrub(in), R"({"method":"Runtime.consoleAPICalled","params":{"args":[],"stackTrace":{"callFrames":[)" +
                              a + "," + b + "," + noURL + R"(],"parent":{"callFrames":[)" + a +
                              R"(],"description":"await"}},"type":"log"},"sessionId":"S"})");
  // Nothing to scrub: the very bytes go on.
  const std::string plain =
      R"({"method":"Runtime.consoleAPICalled","params":{"stackTrace":{"callFrames":[)" + a + R"(]}},"sessionId":"S"})";
  // An unchanged message keeps its exact input text, key order included.
  EXPECT_EQ(g_.Scrub(plain), plain);
}

// Coverage lists are judged strictly, so a missing URL with a real script id is enough to drop an
// entry.
TEST_F(StacksTest, CoverageEntriesWithoutAURLAreRemovedUnlessTheyAreNoScript) {
  // Five entries: 42 has no URL, 0 is the no-script id, 7 is on another origin, 8 is protected,
  // and 9 is a type-profile entry with no URL.
  const std::string in = R"({"id":1,"result":{"result":[)"
                         R"({"functions":[],"scriptId":"42","url":""},)"
                         R"({"functions":[],"scriptId":"0","url":""},)"
                         R"({"functions":[],"scriptId":"7","url":"https://other.test/a.js"},)"
                         R"({"functions":[],"scriptId":"8","url":")" +
                         ext_ +
                         R"("},)"
                         R"({"entries":[],"scriptId":"9","url":""}],"timestamp":1},"sessionId":"S"})";
  // Only 0 and 7 remain: 42 and 9 go for lacking a URL, and 8 goes for its origin.
  EXPECT_EQ(g_.Scrub(in), R"({"id":1,"result":{"result":[)"
                          R"({"functions":[],"scriptId":"0","url":""},)"
                          R"({"functions":[],"scriptId":"7","url":"https://other.test/a.js"}],"timestamp":1},)"
                          R"("sessionId":"S"})");
  // A list of other things keeps elements that merely look like frames.
  const std::string other = R"({"id":2,"result":{"items":[{"scriptId":"42","url":""}]},"sessionId":"S"})";
  // No element has functions or entries, so the list is not a coverage list and the URL-less
  // element stays.
  EXPECT_EQ(g_.Scrub(other), other);
}

TEST_F(StacksTest, AProfileNodeOfAHiddenScriptGetsThePlaceholderFrame) {
  // The placeholder frame as encoded, with its keys sorted.
  const std::string placeholder =
      R"x({"columnNumber":-1,"functionName":"(program)","lineNumber":-1,"scriptId":"0","url":""})x";
  const std::string ok = Frame("ok", "7", "https://other.test/a.js");
  // Node 1 is protected, node 2 has no URL but a real script id, and node 3 is on another origin.
  const std::string in = R"({"id":3,"result":{"profile":{"endTime":2,"nodes":[)"
                         R"({"callFrame":)" +
                         Frame("x", "13", ext_) +
                         R"(,"children":[2],"hitCount":3,"id":1,"positionTicks":[{"line":1,"ticks":2}]},)"
                         R"({"callFrame":)" +
                         Frame("y", "42", "") +
                         R"(,"hitCount":1,"id":2,"positionTicks":[{"line":4,"ticks":1}]},)"
                         R"({"callFrame":)" +
                         ok + R"(,"hitCount":1,"id":3,"positionTicks":[{"line":5,"ticks":1}]}]}},"sessionId":"S"})";
  // Nodes 1 and 2 get the placeholder and lose positionTicks but keep children, hitCount and id.
  // Node 3 keeps its frame and its ticks.
  EXPECT_EQ(g_.Scrub(in), R"({"id":3,"result":{"profile":{"endTime":2,"nodes":[)"
                          R"({"callFrame":)" +
                              placeholder +
                              R"(,"children":[2],"hitCount":3,"id":1},)"
                              R"({"callFrame":)" +
                              placeholder +
                              R"(,"hitCount":1,"id":2},)"
                              R"({"callFrame":)" +
                              ok +
                              R"(,"hitCount":1,"id":3,"positionTicks":[{"line":5,"ticks":1}]}]}},"sessionId":"S"})");
}

// For each page-data key, a stack holding a protected frame is left alone inside it, and Scrub
// reports no change.
TEST_F(StacksTest, PageDataIsNeverWalkedInto) {
  for (std::string key : {"value", "preview", "customPreview", "arguments", "returnValue"}) {
    json::Value v = Parsed(R"({"result":{")" + key + R"(":{"callFrames":[)" + Frame("x", "13", ext_) + "]}}}");
    // The guard's mutex is held while its rooms are used directly.
    GuardLock lock(g_.Mutex());
    EXPECT_FALSE(g_.rooms().stacks.Scrub(v)) << key;
    EXPECT_EQ(v.Find("result")->Find(key)->Find("callFrames")->Items().size(), 1u) << key;
  }
}

TEST_F(StacksTest, AnInitiatorOnAProtectedOriginLosesItsLocation) {
  struct Case {
    std::string initiator, want;
    bool changed;
  };
  const std::string a = Frame("a", "11", "https://other.test/a.js");
  int n = 0;
  // Cases: a protected initiator URL, a stack with one protected frame, an unprotected URL, and no
  // URL at all. Only the first two change.
  for (const Case& tc : std::vector<Case>{
           {R"({"columnNumber":4,"lineNumber":3,"type":"script","url":")" + ext_ + R"("})", R"({"type":"script"})",
            true},
           {R"({"stack":{"callFrames":[)" + Frame("x", "13", ext_) + "," + a + R"(]},"type":"script"})",
            R"({"stack":{"callFrames":[)" + a + R"(]},"type":"script"})", true},
           {R"({"lineNumber":3,"type":"parser","url":"https://other.test/"})",
            R"({"lineNumber":3,"type":"parser","url":"https://other.test/"})", false},
           {R"({"type":"other"})", R"({"type":"other"})", false},
       }) {
    // Each case gets a fresh request id, r1 to r4, so Marked checks each request on its own.
    const std::string id = "r" + std::to_string(++n);
    json::Value params = Parsed(R"({"requestId":")" + id +
                                R"(","request":{"url":"https://other.test/x"},"initiator":)" + tc.initiator + "}");
    GuardLock lock(g_.Mutex());
    // The network guard's request event scrubs the initiator inside params in place.
    ParamsVerdict v = g_.rooms().net.RequestEvent(Event("Network.requestWillBeSent", "S", ""), params);
    EXPECT_EQ(v.changed, tc.changed) << tc.initiator;
    EXPECT_EQ(Encode(*params.Find("initiator")), tc.want);
    // A request made from a hidden world loses its credentials like one to
    // a protected origin.
    EXPECT_EQ(g_.rooms().net.Marked("S", id), tc.changed) << tc.initiator;
  }
  // A socket opened from a hidden script is marked too.
  json::Value socket =
      Parsed(R"({"requestId":"ws1","url":"wss://other.test/","initiator":{"type":"script","url":")" + ext_ + R"("}})");
  GuardLock lock(g_.Mutex());
  // A webSocketCreated initiator on a protected URL changes the event and marks ws1.
  EXPECT_TRUE(g_.rooms().net.SocketCreatedEvent(Event("Network.webSocketCreated", "S", ""), socket).changed);
  EXPECT_TRUE(g_.rooms().net.Marked("S", "ws1"));
}

// Through the whole-message scrub, an initiator nested under params loses url and lineNumber but
// keeps type.
TEST_F(StacksTest, TheScrubCutsAnInitiatorAnywhereInAMessage) {
  EXPECT_EQ(
      g_.Scrub(R"({"method":"Network.requestWillBeSent","params":{"initiator":{"lineNumber":1,"type":"script",)"
               R"("url":")" +
               ext_ + R"("},"requestId":"r"},"sessionId":"S"})"),
      R"({"method":"Network.requestWillBeSent","params":{"initiator":{"type":"script"},"requestId":"r"},"sessionId":"S"})");
}

// A chrome-extension URL counts as protected as well. Each case passes through the whole-message
// scrub.
TEST_F(StacksTest, AnExtensionsFramesLeaveWhatThePageSeesWhateverTheMessage) {
  const std::string ext = "chrome-extension://abc/c.js";
  struct Case {
    std::string name;
    std::string in;
    std::string want;  // "" when the message passes unchanged
  };
  // These inputs use unsorted keys; changed outputs come back sorted. A parent stack left with no
  // frames stays as an empty list.
  const std::vector<Case> cases = {
      {"a console stack and its parent",
       R"({"method":"Runtime.consoleAPICalled","params":{"stackTrace":{"callFrames":[{"url":"https://other.test/a.js","scriptId":"1"},{"url":")" +
           ext + R"(","scriptId":"2"},{"url":"","scriptId":"42"}],"parent":{"callFrames":[{"url":")" + ext +
           R"(","scriptId":"2"}]}}}})",
       R"({"method":"Runtime.consoleAPICalled","params":{"stackTrace":{"callFrames":[{"scriptId":"1","url":"https://other.test/a.js"},{"scriptId":"42","url":""}],"parent":{"callFrames":[]}}}})"},
      {"coverage entries without a url are a hidden world's",
       R"({"id":1,"result":{"result":[{"scriptId":"42","url":"","functions":[]},{"scriptId":"0","url":"","functions":[]},{"scriptId":"3","url":"https://other.test/a.js","functions":[]}]}})",
       R"({"id":1,"result":{"result":[{"functions":[],"scriptId":"0","url":""},{"functions":[],"scriptId":"3","url":"https://other.test/a.js"}]}})"},
      {"a profile node of a protected script",
       R"({"id":2,"result":{"profile":{"nodes":[{"id":1,"hitCount":3,"children":[2],"positionTicks":[{"line":1,"ticks":3}],"callFrame":{"functionName":"x","scriptId":"2","url":")" +
           ext + R"(","lineNumber":4,"columnNumber":5}}]}}})",
       R"j({"id":2,"result":{"profile":{"nodes":[{"callFrame":{"columnNumber":-1,"functionName":"(program)","lineNumber":-1,"scriptId":"0","url":""},"children":[2],"hitCount":3,"id":1}]}}})j"},
      {"page data holding a stack",
       R"({"id":3,"result":{"result":{"type":"object","value":{"callFrames":[{"url":")" + ext + R"("}]}}}})", ""},
      {"an initiator on a protected origin",
       R"({"method":"Network.loadingFailed","params":{"initiator":{"type":"parser","url":")" + ext +
           R"(","lineNumber":1,"columnNumber":2}}})",
       R"({"method":"Network.loadingFailed","params":{"initiator":{"type":"parser"}}})"},
  };
  // An empty want means the input text must come back unchanged.
  for (const Case& c : cases) {
    // Labels any failure with the case name.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(g_.Scrub(c.in), c.want.empty() ? c.in : c.want);
  }
}

}  // namespace
}  // namespace zelk::caps::cdp
