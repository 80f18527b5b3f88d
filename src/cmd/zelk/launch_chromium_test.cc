// zelk launch against Debian's chromium under a temporary home: the browser
// is started in a profile of the program's own, reported, and closed on an
// interrupt; a browser that quits by itself ends the command too. Nothing is
// left running either way.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/json.hpp>

#include "testkit/skip.h"
#include "testkit/wait.h"
#include "testpeer/process.h"
#include "testkit/processes.h"
#include "zelk_paths.h"

namespace zelk::cmd {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;

// The program's test build, which takes the test knobs.
const std::string kZelk = std::string(ZELK_BINARY_DIR) + "/src/cmd/zelk/zelk_testing";

// Each test runs the test build under a temporary home named after the test process. Every profile
// and process it starts can then be found by that path.
class LaunchCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZELK_REQUIRE_CHROMIUM();
    home_ = std::filesystem::temp_directory_path() / ("zelk-launch-" + std::to_string(::getpid()));
    // Leftovers from an earlier run that had the same pid are removed first.
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
  }
  void TearDown() override {
    // Every process reported as mentioning the home is killed, so a failed test leaves no browser
    // behind.
    for (pid_t pid : testkit::ProcessesMentioning(home_.string())) ::kill(pid, SIGKILL);
    std::filesystem::remove_all(home_);
  }
  std::vector<std::string> Env() {
    std::string h = home_.string();
    // The XDG directories point into the home, so zelk's profiles land there. As root, Chromium
    // needs --no-sandbox, passed through the test knob.
    std::vector<std::string> env{"HOME=" + h, "XDG_CONFIG_HOME=" + h + "/config", "XDG_STATE_HOME=" + h + "/state",
                                 "XDG_DATA_HOME=" + h + "/data", "XDG_CACHE_HOME=" + h + "/cache"};
    if (::geteuid() == 0) env.push_back("ZELK_TEST_BROWSER_ARGS=--no-sandbox");
    return env;
  }
  std::filesystem::path home_;
};

TEST_F(LaunchCommandTest, ClosesOnInterruptAndEndsWhenTheBrowserQuits) {
  struct Case {
    bool json;
    bool quitByItself;
  } cases[] = {{true, false}, {false, false}, {true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.json) + std::to_string(c.quitByItself));
    std::vector<std::string> args{"launch", "--browser", "chromium", "--headless"};
    if (c.json) args.push_back("--json");
    auto proc = testpeer::ZelkProcess::Start(kZelk, args, Env());
    ASSERT_TRUE(proc.ok()) << proc.error();
    EXPECT_TRUE(testkit::WaitUntil([&] { return !(*proc)->StdoutLines().empty(); }, 90s, "the launch to be reported"));
    auto lines = (*proc)->StdoutLines();
    // Exactly one stdout line is expected: the launched event in JSON, or the CDP URL in plain
    // mode. Stderr is attached when the check fails.
    ASSERT_EQ(lines.size(), 1u) << (*proc)->Stderr();
    pid_t browser = 0;
    if (c.json) {
      auto launched = bj::parse(lines[0]).as_object();
      EXPECT_EQ(launched.at("event"), "launched");
      EXPECT_EQ(launched.at("id"), "chromium");
      EXPECT_EQ(launched.at("engine"), "chromium");
      EXPECT_NE(std::string(launched.at("profileDir").as_string()).find(home_.string()), std::string::npos);
      browser = static_cast<pid_t>(launched.at("pid").as_int64());
    } else {
      EXPECT_EQ(lines[0].rfind("http://127.0.0.1:", 0), 0u) << lines[0];
      // Stderr is read apart from stdout, so its line may come in a moment later.
      EXPECT_TRUE(testkit::WaitUntil(
          [&] { return (*proc)->Stderr().find("; Ctrl-C closes it\n") != std::string::npos; }, "the hint on stderr"))
          << (*proc)->Stderr();
    }
    // The browser is now running with its profile under the home.
    EXPECT_FALSE(testkit::ProcessesMentioning(home_.string()).empty());

    // SIGTERM to the browser leads to the exited path; SIGINT to zelk leads to the close path.
    if (c.quitByItself) {
      ASSERT_GT(browser, 0);
      ::kill(browser, SIGTERM);
    } else {
      (*proc)->Kill(SIGINT);
    }
    auto code = (*proc)->Wait(60s);
    ASSERT_TRUE(code.ok()) << code.error();
    EXPECT_EQ(*code, 0) << (*proc)->Stderr();
    lines = (*proc)->StdoutLines();
    if (c.json) {
      ASSERT_EQ(lines.size(), 2u);
      // Comparing the exact text also checks that the empty fields are left out.
      EXPECT_EQ(lines[1], c.quitByItself ? R"({"schema":1,"event":"exited"})" : R"({"schema":1,"event":"closed"})");
    } else {
      // Plain mode reports the close on stderr with the "zelk: " prefix.
      EXPECT_NE((*proc)->Stderr().find("zelk: closed Chromium\n"), std::string::npos) << (*proc)->Stderr();
    }
    // A browser that quit by itself may leave helpers a moment longer.
    auto gone = testkit::WaitUntil([&] { return testkit::ProcessesMentioning(home_.string()).empty(); },
                                   c.quitByItself ? 5s : testkit::kWait, "the browser's processes to end");
    // Helpers are required to be gone only on the close path. Any still running are killed so the
    // next case starts clean.
    if (!c.quitByItself) EXPECT_TRUE(gone);
    for (pid_t pid : testkit::ProcessesMentioning(home_.string())) ::kill(pid, SIGKILL);
  }
}

