// The client against Debian's headless Chromium.
#include <chrono>
#include <memory>
#include <string>

#include "devtools/client.h"
#include "gtest/gtest.h"
#include "json/fields.h"
#include "json/parse.h"
#include "loop/loop.h"
#include "testkit/chromium.h"
#include "testkit/skip.h"

namespace zelk::devtools {
namespace {

using namespace std::chrono_literals;

// Every wait on the browser is bounded, so a fault fails instead of hanging.
base::Context bounded() {
  // The static pair is made on the first call, so a single 240 s deadline counts from first use
  // and is shared by every test in the process. A test that starts 200 s in has only 40 s left.
  static auto pair = base::WithTimeout(base::Context(), 240s);
  return pair.first;
}

template <class T>
T run(loop::Task<T> t) {
  return loop::BlockOn(std::move(t));
}

// The next event of `method` on the subscription, skipping others.
base::Result<Event> nextOf(Subscription& sub, const std::string& method) {
  // Each nextOf call gets at most 30 s, still under the shared deadline. Events of other methods
  // are discarded, and the first error is returned as is.
  auto [ctx, cancel] = base::WithTimeout(bounded(), 30s);
  for (;;) {
    auto ev = run(sub.Events(ctx));
    if (!ev.ok() || ev->Method == method) return ev;
  }
}

class ChromiumClientTest : public ::testing::Test {
 protected:
  // The browser is started once for the suite. When it is not installed, browser_ stays null and
  // each SetUp skips through ZELK_REQUIRE_CHROMIUM before the null check.
  static void SetUpTestSuite() {
    if (!testkit::ChromiumInstalled()) return;
    auto b = testkit::Chromium::Start();
    ASSERT_TRUE(b.ok()) << b.error();
    // release() takes the browser out of its owner, and TearDownTestSuite deletes it.
    browser_ = std::move(*b).release();
  }
  static void TearDownTestSuite() {
    delete browser_;
    browser_ = nullptr;
  }

  void SetUp() override {
    ZELK_REQUIRE_CHROMIUM();
    ASSERT_NE(browser_, nullptr);
    // Dials the HTTP debugging port, and Dial finds the websocket address from there.
    auto c = run(Dial(bounded(), "http://127.0.0.1:" + std::to_string(browser_->DevToolsPort())));
    ASSERT_TRUE(c.ok()) << c.error();
    client_ = *c;
  }
  void TearDown() override {
    if (client_) {
      EXPECT_FALSE(run(client_->Close()));
    }
  }

  // A new blank tab, attached.
  Session newPage() {
    // An empty Session is returned on failure, so the caller's ID.empty() check stops the test.
    auto created = run(client_->Call(bounded(), "", "Target.createTarget", R"({"url":"about:blank"})"));
    EXPECT_TRUE(created.ok()) << created.error();
    if (!created.ok()) return {};
    auto doc = json::ParseValue(*created);
    std::string id;
    json::Fields f;
    // Field errors are not checked here. An empty id makes the following Attach fail.
    f.String(*doc, "targetId", id);
    auto s = run(client_->Attach(bounded(), id));
    EXPECT_TRUE(s.ok()) << s.error();
    return s.ok() ? *s : Session{};
  }

