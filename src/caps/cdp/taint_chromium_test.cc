// Asset and stack evidence against a real browser: a page on an ordinary
// origin loads a stylesheet and a script from a stand-in of the product's
// domain; what Chromium reports of them (stylesheet headers, console stack
// traces, request initiators) is judged by the guard as the page would see
// it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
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
using testing::Answer;
using testing::AttachRelaySession;
using testing::Domain;
using testing::HostRules;
using testing::Info;
using testing::JsonString;
using testing::Logged;
using testing::NewGuardedTab;
using testing::Parsed;
using testing::Raw;
using testing::Read;

// The relay's part, as small as the test needs: the guard's own commands go
// to the browser and their answers back; events of the guard's sessions go
// to the guard, every other event into `seen`. Runs until `done` holds.
loop::Task<base::Error> Relay(base::Context ctx, std::shared_ptr<zelk::devtools::Client> client,
                              zelk::devtools::Subscription* sub, Guard* g, std::vector<std::string> queue,
                              std::vector<zelk::devtools::Event>* seen, std::function<bool()> done) {
  // Each pass first sends every queued command and hands its answer back, then checks `done`, then
  // waits for one event; a predicate that already holds therefore returns without waiting, and the
  // guard's set-up commands all reach the browser before the relay stops.
  for (;;) {
    while (!queue.empty()) {
      testing::Sent s = Read(queue.front());
      queue.erase(queue.begin());
      // A command without params is sent with an empty params string rather than an encoded null.
      std::string params = s.params.IsNull() ? std::string() : Encode(s.params);
      base::Result<std::string> r = co_await client->Call(ctx, s.session, s.method, params);
      // The guard may answer with follow-up commands pushed onto `queue`; the same inner loop
      // sends them before `done` is checked.
      Answer(*g, s, r, queue);
    }
    if (done()) co_return base::Error();
    base::Result<zelk::devtools::Event> ev = co_await sub->Events(ctx);
    if (!ev.ok()) co_return ev.error();
    bool guardSession = false;
    {
      // The lock is held only for the lookup of the navigation guards' sessions and is released at
      // the end of the block, before FromBrowser is called.
      GuardLock lock(g->Mutex());
      guardSession = g->rooms().navs.State().navSessions.count(ev->SessionID) != 0;
    }
    if (guardSession) {
      BrowserVerdict v = g->FromBrowser(Raw(*ev));
      // Commands the guard issues in reply to its own sessions' events go out on the next pass.
      for (std::string& c : v.send) queue.push_back(std::move(c));
    } else {
      // Events of every other session, the page's included, are only recorded here; the test
      // replays them through the guard afterwards.
      seen->push_back(*ev);
    }
  }
}

// Number of recorded events with the given method; the relay's stop predicates compare against it.
std::size_t Count(const std::vector<zelk::devtools::Event>& seen, std::string_view method) {
  std::size_t n = 0;
  for (const auto& e : seen) n += e.Method == method ? 1 : 0;
  return n;
}

