// The guard's method tables against the protocol of the installed Chromium:
// a misspelt name in a table would silently never match.
#include <chrono>
#include <set>
#include <string>

#include "caps/cdp/guard_tables.h"
#include "caps/cdp/guardcheck.h"
#include "cdp/endpoint_client.h"
#include "gtest/gtest.h"
#include "json/parse.h"
#include "loop/loop.h"
#include "testkit/chromium.h"
#include "testkit/skip.h"

namespace zelk::caps::cdp {
namespace {

using namespace std::chrono_literals;

class StopLoop : public ::testing::Environment {
 public:
  void TearDown() override { loop::Shutdown(std::chrono::seconds(2)); }
};
[[maybe_unused]] const auto* const kStopLoop = ::testing::AddGlobalTestEnvironment(new StopLoop);

// Names the guard must know although this browser build does not offer
// them: retired or vendor commands that other browsers still accept.
const std::set<std::string> kAbsentHere = {
    // The retired request-interception interface and the cookie read it
    // came with; older builds of other Chromium-family browsers answer them.
    "Network.continueInterceptedRequest",
    "Network.getResponseBodyForInterception",
    "Network.takeResponseBodyForInterceptionAsStream",
    "Page.getCookies",
};

TEST(GuardChromiumTest, TableMethodsExistAndTheProbePasses) {
  ZELK_REQUIRE_CHROMIUM();
  auto browser = testkit::Chromium::Start();
  ASSERT_TRUE(browser.ok()) << browser.error();
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 60s);
  zelk::cdp::EndpointClient client;
  auto res = loop::BlockOn(
      client.Get(ctx, "http://127.0.0.1:" + std::to_string((*browser)->DevToolsPort()) + "/json/protocol"));
  ASSERT_TRUE(res.ok()) << res.error();
  ASSERT_EQ(res->Status, 200) << res->Body;
  auto doc = json::ParseValue(res->Body);
  ASSERT_TRUE(doc.ok()) << doc.error();
  std::set<std::string> methods;
  for (const json::Value& domain : doc->Find("domains") ? doc->Find("domains")->Items() : std::vector<json::Value>{}) {
    const json::Value* name = domain.Find("domain");
    const json::Value* commands = domain.Find("commands");
    if (name == nullptr || commands == nullptr) continue;
    for (const json::Value& c : commands->Items()) {
      if (const json::Value* n = c.Find("name")) methods.insert(name->GetString() + "." + n->GetString());
    }
  }
  ASSERT_GT(methods.size(), 100u);
  for (std::string_view m : TableMethods()) {
    std::string name(m);
    if (kAbsentHere.count(name) != 0) {
      EXPECT_EQ(methods.count(name), 0u) << name << " is offered now; take it off the absent list";
    } else {
      EXPECT_EQ(methods.count(name), 1u) << name << " is not in this browser's protocol";
    }
  }
  // Chromium has a browser session, so the registry's probe passes it.
  base::Error check = loop::BlockOn(
      CheckGuard(ctx, "http://127.0.0.1:" + std::to_string((*browser)->DevToolsPort())));
  EXPECT_FALSE(check) << check;
  (*browser)->Stop();
}

}  // namespace
}  // namespace zelk::caps::cdp
