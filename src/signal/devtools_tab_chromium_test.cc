// DevTools signaling end to end: a node served through a wendle tab of
// headless Chromium, whose page speaks the link protocol in JavaScript
// (src/testpeer/page/wendle.html), over the program's DevTools client.
// Everything stays on this machine: the page server listens on 127.0.0.1,
// the page forwards only candidates on this machine's addresses and the
// node gathers on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "devtools/client.h"
#include "link/webrtc/answer.h"
#include "loop/loop.h"
#include "node/node.h"
#include "signal/devtools_tab.h"
#include "signal/devtools_client.h"
#include "testkit/chromium.h"
#include "testkit/local_addresses.h"
#include "testkit/log_lines.h"
#include "testkit/page_server.h"
#include "testkit/skip.h"
#include "zelk_paths.h"

namespace zelk::signal {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;

const std::string kPages = std::string(ZELK_SOURCE_DIR) + "/src/testpeer/page";

class CDPChromiumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZELK_REQUIRE_CHROMIUM();
    zelk::link::SetLoopbackOnly(true);
    auto server = testkit::PageServer::Start(kPages);
    ASSERT_TRUE(server.ok()) << server.error();
    pages_ = std::move(*server);
    auto browser = testkit::Chromium::Start();
    ASSERT_TRUE(browser.ok()) << browser.error();
    browser_ = std::move(*browser);
    auto client = loop::BlockOn(devtools::Dial(base::Context::Background(), browser_->DevToolsUrl()));
    ASSERT_TRUE(client.ok()) << client.error();
    client_ = std::move(*client);
  }

  void TearDown() override {
    if (cdp_) (void)cdp_->Close();
    if (cancel_) cancel_->Cancel();
    if (server_.joinable()) server_.join();
    if (HasFailure()) {
      fprintf(stderr, "records:\n%s", rec_.Dump().c_str());
      for (auto& p : pages_open_) {
        if (auto l = p->Call("logLines"); l.ok()) fprintf(stderr, "page log: %s\n", bj::serialize(*l).c_str());
      }
    }
    pages_open_.clear();
    cdp_.reset();
    node_.reset();
    if (client_) (void)loop::BlockOn(client_->Close());
    browser_.reset();
    pages_.reset();
  }

  // The wendle page's address on the page server.
  std::string WendleURL(const std::string& host = "127.0.0.1") {
    std::string allow;
    for (const std::string& a : testkit::LocalAddresses()) allow += (allow.empty() ? "" : ",") + a;
    return "http://" + host + ":" + std::to_string(pages_->Port()) + "/wendle.html?allow=" + allow;
  }

  testkit::Page* Open(const std::string& url) {
    testkit::PageOptions o;
    o.log = [this](const std::string& l) { rec_.Add("page " + l); };
    auto p = browser_->OpenPage(url, o);
    EXPECT_TRUE(p.ok()) << p.error();
    if (!p.ok()) return nullptr;
    pages_open_.push_back(std::move(*p));
    return pages_open_.back().get();
  }

  // Starts the transport and the node serving through it.
  void Serve(std::function<void(CDPOptions&)> adjust = nullptr) {
    auto origins = NewOrigins({"http://127.0.0.1:" + std::to_string(pages_->Port())});
    ASSERT_TRUE(origins.ok()) << origins.error();
    CDPOptions o;
    o.Client = DevToolsOf(client_);
    o.Origins = *origins;
    o.Logf = [this](const std::string& l) { rec_.Add("log " + l); };
    o.Status = [this](const std::string& l) { rec_.Add("status " + l); };
    o.RetryMin = 100ms;
    if (adjust) adjust(o);
    cdp_ = CDP::New(std::move(o));
    node_ = std::make_unique<node::Node>(node::Config{.Name = "cdp test node"});
    unsubscribe_ = node_->Subscribe(
        [this](const node::Event& e) { rec_.Add("event " + e.Kind + (e.Reason.empty() ? "" : " " + e.Reason)); });
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_.emplace(std::move(cancel));
    server_ = std::jthread([this, ctx] { serveErr_ = loop::BlockOn(node_->Serve(ctx, *cdp_)); });
  }

  // Waits for the node's `n`-th link, then for the page's side of it (the
  // node's HELLO). A reloaded page can be asked only once it has linked.
  void ExpectLinked(testkit::Page* p, int n) {
    ASSERT_TRUE(rec_.WaitFor("event linked", n)) << n;
    auto hello = p->Call("linkUp", {30000}, 35s);
    ASSERT_TRUE(hello.ok()) << hello.error();
    ASSERT_TRUE(hello->is_object());
    EXPECT_EQ(hello->as_object().at("name"), "cdp test node");
  }

  // Crashes the tab's renderer through a session of its own.
  void Crash(testkit::Page* p) {
    auto s = loop::BlockOn(client_->Attach(base::Context::Background(), p->TargetId()));
    ASSERT_TRUE(s.ok()) << s.error();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
    // The reply may never come: the renderer that would send it is gone.
    (void)loop::BlockOn(s->Call(ctx, "Page.crash"));
    (void)loop::BlockOn(s->Detach(base::Context::Background()));
  }

  std::unique_ptr<testkit::PageServer> pages_;
  std::unique_ptr<testkit::Chromium> browser_;
  std::shared_ptr<devtools::Client> client_;
  std::vector<std::unique_ptr<testkit::Page>> pages_open_;
  std::unique_ptr<CDP> cdp_;
  std::unique_ptr<node::Node> node_;
  std::function<void()> unsubscribe_;
  std::optional<base::Canceler> cancel_;
  std::jthread server_;
  base::Error serveErr_;
  testkit::LogLines rec_{std::chrono::seconds(30)};
};

