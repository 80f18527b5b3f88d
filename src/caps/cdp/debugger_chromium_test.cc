// The debugger gate against what headless Chromium really sends: a plain
// page stops at a `debugger` statement, and the guard, fed the browser's own
// events and frame tree, publishes the pause with the script it names. This
// pins the shapes the gate depends on: script-parsed fields, call frame and
// remote object ids, and the frame tree.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "caps/cdp/debugger.h"
#include "caps/cdp/guard.h"
#include "caps/cdp/guard_test_util.h"
#include "caps/cdp/navguard_test_util.h"
#include "devtools/client.h"
#include "loop/loop.h"
#include "testkit/chromium.h"
#include "testkit/page_server.h"
#include "testkit/skip.h"
#include "testkit/temp_dir.h"

namespace zelk::caps::cdp {
namespace {

using namespace std::chrono_literals;
using testing::AddNavGuard;
using testing::AddSession;
using testing::Info;
using testing::Parsed;
using testing::Raw;

// What the browser said on the page's session, in order.
struct Transcript {
  std::string target, session, url;
  std::vector<std::string> beforeEnable;  // events up to Debugger.enable
  std::vector<std::string> afterEnable;   // events from then on, the pause last
  std::string frameTree;                  // Page.getFrameTree's result, taken while paused
};

loop::Task<base::Error> Record(base::Context ctx, int port, std::string url, Transcript* out) {
  auto client = co_await zelk::devtools::Dial(ctx, "http://127.0.0.1:" + std::to_string(port));
  if (!client.ok()) co_return client.error();
  zelk::devtools::Subscription sub = (*client)->Subscribe();
  auto created = co_await (*client)->Call(ctx, "", "Target.createTarget", R"({"url":"about:blank"})");
  if (!created.ok()) co_return created.error();
  out->target = Parsed(*created).Find("targetId")->GetString();
  auto page = co_await (*client)->Attach(ctx, out->target);
  if (!page.ok()) co_return page.error();
  out->session = page->ID;
  out->url = url;
  for (const char* m : {"Page.enable", "Runtime.enable"}) {
    auto r = co_await page->Call(ctx, m);
    if (!r.ok()) co_return r.error();
  }
  auto navigated = co_await page->Call(ctx, "Page.navigate", R"({"url":")" + url + R"("})");
  if (!navigated.ok()) co_return navigated.error();
  std::vector<std::string>* into = &out->beforeEnable;
  bool enabled = false;
  for (;;) {
    auto ev = co_await sub.Events(ctx);
    if (!ev.ok()) co_return ev.error();
    if (ev->SessionID != out->session) continue;
    into->push_back(Raw(*ev));
    if (!enabled && ev->Method == "Page.loadEventFired") {
      enabled = true;
      into = &out->afterEnable;
      auto r = co_await page->Call(ctx, "Debugger.enable");
      if (!r.ok()) co_return r.error();
    }
    if (ev->Method == "Debugger.paused") break;
  }
  auto tree = co_await page->Call(ctx, "Page.getFrameTree");
  if (!tree.ok()) co_return tree.error();
  out->frameTree = *tree;
  (void)co_await page->Call(ctx, "Debugger.disable");
  co_await (*client)->Close();
  co_return base::Error();
}

TEST(DebuggerChromiumTest, APauseOnAPlainPageIsPublished) {
  ZELK_REQUIRE_CHROMIUM();
  testkit::TempDir dir("zelk-debugger");
  ASSERT_FALSE(dir.path().empty());
  const std::filesystem::path root(dir.path());
  std::ofstream(root / "page.html") << "<title>p</title><script src=\"app.js\"></script>";
  std::ofstream(root / "app.js") << "function tick() { const o = {a: 1}; debugger; return o; }\n"
                                    "setInterval(tick, 50);\n";
  auto server = testkit::PageServer::Start(root.string());
  ASSERT_TRUE(server.ok()) << server.error();
  auto browser = testkit::Chromium::Start(testkit::ChromiumOptions{});
  ASSERT_TRUE(browser.ok()) << browser.error();
  Transcript t;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 60s);
  base::Error err = loop::BlockOn(Record(ctx, (*browser)->DevToolsPort(),
                                         "http://127.0.0.1:" + std::to_string((*server)->Port()) + "/page.html", &t));
  (*browser)->Stop();
  (*server)->Stop();
  ASSERT_FALSE(err) << err;

  // The guard's view of that page: a ready navigation guard, the page's
  // session, and everything the browser sent on it.
  Guard g(protect::MustNew({}), nullptr);
  g.SetRelaySession("RELAY");
  g.ObserveAll({Info(t.target, "page", t.url)});
  AddNavGuard(g, t.target, "GUARD");
  AddSession(g, t.session, t.target, "page");
  for (const std::string& e : t.beforeEnable) (void)g.FromBrowser(e);
  CommandResult enable =
      g.FromCommand(ParseCommand(R"({"id":1,"method":"Debugger.enable","sessionId":")" + t.session + R"("})"));
  ASSERT_FALSE(enable.forward.empty()) << enable.reply;
  ASSERT_FALSE(g.FromBrowser(R"({"id":1,"sessionId":")" + t.session + R"(","result":{}})").forward.empty());
  BrowserVerdict paused;
  int scripts = 0;
  for (const std::string& e : t.afterEnable) {
    BrowserVerdict v = g.FromBrowser(e);
    if (e.find("Debugger.scriptParsed") != std::string::npos) {
      ++scripts;
      EXPECT_EQ(v.forward, "");
    }
    if (e.find("Debugger.paused") != std::string::npos) paused = std::move(v);
  }
  EXPECT_GT(scripts, 0);
  EXPECT_EQ(paused.forward, "");
  ASSERT_EQ(paused.debuggerReads.size(), 1u) << "the pause was not held: " << t.afterEnable.back();
  Message tree;
  tree.result = t.frameTree;
  BrowserVerdict published = g.PublishDebugger(paused.debuggerReads[0], tree);
  EXPECT_TRUE(published.send.empty()) << "resumed unseen: " << t.afterEnable.back() << "\n" << t.frameTree;
  ASSERT_GE(published.page.size(), 2u);
  EXPECT_NE(published.page.front().find("app.js"), std::string::npos) << published.page.front();
  EXPECT_NE(published.page.back().find("Debugger.paused"), std::string::npos);
  g.ReleaseAllocations();
}

}  // namespace
}  // namespace zelk::caps::cdp