  static testkit::Chromium* browser_;
  std::shared_ptr<Client> client_;
};

testkit::Chromium* ChromiumClientTest::browser_ = nullptr;

TEST_F(ChromiumClientTest, BrowserCallsAndErrors) {
  auto version = run(client_->Call(bounded(), "", "Browser.getVersion"));
  ASSERT_TRUE(version.ok()) << version.error();
  EXPECT_NE(version->find("\"product\""), std::string::npos) << *version;

  auto missing = run(client_->Call(bounded(), "", "No.suchMethod"));
  ASSERT_FALSE(missing.ok());
  const Error* e = base::As<Error>(missing.error());
  ASSERT_NE(e, nullptr) << missing.error();
  // -32601 is JSON-RPC's "method not found" code. A failed call must leave the client itself
  // without an error.
  EXPECT_EQ(e->Code, -32601);
  EXPECT_EQ(missing.error().Text().rfind("cdp: ", 0), 0u);
  EXPECT_FALSE(client_->Err());
}

TEST_F(ChromiumClientTest, SessionEvaluatesAndReportsExceptions) {
  Session s = newPage();
  ASSERT_FALSE(s.ID.empty());
  auto targets = run(client_->Targets(bounded()));
  ASSERT_TRUE(targets.ok()) << targets.error();
  bool attachedPage = false;
  // A page must be both listed and attached.
  for (const auto& t : *targets) attachedPage |= t.Type == "page" && t.Attached;
  EXPECT_TRUE(attachedPage);

  struct Case {
    const char* expr;
    bool await;
    const char* want;  // the value, or the start of the error text
    bool exception;
  } cases[] = {
      {"1 + 2", false, "3", false},
      {"({a: [1, 'x']})", false, R"({"a":[1,"x"]})", false},
      {"Promise.resolve(5)", true, "5", false},
      {"undefined", false, "", false},
      {"throw new Error('boom')", false, "cdp: exception: Error: boom", true},
      {"Promise.reject(new TypeError('late'))", true, "cdp: exception: TypeError: late", true},
      {"syntax error here", false, "cdp: exception: SyntaxError", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    // Context 0 lets Evaluate leave out contextId. The last two arguments ask for promises to be
    // awaited and values returned by value.
    auto r = run(s.Evaluate(bounded(), c.expr, 0, c.await, true));
    if (c.exception) {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(base::As<ExceptionError>(r.error()), nullptr);
      EXPECT_EQ(r.error().Text().rfind(c.want, 0), 0u) << r.error();
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, c.want);
    }
  }
  // A context that does not exist is the browser's error, not an exception.
  auto bad = run(s.Evaluate(bounded(), "1", 987654, false, true));
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(base::As<Error>(bad.error()), nullptr) << bad.error();

  // After Detach the session is gone, so the browser reports an error rather than an exception.
  ASSERT_FALSE(run(s.Detach(bounded())));
  auto gone = run(s.Evaluate(bounded(), "1", 0, false, true));
  ASSERT_FALSE(gone.ok());
  EXPECT_NE(base::As<Error>(gone.error()), nullptr) << gone.error();
}

TEST_F(ChromiumClientTest, ContextEventsAndBindingCalls) {
  // Subscribing before the page exists catches its context-created event, since only subscriptions
  // registered when an event arrives receive it.
  auto sub = client_->Subscribe();
  Session s = newPage();
  ASSERT_FALSE(s.ID.empty());
  ASSERT_TRUE(run(s.Call(bounded(), "Runtime.enable")).ok());
  auto created = nextOf(sub, "Runtime.executionContextCreated");
  ASSERT_TRUE(created.ok()) << created.error();
  EXPECT_EQ(created->SessionID, s.ID);
  auto ctx = ParseExecutionContextCreated(created->Params);
  ASSERT_TRUE(ctx.ok()) << ctx.error();
  EXPECT_TRUE(ctx->AuxData.IsDefault);
  EXPECT_NE(ctx->ID, 0);

  ASSERT_FALSE(run(s.AddBinding(bounded(), "zelkLinkSend")));
  // The two binding calls must arrive as two events in order, each naming the page's context.
  auto r = run(s.Evaluate(bounded(), "zelkLinkSend('one'); zelkLinkSend('two'); 7", ctx->ID, false, true));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "7");
  for (const char* want : {"one", "two"}) {
    auto ev = nextOf(sub, "Runtime.bindingCalled");
    ASSERT_TRUE(ev.ok()) << ev.error();
    EXPECT_EQ(ev->SessionID, s.ID);
    auto call = ParseBindingCalled(ev->Params);
    ASSERT_TRUE(call.ok()) << call.error();
    EXPECT_EQ(call->Name, "zelkLinkSend");
    EXPECT_EQ(call->Payload, want);
    EXPECT_EQ(call->ExecutionContextID, ctx->ID);
  }
}

// Uses its own browser because this test stops it. The address includes /json/version as its path.
TEST(ChromiumClientDropTest, BrowserExitFailsTheClientAndItsCalls) {
  ZELK_REQUIRE_CHROMIUM();
  auto b = testkit::Chromium::Start();
  ASSERT_TRUE(b.ok()) << b.error();
  auto c = run(Dial(bounded(), "http://127.0.0.1:" + std::to_string((*b)->DevToolsPort()) + "/json/version"));
  ASSERT_TRUE(c.ok()) << c.error();
  auto sub = (*c)->Subscribe();
  (*b)->Stop();
  auto ended = run(sub.Events(bounded()));
  // The read failure ends the subscription without a cause of its own, so Events reports
  // ErrSubscriptionEnded.
  EXPECT_EQ(ended.error(), ErrSubscriptionEnded);
  ASSERT_TRUE((*c)->Done().Closed());
  EXPECT_EQ((*c)->Err().Text().rfind("cdp: read: ", 0), 0u) << (*c)->Err();
  auto later = run((*c)->Call(bounded(), "", "Browser.getVersion"));
  // Once the client has failed, every new call returns the client's stored error unchanged.
  EXPECT_EQ(later.error(), (*c)->Err());
}

}  // namespace
}  // namespace zelk::devtools
