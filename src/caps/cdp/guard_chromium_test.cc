// The guard's method tables against the protocol of the installed Chromium:
// a misspelt name in a table would silently never match.
#include <chrono>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "caps/cdp/guard.h"
#include "caps/cdp/guard_tables.h"
#include "caps/cdp/guardcheck.h"
#include "devtools/endpoint_client.h"
#include "gtest/gtest.h"
#include "json/parse.h"
#include "loop/loop.h"
#include "testkit/chromium.h"
#include "testkit/devtools_connection.h"
#include "testkit/skip.h"

namespace zelk::caps::cdp {
namespace {

using namespace std::chrono_literals;

// Names the guard must know although a current browser build may not offer
// them: retired or vendor commands that other browsers still accept. An
// older build (Debian 12's Chromium 150) still offers the retired
// interception interface; a newer one (156) no longer does.
const std::set<std::string> kMayBeAbsent = {
    // The retired request-interception interface and the cookie read it
    // came with; older builds of other Chromium-family browsers answer them.
    "Network.continueInterceptedRequest",
    "Network.getResponseBodyForInterception",
    "Network.takeResponseBodyForInterceptionAsStream",
    "Page.getCookies",
    // The retired file chooser answer; an older browser may still act on it.
    "Page.handleFileChooser",
};

// Parameters the guard reads by name: a renamed one would go unjudged.
const std::vector<std::pair<std::string, std::string>> kReadParams = {
    {"Browser.setDownloadBehavior", "downloadPath"},
    {"Page.setDownloadBehavior", "downloadPath"},
    {"Input.dispatchDragEvent", "data"},
    {"DOM.setFileInputFiles", "files"},
    {"PWA.install", "installUrlOrBundleUrl"},
    {"PWA.launch", "url"},
    {"Network.loadNetworkResource", "url"},
    {"Target.createTarget", "url"},
    {"Page.navigate", "url"},
    {"Fetch.continueRequest", "url"},
    {"Page.navigateToHistoryEntry", "entryId"},
    {"Fetch.fulfillRequest", "responseCode"},
    {"Runtime.evaluate", "contextId"},
    {"Runtime.callFunctionOn", "executionContextId"},
};

// Events the guard handles although a current browser build may not send
// them.
const std::set<std::string> kEventsMayBeAbsent = {
    // The retired request-interception interface.
    "Network.requestIntercepted",
};

TEST(GuardChromiumTest, TableMethodsExistAndTheProbePasses) {
  ZELK_REQUIRE_CHROMIUM();
  auto browser = testkit::Chromium::Start();
  ASSERT_TRUE(browser.ok()) << browser.error();
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 60s);
  zelk::devtools::EndpointClient client;
  auto res = loop::BlockOn(
      client.Get(ctx, "http://127.0.0.1:" + std::to_string((*browser)->DevToolsPort()) + "/json/protocol"));
  ASSERT_TRUE(res.ok()) << res.error();
  ASSERT_EQ(res->Status, 200) << res->Body;
  auto doc = json::ParseValue(res->Body);
  ASSERT_TRUE(doc.ok()) << doc.error();
  std::set<std::string> methods, events;
  std::set<std::pair<std::string, std::string>> params;
  for (const json::Value& domain : doc->Find("domains") ? doc->Find("domains")->Items() : std::vector<json::Value>{}) {
    const json::Value* name = domain.Find("domain");
    if (name == nullptr) continue;
    if (const json::Value* commands = domain.Find("commands")) {
      for (const json::Value& c : commands->Items()) {
        const json::Value* n = c.Find("name");
        if (n == nullptr) continue;
        methods.insert(name->GetString() + "." + n->GetString());
        if (const json::Value* ps = c.Find("parameters")) {
          for (const json::Value& p : ps->Items()) {
            if (const json::Value* pn = p.Find("name")) {
              params.insert({name->GetString() + "." + n->GetString(), pn->GetString()});
            }
          }
        }
      }
    }
    if (const json::Value* list = domain.Find("events")) {
      for (const json::Value& e : list->Items()) {
        if (const json::Value* n = e.Find("name")) events.insert(name->GetString() + "." + n->GetString());
      }
    }
  }
  ASSERT_GT(events.size(), 100u);
  for (const std::string& e : Guard::EventMethods()) {
    if (kEventsMayBeAbsent.count(e) == 0) {
      EXPECT_EQ(events.count(e), 1u) << e << " is not an event of this browser's protocol";
    }
  }
  ASSERT_GT(methods.size(), 100u);
  for (std::string_view m : TableMethods()) {
    std::string name(m);
    if (kMayBeAbsent.count(name) == 0) {
      EXPECT_EQ(methods.count(name), 1u) << name << " is not in this browser's protocol";
    }
  }
  for (const auto& p : kReadParams) {
    EXPECT_EQ(params.count(p), 1u) << p.first << " has no parameter " << p.second << " in this browser's protocol";
  }
  // Chromium has a browser session, so the registry's probe passes it.
  base::Error check = loop::BlockOn(CheckGuard(ctx, "http://127.0.0.1:" + std::to_string((*browser)->DevToolsPort())));
  EXPECT_FALSE(check) << check;
  (*browser)->Stop();
}

// Frame ownership trusts exactly these answers of DOM.getFrameOwner as
// "the frame is not in this page's document"; a reworded message would
// leave every iframe counted against its page, so check the wording.
TEST(GuardChromiumTest, FrameOwnerErrorsReadAsTheGuardExpects) {
  ZELK_REQUIRE_CHROMIUM();
  auto browser = testkit::Chromium::Start();
  ASSERT_TRUE(browser.ok()) << browser.error();
  std::string url = (*browser)->DevToolsUrl();
  std::string path = url.substr(url.find('/', std::string_view("ws://").size()));
  auto conn = testkit::DevToolsConnection::Connect((*browser)->DevToolsPort(), path, 30s);
  ASSERT_TRUE(conn.ok()) << conn.error();
  auto target = (*conn)->Command("Target.createTarget", {{"url", "about:blank"}}, "", 30s);
  ASSERT_TRUE(target.ok()) << target.error();
  std::string id = target->at("targetId").as_string().c_str();
  auto attached = (*conn)->Command("Target.attachToTarget", {{"targetId", id}, {"flatten", true}}, "", 30s);
  ASSERT_TRUE(attached.ok()) << attached.error();
  std::string session = attached->at("sessionId").as_string().c_str();
  struct Case {
    std::string frame;
    std::string_view message;
  };
  for (const Case& c : {Case{"0123456789ABCDEF0123456789ABCDEF", kFrameNotFound}, Case{id, kFrameNotInTarget}}) {
    auto answer = (*conn)->Command("DOM.getFrameOwner", {{"frameId", c.frame}}, session, 30s);
    ASSERT_FALSE(answer.ok()) << c.frame;
    std::string text = answer.error().Text();
    EXPECT_NE(text.find(std::string(c.message) + " (-32000)"), std::string::npos) << text;
  }
  (*conn)->Close();
  (*browser)->Stop();
}

}  // namespace
}  // namespace zelk::caps::cdp
