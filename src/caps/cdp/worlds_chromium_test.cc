// Execution worlds against a real browser: the contexts headless Chromium
// announces for a page and for an isolated world the page's client makes
// are filed as shown, and a command naming them reaches the browser and
// runs there, while an id the browser never announced is refused.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "caps/cdp/guard.h"
#include "caps/cdp/guard_test_util.h"
#include "caps/cdp/navguard_test_util.h"
#include "devtools/client.h"
#include "json/parse.h"
#include "loop/loop.h"
#include "loop/wait.h"
#include "testkit/chromium.h"
#include "testkit/page_server.h"
#include "testkit/skip.h"
#include "testkit/temp_dir.h"

namespace zelk::caps::cdp {
namespace {

using namespace std::chrono_literals;
using testing::AddNavGuard;
using testing::HostRules;
using testing::Info;
using testing::Logged;
using testing::Read;

// The page is created, attached and loaded before Runtime is enabled. Each context the browser
// then announces on the page's session is passed through the guard as a relay would pass it.
// Commands naming the collected ids are finally checked against both the guard and the real
// browser.
TEST(WorldsChromiumTest, ContextsThePageMayUseAreShownAndWorkInTheBrowser) {
  ZELK_REQUIRE_CHROMIUM();
  testkit::TempDir dir("zelk-worlds");
  std::ofstream(dir / "page.html") << "<title>page</title><p>plain</p>";
  auto server = testkit::PageServer::Start(dir.path());
  ASSERT_TRUE(server.ok()) << server.error();
  testkit::ChromiumOptions options;
  // The page URL used below names other.test, and this host rule has it served by the local page
  // server's port instead of being looked up.
  options.extraArgs = {HostRules({"other.test"}, std::to_string((*server)->Port()))};
  auto browser = testkit::Chromium::Start(options);
  ASSERT_TRUE(browser.ok()) << browser.error();

  Logged l;
  Guard& g = *l.guard;
  std::string isolatedOrigin;
  // One 60 s budget covers the whole coroutine. Every Call and event wait takes ctx, so a browser
  // that stops answering ends the test with an error rather than a hang.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 60s);
  // BlockOn runs the coroutine to its end. Each early co_return hands back the failing step's
  // error, which is checked once the coroutine has finished.
  base::Error err = loop::BlockOn([&]() -> loop::Task<base::Error> {
    auto client = co_await zelk::devtools::Dial(ctx, "http://127.0.0.1:" + std::to_string((*browser)->DevToolsPort()));
    if (!client.ok()) co_return client.error();
    // The subscription is made before the target exists, so the event loop further down can read
    // contexts announced at any point after creation.
    zelk::devtools::Subscription sub = (*client)->Subscribe();
    auto created = co_await (*client)->Call(ctx, "", "Target.createTarget", R"({"url":"http://other.test/page.html"})");
    if (!created.ok()) co_return created.error();
    const std::string target = testing::JsonString(*created, "targetId");
    // The guard is told of the target before any of its traffic passes. AddSession after the
    // attach lets it map page->ID back to this target for both FromBrowser and FromCommand.
    g.ObserveAll({Info(target, "page", "http://other.test/page.html")});
    AddNavGuard(g, target, "GUARD-UNUSED");
    auto page = co_await (*client)->Attach(ctx, target);
    if (!page.ok()) co_return page.error();
    testing::AddSession(g, page->ID, target, "page");
    // Let the page leave its first blank document and finish loading, so
    // its main world is the last one.
    for (int i = 0; i < 400; ++i) {
      // Polls at most 400 times, 50 ms apart (about 20 s inside the 60 s budget). A failed or
      // different answer just waits again, and running out of tries is not itself an error.
      auto state = co_await page->Evaluate(ctx, "location.href + ' ' + document.readyState", 0, false, true);
      // Evaluate answers with the JSON encoding of the string, so the expected text carries its
      // own quotes.
      if (state.ok() && *state == R"("http://other.test/page.html complete")") break;
      co_await loop::Sleep(50ms);
    }
    // Runtime is enabled only now, after the load, so the contexts the browser reports are those
    // of the finished document.
    if (auto r = co_await page->Call(ctx, "Runtime.enable"); !r.ok()) co_return r.error();
    auto world =
        co_await page->Call(ctx, "Page.createIsolatedWorld", R"({"frameId":")" + target + R"(","worldName":"mine"})");
    if (!world.ok()) co_return world.error();
    // The id is kept as text so it can be spliced into commands and compared with the decimal form
    // of each announced context id.
    const std::string isolated = testing::JsonString(*world, "executionContextId");
    // Hand every context the browser announced on the page's session to the
    // guard, as the relay would, until the isolated world came.
    std::string main;
    bool seenIsolated = false;
    // Events of other sessions or methods are skipped. If the isolated world never arrives, the
    // ctx deadline makes Events fail and the coroutine returns that error.
    while (!seenIsolated) {
      auto ev = co_await sub.Events(ctx);
      if (!ev.ok()) co_return ev.error();
      if (ev->SessionID != page->ID || ev->Method != "Runtime.executionContextCreated") continue;
      // The subscription hands over method, session and params separately, while FromBrowser takes
      // a whole wire message, so the message is rebuilt around the untouched params.
      std::string raw = R"({"method":"Runtime.executionContextCreated","sessionId":")" + ev->SessionID +
                        R"(","params":)" + ev->Params + "}";
      BrowserVerdict v = g.FromBrowser(raw);
      // The page's own contexts must pass byte for byte: forward equal to the rebuilt message, not
      // a rewrite of it.
      EXPECT_EQ(v.forward, raw) << "a context of the page's own was kept from it";
      auto c = zelk::devtools::ParseExecutionContextCreated(ev->Params);
      if (!c.ok()) co_return c.error();
      // Announced ids are numbers, so both sides are compared in decimal text, e.g. 5 against "5".
      if (std::to_string(c->ID) == isolated) {
        seenIsolated = true;
        isolatedOrigin = c->Origin;
        EXPECT_FALSE(c->AuxData.IsDefault);
      } else if (c->AuxData.IsDefault && c->AuxData.FrameID == target) {
        main = std::to_string(c->ID);
      }
    }
    EXPECT_FALSE(main.empty()) << "no main world announced";
    int n = 0;
    // Both ids go through the guard as page commands, numbered 1 and 2 by n, and each forwarded
    // form is then sent on to the browser.
    for (const std::string& id : {main, isolated}) {
      CommandResult r =
          g.FromCommand(ParseCommand(R"({"id":)" + std::to_string(++n) +
                                     R"(,"method":"Runtime.evaluate","params":{"expression":"6*7","contextId":)" + id +
                                     R"(,"returnByValue":true},"sessionId":")" + page->ID + "\"}"));
      // An empty forward means the guard kept the command; reply then carries its refusal, printed
      // to show why.
      EXPECT_FALSE(r.forward.empty()) << r.reply;
      if (r.forward.empty()) continue;
      // The forwarded message is decoded and its method and params are what reach the browser, so
      // the answer tests the guard's output rather than the original text.
      testing::Sent s = Read(r.forward);
      auto answer = co_await page->Call(ctx, s.method, Encode(s.params));
      EXPECT_TRUE(answer.ok()) << (answer.ok() ? "" : answer.error().Text());
      if (answer.ok()) {
        // 6*7 with returnByValue makes the browser answer with the value 42 when it ran in the
        // named world.
        EXPECT_NE(answer->find("42"), std::string::npos) << *answer;
      }
    }
    // 424242 was never announced on this session, so the guard is expected to refuse it as not
    // exposed.
    CommandResult never = g.FromCommand(ParseCommand(
        R"({"id":3,"method":"Runtime.evaluate","params":{"expression":"1","contextId":424242},"sessionId":")" +
        page->ID + "\"}"));
    EXPECT_NE(never.reply.find("zelk: refused: that execution context is not exposed"), std::string::npos)
        << never.reply;
    // The DevTools client is closed inside the coroutine, before the browser and server are
    // stopped outside it.
    co_await (*client)->Close();
    co_return base::Error();
  }());
  EXPECT_FALSE(err) << err;
  // The browser gives the isolated world the page's own origin, which is
  // why it is shown; an extension's world carries its extension's origin.
  EXPECT_EQ(isolatedOrigin, "http://other.test");
  (*browser)->Stop();
  (*server)->Stop();
}