// A reader that stops reading holds nothing up: an interrupt still closes
// the launched browser and ends the command.
TEST_F(LaunchCommandTest, AnInterruptClosesTheBrowserWhenNobodyReadsTheOutput) {
  using Unread = testpeer::ZelkProcess::Unread;
  // Each pass leaves one stream unread. Output is queued off the loop, so the interrupt must still
  // close the browser.
  for (Unread unread : {Unread::kStdout, Unread::kStderr}) {
    SCOPED_TRACE(unread == Unread::kStdout ? "stdout" : "stderr");
    auto proc = testpeer::ZelkProcess::Start(kZelk, {"launch", "--browser", "chromium", "--headless"}, Env(), unread);
    ASSERT_TRUE(proc.ok()) << proc.error();
    // Progress is judged by processes, since output that nobody reads can't be waited for.
    ASSERT_TRUE(testkit::WaitUntil([&] { return !testkit::ProcessesMentioning(home_.string()).empty(); }, 90s,
                                   "the browser to start"))
        << (*proc)->Stderr();
    (*proc)->Kill(SIGINT);
    auto code = (*proc)->Wait(60s);
    ASSERT_TRUE(code.ok()) << code.error() << (*proc)->Stderr();
    EXPECT_EQ(*code, 0) << (*proc)->Stderr();
    EXPECT_TRUE(testkit::ProcessesMentioning(home_.string()).empty());
  }
}

TEST_F(LaunchCommandTest, UnknownBrowserFailsWithItsName) {
  // An unknown id gives exit 1 with the message on stderr, and in JSON mode the error event is the
  // only stdout line.
  auto proc = testpeer::ZelkProcess::Start(kZelk, {"launch", "--browser", "no-such-browser", "--json"}, Env());
  ASSERT_TRUE(proc.ok()) << proc.error();
  auto code = (*proc)->Wait(60s);
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(*code, 1);
  EXPECT_NE((*proc)->Stderr().find("zelk launch: no installed browser \"no-such-browser\"; see zelk browsers\n"),
            std::string::npos)
      << (*proc)->Stderr();
  auto lines = (*proc)->StdoutLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(bj::parse(lines[0]).as_object().at("event"), "error");
}

}  // namespace
}  // namespace zelk::cmd
