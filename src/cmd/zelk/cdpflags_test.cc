/*
 * Tests the single-endpoint flag, the mapping of arguments to targets and ports, dialing, and
 * building the registry against fake DevTools browsers. AnswerGuard scripts a fake's replies to
 * the guard's probe, so one fake grants a browser session and another refuses it. Lines gathers
 * the log and notice lines under a mutex, because the registry's hooks may call them from
 * whichever thread runs them.
 */
#include "cmd/zelk/cdpflags.h"

#include <gtest/gtest.h>

#include <mutex>

#include "caps/cdp/guardcheck.h"
#include "caps/cdp/registry.h"
#include "devtools/client.h"
#include "devtools/fake_browser_test.h"
#include "json/parse.h"
#include "loop/loop.h"
#include "policy/policy.h"

namespace zelk::cmd {
namespace {

TEST(CDPFlagsTest, TheFlagNamesOneBrowser) {
  SingleCDP v;
  flag::FlagSet fs("attach");
  fs.Var(&v, "cdp", "the browser");
  // The flag parser wraps Set's error with the rejected value and the flag's name.
  base::Error err = fs.Parse({"--cdp", "9222", "--cdp=9333"});
  EXPECT_EQ(err.Text(), "invalid value \"9333\" for flag -cdp: --cdp names one browser; use --cdp-extra for more");
  EXPECT_EQ(v.String(), "9222");
  EXPECT_EQ(SingleCDP().String(), "");
}

TEST(CDPFlagsTest, TargetsAndPorts) {
  // A full URL keeps its path and only loses the surrounding whitespace.
  EXPECT_EQ(CDPTarget(" ws://127.0.0.1:9222/devtools/browser/x \n").value(), "ws://127.0.0.1:9222/devtools/browser/x");
  EXPECT_EQ(CDPTarget("9222").value(), "http://127.0.0.1:9222");
  // A host:port with a path collapses to the HTTP base.
  EXPECT_EQ(CDPTarget("localhost:9333/json/version").value(), "http://localhost:9333");
  EXPECT_FALSE(CDPTarget("").ok());
  EXPECT_FALSE(CDPTarget("ftp:x").ok());

  // Addresses without a port are refused by the normaliser, so they add
  // nothing; a default port written out counts.
  EXPECT_EQ(CDPPorts({"9222", "127.0.0.1:9333", "https://127.0.0.1:443", "", "ws://h:80/devtools/browser/1",
                      "https://127.0.0.1", "gopher://x:1"}),
            (std::vector<int>{9222, 9333, 443, 80}));
}

TEST(CDPFlagsTest, DialReachesTheEndpointAnArgumentNames) {
  devtools::testing::FakeBrowser browser;
  // A bare port is enough to reach the fake, which listens on 127.0.0.1.
  auto dialed = loop::BlockOn(DialCDP(base::Context::Background(), std::to_string(browser.port())));
  ASSERT_TRUE(dialed.ok()) << dialed.error();
  EXPECT_EQ(dialed->address, browser.HTTP());
  (void)loop::BlockOn(dialed->client->Close());

  auto refused = loop::BlockOn(DialCDP(base::Context::Background(), "ftp:x"));
  ASSERT_FALSE(refused.ok());
  // rfind from position 0 returns 0 only when the text starts with the prefix.
  EXPECT_EQ(refused.error().Text().rfind("invalid CDP URL", 0), 0u) << refused.error();
}

// A fake browser that answers the guard's probe with `answer`.
void AnswerGuard(devtools::testing::FakeBrowser& fake, std::string answer) {
  // The reply reuses the request's id so the client can match it; messages without an id get no
  // reply.
  fake.OnMessage([answer](devtools::testing::FakeBrowser& b, const std::string& text) {
    auto v = json::ParseValue(text);
    if (!v.ok() || v->Find("id") == nullptr) return;
    // For example id 3 and answer "result":{…} give {"id":3,"result":{…}}.
    b.Send(R"({"id":)" + v->Find("id")->NumberText() + "," + answer + "}");
  });
}

// Collects lines from the callbacks; Has reports whether any line contains the given part.
struct Lines {
  std::mutex mu;
  std::vector<std::string> all;
  LineFunc Func() {
    return [this](const std::string& l) {
      std::lock_guard lock(mu);
      all.push_back(l);
    };
  }
  bool Has(const std::string& part) {
    std::lock_guard lock(mu);
    for (const auto& l : all) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

TEST(CDPBrowsersTest, AddsAndFencesBrowsersAndLeavesOutOnesWithoutASession) {
  devtools::testing::FakeBrowser guarded, unguardable;
  AnswerGuard(guarded, R"("result":{"sessionId":"B"})");
  // A method-not-found answer to the attach probe is what leaves this browser without a browser
  // session.
  AnswerGuard(unguardable, R"("error":{"code":-32601,"message":"'Target.attachToBrowserTarget' wasn't found"})");
  policy::Policy pol = policy::Local({});
  Lines logs, notices;
  // The guarded fake is the host and the other is the only extra; hosts is null.
  auto reg = loop::BlockOn(CDPBrowsers(base::Context::Background(), guarded.HTTP(), {unguardable.HTTP()}, pol, nullptr,
                                       {"http://127.0.0.1:8080"}, logs.Func(), notices.Func()));
  ASSERT_TRUE(reg.ok()) << reg.error();
  auto list = (*reg)->List();
  ASSERT_EQ(list.size(), 1u);
  // The only browser kept is the host, so it carries the wendle mark.
  EXPECT_TRUE(list[0].Wendle);
  EXPECT_FALSE((*reg)->IDOf(unguardable.HTTP()).has_value());
  EXPECT_TRUE(notices.Has("wendle can't drive this browser through zelk: " + std::string(caps::cdp::kNoBrowserSession) +
                          ". The rest of the link works"));
  // The page's network streams never reach the driven browser's endpoint.
  std::string hp = "127.0.0.1:" + std::to_string(guarded.port());
  // The fence covers exactly the fake's own host:port, as both the log line and the policy show.
  EXPECT_TRUE(logs.Has("cdp: browser " + list[0].ID + " endpoints denied to tcp: [" + hp + "]"));
  auto fenced = pol.ProtectedEndpoints(list[0].ID);
  ASSERT_EQ(fenced.size(), 1u);
  EXPECT_EQ(fenced[0].String(), hp);
  EXPECT_EQ((*reg)->Origins().Extra(), std::vector<std::string>{"http://127.0.0.1:8080"});

  // The run's browsers: the refused one is unlisted, the other live.
  std::vector<flow::Browser> run{{.ID = "chromium", .CDP = guarded.HTTP(), .Wendle = true},
                                 {.ID = "edge", .WebSocketURL = unguardable.WS()}};
  BrowserIDs ids = MapBrowsers(**reg, run);
  EXPECT_EQ(ids.unlisted, std::set<std::string>{"edge"});
  EXPECT_EQ(ids.Live(**reg), std::set<std::string>{"chromium"});
}

TEST(CDPBrowsersTest, OtherFailuresEndTheBuild) {
  int closed = 0;
  {
    devtools::testing::FakeBrowser gone;
    closed = gone.port();
  }
  auto reg = loop::BlockOn(CDPBrowsers(base::Context::Background(), "", {std::to_string(closed)}, policy::Local({}),
                                       nullptr, {}, nullptr, nullptr));
  ASSERT_FALSE(reg.ok());
  // The bare port shows up in the error as its normalised address, followed by the cause.
  EXPECT_TRUE(reg.error().Text().starts_with("browser http://127.0.0.1:" + std::to_string(closed) + ": "))
      << reg.error();
}

}  // namespace
}  // namespace zelk::cmd
