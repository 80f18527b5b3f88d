// Launching and closing Debian's chromium for real, in a fresh profile under
// a temporary home folder, so nothing touches the user's own folders.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "browser/discover.h"
#include "browser/fs_fixture_test.h"
#include "browser/launch.h"
#include "browser/tolvar_launch.h"
#include "browser/websocket_call.h"
#include "loop/loop.h"
#include "testkit/page_server.h"
#include "testkit/skip.h"
#include "testkit/processes.h"
#include "testkit/wait.h"

namespace zelk::browser {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;
using namespace std::chrono_literals;

class LaunchChromiumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZELK_REQUIRE_CHROMIUM();
    fs::create_directories(home_ / "home");
    // The browser takes its caches and settings folders from the
    // environment: all of them go to the temporary home.
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) {
      const char* was = ::getenv(name);
      saved_.emplace_back(name, was ? std::optional<std::string>(was) : std::nullopt);
    }
    const std::string home = home_ / "home";
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home + "/.local/state").c_str(), 1);
  }

  void TearDown() override {
    if (browser_) {
      base::Error err = loop::BlockOn(browser_->Close(base::Context::Background()));
      EXPECT_FALSE(err) << err;
    }
    // Nothing may outlive the test: no process names the profile. The
    // browser's crash handler runs in a session of its own, outside the
    // group Close ends, and leaves a moment after the browser.
    EXPECT_TRUE(testkit::WaitUntil([&] { return testkit::ProcessesMentioning(home_.path()).empty(); },
                                   "the browser's processes to end"))
        << "processes left behind: " << ::testing::PrintToString(testkit::ProcessesMentioning(home_.path()));
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  LaunchOptions Opts() {
    LaunchOptions o;
    o.Installed = Installed{.ID = "chromium",
                            .Name = "Chromium",
                            .Engine = "chromium",
                            .Path = testkit::kChromiumPath,
                            .Executable = testkit::kChromiumPath};
    o.Options.Home = home_ / "home";
    o.Profile = "test-profile";
    o.Options.ProfilesDir = home_ / "profiles";
    o.Options.Timeout = 5s;  // each DevTools request on a loaded machine
    o.Headless = true;
    o.Timeout = 60s;
    o.Args = {"--no-sandbox",
              "--disable-gpu",
              "--disable-background-networking",
              "--disable-component-update",
              "--disable-sync",
              "--disable-default-apps",
              "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1"};
    return o;
  }

  static base::Result<std::shared_ptr<Browser>> Run(LaunchOptions o) {
    return loop::BlockOn(Launch(base::Context::Background(), std::move(o)));
  }

  // The page targets' URLs.
  static std::vector<std::string> PageURLs(const Browser& b) {
    Options o;
    o.Timeout = 5s;
    o = o.withDefaults();
    auto list = loop::BlockOn(getJSON(base::Context::Background(), o.Transport, b.CDP + "/json/list"));
    std::vector<std::string> urls;
    if (!list.ok() || !list->IsArray()) return urls;
    for (const json::Value& t : list->Items()) {
      const json::Value* type = t.Find("type");
      const json::Value* url = t.Find("url");
      if (type != nullptr && type->GetString() == "page" && url != nullptr) urls.push_back(url->GetString());
    }
    return urls;
  }

  TempDir home_;
  std::shared_ptr<Browser> browser_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(LaunchChromiumTest, LaunchesOpensThePageAndCloses) {
  fs::create_directories(home_ / "site");
  testing::WriteFile(home_ / "site/index.html", "<title>hello</title>");
  auto server = testkit::PageServer::Start(home_ / "site");
  ASSERT_TRUE(server.ok()) << server.error();
  LaunchOptions o = Opts();
  o.URL = (*server)->Url("index.html");

  auto b = Run(o);
  ASSERT_TRUE(b.ok()) << b.error();
  browser_ = *b;
  EXPECT_THAT(browser_->CDP, StartsWith("http://127.0.0.1:"));
  EXPECT_THAT(browser_->WebSocketURL, StartsWith("ws://127.0.0.1:"));
  EXPECT_THAT(browser_->WebSocketURL, HasSubstr("/devtools/browser/"));
  EXPECT_EQ(browser_->Profile, "test-profile");
  EXPECT_EQ(browser_->ProfileDir, home_ / "profiles/test-profile");
  EXPECT_GT(browser_->PID, 0);
  EXPECT_TRUE(pidAlive(browser_->PID));
  EXPECT_THAT(PageURLs(*browser_), ::testing::Contains(o.URL));

  // The one-call websocket speaks to the real browser (any method does).
  base::Error call =
      loop::BlockOn(cdpBrowserCall(base::Context::Background(), browser_->WebSocketURL, "Browser.getVersion", 5s));
  EXPECT_FALSE(call) << call;

  // Asked over DevTools, the browser closes well within the limit, and a
  // second Close shares the first one's result.
  const auto before = std::chrono::steady_clock::now();
  base::Error err = loop::BlockOn(browser_->Close(base::Context::Background()));
  EXPECT_FALSE(err) << err;
  EXPECT_LT(std::chrono::steady_clock::now() - before, 15s);
  EXPECT_FALSE(pidAlive(browser_->PID));
  EXPECT_TRUE(groupMembers(browser_->groupPID()).empty());
  EXPECT_FALSE(loop::BlockOn(browser_->Close(base::Context::Background())));
}

TEST_F(LaunchChromiumTest, SwitchesAfterADoubleDashAreNotObeyed) {
  // Chromium ends its switches at "--": what follows is a page to open, so
  // a user-data folder given there must not move the browser elsewhere.
  LaunchOptions o = Opts();
  const std::string elsewhere = home_ / "elsewhere";
  o.Args.push_back("--");
  o.Args.push_back("--user-data-dir=" + elsewhere);
  auto b = Run(o);
  ASSERT_TRUE(b.ok()) << b.error();
  browser_ = *b;
  EXPECT_TRUE(fs::exists(browser_->ProfileDir + "/DevToolsActivePort"));
  EXPECT_FALSE(fs::exists(elsewhere));
}

TEST_F(LaunchChromiumTest, ATimeOutLeavesNothingRunning) {
  LaunchOptions o = Opts();
  o.Timeout = 1ms;
  auto b = Run(o);
  ASSERT_FALSE(b.ok());
  EXPECT_THAT(b.error().Text(), HasSubstr("Chromium is still running after"));
  EXPECT_THAT(b.error().Text(), HasSubstr("context deadline exceeded"));
  EXPECT_FALSE(base::Is(b.error(), errLeftRunning)) << b.error();
}

TEST_F(LaunchChromiumTest, CloseEndsABrowserWithoutAWebSocketURL) {
  auto b = Run(Opts());
  ASSERT_TRUE(b.ok()) << b.error();
  browser_ = *b;
  browser_->WebSocketURL.clear();  // straight to the soft end
  base::Error err = loop::BlockOn(browser_->Close(base::Context::Background()));
  EXPECT_FALSE(err) << err;
  EXPECT_TRUE(groupMembers(browser_->groupPID()).empty());
}

TEST_F(LaunchChromiumTest, OpensATolvarProfileInPlaceAndFindsItRunning) {
  // A stand-in for the endpoint that an earlier run left in the profile's
  // DevToolsActivePort: it answers, so only the staleness check keeps the
  // launch from taking it.
  fs::create_directories(home_ / "old/json");
  auto old = testkit::PageServer::Start(home_ / "old");
  ASSERT_TRUE(old.ok()) << old.error();
  const std::string oldWS = "ws://127.0.0.1:" + std::to_string((*old)->Port()) + "/devtools/browser/old";
  testing::WriteFile(home_ / "old/json/version",
                     R"({"Browser":"Chrome/120.0.0.0","webSocketDebuggerUrl":")" + oldWS + R"("})");
  testing::WriteFile(home_ / "old/json/list", "[]");

  const std::string dir = home_ / "home/.local/state/zelk/profiles/quenby-chrome";
  testing::WriteFile(dir + "/DevToolsActivePort", std::to_string((*old)->Port()) + "\n/devtools/browser/old\n");
  testing::WriteFile(dir + "/Default/Preferences", "{\"kept\":true}");

  LaunchOptions o = Opts();
  Tolvar t = TolvarProfileFor(0, o.Options);
  ASSERT_EQ(t.Dir, dir);
  auto b = loop::BlockOn(LaunchTolvar(base::Context::Background(), t, o));
  ASSERT_TRUE(b.ok()) << b.error();
  browser_ = *b;
  EXPECT_EQ(browser_->Profile, "tolvar");
  EXPECT_EQ(browser_->ProfileDir, dir);
  EXPECT_NE(browser_->WebSocketURL, oldWS);
  EXPECT_THAT(browser_->WebSocketURL, HasSubstr("/devtools/browser/"));
  EXPECT_GT(browser_->PID, 0);

  // Running now, the browser is found through its port file and its process
  // row, and reached once.
  Options probe = o.Options;
  probe.ProbePorts = std::vector<int>{};
  auto found = loop::BlockOn(ProbeTolvar(base::Context::Background(), dir, probe));
  ASSERT_TRUE(found.ok()) << found.error();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->CDP, browser_->CDP);
  EXPECT_EQ((*found)->WebSocketURL, browser_->WebSocketURL);
  EXPECT_TRUE((*found)->Tolvar);
  auto cands = tolvarCandidates(base::Context::Background(), discoveryFor(probe), dir, probe.withDefaults());
  EXPECT_EQ(cands.size(), 1u);

  // A second browser on the held profile is refused.
  auto again = loop::BlockOn(LaunchTolvar(base::Context::Background(), t, o));
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(base::Is(again.error(), errTolvarUnreachable));
}

}  // namespace
}  // namespace zelk::browser