// An extension's content script runs in an isolated world of the page that
// the browser announces with the extension's origin: the guard keeps it
// from the page and refuses commands that name it.
TEST(WorldsChromiumTest, AnExtensionsContentScriptWorldIsHidden) {
  // A content script on the page and its fetch are made the browser's own doing. The guard must
  // drop the extension's world from the page's view, refuse it in every spelling the browser
  // accepts, and reduce its request to an origin.
  ZELK_REQUIRE_CHROMIUM();
  testkit::TempDir dir("zelk-worlds");
  std::ofstream(dir / "page.html") << "<title>page</title><p>plain</p>";
  std::filesystem::create_directory(dir / "ext");
  // The content script matches other.test at document_start. It sets window.fromExtension, which
  // later evaluations read, and fetches with from=extension, the marker the event loop looks for.
  std::ofstream(dir / "ext/manifest.json")
      << R"({"manifest_version":3,"name":"w","version":"1","content_scripts":[{"matches":["http://other.test/*"],"js":["cs.js"],"run_at":"document_start"}]})";
  std::ofstream(dir / "ext/cs.js") << "window.fromExtension = 1; fetch('http://other.test/page.html?from=extension');";
  auto server = testkit::PageServer::Start(dir.path());
  ASSERT_TRUE(server.ok()) << server.error();
  testkit::ChromiumOptions options;
  // The browser loads the test extension and disables all other extensions, so any
  // chrome-extension origin seen comes from it.
  options.extraArgs = {HostRules({"other.test"}, std::to_string((*server)->Port())),
                       "--load-extension=" + (dir / "ext"), "--disable-extensions-except=" + (dir / "ext")};
  auto browser = testkit::Chromium::Start(options);
  ASSERT_TRUE(browser.ok()) << browser.error();

  Logged l;
  Guard& g = *l.guard;
  std::string extensionOrigin;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 60s);
  base::Error err = loop::BlockOn([&]() -> loop::Task<base::Error> {
    auto client = co_await zelk::devtools::Dial(ctx, "http://127.0.0.1:" + std::to_string((*browser)->DevToolsPort()));
    if (!client.ok()) co_return client.error();
    zelk::devtools::Subscription sub = (*client)->Subscribe();
    // The target starts blank so Runtime and Network can be enabled before the navigation that
    // runs the content script.
    auto created = co_await (*client)->Call(ctx, "", "Target.createTarget", R"({"url":"about:blank"})");
    if (!created.ok()) co_return created.error();
    const std::string target = testing::JsonString(*created, "targetId");
    g.ObserveAll({Info(target, "page", "about:blank")});
    AddNavGuard(g, target, "GUARD-UNUSED");
    auto page = co_await (*client)->Attach(ctx, target);
    if (!page.ok()) co_return page.error();
    testing::AddSession(g, page->ID, target, "page");
    if (auto r = co_await page->Call(ctx, "Runtime.enable"); !r.ok()) co_return r.error();
    if (auto r = co_await page->Call(ctx, "Network.enable"); !r.ok()) co_return r.error();
    std::string hidden;
    std::string request;  // the extension's request as the page would get it
    // The extension may still be loading when the browser starts: a load
    // that shows no content script is tried again.
    for (int load = 0; load < 5 && (hidden.empty() || request.empty()); ++load) {
      // Each round navigates again and waits up to 5 s. At most five rounds run, and rounds stop
      // once both the hidden world and the request have been seen.
      if (auto r = co_await page->Call(ctx, "Page.navigate", R"({"url":"http://other.test/page.html"})"); !r.ok()) {
        co_return r.error();
      }
      auto [wait, stop] = base::WithTimeout(ctx, 5s);
      while (hidden.empty() || request.empty()) {
        auto ev = co_await sub.Events(wait);
        // An error with ctx also failed is the 60 s deadline and fails the test. An error from the
        // round's own 5 s limit only ends the round.
        if (!ev.ok() && ctx.Err()) co_return ev.error();
        if (!ev.ok()) break;
        if (ev->SessionID != page->ID) continue;
        std::string raw =
            R"({"method":")" + ev->Method + R"(","sessionId":")" + ev->SessionID + R"(","params":)" + ev->Params + "}";
        // Only the request carrying from=extension is kept, in the form the page would get after
        // Scrub. A withheld one is recorded as "(dropped)", which cannot pass the URL check at the
        // end.
        if (ev->Method == "Network.requestWillBeSent" && ev->Params.find("from=extension") != std::string::npos) {
          BrowserVerdict v = g.FromBrowser(raw);
          request = v.forward.empty() ? "(dropped)" : g.Scrub(v.forward);
          continue;
        }
        if (ev->Method != "Runtime.executionContextCreated") continue;
        BrowserVerdict v = g.FromBrowser(raw);
        auto c = zelk::devtools::ParseExecutionContextCreated(ev->Params);
        if (!c.ok()) co_return c.error();
        // A chrome-extension origin marks the content script's world; its id becomes hidden for
        // the refusal checks that follow.
        if (c->Origin.starts_with("chrome-extension://")) {
          extensionOrigin = c->Origin;
          hidden = std::to_string(c->ID);
          EXPECT_EQ(v.forward, "") << "the extension's world reached the page";
        } else {
          EXPECT_EQ(v.forward, raw) << "a context of the page's own was kept from it";
        }
      }
    }
    EXPECT_FALSE(hidden.empty()) << "no content script ran";
    CommandResult r = g.FromCommand(ParseCommand(
        R"({"id":1,"method":"Runtime.evaluate","params":{"expression":"window.fromExtension","contextId":)" + hidden +
        R"(},"sessionId":")" + page->ID + "\"}"));
    EXPECT_NE(r.reply.find("zelk: refused: that execution context belongs to a browser extension"), std::string::npos)
        << r.reply;
    // The browser reads other spellings of the world's id as that id: each
    // runs in the extension's world when sent straight to the browser, and
    // the guard refuses each.
    int id = 1;
    // Each spelling is a JSON number equal to the id. For 7: 7.0, 7e0, 70e-1, and
    // 7.00000000000000001, which a double rounds to 7. The guard refuses each for its form, not
    // its value.
    for (const std::string& spelling : {hidden + ".0", hidden + "e0", hidden + "0e-1", hidden + ".00000000000000001"}) {
      const std::string params =
          R"({"expression":"window.fromExtension","returnByValue":true,"contextId":)" + spelling + "}";
      CommandResult guarded =
          g.FromCommand(ParseCommand(R"({"id":)" + std::to_string(++id) + R"(,"method":"Runtime.evaluate","params":)" +
                                     params + R"(,"sessionId":")" + page->ID + "\"}"));
      EXPECT_EQ(guarded.forward, "") << spelling;
      EXPECT_NE(guarded.reply.find("contextId must be written as a plain integer"), std::string::npos) << guarded.reply;
      // Sent straight to the browser, bypassing the guard, the spelling reaches the extension's
      // world: value 1 is what the content script set.
      auto direct = co_await page->Call(ctx, "Runtime.evaluate", params);
      if (!direct.ok()) co_return direct.error();
      EXPECT_NE(direct->find(R"("value":1)"), std::string::npos) << spelling << ": " << *direct;
    }
    // So it reads an object id whose context part is spelt otherwise.
    auto object = co_await page->Call(ctx, "Runtime.evaluate", R"({"expression":"window","contextId":)" + hidden + "}");
    if (!object.ok()) co_return object.error();
    auto described = json::ParseValue(*object);
    const json::Value* result = described.ok() ? described->Find("result") : nullptr;
    const json::Value* objectValue = result != nullptr ? result->Find("objectId") : nullptr;
    const std::string objectId = objectValue != nullptr ? objectValue->GetString() : std::string();
    // The context is taken as the text between the first and last dot: for "-61.7.1", first is 3,
    // second is 5, and substr(4, 1) gives "7".
    const std::size_t first = objectId.find('.'), second = objectId.rfind('.');
    EXPECT_EQ(objectId.substr(first + 1, second - first - 1), hidden) << objectId;
    // Only the middle part is replaced, so "-61.7.1" becomes "-61.+7.1", "-61. 7.1" and
    // "-61.07.1". The direct call listing fromExtension shows the browser still reads context 7.
    for (const std::string& part : {"+" + hidden, " " + hidden, "0" + hidden}) {
      const std::string params = R"({"objectId":")" + objectId.substr(0, first + 1) + part + objectId.substr(second) +
                                 R"(","ownProperties":true})";
      CommandResult guarded = g.FromCommand(ParseCommand(R"({"id":)" + std::to_string(++id) +
                                                         R"(,"method":"Runtime.getProperties","params":)" + params +
                                                         R"(,"sessionId":")" + page->ID + "\"}"));
      EXPECT_NE(guarded.reply.find("zelk: refused: that execution context belongs to a browser extension"),
                std::string::npos)
          << part << ": " << guarded.reply;
      auto direct = co_await page->Call(ctx, "Runtime.getProperties", params);
      if (!direct.ok()) co_return direct.error();
      EXPECT_NE(direct->find("fromExtension"), std::string::npos) << part;
    }
    // Its request reaches the page cut down to its origin, its initiator
    // without the extension's script.
    EXPECT_EQ(request.find("from=extension"), std::string::npos) << request;
    EXPECT_EQ(request.find("chrome-extension"), std::string::npos) << request;
    // The page still learns the request happened, but only as its origin.
    EXPECT_NE(request.find(R"("url":"http://other.test")"), std::string::npos) << request;
    co_await (*client)->Close();
    co_return base::Error();
  }());
  EXPECT_FALSE(err) << err;
  // Checked after BlockOn, since extensionOrigin was filled by reference inside the coroutine.
  EXPECT_TRUE(extensionOrigin.starts_with("chrome-extension://")) << extensionOrigin;
  (*browser)->Stop();
  (*server)->Stop();
}

}  // namespace
}  // namespace zelk::caps::cdp
