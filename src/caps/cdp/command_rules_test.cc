// The command rules called on their own, one page "T" with session "S":
// each case is one command and the reason the rule gives (empty: allowed),
// so a rule that stops refusing, or starts refusing what it should leave to
// a later rule, shows here by name.
#include "caps/cdp/command_rules.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "caps/cdp/guard.h"
#include "caps/cdp/guard_test_util.h"

namespace zelk::caps::cdp {
namespace {

using testing::Domain;

// The expected start of every protected-origin refusal in these cases.
const std::string kR = "target is on wendle's origin";

// Gives ScanParams the Rule signature; only Network.getCookies leaves out "urls", as the "keys
// left out" case needs.
std::string Scan(Rooms& r, const Command& c) ZELK_REQUIRES(kGuardLock) {
  std::set<std::string> leftOut;
  if (c.method == "Network.getCookies") leftOut = {"urls"};
  return ScanParams(r, c, leftOut);
}

// Wraps {"a":1} in `depth` more objects: Nested(2) is {"a":{"a":{"a":1}}}, so there are depth+1
// levels.
std::string Nested(int depth) {
  std::string s = R"({"a":1})";
  for (int i = 0; i < depth; ++i) s = R"({"a":)" + s + "}";
  return s;
}

class CommandRulesTest : public testing::OnePageGuardTest {};

TEST_F(CommandRulesTest, EachRuleGivesItsReason) {
  using Rule = std::string (*)(Rooms&, const Command&);
  // A host under the fixture's Domain(), which the protected-origin cases expect to be refused.
  const std::string app = "https://app." + Domain() + "/";
  struct Case {
    std::string name;
    Rule rule;
    std::string command;
    std::string want;  // "" allowed; else the start of the reason
  } cases[] = {
      {"scan: a protected origin anywhere", Scan,
       R"({"id":1,"method":"DOM.getDocument","sessionId":"S","params":{"x":[{"origin":")" + app + R"("}]}})", kR},
      {"scan: keys left out", Scan,
       R"({"id":1,"method":"Network.getCookies","sessionId":"S","params":{"urls":[")" + app + R"("]}})", ""},
      {"scan: the page's own payloads", Scan,
       R"({"id":1,"method":"Runtime.evaluate","sessionId":"S","params":{"expression":")" + app + R"("}})", ""},
      {"scan: too deep to check", Scan,
       R"({"id":1,"method":"DOM.getDocument","sessionId":"S","params":)" + Nested(30) + "}",
       "the parameters are nested too deeply"},
      {"scan: shallow enough", Scan,
       R"({"id":1,"method":"DOM.getDocument","sessionId":"S","params":)" + Nested(10) + "}", ""},
      {"method: the whole browser", MethodRule, R"({"id":1,"method":"Target.exposeDevToolsProtocol"})",
       "Target.exposeDevToolsProtocol gives a page"},
      {"method: javascript navigation", MethodRule,
       R"({"id":1,"method":"Page.navigate","sessionId":"S","params":{"url":"javascript:1"}})",
       "Page.navigate to a javascript: URL"},
      {"method: browser-wide interception", MethodRule, R"({"id":1,"method":"Fetch.enable"})",
       "Fetch.enable on the browser"},
      {"method: a page's interception", MethodRule, R"({"id":1,"method":"Fetch.enable","sessionId":"S"})", ""},
      {"destination: a protected URL", DestinationRule,
       R"({"id":1,"method":"Page.navigate","sessionId":"S","params":{"url":")" + app + R"("}})", kR},
      {"destination: elsewhere", DestinationRule,
       R"({"id":1,"method":"Page.navigate","sessionId":"S","params":{"url":"https://other.test/"}})", ""},
      {"scope: a page domain without a page", ScopeRule, R"({"id":1,"method":"DOM.getDocument"})",
       "this command needs a page's session"},
      {"scope: on the page", ScopeRule, R"({"id":1,"method":"DOM.getDocument","sessionId":"S"})", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Every case must parse into a command, or the rule under test is never reached.
    ParsedCommand p = ParseCommand(tc.command);
    ASSERT_TRUE(p.command.has_value());
    std::string got;
    {
      // The rules require kGuardLock; the scope releases it before the expectations run.
      GuardLock lock(g_.Mutex());
      got = tc.rule(g_.rooms(), *p.command);
    }
    if (tc.want.empty()) {
      EXPECT_EQ(got, "");
    } else {
      // A prefix match keeps cases stable when a reason carries detail after its start; the full
      // reason is printed on failure.
      EXPECT_TRUE(got.starts_with(tc.want)) << got;
    }
  }
}

}  // namespace
}  // namespace zelk::caps::cdp
