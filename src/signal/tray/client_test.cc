// The hub client against the fake hub over TLS: replies read into the
// record, successors, the classification of failures and the retries
// within the budget; and over plain http, which goes only to loopback
// addresses however the host is written or resolves.
#include "signal/tray/client.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "loop/clock.h"
#include "loop/loop.h"
#include "policy/netip.h"
#include "signal/tray/error.h"
#include "testkit/fakehub/fake_hub.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace zelk::signal::tray {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ca.ok());
    auto h = testkit::FakeHub::Start(&ca);
    ASSERT_TRUE(h.ok()) << h.error();
    hub = std::move(*h);
    url = hub->JoinURL("t1");
    red->Add(url);
  }

  // A budget a loaded machine meets; the tests of time-outs give their own.
  Client client(std::chrono::milliseconds budget = 30000ms, std::chrono::milliseconds timeout = 30000ms) {
    return Client(ClientSettings{.timeout = timeout,
                                 .budget = budget,
                                 .backoff = 10ms,
                                 .red = red,
                                 .logf = [this](const std::string& l) { logs.push_back(l); },
                                 .caPem = ca.CAPem()});
  }

  base::Result<HubResponse> post(const Client& c, base::Context ctx = base::Context::Background()) {
    return loop::BlockOn(c.Post(ctx, url, R"({"controllerId":"c","runtime":"r"})"));
  }

  size_t tries() { return hub->Take("request").size(); }

  testkit::TempDir dir{"zelk-tray-client"};
  testkit::TestCA ca{dir.path()};
  std::unique_ptr<testkit::FakeHub> hub;
  std::string url;
  std::shared_ptr<Redactor> red = std::make_shared<Redactor>();
  std::vector<std::string> logs;
};

// One header of a canned reply, as the hub lists them: [[name, value]]. Built
// by push_back: a braced list holding one array is that array copied under
// clang and the array nested under g++.
bj::array OneHeader(std::string name, std::string value) {
  bj::array headers;
  headers.push_back(bj::array{bj::value(std::move(name)), bj::value(std::move(value))});
  return headers;
}

bj::object Reply(int status, bj::value body, bj::array headers = {}) {
  bj::object r{{"status", status}, {"headers", std::move(headers)}};
  if (body.is_string()) {
    r["text"] = body;
  } else {
    r["json"] = body;
  }
  return r;
}

// An unreadable reply's snippet is cut between characters: a hub's text
// of many-byte characters never leaves half of one in an error.
TEST(SnippetTest, CutsBetweenCharacters) {
  Redactor red;
  const std::string e = "\u00e9";  // two bytes
  std::string body = "a";
  for (int i = 0; i < 100; ++i) body += e;
  std::string want = ": a";
  for (int i = 0; i < 59; ++i) want += e;
  EXPECT_EQ(Snippet(body, red), want + "\u2026");
  EXPECT_EQ(Snippet("  short \n body ", red), ": short body");
}

TEST_F(ClientTest, FailuresAreClassifiedAndRetriedOnlyWhenWorthIt) {
  std::string leak = "down for " + url;
  struct Case {
    std::string name;
    bj::object reply;
    std::string code, message;
    size_t tries;
  } cases[] = {
      {"blank 404", Reply(404, ""), "BAD_RESPONSE", "hub answered HTTP 404 without JSON", 1},
      {"html 404", Reply(404, "<html>\n  not   found</html>"), "BAD_RESPONSE",
       "hub answered HTTP 404 without JSON: <html> not found</html>", 4},
      {"503", Reply(503, bj::object{{"code", "HUB_DOWN"}, {"error", leak}}), "HUB_DOWN", "down for <redacted>", 4},
      {"429", Reply(429, bj::object{}), "HTTP_429", "hub answered HTTP 429", 1},
      {"403", Reply(403, bj::object{{"code", "FORBIDDEN"}}), "FORBIDDEN", "hub answered HTTP 403", 1},
      {"a code that holds the URL", Reply(403, bj::object{{"code", "NO_" + url}}), "NO_<redacted>",
       "hub answered HTTP 403", 1},
      {"relative redirect", Reply(307, "", OneHeader("Location", "/join/t2")), "BAD_RESPONSE",
       "hub answered HTTP 307 without JSON", 1},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(hub->Script("t1", bj::array(4, c.reply)));
    auto r = post(client());
    ASSERT_FALSE(r.ok()) << c.name;
    const auto* e = base::As<HubError>(r.error());
    ASSERT_NE(e, nullptr) << c.name << ": " << r.error();
    EXPECT_EQ(e->code(), c.code) << c.name;
    EXPECT_EQ(e->message(), c.message) << c.name;
    EXPECT_EQ(tries(), c.tries) << c.name;
    // Replies not used up must not reach the next case.
    ASSERT_FALSE(hub->Command({{"cmd", "clear"}, {"token", "t1"}}));
    hub->Take("request");
  }
}

