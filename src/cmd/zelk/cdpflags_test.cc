#include "cmd/zelk/cdpflags.h"

#include <gtest/gtest.h>

#include "cdp/client.h"
#include "cdp/fake_browser_test.h"
#include "loop/loop.h"

namespace zelk::cmd {
namespace {

// Stops the default loop once the binary's tests are done (for every file of
// the binary), so that no task still runs while globals are destroyed.
class StopLoop : public ::testing::Environment {
 public:
  void TearDown() override { loop::Shutdown(std::chrono::seconds(2)); }
};
[[maybe_unused]] const auto* const kStopLoop = ::testing::AddGlobalTestEnvironment(new StopLoop);

TEST(CDPFlagsTest, TheFlagNamesOneBrowser) {
  SingleCDP v;
  flag::FlagSet fs("attach");
  fs.Var(&v, "cdp", "the browser");
  base::Error err = fs.Parse({"--cdp", "9222", "--cdp=9333"});
  EXPECT_EQ(err.Text(), "invalid value \"9333\" for flag -cdp: --cdp names one browser; use --cdp-extra for more");
  EXPECT_EQ(v.String(), "9222");
  EXPECT_EQ(SingleCDP().String(), "");
}

TEST(CDPFlagsTest, TargetsAndPorts) {
  EXPECT_EQ(CDPTarget(" ws://127.0.0.1:9222/devtools/browser/x \n").value(), "ws://127.0.0.1:9222/devtools/browser/x");
  EXPECT_EQ(CDPTarget("9222").value(), "http://127.0.0.1:9222");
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
  cdp::testing::FakeBrowser browser;
  auto dialed = loop::BlockOn(DialCDP(base::Context::Background(), std::to_string(browser.port())));
  ASSERT_TRUE(dialed.ok()) << dialed.error();
  EXPECT_EQ(dialed->address, browser.HTTP());
  (void)loop::BlockOn(dialed->client->Close());

  auto refused = loop::BlockOn(DialCDP(base::Context::Background(), "ftp:x"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text().rfind("invalid CDP URL", 0), 0u) << refused.error();
}

}  // namespace
}  // namespace zelk::cmd
