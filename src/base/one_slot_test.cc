/*
 * Tests OneSlot from one or two threads: TryPut keeping the first value, Take and Put waiting for
 * each other, cancellation ending waits, and Close draining the waiting value before it reports
 * ErrQueueClosed. Each background thread runs through std::async and is checked with a
 * sixty-second wait_for.
 */
#include "base/one_slot.h"

#include <future>
#include <string>

#include <gtest/gtest.h>

namespace zelk::base {
namespace {

using namespace std::chrono_literals;

TEST(OneSlotTest, TryPutKeepsFirst) {
  OneSlot<std::string> q;
  EXPECT_TRUE(q.TryPut("first"));
  EXPECT_FALSE(q.TryPut("second"));
  Result<std::string> got = q.Take(Context::Background());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "first");
  EXPECT_FALSE(q.TryTake());
  EXPECT_TRUE(q.TryPut("third"));
  EXPECT_EQ(q.TryTake(), "third");
}

TEST(OneSlotTest, TakeWaitsForPut) {
  OneSlot<int> q;
  auto taken = std::async(std::launch::async, [&] { return q.Take(Context::Background()); });
  EXPECT_TRUE(q.TryPut(7));
  ASSERT_EQ(taken.wait_for(60s), std::future_status::ready);
  Result<int> r = taken.get();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 7);
}

TEST(OneSlotTest, PutWaitsForRoom) {
  OneSlot<int> q;
  // Put on an empty slot returns a null Error at once, so the second Put below must wait until
  // Take frees the slot.
  ASSERT_FALSE(q.Put(Context::Background(), 1));
  auto put = std::async(std::launch::async, [&] { return q.Put(Context::Background(), 2); });
  EXPECT_EQ(*q.Take(Context::Background()), 1);
  ASSERT_EQ(put.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(put.get());
  EXPECT_EQ(*q.Take(Context::Background()), 2);
}

TEST(OneSlotTest, ContextEndsWaits) {
  OneSlot<int> q;
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The init-capture gives the thread its own copy of the context handle.
  auto taken = std::async(std::launch::async, [&, ctx = ctx] { return q.Take(ctx); });
  cancel.Cancel();
  ASSERT_EQ(taken.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(taken.get().error() == ErrCanceled);

  ASSERT_TRUE(q.TryPut(1));
  // The slot is full and ctx is canceled, so Put's wait fails and Put returns ctx.Err() without
  // storing 2.
  EXPECT_TRUE(q.Put(ctx, 2) == ErrCanceled);
  // A waiting value is still handed out on a done context.
  EXPECT_EQ(*q.Take(ctx), 1);
}

TEST(OneSlotTest, CloseDrainsThenReports) {
  OneSlot<int> q;
  ASSERT_TRUE(q.TryPut(5));
  // This Put blocks because the slot holds 5, so Close must wake it with ErrQueueClosed instead of
  // letting it store 6.
  auto blockedPut = std::async(std::launch::async, [&] { return q.Put(Context::Background(), 6); });
  q.Close();
  ASSERT_EQ(blockedPut.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(blockedPut.get() == ErrQueueClosed);
  EXPECT_FALSE(q.TryPut(9));
  EXPECT_TRUE(q.Closed());
  EXPECT_EQ(*q.Take(Context::Background()), 5);
  EXPECT_TRUE(q.Take(Context::Background()).error() == ErrQueueClosed);
}

}  // namespace
}  // namespace zelk::base
