// Request evidence against a real browser: the network events headless
// Chromium sends for a page and its fetch go through the guard, which must
// let every extra-info event of an answered request go on and pass the body
// of a request it saw answered.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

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
using testing::HostRules;
using testing::Info;
using testing::JsonString;
using testing::Logged;
using testing::Read;

std::string RequestURL(const std::string& params) {
  auto v = json::ParseValue(params);
  if (!v.ok() || !v->IsObject()) return {};
  const json::Value* r = v->Find("request");
  return r != nullptr && r->IsObject() ? JsonString(Encode(*r), "url") : std::string();
}

TEST(RequestsChromiumTest, ExtrasOfAnAnsweredRequestGoOnAndItsBodyPasses) {
  ZELK_REQUIRE_CHROMIUM();
  testkit::TempDir dir("zelk-requests");
  ASSERT_FALSE(dir.path().empty());
  const std::filesystem::path root(dir.path());
  std::ofstream(root / "start.html") << "<title>start</title><script>fetch('/data.txt').then(r => r.text())</script>";
  std::ofstream(root / "data.txt") << "payload-7";
  auto server = testkit::PageServer::Start(root.string());
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string port = std::to_string((*server)->Port());
  testkit::ChromiumOptions options;
  options.extraArgs = {HostRules({"other.test"}, port)};
  auto browser = testkit::Chromium::Start(options);
  ASSERT_TRUE(browser.ok()) << browser.error();

  Logged l;
  Guard& g = *l.guard;
  g.SetRelaySession("RELAY");
  int extras = 0;
  std::set<std::string> finished;
  std::string dataRequest, documentRequest;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 60s);
  base::Error err = loop::BlockOn([&]() -> loop::Task<base::Error> {
    auto client = co_await zelk::devtools::Dial(ctx, "http://127.0.0.1:" + std::to_string((*browser)->DevToolsPort()));
    if (!client.ok()) co_return client.error();
    zelk::devtools::Subscription sub = (*client)->Subscribe();
    auto created = co_await (*client)->Call(ctx, "", "Target.createTarget", R"({"url":"about:blank"})");
    if (!created.ok()) co_return created.error();
    const std::string target = JsonString(*created, "targetId");
    g.ObserveAll({Info(target, "page", "about:blank")});
    testing::AddNavGuard(g, target, "NAV");
    auto page = co_await (*client)->Attach(ctx, target);
    if (!page.ok()) co_return page.error();
    testing::AddSession(g, page->ID, target, "page");
    if (auto r = co_await page->Call(ctx, "Network.enable"); !r.ok()) co_return r.error();
    if (auto r = co_await page->Call(ctx, "Page.navigate", R"({"url":"http://other.test/start.html"})"); !r.ok()) {
      co_return r.error();
    }
    // Every event of the page's session goes through the guard, as the
    // relay would pass it, until both requests have their responses.
    while (dataRequest.empty() || finished.count(dataRequest) == 0 || finished.count(documentRequest) == 0) {
      base::Result<zelk::devtools::Event> ev = co_await sub.Events(ctx);
      if (!ev.ok()) co_return ev.error();
      if (ev->SessionID != page->ID || !ev->Method.starts_with("Network.")) continue;
      std::string raw =
          R"({"method":")" + ev->Method + R"(","params":)" + ev->Params + R"(,"sessionId":")" + ev->SessionID + R"("})";
      BrowserVerdict v = g.FromBrowser(raw);
      ReleaseReservations(v.releases);
      if (ev->Method.ends_with("ExtraInfo")) ++extras;
      if (ev->Method == "Network.requestWillBeSent") {
        std::string url = RequestURL(ev->Params);
        if (url.ends_with("/data.txt")) dataRequest = JsonString(ev->Params, "requestId");
        if (url.ends_with("/start.html")) documentRequest = JsonString(ev->Params, "requestId");
      }
      // The browser may send a fetch's raw response headers before its
      // response, and end its load much later: its response classifies it.
      if (ev->Method == "Network.loadingFinished" || ev->Method == "Network.responseReceived") {
        finished.insert(JsonString(ev->Params, "requestId"));
      }
    }
    {
      GuardLock lock(g.Mutex());
      for (const std::string& id : {dataRequest, documentRequest}) {
        EXPECT_FALSE(g.rooms().extras.Holds(RequestKey{page->ID, id})) << id;
      }
    }
    CommandResult body =
        g.FromCommand(ParseCommand(R"({"id":1,"method":"Network.getResponseBody","params":{"requestId":")" +
                                   dataRequest + R"("},"sessionId":")" + page->ID + "\"}"));
    EXPECT_FALSE(body.forward.empty()) << body.reply;
    testing::Sent s = Read(body.forward);
    auto answer = co_await page->Call(ctx, s.method, Encode(s.params));
    if (!answer.ok()) co_return answer.error();
    BrowserVerdict v = g.FromBrowser(R"({"id":1,"result":)" + *answer + R"(,"sessionId":")" + page->ID + R"("})");
    EXPECT_NE(v.forward.find("payload-7"), std::string::npos) << v.forward;
    EXPECT_TRUE(v.answers.empty());
    co_await (*client)->Close();
    co_return base::Error();
  }());
  EXPECT_FALSE(err) << err;
  // The browser sent raw headers for the two requests, so the hold was used.
  EXPECT_GT(extras, 0);
  g.ReleaseAllocations();
  (*browser)->Stop();
  (*server)->Stop();
}

}  // namespace
}  // namespace zelk::caps::cdp
