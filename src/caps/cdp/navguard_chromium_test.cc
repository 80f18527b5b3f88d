// The navigation guard against a real browser: headless Chromium resolves a
// stand-in of the product's domain to a local server, a page is sent there
// by its own script, and the guard's private session fails the load before
// the document is fetched.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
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
using testing::Read;

// Routes an event of a guard session to the navigation guard.
void Route(Guard& g, const zelk::devtools::Event& ev, std::vector<std::string>& queue) {
  // Event and the navSessions map both need the guard lock. Events on sessions that are not guard
  // sessions, such as the page session attached below, are dropped here, so only the guard's own
  // session reaches the navigation guard.
  GuardLock lock(g.Mutex());
  auto nav = g.rooms().navs.State().navSessions.find(ev.SessionID);
  if (nav == g.rooms().navs.State().navSessions.end()) return;
  // Rebuilds the event as the guard's Message, with method, session and params copied, as it would
  // arrive from the relay.
  Message m;
  m.method = ev.Method;
  m.sessionId = ev.SessionID;
  m.params = ev.Params;
  std::shared_ptr<NavGuard> nt = nav->second;
  // The guard's answers to the event, such as Fetch.continueRequest or Fetch.failRequest, are
  // queued so that Relay sends them before it waits for the next event.
  for (std::string& c : g.rooms().navs.Event(nt, m)) queue.push_back(std::move(c));
}

// The predicate reads NavGuard fields such as done and failedURLs, which are kept under the guard
// lock, so it is checked with the lock held.
bool Done(Guard& g, const std::function<bool()>& done) {
  GuardLock lock(g.Mutex());
  return done();
}

// The relay's part, as small as the test needs: the guard's own commands go
// to the browser and their answers back to the guard; events of the guard's
// sessions go to the navigation guard. Runs until `done` holds or ctx ends.
loop::Task<base::Error> Relay(base::Context ctx, std::shared_ptr<zelk::devtools::Client> client,
                              zelk::devtools::Subscription* sub, Guard* g, std::vector<std::string> queue,
                              std::function<bool()> done) {
  // Each round first sends every queued command and feeds its answer back, then checks `done`,
  // then waits for one event. Checking only after the queue is empty means a predicate that
  // depends on a step's answer sees that answer.
  for (;;) {
    while (!queue.empty()) {
      // Commands leave the queue from the front, so they are sent in the order the guard produced
      // them.
      testing::Sent s = Read(queue.front());
      queue.erase(queue.begin());
      // A command without params is called with an empty string, not an encoded null.
      std::string params = s.params.IsNull() ? std::string() : Encode(s.params);
      base::Result<std::string> r = co_await client->Call(ctx, s.session, s.method, params);
      // Answer hands the browser's result or error back to the guard, which may queue the next
      // step. For example, the attach answer yields the enable steps on the new guard session.
      Answer(*g, s, r, queue);
    }
    if (Done(*g, done)) co_return base::Error();
    // A failed event read, from the context's timeout or a closed connection, ends the relay with
    // that error, so the test's 60 s limit bounds every wait.
    base::Result<zelk::devtools::Event> ev = co_await sub->Events(ctx);
    if (!ev.ok()) co_return ev.error();
    Route(*g, *ev, queue);
  }
}

