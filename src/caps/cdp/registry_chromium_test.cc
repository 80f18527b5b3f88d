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
#include "testkit/skip.h"

namespace zelk::caps::cdp {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

std::vector<std::string> IDs(const Registry& r) {
  std::vector<std::string> out;
  for (const auto& b : r.List()) out.push_back(b.ID);
  return out;
}

template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

TEST(RegistryChromiumTest, TwoBrowsersOneKeyPerEndpointAndAReturnUnderTheOldId) {
  ZELK_REQUIRE_CHROMIUM();
  auto first = testkit::Chromium::Start();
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
  base::Signal watched;
  loop::Spawn(r->Watch(ctx, 200ms), [&](base::Error) { watched.Close(); });

  (*first)->Stop();
  ASSERT_TRUE(Eventually([&] { return r->Len() == 1; }, 20s));
  EXPECT_THAT(IDs(*r), ElementsAre("chrome-2"));

  testkit::ChromiumOptions o;
  o.debuggingPort = port1;
  auto back = testkit::Chromium::Start(o);
  ASSERT_TRUE(back.ok()) << back.error();
  ASSERT_TRUE(Eventually([&] { return r->Len() == 2; }, 30s));
  EXPECT_THAT(IDs(*r), ElementsAre("chrome-2", "chrome"));
  EXPECT_TRUE(r->List()[1].Wendle);
  cancel.Cancel();
  watched.Wait();

  std::lock_guard lock(mu);
  EXPECT_THAT(logs, ::testing::Contains("cdp: browser chrome stopped answering"));
  EXPECT_THAT(logs, ::testing::Contains(::testing::StartsWith("cdp: browser chrome-2 is ")));
}

}  // namespace
}  // namespace zelk::caps::cdp
