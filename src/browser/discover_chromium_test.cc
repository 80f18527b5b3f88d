// Discovery against a real browser: Debian's chromium started by the test
// kit, with a fixed DevTools port or one it chooses itself.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "browser/discover.h"
#include "loop/loop.h"
#include "testkit/chromium.h"
#include "testkit/skip.h"
#include "testkit/tcp_servers.h"

namespace zelk::browser {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each test starts its own browser. TearDown stops it and checks that its process group has no
// live members left.
class DiscoverChromiumTest : public ::testing::Test {
 protected:
  // ZELK_DISCOVERY is set for each test and removed after it, as in the DiscoverTest fixture.
  void SetUp() override { ::setenv("ZELK_DISCOVERY", "1", 1); }
  void TearDown() override {
    ::unsetenv("ZELK_DISCOVERY");
    if (browser_) {
      pid_t group = browser_->Pid();
      browser_->Stop();
      EXPECT_EQ(testkit::LiveGroupMembers(group), 0) << "the browser left processes behind";
    }
  }

  // Port 0 lets the browser choose its port, which is then known only through its
  // DevToolsActivePort file.
  void StartBrowser(int port) {
    testkit::ChromiumOptions options;
    options.debuggingPort = static_cast<uint16_t>(port);
    auto b = testkit::Chromium::Start(options);
    ASSERT_TRUE(b.ok()) << b.error();
    browser_ = std::move(*b);
  }

  static Discovery Discover(Options o) {
    return loop::BlockOn(DiscoverEndpoints(base::Context::Background(), std::move(o)));
  }

  // Only the process table and what each test adds.
  static Options FromProcesses() {
    Options o;
    o.ProbePorts = std::vector<int>{};
    o.Processes = processTable;
    o.Timeout = std::chrono::seconds(5);  // a loaded machine answers slowly
    return o;
  }

  std::unique_ptr<testkit::Chromium> browser_;
};

// Matches the loopback form exactly, so an endpoint listed as localhost would not be found.
const Endpoint* Find(const Discovery& d, int port) {
  for (const Endpoint& e : d.endpoints) {
    if (e.CDP == "http://127.0.0.1:" + std::to_string(port)) return &e;
  }
  return nullptr;
}

TEST_F(DiscoverChromiumTest, FindsABrowserStartedWithAFixedPort) {
  ZELK_REQUIRE_CHROMIUM();
  const int port = testkit::FreePort();
  ASSERT_GT(port, 0);
  StartBrowser(port);
  ASSERT_EQ(browser_->DevToolsPort(), port);

  // With no probe ports and no profiles root set, only the process source can find it, through the
  // fixed port on its command line.
  Discovery d = Discover(FromProcesses());
  EXPECT_TRUE(d.errors.empty());
  const Endpoint* e = Find(d, port);
  ASSERT_NE(e, nullptr) << "found " << d.endpoints.size() << " endpoints";
  EXPECT_EQ(e->Source, "process");
  EXPECT_EQ(e->UserDataDir, browser_->UserDataDir());  // from the command line
  EXPECT_FALSE(e->WSOnly);
  EXPECT_THAT(e->WebSocketURL, StartsWith("ws://127.0.0.1:" + std::to_string(port) + "/devtools/browser/"));
  EXPECT_GE(e->ChromiumMajor(), 116);
  EXPECT_TRUE(e->Headless());
  EXPECT_FALSE(e->App.empty());
}

TEST_F(DiscoverChromiumTest, FindsABrowserWithPortZeroThroughItsActivePortFile) {
  ZELK_REQUIRE_CHROMIUM();
  StartBrowser(0);
  const int port = browser_->DevToolsPort();
  const fs::path profile = browser_->UserDataDir();

  // Through the own profiles root, and through the process whose command
  // line asks for port 0: one endpoint, named by the better source.
  Options o = FromProcesses();
  o.ProfilesDir = profile.parent_path().string();
  Discovery d = Discover(o);
  EXPECT_TRUE(d.errors.empty());
  const Endpoint* e = Find(d, port);
  ASSERT_NE(e, nullptr) << "found " << d.endpoints.size() << " endpoints";
  EXPECT_EQ(e->Source, "devtools-active-port");
  EXPECT_EQ(e->Profile, profile.filename().string());
  EXPECT_EQ(e->UserDataDir, profile.string());
  EXPECT_FALSE(e->App.empty());  // from the process
  // Counts the endpoints sharing this key, to show the two sources were merged into one.
  EXPECT_EQ(std::count_if(d.endpoints.begin(), d.endpoints.end(),
                          [&](const Endpoint& x) { return endpointKey(x.CDP) == endpointKey(e->CDP); }),
            1);

  // The process alone finds it too, reading the same file.
  Discovery byProcess = Discover(FromProcesses());
  const Endpoint* p = Find(byProcess, port);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Source, "process");
  EXPECT_EQ(p->UserDataDir, profile.string());

  // ActivePorts with only ProfilesDir set reads the same file and must name just this port.
  EXPECT_EQ(ActivePorts(Options{.ProfilesDir = o.ProfilesDir}),
            (std::vector<std::uint16_t>{static_cast<uint16_t>(port)}));
}

TEST_F(DiscoverChromiumTest, ADeadEndpointIsReportedOnlyForTheUsersAddress) {
  ZELK_REQUIRE_CHROMIUM();
  const int port = testkit::FreePort();
  StartBrowser(port);
  // The file is read while the browser lives, so a copy can be planted after the browser stops.
  const std::string activePort = [&] {
    std::ifstream in(fs::path(browser_->UserDataDir()) / "DevToolsActivePort");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  pid_t group = browser_->Pid();
  browser_->Stop();
  ASSERT_EQ(testkit::LiveGroupMembers(group), 0);
  browser_.reset();

  // A DevToolsActivePort file the dead browser left behind.
  char tmpl[] = "/tmp/zelk-dead-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  fs::create_directories(root / "left");
  std::ofstream(root / "left/DevToolsActivePort") << activePort;

  Options o = FromProcesses();
  o.ProfilesDir = root.string();
  o.ProbePorts = std::vector<int>{port};
  // The dead port is named three ways: a leftover port file, a probe port and a user address. Only
  // the address may produce an error.
  o.CDPURLs = {std::to_string(port)};
  Discovery d = Discover(o);
  EXPECT_EQ(Find(d, port), nullptr);
  ASSERT_EQ(d.errors.size(), 1u);
  EXPECT_THAT(d.errors[0].Text(), StartsWith("http://127.0.0.1:" + std::to_string(port) + ": "));
  EXPECT_THAT(d.errors[0].Text(), HasSubstr("connect"));

  base::Result<Endpoint> probed =
      loop::BlockOn(ProbeEndpoint(base::Context::Background(), std::to_string(port), Options{}));
  EXPECT_FALSE(probed.ok());
  fs::remove_all(root);
}

}  // namespace
}  // namespace zelk::browser
