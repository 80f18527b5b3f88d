/*
 * Runs CheckGuard against a fake browser that answers every command with one scripted reply. Only
 * a method-not-found error yields kNoBrowserSession. A browser session, any other error, silence,
 * a refused upgrade and a websocket endpoint all pass.
 */
#include "caps/cdp/guardcheck.h"

#include <gtest/gtest.h>

#include <string>

#include "devtools/fake_browser_test.h"
#include "json/parse.h"
#include "loop/loop.h"

namespace zelk::caps::cdp {
namespace {

// Answers every command with `answer` (its "id" filled in), or not at all
// when `answer` is empty.
void AnswerWith(zelk::devtools::testing::FakeBrowser& fake, std::string answer) {
  fake.OnMessage([answer](zelk::devtools::testing::FakeBrowser& b, const std::string& text) {
    // An empty answer sends nothing, so the probe runs into its 2 s timeout.
    if (answer.empty()) return;
    auto v = json::ParseValue(text);
    if (!v.ok() || v->Find("id") == nullptr) return;
    // Echoes the command's id so the client can pair the reply with its call; messages without an
    // id get no reply.
    b.Send(R"({"id":)" + v->Find("id")->NumberText() + "," + answer + "}");
  });
}

TEST(GuardCheckTest, OnlyAMissingBrowserSessionFails) {
  struct Case {
    std::string name;
    std::string answer;
    bool fails;
  };
  const Case cases[] = {
      {"method not found", R"("error":{"code":-32601,"message":"'Target.attachToBrowserTarget' wasn't found"})", true},
      {"a browser session", R"("result":{"sessionId":"B"})", false},
      {"another error", R"("error":{"code":-32000,"message":"Not allowed"})", false},
      {"no answer within 2 s", "", false},
  };
  for (const Case& tc : cases) {
    zelk::devtools::testing::FakeBrowser fake;
    AnswerWith(fake, tc.answer);
    base::Error err = loop::BlockOn(CheckGuard(base::Context(), fake.HTTP()));
    if (tc.fails) {
      EXPECT_EQ(err.Text(), kNoBrowserSession) << tc.name;
    } else {
      EXPECT_FALSE(err) << tc.name << ": " << err;
    }
  }
}

TEST(GuardCheckTest, UnreachableAndWebSocketOnlyEndpointsPass) {
  zelk::devtools::testing::FakeBrowser fake;
  AnswerWith(fake, R"("error":{"code":-32601,"message":"not found"})");
  // A websocket-only endpoint is never probed.
  EXPECT_FALSE(loop::BlockOn(CheckGuard(base::Context(), fake.WS())));
  // The websocket endpoint returns before dialing, so the fake never saw a connection.
  EXPECT_FALSE(fake.Connected());
  // Once upgrades are refused, Dial fails, and CheckGuard lets a failed dial pass.
  fake.RefuseUpgrades();
  EXPECT_FALSE(loop::BlockOn(CheckGuard(base::Context(), fake.HTTP())));
}

}  // namespace
}  // namespace zelk::caps::cdp
