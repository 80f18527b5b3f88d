#include "base/context.h"

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/wait.h"

namespace zelk::base {
namespace {

using namespace std::chrono_literals;
using Clock = Context::Clock;

// Generous bound for "this happens at all": a fault shows as a hang, which
// this turns into a failure without making the test depend on speed.
constexpr auto kHang = 60s;

// A future that becomes ready when ctx is done.
std::shared_future<void> DoneFuture(const Context& ctx, DoneRegistration& reg) {
  auto p = std::make_shared<std::promise<void>>();
  std::shared_future<void> f = p->get_future().share();
  reg = ctx.OnDone([p] { p->set_value(); });
  return f;
}

TEST(ContextTest, BackgroundNeverDone) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Cause());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_TRUE(bg.SleepFor(1ms));
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  EXPECT_TRUE(bg.Wait(cv, lock, [] { return true; }));
}

TEST(ContextTest, CancelFirstCauseWins) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_FALSE(ctx.Done());
  Error why = Error::New("user pressed stop");
  cancel.Cancel(why);
  cancel.Cancel(Error::New("later"));
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.Err() == ErrCanceled);
  EXPECT_TRUE(ctx.Cause() == why);

  auto [plain, cancelPlain] = WithCancel(Context::Background());
  cancelPlain.Cancel(Error());
  EXPECT_TRUE(plain.Cause() == ErrCanceled);
}

TEST(ContextTest, CancelReachesDescendantsOnly) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrandchild] = WithTimeout(child, 1h);
  auto [sibling, cancelSibling] = WithCancel(parent);

  cancelChild.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(grandchild.Err() == ErrCanceled);
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());

  Error why = Error::New("shutting down");
  cancelParent.Cancel(why);
  EXPECT_TRUE(sibling.Done());
  EXPECT_TRUE(sibling.Cause() == why);
  // Already cancelled: keeps its own cause.
  EXPECT_TRUE(child.Cause() == ErrCanceled);

  // A child of a done context starts done, with the parent's reason.
  auto [late, cancelLate] = WithCancel(parent);
  EXPECT_TRUE(late.Done());
  EXPECT_TRUE(late.Cause() == why);
}

TEST(ContextTest, DroppingCancelerCancels) {
  Context ctx;
  {
    auto [c, cancel] = WithCancel(Context::Background());
    ctx = c;
    EXPECT_FALSE(ctx.Done());
  }
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.Err() == ErrCanceled);

  // Assigning over a canceler ends the context it held, not the new one.
  auto [first, cancelFirst] = WithCancel(Context::Background());
  auto [second, cancelSecond] = WithCancel(Context::Background());
  Canceler held = std::move(cancelFirst);
  cancelFirst.Cancel();  // moved-from: does nothing
  EXPECT_FALSE(first.Done());
  held = std::move(cancelSecond);
  EXPECT_TRUE(first.Done());
  EXPECT_FALSE(second.Done());
  held.Cancel();
  EXPECT_TRUE(second.Done());
}

TEST(ContextTest, EarliestDeadlineWins) {
  auto now = Clock::now();
  auto [parent, c1] = WithDeadline(Context::Background(), now + 1h);
  auto [later, c2] = WithDeadline(parent, now + 2h);
  auto [sooner, c3] = WithDeadline(parent, now + 30min);
  auto [plain, c4] = WithCancel(sooner);
  EXPECT_EQ(parent.Deadline(), now + 1h);
  EXPECT_EQ(later.Deadline(), now + 1h);
  EXPECT_EQ(sooner.Deadline(), now + 30min);
  EXPECT_EQ(plain.Deadline(), now + 30min);
}

TEST(ContextTest, PastDeadlineIsDoneAtOnce) {
  auto [ctx, cancel] = WithDeadline(Context::Background(), Clock::now() - 1s);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.Err() == ErrDeadlineExceeded);
  EXPECT_TRUE(IsTimeout(ctx.Err()));
  cancel.Cancel(Error::New("too late"));
  EXPECT_TRUE(ctx.Cause() == ErrDeadlineExceeded);
}

TEST(ContextTest, DeadlineFiresWithoutWaiter) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [ctx, cancel] = WithTimeout(parent, 5ms);
  auto [child, cancelChild] = WithCancel(ctx);
  DoneRegistration reg;
  std::shared_future<void> done = DoneFuture(child, reg);
  ASSERT_EQ(done.wait_for(kHang), std::future_status::ready);
  EXPECT_TRUE(ctx.Err() == ErrDeadlineExceeded);
  EXPECT_TRUE(ctx.Cause() == ErrDeadlineExceeded);
  EXPECT_TRUE(child.Err() == ErrDeadlineExceeded);
  EXPECT_FALSE(parent.Done());
}

