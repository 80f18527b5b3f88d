// The websocket's write limits against a stand-in browser that stops
// reading.
#include "devtools/websocket.h"

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "devtools/fake_browser_test.h"
#include "gtest/gtest.h"
#include "loop/clock.h"
#include "loop/loop.h"
#include "testkit/wait.h"
#include "url/url.h"

namespace zelk::devtools::internal {
namespace {

using namespace std::chrono_literals;
using testing::FakeBrowser;

struct Writes {
  base::Error small, big, after;
};

// On one task, as the connection's users do: a small write with a long
// limit, then one the browser never takes with a short limit, then one more.
loop::Task<Writes> writeThree(std::string address, std::shared_ptr<loop::Clock> clock) {
  Writes w;
  auto u = url::Parse(address);
  if (!u.ok()) {
    w.small = u.error();
    co_return w;
  }
  auto ws = co_await ConnectWebSocket(base::Context(), *u, 1 << 20, TextMessages::kChecked, std::move(clock));
  if (!ws.ok()) {
    w.small = ws.error();
    co_return w;
  }
  w.small = co_await (*ws)->Write("small", std::chrono::hours(1));
  std::string big(std::size_t{64} << 20, 'a');  // more than the sockets of both ends hold
  w.big = co_await (*ws)->Write(std::move(big), 300ms);
  w.after = co_await (*ws)->Write("after", std::chrono::hours(1));
  co_return w;
}

TEST(WebSocketTest, EachWriteIsBoundByItsOwnLimitWhateverTheOneBeforeHad) {
  FakeBrowser b;
  b.StopReading();
  auto clock = std::make_shared<loop::ManualClock>();
  auto done = std::async(std::launch::async, [&] { return loop::BlockOn(writeThree(b.WS(), clock)); });
  auto ended = [&] { return done.wait_for(0s) == std::future_status::ready; };
  // Both writes' limits wait on the clock once the stuck write has begun.
  ASSERT_TRUE(testkit::WaitUntil([&] { return clock->Sleepers() >= 2 || ended(); }, "the stuck write"));
  clock->Advance(299ms);
  EXPECT_TRUE(testkit::HoldsFor([&] { return !ended(); }, 200ms, "the stuck write within its limit"));
  // The short limit ends the stuck write long before the hour of the write
  // before it.
  clock->Advance(1ms);
  ASSERT_TRUE(testkit::WaitUntil(ended, "the writes to end"));
  Writes w = done.get();
  EXPECT_FALSE(w.small) << w.small;
  EXPECT_TRUE(base::IsTimeout(w.big)) << w.big;
  // The timed-out write closed the socket: later writes fail at once.
  EXPECT_TRUE(w.after);
  EXPECT_FALSE(base::IsTimeout(w.after)) << w.after;
}

}  // namespace
}  // namespace zelk::devtools::internal
