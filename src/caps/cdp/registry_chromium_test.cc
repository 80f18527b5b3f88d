// The browser registry against real headless Chromiums: the real endpoint
// probe and guard check, ids by kind, one key for the spellings of one
// endpoint, and a browser that quits and comes back on its port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "caps/cdp/registry.h"
#include "loop/loop.h"
#include "testkit/chromium.h"
#include "testkit/free_port.h"
#include "testkit/skip.h"
#include "testkit/wait.h"

namespace zelk::caps::cdp {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

std::vector<std::string> IDs(const Registry& r) {
  std::vector<std::string> out;
  for (const auto& b : r.List()) out.push_back(b.ID);
  return out;
}

TEST(RegistryChromiumTest, TwoBrowsersOneKeyPerEndpointAndAReturnUnderTheOldId) {
  ZELK_REQUIRE_CHROMIUM();
  // The first browser comes back later on its port: one that outgoing
  // connections never take in between.
  testkit::ChromiumOptions at;
  at.debuggingPort = static_cast<uint16_t>(testkit::FreePort());
  auto first = testkit::Chromium::Start(at);
  ASSERT_TRUE(first.ok()) << first.error();
  auto second = testkit::Chromium::Start();
  ASSERT_TRUE(second.ok()) << second.error();
  uint16_t port1 = (*first)->DevToolsPort(), port2 = (*second)->DevToolsPort();

  std::mutex mu;
  std::vector<std::string> logs;
  auto r = Registry::New([&](const std::string& line) {
    std::lock_guard lock(mu);
    logs.push_back(line);
  });
  auto add = [&](const std::string& url, bool wendle) {
    return loop::BlockOn(r->Add(base::Context::Background(), url, wendle));
  };
  auto a = add("localhost:" + std::to_string(port1), true);
  ASSERT_TRUE(a.ok()) << a.error();
  auto b = add("http://127.0.0.1:" + std::to_string(port2), false);
  ASSERT_TRUE(b.ok()) << b.error();
  // Headless Chromium calls itself HeadlessChrome: both are of the kind
  // chrome, the second numbered.
  EXPECT_EQ(a->ID, "chrome");
  EXPECT_EQ(b->ID, "chrome-2");
  EXPECT_TRUE(a->Wendle);
  EXPECT_FALSE(a->Name.empty());
  EXPECT_FALSE(a->Version.empty());
  // The browser's own websocket address names the same endpoint.
  auto again = add((*first)->DevToolsUrl(), false);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->ID, "chrome");
  EXPECT_EQ(r->Len(), 2u);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto watched = std::make_shared<base::Signal>();
  loop::Spawn(r->Watch(ctx, 200ms), [watched](base::Error) { watched->Close(); });
  // The watch uses the registry: it ends before the registry goes.
  struct EndWatch {
    base::Canceler& cancel;
    std::shared_ptr<base::Signal> watched;
    ~EndWatch() {
      cancel.Cancel();
      EXPECT_TRUE(testkit::WaitUntil([&] { return watched->Closed(); }, "the watch to end"));
    }
  } endWatch{cancel, watched};

  (*first)->Stop();
  ASSERT_TRUE(testkit::WaitUntil([&] { return r->Len() == 1; }, "the stopped browser to be removed"));
  EXPECT_THAT(IDs(*r), ElementsAre("chrome-2"));

  testkit::ChromiumOptions o;
  o.debuggingPort = port1;
  auto back = testkit::Chromium::Start(o);
  ASSERT_TRUE(back.ok()) << back.error();
  ASSERT_TRUE(testkit::WaitUntil([&] { return r->Len() == 2; }, "the browser to come back"));
  EXPECT_THAT(IDs(*r), ElementsAre("chrome-2", "chrome"));
  EXPECT_TRUE(r->List()[1].Wendle);

  std::lock_guard lock(mu);
  EXPECT_THAT(logs, ::testing::Contains("cdp: browser chrome stopped answering"));
  EXPECT_THAT(logs, ::testing::Contains(::testing::StartsWith("cdp: browser chrome-2 is ")));
}

}  // namespace
}  // namespace zelk::caps::cdp
