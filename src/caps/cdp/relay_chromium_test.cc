// A page drives a real headless Chromium through link, relay and guard: it
// opens and attaches a tab, navigates it to a local page, evaluates, takes a
// screenshot and sees network events; the product's origin stays out.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "caps/cdp/guard_test_util.h"
#include "caps/cdp/relay.h"
#include "caps/cdp/relay_chromium_test_util.h"
#include "caps/cdp/relay_test_util.h"
#include "json/parse.h"
#include "loop/loop.h"
#include "testkit/chromium.h"
#include "testkit/page_server.h"
#include "testkit/skip.h"
#include "testkit/temp_dir.h"

namespace zelk::caps::cdp {
namespace {

using namespace std::chrono_literals;
using testing::PageSide;
using testing::Parse;
using testing::RelayPair;
using testing::Str;

class StopLoop : public ::testing::Environment {
 public:
  void TearDown() override { loop::Shutdown(std::chrono::seconds(2)); }
};
[[maybe_unused]] const auto* const kStopLoop = ::testing::AddGlobalTestEnvironment(new StopLoop);

TEST(RelayChromiumTest, APageDrivesTheBrowserWithTheGuardInForce) {
  ZELK_REQUIRE_CHROMIUM();
  const std::string d = testing::Domain();
  const std::string protectedURL = "http://app." + d + "/secret.html";
  testkit::TempDir root("zelk-relay");
  ASSERT_FALSE(root.path().empty());
  std::ofstream(root / "index.html") << "<title>hello</title><img src=\"pixel.png\"><p>relay</p>";
  std::ofstream(root / "secret.html") << "<title>reached</title>";
  auto server = testkit::PageServer::Start(root.path());
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string port = std::to_string((*server)->Port());
  testkit::ChromiumOptions options;
  options.extraArgs = {"--host-resolver-rules=MAP app." + d + " 127.0.0.1:" + port +
                       ", MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1"};
  auto browser = testkit::Chromium::Start(options);
  ASSERT_TRUE(browser.ok()) << browser.error();

  RelayPair::Config config;
  config.endpoint.CDP = "http://127.0.0.1:" + std::to_string((*browser)->DevToolsPort());
  RelayPair p(config);
  auto s = p.Open();
  ASSERT_TRUE(s.ok()) << s.error();
  auto opened = Parse((*s)->OpenedPayload());
  ASSERT_TRUE(opened);
  EXPECT_NE(Str(opened->Find("product")).find("Chrome"), std::string::npos) << (*s)->OpenedPayload();
  EXPECT_FALSE(Str(opened->Find("protocolVersion")).empty());
  PageSide page(*s);

  auto created = page.Call("Target.createTarget", R"({"url":"about:blank"})");
  ASSERT_TRUE(created.ok()) << created.error();
  std::string target = Str(created->Find("result") ? created->Find("result")->Find("targetId") : nullptr);
  ASSERT_FALSE(target.empty()) << page.frames.back();
  auto attached = page.Call("Target.attachToTarget", R"({"targetId":")" + target + R"(","flatten":true})");
  ASSERT_TRUE(attached.ok()) << attached.error();
  std::string session = Str(attached->Find("result") ? attached->Find("result")->Find("sessionId") : nullptr);
  ASSERT_FALSE(session.empty()) << page.frames.back();

  for (const char* domain : {"Page.enable", "Network.enable", "Runtime.enable"}) {
    auto r = page.Call(domain, "{}", session);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->Find("error"), nullptr) << domain << ": " << page.frames.back();
  }
  std::string local = (*server)->Url("index.html");
  auto nav = page.Call("Page.navigate", R"({"url":")" + local + "\"}", session);
  ASSERT_TRUE(nav.ok()) << nav.error();
  ASSERT_EQ(nav->Find("error"), nullptr) << page.frames.back();
  EXPECT_TRUE(page.WaitEvent("Network.requestWillBeSent", "index.html"));
  EXPECT_TRUE(page.WaitEvent("Page.loadEventFired"));

  auto value = page.Call("Runtime.evaluate", R"j({"expression":"document.title + (1 + 2)","returnByValue":true})j",
                         session);
  ASSERT_TRUE(value.ok()) << value.error();
  EXPECT_NE(page.frames.back().find(R"("value":"hello3")"), std::string::npos) << page.frames.back();

  auto shot = page.Call("Page.captureScreenshot", R"({"format":"png"})", session);
  ASSERT_TRUE(shot.ok()) << shot.error();
  const json::Value* result = shot->Find("result");
  ASSERT_NE(result, nullptr) << page.frames.back().substr(0, 300);
  EXPECT_GT(Str(result->Find("data")).size(), 1000u);

  // Going back in history first reads the history through the relay's own
  // call, then goes on to the browser.
  auto history = page.Call("Page.getNavigationHistory", "{}", session);
  ASSERT_TRUE(history.ok()) << history.error();
  const json::Value* entries = history->Find("result") ? history->Find("result")->Find("entries") : nullptr;
  ASSERT_TRUE(entries != nullptr && entries->IsArray() && entries->Items().size() >= 2) << page.frames.back();
  std::string first = entries->Items()[0].Find("id")->NumberText();
  auto back = page.Call("Page.navigateToHistoryEntry", R"({"entryId":)" + first + "}", session);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->Find("error"), nullptr) << page.frames.back();

  // The product's own origin: refused, or failed before its document loads.
  auto away = page.Call("Page.navigate", R"({"url":")" + protectedURL + "\"}", session);
  ASSERT_TRUE(away.ok()) << away.error();
  std::string awayText = page.frames.back();
  EXPECT_TRUE(awayText.find("zelk: refused: ") != std::string::npos ||
              awayText.find("ERR_BLOCKED_BY_CLIENT") != std::string::npos)
      << awayText;
  auto title = page.Call("Runtime.evaluate", R"({"expression":"document.title","returnByValue":true})", session);
  ASSERT_TRUE(title.ok()) << title.error();
  EXPECT_EQ(page.frames.back().find("reached"), std::string::npos) << page.frames.back();
  auto opened2 = page.Call("Target.createTarget", R"({"url":")" + protectedURL + "\"}");
  ASSERT_TRUE(opened2.ok()) << opened2.error();
  EXPECT_NE(page.frames.back().find("zelk: refused: "), std::string::npos) << page.frames.back();
  for (const std::string& f : page.frames) EXPECT_EQ(f.find("secret.html"), std::string::npos) << f.substr(0, 300);

  ASSERT_FALSE((*s)->CloseWrite());
  EXPECT_TRUE(p.Served(30s));
}

}  // namespace
}  // namespace zelk::caps::cdp
