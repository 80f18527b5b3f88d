// The stack scrub on messages to the page: frames of scripts on protected
// origins leave stack traces, coverage and profiles; page data is untouched.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "caps/cdp/guard.h"
#include "caps/cdp/guard_test_util.h"

namespace zelk::caps::cdp {
namespace {

TEST(StacksTest, FramesOfProtectedScriptsLeaveWhatThePageSees) {
  testing::Logged l;
  const std::string ext = "chrome-extension://abc/c.js";
  struct Case {
    std::string name;
    std::string in;
    std::string want;  // "" when the message passes unchanged
  };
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(l.guard->Scrub(c.in), c.want.empty() ? c.in : c.want);
  }
}

}  // namespace
}  // namespace zelk::caps::cdp