TEST(TaintChromiumTest, ProtectedStylesheetsScriptFramesAndInitiatorsAreKeptFromThePage) {
  ZELK_REQUIRE_CHROMIUM();
  const std::string d = Domain();
  const std::string prot = "http://app." + d;
  testkit::TempDir dir("zelk-taint");
  ASSERT_FALSE(dir.path().empty());
  const std::filesystem::path root(dir.path());
  // The page on the ordinary host links one stylesheet and one script from the protected host and
  // one stylesheet from its own host.
  std::ofstream(root / "start.html") << "<title>start</title><link rel=stylesheet href='" << prot
                                     << "/hidden.css'><link rel=stylesheet href='http://other.test/ok.css'>"
                                     << "<script src='" << prot << "/hidden.js'></script><p>x</p>";
  std::ofstream(root / "hidden.css") << "p { color: red; }";
  std::ofstream(root / "ok.css") << "p { margin: 0; }";
  std::ofstream(root / "hidden.js") << "function hidden(f) { return f(); }";
  std::ofstream(root / "data.txt") << "data";
  auto server = testkit::PageServer::Start(root.string());
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string port = std::to_string((*server)->Port());
  testkit::ChromiumOptions options;
  // Both host names are mapped to the one local server, so every file is served from the temporary
  // directory.
  options.extraArgs = {HostRules({"app." + d, "other.test"}, port)};
  auto browser = testkit::Chromium::Start(options);
  ASSERT_TRUE(browser.ok()) << browser.error();

  Logged l;
  Guard& g = *l.guard;
  std::vector<zelk::devtools::Event> seen;
  std::string stage = "start";
  // The timeout bounds every browser call and every wait for an event in the coroutine below.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 60s);
  base::Error err = loop::BlockOn([&]() -> loop::Task<base::Error> {
    auto client = co_await zelk::devtools::Dial(ctx, "http://127.0.0.1:" + std::to_string((*browser)->DevToolsPort()));
    if (!client.ok()) co_return client.error();
    zelk::devtools::Subscription sub = (*client)->Subscribe();
    if (base::Error e = co_await AttachRelaySession(ctx, **client, g)) co_return e;
    auto tab = co_await NewGuardedTab(ctx, **client, g, "about:blank");
    if (!tab.ok()) co_return tab.error();
    const std::string target = tab->target;
    std::shared_ptr<NavGuard> nt = tab->nt;
    // Runs the new tab's navigation guard set-up until the guard reports it done; its commands
    // start in `tab->touch`.
    if (base::Error e = co_await Relay(ctx, *client, &sub, &g, tab->touch, &seen, [&] { return nt->done; }))
      co_return e;
    EXPECT_FALSE(nt->failed) << "the guard's set-up failed";
    auto page = co_await (*client)->Attach(ctx, target);
    if (!page.ok()) co_return page.error();
    // Registering the page session with the guard is what lets assets be filed for it and its
    // messages be scrubbed.
    testing::AddSession(g, page->ID, target, "page");
    for (const char* m : {"Page.enable", "Runtime.enable", "Network.enable"}) {
      if (auto r = co_await page->Call(ctx, m); !r.ok()) co_return r.error();
    }
    stage = "navigate";
    if (auto r = co_await page->Call(ctx, "Page.navigate", R"({"url":"http://other.test/start.html"})"); !r.ok()) {
      co_return r.error();
    }
    stage = "load";
    // Nothing is queued; the relay only pumps events until the page's load event has been
    // recorded.
    if (base::Error e =
            co_await Relay(ctx, *client, &sub, &g, {}, &seen, [&] { return Count(seen, "Page.loadEventFired") > 0; })) {
      co_return e;
    }
    stage = "stylesheets";
    // CSS.enable answers once the stylesheets' contents are loaded again,
    // which the guard's interception must let through meanwhile.
    auto cssEnabled = std::make_shared<std::atomic<int>>(0);
    // CSS.enable is spawned rather than awaited so the relay can keep passing the guard's events
    // while the browser reloads the stylesheets; the flag stays 0 while pending, becomes 1 on
    // success and -1 on the first failed call.
    loop::Spawn([](base::Context ctx, zelk::devtools::Session page,
                   std::shared_ptr<std::atomic<int>> enabled) -> loop::Task<void> {
      for (const char* m : {"DOM.enable", "CSS.enable"}) {
        if (auto r = co_await page.Call(ctx, m); !r.ok()) {
          enabled->store(-1);
          co_return;
        }
      }
      enabled->store(1);
    }(ctx, *page, cssEnabled));
    if (base::Error e = co_await Relay(ctx, *client, &sub, &g, {}, &seen, [&] {
          // Stops once CSS.enable has settled either way and both stylesheets (the protected one
          // and ok.css) have been announced.
          return cssEnabled->load() != 0 && Count(seen, "CSS.styleSheetAdded") >= 2;
        })) {
      co_return e;
    }
    EXPECT_EQ(cssEnabled->load(), 1);
    // The protected script calls back into the page's own code, which logs
    // and fetches: its frame sits in the middle of both stacks.
    stage = "evaluate";
    // The baseline makes only console calls after the evaluation count toward the wait below.
    const std::size_t consoleBefore = Count(seen, "Runtime.consoleAPICalled");
    if (auto r = co_await page->Evaluate(ctx, "hidden(() => { console.log('marker'); fetch('/data.txt'); })", 0, false,
                                         true);
        !r.ok()) {
      co_return r.error();
    }
    if (base::Error e = co_await Relay(ctx, *client, &sub, &g, {}, &seen, [&] {
          // Waits for both effects of the callback: the fetch of data.txt and the new console
          // call.
          bool sent = false;
          for (const auto& ev : seen) {
            sent =
                sent || (ev.Method == "Network.requestWillBeSent" && ev.Params.find("data.txt") != std::string::npos);
          }
          return sent && Count(seen, "Runtime.consoleAPICalled") > consoleBefore;
        })) {
      co_return e;
    }

    std::string hiddenSheet;
    int sheets = 0, consoles = 0, initiators = 0;
    for (const auto& ev : seen) {
      if (ev.Method == "CSS.styleSheetAdded") {
        ++sheets;
        // Each stylesheet event is judged and scrubbed as it would be on its way to the page.
        BrowserVerdict v = g.FromBrowser(Raw(ev));
        std::string out = g.Scrub(v.forward);
        if (ev.Params.find("hidden.css") != std::string::npos) {
          json::Value header = *Parsed(out).Find("params")->Find("header");
          // The protected sheet's header must be cut down to exactly two members, styleSheetId and
          // origin; its id is kept to ask for the sheet's text later.
          EXPECT_EQ(header.Members().size(), 2u) << out;
          hiddenSheet = header.Find("styleSheetId") != nullptr ? header.Find("styleSheetId")->GetString() : "";
          EXPECT_NE(header.Find("origin"), nullptr) << out;
        } else {
          // The ordinary sheet's header still names its URL.
          EXPECT_NE(out.find("ok.css"), std::string::npos) << out;
        }
      }
      if (ev.Method == "Runtime.consoleAPICalled" && ev.Params.find("marker") != std::string::npos) {
        ++consoles;
        std::string out = g.Scrub(Raw(ev));
        // The browser's own report names the protected script, so its absence from the scrubbed
        // text shows the scrub removed it.
        EXPECT_NE(ev.Params.find("hidden.js"), std::string::npos) << ev.Params;
        EXPECT_EQ(out.find("hidden"), std::string::npos) << out;
        json::Value parsed = Parsed(out);
        const json::Value* frames = parsed.Find("params")->Find("stackTrace")->Find("callFrames");
        // After scrubbing, exactly two call frames remain and none mentions the protected script.
        EXPECT_EQ(frames->Items().size(), 2u) << out;
      }
      if (ev.Method == "Network.requestWillBeSent" && ev.Params.find("data.txt") != std::string::npos) {
        ++initiators;
        BrowserVerdict v = g.FromBrowser(Raw(ev));
        // The initiator forwarded for the page's fetch must not name the protected script, and the
        // guard must have marked that request for the page session.
        EXPECT_EQ(v.forward.find("hidden.js"), std::string::npos) << v.forward;
        GuardLock lock(g.Mutex());
        EXPECT_TRUE(g.rooms().net.Marked(page->ID, JsonString(ev.Params, "requestId")));
      }
    }
    EXPECT_EQ(sheets, 2);
    EXPECT_EQ(consoles, 1);
    EXPECT_EQ(initiators, 1);
    EXPECT_FALSE(hiddenSheet.empty());
    // Asking for the protected sheet's text by the id the page was shown must be refused with the
    // reason for a response from the protected origin.
    CommandResult text =
        g.FromCommand(ParseCommand(R"({"id":1,"method":"CSS.getStyleSheetText","params":{"styleSheetId":")" +
                                   hiddenSheet + R"("},"sessionId":")" + page->ID + "\"}"));
    EXPECT_NE(text.reply.find("the response came from wendle's origin"), std::string::npos) << text.reply;
    co_await (*client)->Close();
    co_return base::Error();
  }());
  std::string methods;
  // On failure, the message lists the stage reached and every recorded event's method, with params
  // for stylesheet events.
  for (const auto& e : seen) methods += e.Method + (e.Method == "CSS.styleSheetAdded" ? e.Params : "") + " ";
  EXPECT_FALSE(err) << err << " at " << stage << "; events seen: " << methods;
  (*browser)->Stop();
  (*server)->Stop();
}

}  // namespace
}  // namespace zelk::caps::cdp