TEST_F(ClientTest, SuccessorsAndGrantedRoles) {
  std::string next = hub->JoinURL("t2");
  struct Case {
    std::string name;
    bj::object reply;
    std::string successor;  // "" when no move
  } cases[] = {
      {"link header on a page",
       Reply(200, "<html>moved</html>", OneHeader("Link", "<" + next + ">; rel=\"Successor-Version\"")), next},
      {"redirect", Reply(307, "", OneHeader("Location", next + "?json=1&b=2&a=1")), next + "?a=1&b=2"},
      {"supersede result",
       Reply(200, bj::object{{"role", "follower"},
                             {"result", bj::object{{"code", "TRAY_SUPERSEDED"}, {"joinUrl", " " + next + " "}}}}),
       next},
      {"granted on a 500", Reply(500, bj::object{{"role", "follower"}, {"result", bj::object{{"action", "wait"}}}}),
       ""},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(hub->Script("t1", bj::array{c.reply}));
    auto r = post(client());
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(r->superseded, !c.successor.empty()) << c.name;
    EXPECT_EQ(r->successor, c.successor) << c.name;
    EXPECT_EQ(tries(), 1u) << c.name;
  }
  // A successor becomes a secret at once.
  EXPECT_EQ(red->Redact(next), "<redacted>");
}

TEST_F(ClientTest, AnOversizedBodyIsUnreadable) {
  ASSERT_FALSE(hub->Script("t1", bj::array{bj::object{{"status", 200}, {"bytes", kMaxReplyBytes + 1}}}));
  ASSERT_FALSE(hub->Script("t1", bj::array(3, Reply(200, bj::object{{"role", "follower"}}))));
  auto r = post(client());
  // Tried again, and the next reply is fine.
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(tries(), 2u);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].rfind("tray: hub answered HTTP 200 without JSON: xxxx", 0), 0u) << logs[0];
}

TEST_F(ClientTest, ARequestSendsJSONAndTheHeaders) {
  ASSERT_FALSE(hub->Tray("t1"));
  auto r = post(client());
  ASSERT_TRUE(r.ok()) << r.error();
  auto req = hub->Next("request");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->at("contentType"), "application/json");
  EXPECT_EQ(req->at("accept"), "application/json");
  EXPECT_EQ(req->at("body").at("controllerId"), "c");
}

TEST_F(ClientTest, AnUntrustedHubIsANetworkFailure) {
  ASSERT_FALSE(hub->Tray("t1"));
  Client c(ClientSettings{.budget = 30000ms, .backoff = 10ms, .red = red});  // the system's roots only
  auto r = post(c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(ErrorCode(r.error()), "NETWORK") << r.error();
  EXPECT_EQ(tries(), 0u);
}

TEST_F(ClientTest, TimeOutsNameTheBudgetOrTheRequestLimit) {
  // The limits are read on a clock the test moves once each request is at
  // the hub, so that a loaded machine cannot spend them before it arrives;
  // no pause between tries, so the hand-moved clock has none to step.
  auto clock = std::make_shared<loop::ManualClock>();
  auto timed = [&](std::chrono::milliseconds budget, std::chrono::milliseconds timeout) {
    return Client(ClientSettings{
        .timeout = timeout, .budget = budget, .backoff = 0ms, .red = red, .clock = clock, .caPem = ca.CAPem()});
  };
  size_t arrived = 0;
  auto reached = [&](size_t n) {
    return testkit::WaitUntil(
        [&] {
          arrived += tries();
          return arrived >= n;
        },
        fmt::format("request {} at the hub", n));
  };

  ASSERT_FALSE(hub->Script("t1", bj::array(4, bj::object{{"delayMs", 60000}})));
  Client spent = timed(/*budget=*/600ms, /*timeout=*/30000ms);
  auto posted = std::async(std::launch::async, [&] { return post(spent); });
  ASSERT_TRUE(reached(1));
  clock->Advance(600ms);
  auto r = posted.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "tray hub: hub did not answer within 600ms (REQUEST_TIMEOUT)");
  EXPECT_EQ(arrived + tries(), 1u);

  ASSERT_FALSE(hub->Command({{"cmd", "clear"}, {"token", "t1"}}));
  ASSERT_FALSE(hub->Script("t1", bj::array(4, bj::object{{"delayMs", 60000}})));
  arrived = 0;
  Client limited = timed(/*budget=*/10000ms, /*timeout=*/300ms);
  posted = std::async(std::launch::async, [&] { return post(limited); });
  for (size_t n = 1; n <= 4; n++) {
    ASSERT_TRUE(reached(n));
    clock->Advance(300ms);
  }
  r = posted.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "tray hub: hub did not answer within 300ms (REQUEST_TIMEOUT)");
  EXPECT_EQ(arrived + tries(), 4u);
}