TEST(ContextTest, PassedDeadlineIsDoneBeforeTheTimerFires) {
  // Hold the one timer thread inside a deadline callback, as a loaded
  // machine might keep it from running. A deadline that passes before its
  // callback is registered runs the callback on this thread instead (which
  // must not wait then): such a try is made again with a later deadline.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  struct Release {
    std::promise<void>& p;
    ~Release() { p.set_value(); }
  };
  std::vector<std::pair<Context, Canceler>> blockers;
  std::vector<DoneRegistration> holds;
  Release letGo{release};  // before the holds go, whatever ends the test
  const std::thread::id self = std::this_thread::get_id();
  bool held = false;
  for (auto wait = 1ms; !held && wait < kHang; wait *= 2) {
    auto entered = std::make_shared<std::promise<bool>>();
    blockers.push_back(WithTimeout(Context::Background(), wait));
    holds.push_back(blockers.back().first.OnDone([entered, released, self] {
      bool timerThread = std::this_thread::get_id() != self;
      entered->set_value(timerThread);
      if (timerThread) released.wait();
    }));
    auto onTimer = entered->get_future();
    ASSERT_EQ(onTimer.wait_for(kHang), std::future_status::ready);
    held = onTimer.get();
  }
  ASSERT_TRUE(held);

  auto [ctx, cancel] = WithTimeout(Context::Background(), 2ms);
  // The timer thread is held, so only the context's own reading of its
  // deadline can make it done.
  ASSERT_TRUE(testkit::WaitUntil([&] { return ctx.Done(); }, "the context past its deadline to be done"));
  EXPECT_TRUE(ctx.Err() == ErrDeadlineExceeded);
  auto [child, cancelChild] = WithCancel(ctx);
  EXPECT_TRUE(child.Done());
  // What Err() said holds once the context is cancelled for good.
  cancel.Cancel(Error::New("late cancel"));
  EXPECT_TRUE(ctx.Err() == ErrDeadlineExceeded);
  EXPECT_TRUE(ctx.Cause() == ErrDeadlineExceeded);
}

TEST(ContextTest, ManyDeadlinesFireInAnyOrder) {
  // Later-added, earlier deadlines must not wait behind earlier-added ones.
  auto [slow, c1] = WithTimeout(Context::Background(), 1h);
  std::vector<std::pair<Context, Canceler>> fast;
  for (int i = 0; i < 20; ++i) fast.push_back(WithTimeout(Context::Background(), (20 - i) * 1ms));
  for (auto& [ctx, cancel] : fast) {
    DoneRegistration reg;
    ASSERT_EQ(DoneFuture(ctx, reg).wait_for(kHang), std::future_status::ready);
    EXPECT_TRUE(ctx.Err() == ErrDeadlineExceeded);
  }
  EXPECT_FALSE(slow.Done());
}

TEST(ContextTest, DeadlineAfterADroppedEarlierOneFires) {
  // The timer thread still sleeps towards the dropped deadline; the later
  // one is its to find when it wakes.
  for (int i = 0; i < 3; ++i) {
    auto [early, cancelEarly] = WithTimeout(Context::Background(), 20ms);
    cancelEarly.Cancel();
    auto [ctx, cancel] = WithTimeout(Context::Background(), 40ms);
    DoneRegistration reg;
    ASSERT_EQ(DoneFuture(ctx, reg).wait_for(kHang), std::future_status::ready);
    EXPECT_TRUE(ctx.Err() == ErrDeadlineExceeded);
  }
}

TEST(ContextTest, WaitWakesOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::mutex mu;
  std::condition_variable_any cv;
  bool ready = false;
  std::atomic<bool> waiting{false};
  auto result = std::async(std::launch::async, [&, ctx = ctx] {
    std::unique_lock lock(mu);
    waiting = true;
    return ctx.Wait(cv, lock, [&] { return ready; });
  });
  while (!waiting) std::this_thread::yield();
  cancel.Cancel();
  ASSERT_EQ(result.wait_for(kHang), std::future_status::ready);
  EXPECT_FALSE(result.get());
}

