/*
 * Checks that closing a Signal wakes every thread blocked in Wait with true and that a second
 * Close is harmless. It also checks that cancelling the context ends a wait with false, while a
 * signal that is already closed returns true under that cancelled context.
 */
#include "base/signal.h"

#include <future>

#include <gtest/gtest.h>

namespace zelk::base {
namespace {

using namespace std::chrono_literals;

TEST(SignalTest, CloseWakesWaiters) {
  Signal sig;
  EXPECT_FALSE(sig.Closed());
  auto w1 = std::async(std::launch::async, [&] { return sig.Wait(Context::Background()); });
  auto w2 = std::async(std::launch::async, [&] { return sig.Wait(Context::Background()); });
  sig.Close();
  sig.Close();
  // The 60 second bound turns a lost wakeup into a failure instead of a hung test.
  ASSERT_EQ(w1.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(w2.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(w1.get());
  EXPECT_TRUE(w2.get());
  EXPECT_TRUE(sig.Closed());
}

TEST(SignalTest, WaitEndsWithContext) {
  Signal sig;
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto w = std::async(std::launch::async, [&, ctx = ctx] { return sig.Wait(ctx); });
  cancel.Cancel();
  ASSERT_EQ(w.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(w.get());
  // Closed wins over a done context.
  sig.Close();
  EXPECT_TRUE(sig.Wait(ctx));
}

}  // namespace
}  // namespace zelk::base