TEST_F(ClientTest, AHubThatNeverAnswersGivesUpAfterTheDefaultBudget) {
  ASSERT_FALSE(hub->Script("t1", bj::array(4, bj::object{{"delayMs", 60000}})));
  auto start = std::chrono::steady_clock::now();
  auto r = post(Client(ClientSettings{.red = red, .caPem = ca.CAPem()}));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "tray hub: hub did not answer within 8s (REQUEST_TIMEOUT)");
  EXPECT_GE(took, 8s);
  EXPECT_LT(took, 20s);
  EXPECT_LE(tries(), 4u);
}

TEST_F(ClientTest, CancellationIsTheCallersError) {
  ASSERT_FALSE(hub->Script("t1", bj::array{bj::object{{"delayMs", 5000}}}));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  auto r = post(client(), ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(ErrorCode(r.error()), "");
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded)) << r.error();
}

// Plain http carries the token in clear text: it goes only to loopback
// addresses, judged as the connection is made.
class PlainClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = testkit::FakeHub::Start();
    ASSERT_TRUE(h.ok()) << h.error();
    hub = std::move(*h);
    ASSERT_FALSE(hub->Tray("t1"));
  }

  // "localhost" resolves to `addrs`, and nothing else resolves.
  Client client(std::vector<std::string> addrs = {"127.0.0.1"}) {
    auto asked = lookups;
    return Client(ClientSettings{.budget = 30000ms,
                                 .backoff = 10ms,
                                 .red = red,
                                 .lookup = [asked, addrs](const base::Context&, std::string_view, std::string_view host)
                                     -> base::Result<std::vector<policy::Addr>> {
                                   ++*asked;
                                   if (host != "localhost")
                                     return base::Error::New("lookup " + std::string(host) + ": no such host");
                                   std::vector<policy::Addr> out;
                                   for (const auto& a : addrs) out.push_back(*policy::Addr::Parse(a));
                                   return out;
                                 }});
  }

  base::Result<HubResponse> post(const Client& c, const std::string& host) {
    std::string url = fmt::format("http://{}:{}/join/t1", host, hub->Port());
    return loop::BlockOn(c.Post(base::Context::Background(), url, R"({"controllerId":"c","runtime":"r"})"));
  }

  std::unique_ptr<testkit::FakeHub> hub;
  std::shared_ptr<Redactor> red = std::make_shared<Redactor>();
  std::shared_ptr<std::atomic<int>> lookups = std::make_shared<std::atomic<int>>(0);
};

TEST_F(PlainClientTest, EverySpellingOfLoopbackReachesTheHubWithoutTheNetworksResolver) {
  for (std::string host :
       {"127.0.0.1", "127.0.0.1.", "127.1", "0x7f.0.0.1", "2130706433", "[::ffff:127.0.0.1]", "LocalHost"}) {
    auto r = post(client(), host);
    EXPECT_TRUE(r.ok()) << host << ": " << r.error();
    EXPECT_EQ(hub->Take("request").size(), 1u) << host;
  }
  // Only the name was looked up, once.
  EXPECT_EQ(lookups->load(), 1);
}

TEST_F(PlainClientTest, ANameIsJudgedByEveryAddressItResolvesTo) {
  for (std::vector<std::string> addrs :
       {std::vector<std::string>{"192.0.2.1"}, std::vector<std::string>{"127.0.0.1", "192.0.2.1"},
        std::vector<std::string>{"::ffff:10.9.9.9"}}) {
    *lookups = 0;
    auto r = post(client(addrs), "localhost");
    ASSERT_FALSE(r.ok()) << addrs.back();
    EXPECT_EQ(ErrorCode(r.error()), "NETWORK");
    EXPECT_NE(r.error().Text().find("refused plain http to localhost: "), std::string::npos) << r.error();
    // Refused at once, not tried again, and nothing reached the hub.
    EXPECT_EQ(lookups->load(), 1) << addrs.back();
    EXPECT_TRUE(hub->Take("request").empty()) << addrs.back();
  }
}

// The lookup of a name is part of the exchange and ends with its deadline.
TEST_F(PlainClientTest, AResolverThatNeverAnswersEndsWithTheExchange) {
  Client c(ClientSettings{.budget = 300ms,
                          .backoff = 10ms,
                          .red = red,
                          .lookup = [](const base::Context& ctx, std::string_view,
                                       std::string_view) -> base::Result<std::vector<policy::Addr>> {
                            std::mutex mu;
                            std::condition_variable_any cv;
                            std::unique_lock lock(mu);
                            (void)ctx.Wait(cv, lock, [] { return false; });
                            return ctx.Err();
                          }});
  auto r = post(c, "localhost");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "tray hub: hub did not answer within 300ms (REQUEST_TIMEOUT)");
  EXPECT_TRUE(hub->Take("request").empty());
}

TEST_F(PlainClientTest, AProxyFromTheEnvironmentIsNotUsed) {
  struct Restore {
    ~Restore() { ::unsetenv("http_proxy"); }
  } restore;
  // A proxy would see the token in clear text; this one would refuse it.
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  auto r = post(client(), "127.0.0.1");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(hub->Take("request").size(), 1u);
}

}  // namespace
}  // namespace zelk::signal::tray