TEST(ContextTest, WaitWakesAtDeadline) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5ms);
  std::mutex mu;
  std::condition_variable_any cv;
  auto result = std::async(std::launch::async, [&, ctx = ctx] {
    std::unique_lock lock(mu);
    return ctx.Wait(cv, lock, [] { return false; });
  });
  ASSERT_EQ(result.wait_for(kHang), std::future_status::ready);
  EXPECT_FALSE(result.get());
  EXPECT_TRUE(ctx.Err() == ErrDeadlineExceeded);
}

TEST(ContextTest, WaitReturnsWhenConditionHolds) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::mutex mu;
  std::condition_variable_any cv;
  int value = 0;
  auto result = std::async(std::launch::async, [&, ctx = ctx] {
    std::unique_lock lock(mu);
    return ctx.Wait(cv, lock, [&] { return value == 3; });
  });
  for (int i = 0; i < 3; ++i) {
    std::lock_guard lock(mu);
    ++value;
    cv.notify_all();
  }
  ASSERT_EQ(result.wait_for(kHang), std::future_status::ready);
  EXPECT_TRUE(result.get());
  EXPECT_FALSE(ctx.Done());

  // A done context with a true condition still reports the condition.
  cancel.Cancel();
  std::unique_lock lock(mu);
  EXPECT_TRUE(ctx.Wait(cv, lock, [&] { return value == 3; }));
  EXPECT_FALSE(ctx.WaitUntil(cv, lock, Clock::now() + 1h, [] { return false; }));
}

TEST(ContextTest, WaitUntilTimesOut) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  EXPECT_FALSE(ctx.WaitUntil(cv, lock, Clock::now() + 1ms, [] { return false; }));
  EXPECT_FALSE(ctx.Done());
}

TEST(ContextTest, SleepForEndsOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_TRUE(ctx.SleepFor(1ms));
  auto slept = std::async(std::launch::async, [ctx = ctx] { return ctx.SleepFor(1h); });
  cancel.Cancel();
  ASSERT_EQ(slept.wait_for(kHang), std::future_status::ready);
  EXPECT_FALSE(slept.get());
  EXPECT_FALSE(ctx.SleepFor(1h));  // already done: returns at once
}

TEST(ContextTest, OnDoneRunsOnceAndUnregisters) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int calls = 0;
  int droppedCalls = 0;
  DoneRegistration reg = ctx.OnDone([&] { ++calls; });
  {
    DoneRegistration dropped = ctx.OnDone([&] { ++droppedCalls; });
  }
  cancel.Cancel();
  cancel.Cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(droppedCalls, 0);

  int immediate = 0;
  DoneRegistration after = ctx.OnDone([&] { ++immediate; });
  EXPECT_EQ(immediate, 1);

  DoneRegistration never = Context::Background().OnDone([] { FAIL(); });
  DoneRegistration moved = std::move(reg);
}

TEST(ContextTest, ConcurrentCancelsAgreeOnCause) {
  for (int round = 0; round < 20; ++round) {
    auto [parent, cancelParent] = WithCancel(Context::Background());
    auto [ctx, cancel] = WithTimeout(parent, 1ms);
    std::vector<Error> causes;
    for (int i = 0; i < 4; ++i) causes.push_back(Error::New("cause"));
    std::atomic<int> seen{0};
    DoneRegistration reg = ctx.OnDone([&] { ++seen; });
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        if (i == 0) {
          cancelParent.Cancel(causes[i]);
        } else {
          cancel.Cancel(causes[i]);
        }
        (void)ctx.Err();
      });
    }
    threads.clear();
    EXPECT_TRUE(ctx.Done());
    EXPECT_EQ(seen.load(), 1);
    Error cause = ctx.Cause();
    bool known = cause == ErrDeadlineExceeded;
    for (const Error& c : causes) known = known || cause == c;
    EXPECT_TRUE(known);
    EXPECT_TRUE(ctx.Cause() == cause);
  }
}

}  // namespace
}  // namespace zelk::base

namespace zelk::base {
namespace {

// A context held by a static that was made before the first deadline is
// destroyed after the timer; exit must still be clean.
void OutliveTimerAndExit() {
  static std::pair<Context, Canceler> holder;
  holder = WithTimeout(Context::Background(), std::chrono::hours(1));
  auto [child, cancel] = WithTimeout(holder.first, std::chrono::milliseconds(1));
  DoneRegistration reg;
  DoneFuture(child, reg).wait();
  std::exit(0);
}

TEST(ContextDeathTest, DeadlineContextMayOutliveTheTimer) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // fresh process, fresh statics
  EXPECT_EXIT(OutliveTimerAndExit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zelk::base
