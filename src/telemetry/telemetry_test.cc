#include "telemetry/telemetry.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "testkit/env.h"
#include "testkit/fake_host.h"
#include "testkit/temp_dir.h"
#include "testkit/test_ca.h"

namespace zelk::telemetry {
namespace {

TEST(TelemetryTest, CommandNames) {
  using Args = std::vector<std::string>;
  struct Case {
    Args args;
    std::string want;
  } cases[] = {
      {{}, "default"},
      {{"https://hub.example/join/abc"}, "join"},
      {{"https://hub.example/join/abc", "watch"}, "watch"},
      {{"https://hub.example/join/abc", "agents"}, "unknown"},
      {{"tray"}, "unknown"},
      {{"update", "--check"}, "update"},
      {{"install", "morrik"}, "install"},
      {{"--browser", "chrome"}, "unknown"},
      {{"capabilities"}, "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(Command(c.args), c.want) << (c.args.empty() ? "" : c.args[0]);
}

TEST(TelemetryTest, EnabledOnlyForReleasesWithoutTheSwitch) {
  {
    testkit::ScopedEnv off("ZELK_NO_TELEMETRY", nullptr);
    EXPECT_TRUE(Enabled(true));
    EXPECT_FALSE(Enabled(false));
  }
  {
    testkit::ScopedEnv off("ZELK_NO_TELEMETRY", "");
    EXPECT_TRUE(Enabled(true));
  }
  {
    testkit::ScopedEnv off("ZELK_NO_TELEMETRY", "0");
    EXPECT_FALSE(Enabled(true));
  }
}

class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(web.Start());
    url = std::make_unique<testkit::ScopedEnv>("ZELK_TELEMETRY_URL", host->Url("c/"));
  }
  // The next `n` beacons, by checkpoint (they are posted side by side, so
  // they may arrive in any order).
  std::vector<testkit::FakeHost::Request> beacons(size_t n) {
    std::vector<testkit::FakeHost::Request> out;
    while (out.size() < n) {
      auto r = host->NextRequest();
      if (!r) break;
      out.push_back(*r);
    }
    return out;
  }

  testkit::TLSFakeHost web;
  testkit::TempDir& dir = web.site;
  testkit::TestCA& ca = web.ca;
  std::unique_ptr<testkit::FakeHost>& host = web.host;
  std::unique_ptr<testkit::ScopedEnv> url;
  testkit::ScopedEnv trust{"SSL_CERT_FILE", ca.CAFile()};
  testkit::ScopedEnv rate{"OSTREL_RATE", "on"};
  testkit::ScopedEnv noDebug{"OSTREL_DEBUG", nullptr};
};

bool has(const std::vector<testkit::FakeHost::Request>& rs, const std::string& part) {
  return std::any_of(rs.begin(), rs.end(), [&](const auto& r) { return r.body.find(part) != std::string::npos; });
}

// A disabled start stores no client: reports before the real start are
// dropped, and the real start still works.
TEST_F(CollectorTest, DisabledStartsStoreNothingAndTheRealOneSends) {
  {
    auto flush = Start(false, {"update"});
    flush();
    testkit::ScopedEnv off("ZELK_NO_TELEMETRY", "1");
    auto flush2 = Start(true, {"update"});
    flush2();
  }
  ReportError("update", base::Error::New("dropped before start"));

  testkit::ScopedEnv on("ZELK_NO_TELEMETRY", nullptr);
  auto flush = Start(true, {"install", "morrik"});
  ReportError("install", base::Error::New("open /home/ana/.local/share/zelk/bin/morrik: permission denied"));
  ReportError("", base::Error::New("no area"));
  ReportError("install", base::Error());
  flush();

  auto got = beacons(3);
  ASSERT_EQ(got.size(), 3u);
  for (const auto& r : got) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/c/.rum/1");
    EXPECT_EQ(r.contentType, "application/json");
    EXPECT_NE(r.body.find(R"("referer":"https://zelk-cli/")"), std::string::npos) << r.body;
  }
  EXPECT_TRUE(has(got, R"("checkpoint":"top","t":0})"));
  EXPECT_TRUE(has(got, R"("checkpoint":"enter")"));
  EXPECT_TRUE(has(got, R"("source":"install")"));
  EXPECT_TRUE(has(got, R"("checkpoint":"error")"));
  EXPECT_TRUE(has(got, R"("target":"open /home/... permission denied")"));
  EXPECT_FALSE(has(got, "dropped before start"));
  EXPECT_FALSE(has(got, "no area"));
  EXPECT_FALSE(host->NextRequest(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace zelk::telemetry
