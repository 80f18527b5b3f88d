// The program's telemetry as a user meets it: a release build reports the
// command it ran to the collector; a development build, the help and
// version words and ZELK_NO_TELEMETRY report nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "testkit/fake_host.h"
#include "testkit/program.h"
#include "testkit/temp_dir.h"
#include "testkit/test_ca.h"

namespace {

using zelk::testkit::FakeHost;
using zelk::testkit::RunProgram;

class TelemetryProgramTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(web.Start()); }
  zelk::testkit::ProgramResult run(const std::string& binary, const std::vector<std::string>& args,
                                   std::optional<std::string> noTelemetry = std::nullopt) {
    return RunProgram(binary, args,
                      {{"ZELK_TELEMETRY_URL", host->Url()},
                       {"SSL_CERT_FILE", ca.CAFile()},
                       {"OSTREL_RATE", "on"},
                       {"ZELK_NO_TELEMETRY", noTelemetry},
                       {"ZELK_NO_UPDATE_CHECK", "1"},
                       {"HOME", home.path()},
                       {"XDG_CACHE_HOME", std::nullopt},
                       {"XDG_DATA_HOME", std::nullopt},
                       {"XDG_CONFIG_HOME", std::nullopt}});
  }
  // The beacons that came, by body. The program waits for its beacons
  // before it exits, so once it has, they are all here.
  std::vector<std::string> beacons() {
    std::vector<std::string> out;
    for (const auto& r : host->TakeRequests()) out.push_back(r.body);
    std::sort(out.begin(), out.end());
    return out;
  }

  zelk::testkit::TempDir home{"zelk-home"};
  zelk::testkit::TLSFakeHost web;
  zelk::testkit::TempDir& collector = web.site;
  zelk::testkit::TestCA& ca = web.ca;
  std::unique_ptr<zelk::testkit::FakeHost>& host = web.host;
};

bool contains(const std::vector<std::string>& bodies, const std::string& part) {
  return std::any_of(bodies.begin(), bodies.end(), [&](const auto& b) { return b.find(part) != std::string::npos; });
}

TEST_F(TelemetryProgramTest, AReleaseReportsItsCommand) {
  auto r = run(ZELK_RELEASE_BINARY, {"install"});
  EXPECT_EQ(r.exit, 2) << r.err;
  auto got = beacons();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(contains(got, R"("checkpoint":"top","t":0})"));
  EXPECT_TRUE(contains(got, R"("checkpoint":"enter")"));
  EXPECT_TRUE(contains(got, R"("source":"install")"));

  // The default run reports no flags, only "default".
  r = run(ZELK_RELEASE_BINARY, {"--kill"});
  EXPECT_EQ(r.exit, 2) << r.err;
  got = beacons();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(contains(got, R"("source":"default")"));
  EXPECT_FALSE(contains(got, "kill"));
}

TEST_F(TelemetryProgramTest, NothingIsReportedWhenTelemetryIsOff) {
  struct Case {
    std::string binary;
    std::vector<std::string> args;
    std::optional<std::string> noTelemetry;
  } cases[] = {
      {ZELK_BINARY, {"install"}, std::nullopt},            // a development build
      {ZELK_RELEASE_BINARY, {"--version"}, std::nullopt},  // no start-up work
      {ZELK_RELEASE_BINARY, {"install", "--help"}, std::nullopt},
      {ZELK_RELEASE_BINARY, {"install"}, "1"},
  };
  for (const auto& c : cases) {
    auto r = run(c.binary, c.args, c.noTelemetry);
    EXPECT_NE(r.exit, -1) << r.err;
    EXPECT_EQ(beacons(), std::vector<std::string>{}) << c.binary << " " << c.args[0];
  }
  // An empty ZELK_NO_TELEMETRY does not switch it off.
  auto r = run(ZELK_RELEASE_BINARY, {"install"}, "");
  EXPECT_EQ(beacons().size(), 2u) << r.err;
}

// A browser the default run cannot set up is reported under "browser": a
// DevTools endpoint (a fake one) whose browser socket refuses.
TEST_F(TelemetryProgramTest, ADefaultRunReportsABrowserItCannotSetUp) {
  zelk::testkit::TempDir site("zelk-devtools");
  std::filesystem::create_directories(site / "json");
  std::ofstream(site / "json/version")
      << R"({"Browser":"Chrome/120.0.0.0","Protocol-Version":"1.3","User-Agent":"Mozilla/5.0 Chrome/120.0.0.0",)"
      << R"("webSocketDebuggerUrl":"ws://127.0.0.1:1/devtools/browser/x"})";
  std::ofstream(site / "json/list") << "[]";
  auto devtools = FakeHost::Start(site.path());
  ASSERT_TRUE(devtools.ok()) << devtools.error();
  auto r = RunProgram(ZELK_RELEASE_BINARY, {"--cdp", (*devtools)->Url(), "--plain", "--no-fallback"},
                      {{"ZELK_TELEMETRY_URL", host->Url()},
                       {"SSL_CERT_FILE", ca.CAFile()},
                       {"OSTREL_RATE", "on"},
                       {"ZELK_NO_TELEMETRY", std::nullopt},
                       {"ZELK_NO_UPDATE_CHECK", "1"},
                       {"ZELK_DISCOVERY", "none"},
                       {"HOME", home.path()},
                       {"XDG_CACHE_HOME", std::nullopt},
                       {"XDG_DATA_HOME", std::nullopt},
                       {"XDG_CONFIG_HOME", std::nullopt}});
  EXPECT_NE(r.err.find("attach to Chrome"), std::string::npos) << r.err;
  auto got = beacons();
  ASSERT_EQ(got.size(), 3u) << r.err;
  EXPECT_TRUE(contains(got, R"("checkpoint":"error")"));
  EXPECT_TRUE(contains(got, R"("source":"browser","target":"attach to Chrome: cdp: connect )"));
}

}  // namespace