TEST(NavGuardChromiumTest, ANavigationToAProtectedURLIsFailedByTheGuard) {
  ZELK_REQUIRE_CHROMIUM();
  // Both hosts below live under Domain(), and only "app." plus that domain counts as the protected
  // origin in these checks.
  const std::string d = Domain();
  const std::string protectedURL = "http://app." + d + "/secret.html";
  testkit::TempDir dir("zelk-navguard");
  ASSERT_FALSE(dir.path().empty());
  const std::filesystem::path root(dir.path());
  // start.html moves itself to the protected URL by script after 100 ms. The load into the
  // protected origin is then started by the page, not by a client command that the command rules
  // could refuse.
  std::ofstream(root / "start.html") << "<title>start</title><script>setTimeout(() => { location.href = '"
                                     << protectedURL << "'; }, 100);</script>";
  // The title "reached" would only show if the protected document had loaded; the title check
  // below relies on it.
  std::ofstream(root / "secret.html") << "<title>reached</title>";
  auto server = testkit::PageServer::Start(root.string());
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string port = std::to_string((*server)->Port());
  testkit::ChromiumOptions options;
  // Both host names are mapped to the local server's port, so the page and the protected URL
  // resolve without DNS.
  options.extraArgs = {HostRules({"app." + d, "other.test"}, port)};
  auto browser = testkit::Chromium::Start(options);
  ASSERT_TRUE(browser.ok()) << browser.error();

  Logged l;
  Guard& g = *l.guard;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 60s);
  base::Error err = loop::BlockOn([&]() -> loop::Task<base::Error> {
    auto client = co_await zelk::devtools::Dial(ctx, "http://127.0.0.1:" + std::to_string((*browser)->DevToolsPort()));
    if (!client.ok()) co_return client.error();
    zelk::devtools::Subscription sub = (*client)->Subscribe();
    // The guard needs a relay session before Touch will send an attach; without one no guard is
    // started and page commands are refused.
    if (base::Error e = co_await AttachRelaySession(ctx, **client, g)) co_return e;
    // The tab opens on about:blank with its guard already touched; tab->touch holds the guard's
    // attach command, which starts the first relay run.
    auto tab = co_await NewGuardedTab(ctx, **client, g, "about:blank");
    if (!tab.ok()) co_return tab.error();
    const std::string target = tab->target;
    std::shared_ptr<NavGuard> nt = tab->nt;
    // The relay runs until set-up has finished: the attach, the enable steps and the first history
    // read.
    if (base::Error e = co_await Relay(ctx, *client, &sub, &g, tab->touch, [&] { return nt->done; })) co_return e;
    EXPECT_FALSE(nt->failed) << "the guard's set-up failed";
    auto page = co_await (*client)->Attach(ctx, target);
    if (!page.ok()) co_return page.error();
    // The page session is registered as a client "page" session, so FromCommand applies the page
    // command rules to it.
    testing::AddSession(g, page->ID, target, "page");
    // The guard is ready and the page is ordinary, so this navigation is forwarded rather than
    // refused.
    CommandResult nav = g.FromCommand(ParseCommand(
        R"({"id":1,"method":"Page.navigate","params":{"url":"http://other.test/start.html"},"sessionId":")" + page->ID +
        "\"}"));
    EXPECT_FALSE(nav.forward.empty()) << nav.reply;
    testing::Sent s = Read(nav.forward);
    auto navigated = co_await page->Call(ctx, s.method, Encode(s.params));
    if (!navigated.ok()) co_return navigated.error();
    // The second run ends once the guard has seen the browser's error page commit for a URL it
    // failed.
    if (base::Error e = co_await Relay(ctx, *client, &sub, &g, {}, [&] { return !nt->failedURLs.empty(); })) {
      co_return e;
    }
    EXPECT_EQ(nt->failedURLs, std::vector<std::string>{protectedURL});
    EXPECT_TRUE(nt->historyLocked);
    // The page shows the browser's error page, not the protected document.
    auto title = co_await page->Evaluate(ctx, "document.title", 0, false, true);
    if (title.ok()) {
      EXPECT_NE(*title, R"("reached")");
    }
    // The session now shows an error page for a protected URL, so a command other than navigation
    // is answered with a refusal and nothing is forwarded.
    CommandResult eval = g.FromCommand(ParseCommand(
        R"({"id":2,"method":"Runtime.evaluate","params":{"expression":"1"},"sessionId":")" + page->ID + "\"}"));
    EXPECT_NE(eval.reply.find("zelk: refused: "), std::string::npos) << eval.reply;
    EXPECT_TRUE(eval.forward.empty());
    co_await (*client)->Close();
    co_return base::Error();
  }());
  EXPECT_FALSE(err) << err;
  bool failedLogged = false;
  // The guard logs a line when it fails a protected load; the scan accepts it anywhere in the log.
  for (const std::string& line : *l.lines) {
    failedLogged = failedLogged || line.starts_with("cdp: failed a protected document or client-issued request");
  }
  EXPECT_TRUE(failedLogged);
  (*browser)->Stop();
  (*server)->Stop();
}

// The first history check of a page's guard reads the browser's own
// history, target info and frame answers: a blank page proves clean, and a
// page opened straight on a protected URL locks its history.
TEST(NavGuardChromiumTest, TheFirstHistoryCheckReadsTheBrowsersAnswers) {
  ZELK_REQUIRE_CHROMIUM();
  const std::string d = Domain();
  testkit::TempDir dir("zelk-history");
  ASSERT_FALSE(dir.path().empty());
  const std::filesystem::path root(dir.path());
  std::ofstream(root / "secret.html") << "<title>secret</title>";
  auto server = testkit::PageServer::Start(root.string());
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string port = std::to_string((*server)->Port());
  testkit::ChromiumOptions options;
  options.extraArgs = {HostRules({"app." + d}, port)};
  auto browser = testkit::Chromium::Start(options);
  ASSERT_TRUE(browser.ok()) << browser.error();

  Logged l;
  Guard& g = *l.guard;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 60s);
  base::Error err = loop::BlockOn([&]() -> loop::Task<base::Error> {
    auto client = co_await zelk::devtools::Dial(ctx, "http://127.0.0.1:" + std::to_string((*browser)->DevToolsPort()));
    if (!client.ok()) co_return client.error();
    zelk::devtools::Subscription sub = (*client)->Subscribe();
    if (base::Error e = co_await AttachRelaySession(ctx, **client, g)) co_return e;
    // The first tab opens on a blank page. The second opens directly on the protected URL, so its
    // history already holds a protected entry when the guard reads it.
    for (const std::string& url : {std::string("about:blank"), "http://app." + d + "/secret.html"}) {
      auto tab = co_await NewGuardedTab(ctx, **client, g, url);
      if (!tab.ok()) co_return tab.error();
      std::shared_ptr<NavGuard> nt = tab->nt;
      // The history read is the last set-up step, so `done` also means the history check has
      // settled.
      if (base::Error e = co_await Relay(ctx, *client, &sub, &g, tab->touch, [&] { return nt->done; })) co_return e;
      EXPECT_FALSE(nt->failed) << url;
      // Only the tab opened on the protected URL ends with its history locked. Set-up still
      // succeeds for both tabs.
      EXPECT_EQ(nt->historyLocked, url != "about:blank") << url;
    }
    co_await (*client)->Close();
    co_return base::Error();
  }());
  EXPECT_FALSE(err) << err;
  (*browser)->Stop();
  (*server)->Stop();
}

}  // namespace
}  // namespace zelk::caps::cdp
