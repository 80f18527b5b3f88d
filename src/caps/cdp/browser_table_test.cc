#include "caps/cdp/browser_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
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

// Which row of the browser-message table decides a message: the table is
// where a newcomer looks a rule up, so its names must lead to the rule that
// acted, and its order is what keeps a message from reaching a later row.
TEST(BrowserTableTest, TheFirstRowThatDecidesNamesTheRule) {
  const std::string d = Domain();
  Logged l;
  Guard& g = *l.guard;
  g.SetRelaySession("RELAY");
  g.ObserveAll({Info("T1", "page", "https://other.test/"), Info("T2", "page", "https://app." + d + "/"),
                Info("T3", "page", "https://other.test/3"), Info("T5", "page", "https://other.test/5")});
  AddSession(g, "S1", "T1", "page");
  AddSession(g, "S2", "T2", "page");
  AddSession(g, "S3", "T3", "page");
  AddSession(g, "S5", "T5", "page");
  AddNavGuard(g, "T1", "G1");
  AddNavGuard(g, "T3", "G3")->confirmation = Confirmation{.done = false};
  AddNavGuard(g, "T5", "G5")->errorURL = "https://app." + d + "/secret";

  struct Case {
    std::string msg;
    std::string row;  // "" when no row decides and the message reaches the page
  };
  const std::vector<Case> cases = {
      {R"({"id":7,"result":{}})", "answers"},
      // The debugger gate sees every pause first, even on a session the page
      // may not use.
      {R"({"method":"Debugger.scriptParsed","sessionId":"S2","params":{}})", "debugger"},
      {R"({"method":"Target.targetCreated","sessionId":"RELAY","params":{}})", "relay session"},
      {R"({"method":"Page.frameNavigated","sessionId":"G1","params":{}})", "navigation guard session"},
      {R"({"method":"Runtime.consoleAPICalled","sessionId":"S2","params":{}})", "refused session"},
      {R"({"method":"Runtime.consoleAPICalled","sessionId":"S3","params":{}})", "unconfirmed document"},
      {R"({"method":"Runtime.consoleAPICalled","sessionId":"S5","params":{}})", "unconfirmed document"},
      // A document not yet confirmed still passes its navigations on.
      {R"({"method":"Page.frameNavigated","sessionId":"S3","params":{}})", "event table"},
      {R"({"method":"Storage.cacheStorageContentUpdated","sessionId":"S1","params":{"origin":"https://app.)" + d +
           R"("}})",
       "storage events"},
      {R"({"method":"Storage.cacheStorageContentUpdated","sessionId":"S1","params":{"origin":"https://other.test"}})",
       ""},
      {R"({"method":"Runtime.consoleAPICalled","sessionId":"S1","params":{}})", "event table"},
      {R"({"method":"Page.loadEventFired","sessionId":"S1","params":{}})", ""},
  };
  std::vector<std::string_view> names;
  for (const BrowserRule& rule : BrowserRules()) names.push_back(rule.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << "row names are unique";
  for (const Case& tc : cases) {
    std::optional<Message> m = DecodeMessage(tc.msg);
    ASSERT_TRUE(m) << tc.msg;
    GuardLock lock(g.Mutex());
    std::string decided;
    for (const BrowserRule& rule : BrowserRules()) {
      if (rule.judge(g, *m, tc.msg)) {
        decided = rule.name;
        break;
      }
    }
    EXPECT_EQ(decided, tc.row) << tc.msg;
  }
}

}  // namespace
}  // namespace zelk::caps::cdp