TEST_F(CDPChromiumTest, LinksThroughTheTabAndAgainAfterAReload) {
  testkit::Page* p = Open(WendleURL());
  ASSERT_NE(p, nullptr);
  Serve();
  ExpectLinked(p, 1);
  EXPECT_TRUE(rec_.WaitFor("status found wendle at http://127.0.0.1:" + std::to_string(pages_->Port())));
  EXPECT_EQ(rec_.Count("/wendle.html"), 0);  // the page's path is never shown

  ASSERT_TRUE(p->Evaluate("location.reload(), true").ok());
  // The unloading page may close its peer connection before the browser
  // reports its context gone: then the link is already down when the bye
  // "page navigated" would go out. Either way it goes down, for no other
  // reason.
  EXPECT_TRUE(rec_.WaitFor("event link-down"));
  for (const std::string& line : rec_.All()) {
    if (line.starts_with("event link-down ")) {
      EXPECT_EQ(line, "event link-down page navigated");
    }
  }
  // The reloaded document gets a hello of its own and links again.
  ExpectLinked(p, 2);
  auto got = p->Call("receivedFromNode");
  ASSERT_TRUE(got.ok()) << got.error();
  int hellos = 0;
  for (const auto& m : got->as_array()) hellos += m.as_object().at("t") == "hello";
  EXPECT_EQ(hellos, 1) << bj::serialize(*got);
}

TEST_F(CDPChromiumTest, HelloWaitsForALateReceiver) {
  testkit::Page* p = Open(WendleURL() + "&receiverAfter=250");
  ASSERT_NE(p, nullptr);
  Serve();
  ExpectLinked(p, 1);
  auto got = p->Call("receivedFromNode");
  ASSERT_TRUE(got.ok()) << got.error();
  int hellos = 0;
  for (const auto& m : got->as_array()) hellos += m.as_object().at("t") == "hello";
  EXPECT_EQ(hellos, 1) << bj::serialize(*got);
}

TEST_F(CDPChromiumTest, RecoversACrashedTab) {
  testkit::Page* p = Open(WendleURL());
  ASSERT_NE(p, nullptr);
  Serve();
  ExpectLinked(p, 1);
  Crash(p);
  EXPECT_TRUE(rec_.WaitFor("status wendle tab crashed"));
  EXPECT_TRUE(rec_.WaitFor("event link-down wendle tab crashed"));
  EXPECT_TRUE(rec_.WaitFor("status reloading the wendle tab"));
  EXPECT_TRUE(rec_.WaitFor("log signal: the wendle tab is back"));
  // The reloaded page links again.
  ExpectLinked(p, 2);
}

TEST_F(CDPChromiumTest, BacksOffWhileSetupFails) {
  testkit::Page* p = Open(WendleURL());
  ASSERT_NE(p, nullptr);
  // No DevTools step can finish in a microsecond: every attach fails.
  Serve([](CDPOptions& o) {
    o.SetupTimeout = 1us;
    o.RetryMin = 50ms;
    o.RetryMax = 200ms;
  });
  ASSERT_TRUE(rec_.WaitFor("status couldn't link the wendle tab (context deadline exceeded), trying again in", 4));
  for (const char* d : {"in 50ms", "in 100ms", "in 200ms"}) EXPECT_GE(rec_.Count(d), 1) << d;
  EXPECT_EQ(rec_.Count("event linked"), 0);
}

TEST_F(CDPChromiumTest, PassesOverTabsOnOtherOrigins) {
  // The same page on another origin (localhost instead of 127.0.0.1).
  testkit::Page* other = Open(WendleURL("localhost"));
  ASSERT_NE(other, nullptr);
  ::setenv("ZELK_WENDLE_QUIET", "100ms", 1);
  Serve();
  EXPECT_TRUE(rec_.WaitFor("status waiting for a wendle tab"));
  // The hint comes once; the wait for a tab goes on and takes the one that
  // opens later from its event.
  EXPECT_TRUE(rec_.WaitFor("status still no wendle tab."));
  ::unsetenv("ZELK_WENDLE_QUIET");
  testkit::Page* p = Open(WendleURL());
  ASSERT_NE(p, nullptr);
  ExpectLinked(p, 1);
  auto got = other->Call("receivedFromNode");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_TRUE(got->as_array().empty()) << bj::serialize(*got);
  EXPECT_EQ(rec_.Count("status found wendle"), 1);
  EXPECT_EQ(rec_.Count("status still no wendle tab."), 1);
  EXPECT_EQ(rec_.Count("status waiting for a wendle tab"), 1);
}

}  // namespace
}  // namespace zelk::signal
