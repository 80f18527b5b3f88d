#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <new>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "base/mutex.h"
#include "base/sanitizers.h"
#include "loop/clock.h"
#include "loop/loop.h"
#include "loop/pool.h"
#include "loop/wait.h"
#include "testkit/no_descriptors.h"
#include "testkit/wait.h"

// Allocations made on a thread that asked to count them.
namespace {
thread_local bool countingNews = false;
thread_local long news = 0;
}  // namespace

// clang's ThreadSanitizer runtime is linked statically with its own
// operator new: there the allocations are not counted.
#if !defined(ZELK_THREAD_SANITIZER)
void* operator new(std::size_t n) {
  if (countingNews) ++news;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace zelk::loop {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

template <class T>
T run(Task<T> task) {
  return BlockOn(std::move(task));
}

TEST(WakerTest, WakeBeforeAndAfterWaitAndFromOtherThreads) {
  auto early = std::make_shared<Waker>();
  early->Wake();
  EXPECT_EQ(run(early->Wait()), kWoken);

  auto late = std::make_shared<Waker>();
  std::jthread t([late] {
    // A late wake, so the wait is under way when it comes.
    std::this_thread::sleep_for(20ms);
    late->Wake();
    late->Wake();  // a second wake does nothing
  });
  EXPECT_EQ(run(late->Wait()), kWoken);
}

TEST(WakerTest, DeadlineAndCancellation) {
  auto w = std::make_shared<Waker>();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run(w->Wait(std::chrono::steady_clock::now() + 30ms)), kDeadline);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);

  // The losing side of || is cancelled: the never-woken waker gives way to
  // the sleep.
  auto never = std::make_shared<Waker>();
  auto v = run([](std::shared_ptr<Waker> n) -> Task<int> {
    auto r = co_await (n->Wait() || Sleep(10ms));
    co_return static_cast<int>(r.index());
  }(never));
  EXPECT_EQ(v, 1);
  never->Wake();  // after the wait ended: harmless
}

// One receiver of a queue fed from another thread: it gets what is pushed,
// returns when the stop is answered by `ready`, and leaves no waker behind
// either way.
TEST(WaitReadyTest, WokenByOwnerAndByStopLeavesNoWaker) {
  base::Mutex mu;
  std::vector<std::shared_ptr<Waker>> waiters;
  std::optional<int> item;
  std::stop_source stop;
  auto ready = [&]() -> std::optional<int> {
    if (stop.stop_requested()) return -1;
    return std::exchange(item, std::nullopt);
  };
  std::jthread feed([&] {
    // A late item, so the wait is under way when it comes.
    std::this_thread::sleep_for(20ms);
    base::MutexLock lock(mu);
    item = 7;
    WakeAll(waiters);
  });
  EXPECT_EQ(run(WaitReady<int>(mu, &waiters, stop.get_token(), ready)), std::optional<int>(7));
  EXPECT_TRUE(waiters.empty());

  std::jthread stopper([&] {
    // A late stop, so the wait is under way when it comes.
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  EXPECT_EQ(run(WaitReady<int>(mu, &waiters, stop.get_token(), ready)), std::optional<int>(-1));
  EXPECT_TRUE(waiters.empty());
}

TEST(WaitAnyTest, TokensInOrderDeadlineAndAlreadyStopped) {
  std::stop_source a, b;
  b.request_stop();
  EXPECT_EQ(run(WaitAny({a.get_token(), b.get_token()})), 1);

  std::stop_source c;
  std::jthread t([&c] {
    // A late stop, so the wait is under way when it comes.
    std::this_thread::sleep_for(20ms);
    c.request_stop();
  });
  EXPECT_EQ(run(WaitAny({a.get_token(), c.get_token()}, std::chrono::steady_clock::now() + 10s)), 1);
  EXPECT_EQ(run(WaitAny({a.get_token()}, std::chrono::steady_clock::now() + 10ms)), kDeadline);
  EXPECT_FALSE(run(Sleep(10s, c.get_token())));
  EXPECT_TRUE(run(Sleep(1ms)));
}

// Starts `task` on the loop; its value arrives in the future.
template <class T>
std::future<T> start(Task<T> task) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  Spawn([](Task<T> t, std::shared_ptr<std::promise<T>> p) -> Task<void> { p->set_value(co_await std::move(t)); }(
                                                              std::move(task), p));
  return f;
}

// Steps `clock` once `n` waits are registered on it, so that an Advance
// never runs ahead of the task it is meant to wake.
void awaitSleepers(ManualClock& clock, size_t n) {
  ASSERT_TRUE(testkit::WaitUntil([&] { return clock.Sleepers() >= n; }, "the waits on the clock"));
  ASSERT_EQ(clock.Sleepers(), n);
}

TEST(ManualClockTest, WakesExactlyTheDueSleepers) {
  auto clock = std::make_shared<ManualClock>();
  auto t0 = clock->Now();
  auto shortWait = start(Sleep(1s, {}, clock));
  auto w = std::make_shared<Waker>();
  auto longWait = start(w->Wait(t0 + 10s, clock));
  awaitSleepers(*clock, 2);

  clock->Advance(999ms);
  EXPECT_EQ(shortWait.wait_for(20ms), std::future_status::timeout);
  clock->Advance(1ms);
  EXPECT_TRUE(shortWait.get());
  EXPECT_EQ(clock->Now(), t0 + 1s);
  EXPECT_EQ(longWait.wait_for(20ms), std::future_status::timeout);
  clock->Advance(9s);
  EXPECT_EQ(longWait.get(), kDeadline);

  // Due already: ends at once, with no Advance.
  EXPECT_EQ(run(WaitAny({std::stop_token{}}, t0, clock)), kDeadline);
  EXPECT_TRUE(run(clock->SleepUntil(clock->Now())));
}

TEST(ManualClockTest, WakeAndStopEndWaitsThatAdvanceThenIgnores) {
  auto clock = std::make_shared<ManualClock>();
  auto w = std::make_shared<Waker>();
  auto woken = start(w->Wait(clock->Now() + 1s, clock));
  std::stop_source stop;
  auto stopped = start(clock->SleepUntil(clock->Now() + 1s, {}, stop.get_token()));
  awaitSleepers(*clock, 2);
  EXPECT_GE(clock->Waiting(), 1u);
  w->Wake();
  stop.request_stop();
  EXPECT_EQ(woken.get(), kWoken);
  EXPECT_FALSE(stopped.get());
  // Ended before their time, they still sleep on the clock, but nobody
  // waits on them: a test that counts waits to step must not count them.
  EXPECT_EQ(clock->Sleepers(), 2u);
  EXPECT_EQ(clock->Waiting(), 0u);
  clock->Advance(1min);  // the ended waits are dropped, not completed again
  EXPECT_EQ(clock->Sleepers(), 0u);

  // Callbacks run once due; one already due is refused, not run.
  int calls = 0;
  EXPECT_TRUE(clock->CallAt(clock->Now() + 1s, [&calls] { ++calls; }));
  EXPECT_FALSE(clock->CallAt(clock->Now(), [&calls] { ++calls; }));
  clock->Advance(1s);
  clock->Advance(1s);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(SteadyClock()->CallAt(TimePoint::max(), [] {}));
}

// The time of day moves with Advance and alone with SetWall (either way, as
// a set system clock does), which leaves the monotonic time and its sleepers.
TEST(ManualClockTest, WallTimeStepsWithAdvanceAndJumpsAlone) {
  auto day = std::chrono::sys_days(std::chrono::year(2026) / 3 / 1) + 12h;
  auto clock = std::make_shared<ManualClock>(day);
  EXPECT_EQ(std::make_shared<ManualClock>()->Wall(), ManualClock::kWallStart);
  auto t0 = clock->Now();
  EXPECT_EQ(clock->Wall(), day);
  clock->Advance(90min);
  EXPECT_EQ(clock->Wall(), day + 90min);
  EXPECT_EQ(clock->Now(), t0 + 90min);

  auto w = std::make_shared<Waker>();
  auto waiting = start(w->Wait(clock->Now() + 1s, clock));
  awaitSleepers(*clock, 1);
  clock->SetWall(day - 24h);
  EXPECT_EQ(clock->Wall(), day - 24h);
  EXPECT_EQ(clock->Now(), t0 + 90min);
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  clock->Advance(1s);
  EXPECT_EQ(waiting.get(), kDeadline);
  EXPECT_EQ(clock->Wall(), day - 24h + 1s);

  auto sys = std::chrono::system_clock::now();
  EXPECT_LE(sys - 1min, Wall(nullptr));
  EXPECT_LE(sys - 1min, SteadyClock()->Wall());
}

// A thread outside the loop waits on the clock it is given: a hand-stepped
// one ends the wait only when moved there, and a stopped token wins.
TEST(BlockUntilTest, EndsAtTheClocksDeadlineOrTheToken) {
  auto clock = std::make_shared<ManualClock>();
  std::stop_source never;
  auto ended = std::async(std::launch::async, [&] { return BlockUntil(never.get_token(), clock->Now() + 5s, clock); });
  awaitSleepers(*clock, 1);
  clock->Advance(5s - 1ns);
  EXPECT_EQ(ended.wait_for(20ms), std::future_status::timeout);
  clock->Advance(1ns);
  EXPECT_FALSE(ended.get());

  std::stop_source stop;
  auto stopped = std::async(std::launch::async, [&] { return BlockUntil(stop.get_token(), clock->Now() + 5s, clock); });
  awaitSleepers(*clock, 1);
  stop.request_stop();
  EXPECT_TRUE(stopped.get());
  EXPECT_TRUE(BlockUntil(stop.get_token(), clock->Now(), clock));    // stopped beats due
  EXPECT_FALSE(BlockUntil(never.get_token(), clock->Now(), clock));  // due at once

  for (const std::shared_ptr<Clock>& steady : {std::shared_ptr<Clock>(), SteadyClock()}) {
    auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(BlockUntil(never.get_token(), before + 20ms, steady));
    EXPECT_GE(std::chrono::steady_clock::now() - before, 20ms);
    EXPECT_TRUE(BlockUntil(stop.get_token(), before + 1h, steady));
  }
}

// A poll waits what is left, rounded up, on the real clock; on a hand-stepped
// one it wakes within a slice to look at the clock again.
TEST(PollTimeoutTest, WhatIsLeftOrASliceOnAHandSteppedClock) {
  auto manual = std::make_shared<ManualClock>();
  auto steady = std::chrono::steady_clock::now();
  struct Case {
    const char* name;
    std::optional<TimePoint> deadline;
    std::shared_ptr<Clock> clock;
    int least, most;
  } cases[] = {
      {"no deadline", std::nullopt, manual, -1, -1},
      {"manual, far", manual->Now() + 5s, manual, 10, 10},
      {"manual, within the slice", manual->Now() + 3ms + 1ns, manual, 4, 4},
      {"manual, due", manual->Now(), manual, 0, 0},
      {"manual, past", manual->Now() - 1h, manual, 0, 0},
      {"steady", steady + 1h, nullptr, 3'500'000, 3'600'000},
      {"steady clock", steady + 1h, SteadyClock(), 3'500'000, 3'600'000},
      {"steady, past", steady - 1s, nullptr, 0, 0},
  };
  for (const auto& c : cases) {
    int t = PollTimeout(c.deadline, c.clock);
    EXPECT_GE(t, c.least) << c.name;
    EXPECT_LE(t, c.most) << c.name;
  }
}

// A context's deadline on a hand-stepped clock ends it as a deadline
// (ErrDeadlineExceeded), only once the clock gets there; the parent and the
// caller's canceler still end it first; the steady clock keeps the
// context's own deadline.
TEST(WithDeadlineTest, EndsWhenTheClockGetsThere) {
  auto clock = std::make_shared<ManualClock>();
  auto [ctx, cancel] = WithDeadline(base::Context::Background(), clock->Now() + 2s, clock);
  EXPECT_FALSE(ctx.Deadline());
  clock->Advance(2s - 1ns);
  EXPECT_FALSE(ctx.Done());
  clock->Advance(1ns);
  ASSERT_TRUE(ctx.Done());
  EXPECT_TRUE(base::Is(ctx.Err(), base::ErrDeadlineExceeded)) << ctx.Err();
  EXPECT_TRUE(base::Is(ctx.Cause(), base::ErrDeadlineExceeded)) << ctx.Cause();

  auto [past, cancelPast] = WithDeadline(base::Context::Background(), clock->Now(), clock);
  EXPECT_TRUE(base::Is(past.Err(), base::ErrDeadlineExceeded));

  auto [parent, cancelParent] = base::WithCancel(base::Context::Background());
  auto [child, cancelChild] = WithDeadline(parent, clock->Now() + 1s, clock);
  cancelParent.Cancel();
  EXPECT_TRUE(base::Is(child.Err(), base::ErrCanceled));
  clock->Advance(1s);  // too late to change what the child said
  EXPECT_TRUE(base::Is(child.Err(), base::ErrCanceled));

  base::Context dropped;
  {
    auto [c, dropMe] = WithDeadline(base::Context::Background(), clock->Now() + 1s, clock);
    dropped = c;
  }
  EXPECT_TRUE(base::Is(dropped.Err(), base::ErrCanceled));

  auto deadline = std::chrono::steady_clock::now() + 1h;
  for (const std::shared_ptr<Clock>& steady : {std::shared_ptr<Clock>(), SteadyClock()}) {
    auto [real, cancelReal] = WithDeadline(base::Context::Background(), deadline, steady);
    EXPECT_EQ(real.Deadline(), deadline);
    EXPECT_FALSE(real.Done());
  }
}

TEST(WaitAnyTest, ManyWaitsAreTimersNotThreads) {
  // A thousand tasks waiting at once cost no thread each.
  std::stop_source stop;
  std::atomic<int> ended{0};
  for (int i = 0; i < 1000; ++i) {
    Spawn([](std::stop_token t, std::atomic<int>* n) -> Task<void> {
      std::vector<std::stop_token> tokens{t};
      co_await WaitAny(std::move(tokens), std::chrono::steady_clock::now() + 60s);
      ++*n;
    }(stop.get_token(), &ended));
  }
  stop.request_stop();
  EXPECT_TRUE(testkit::WaitUntil([&] { return ended.load() == 1000; }, "every wait to end"));
}

TEST(PoolTest, RunsBlockingCallsAndRefusesWhenFull) {
  Pool pool(1, 2);
  EXPECT_EQ(*run(pool.Run([] { return 42; })), 42);

  std::promise<void> release;
  auto gate = release.get_future().share();
  ASSERT_TRUE(pool.TryPost([gate] { gate.wait(); }));  // occupies the worker
  ASSERT_TRUE(testkit::WaitUntil([&] { return pool.Queued() == 0; }, "the worker to take the call"));
  ASSERT_TRUE(pool.TryPost([] {}));
  ASSERT_TRUE(pool.TryPost([] {}));
  auto full = run(pool.Run([] { return 1; }));
  ASSERT_FALSE(full.ok());
  EXPECT_TRUE(base::Is(full.error(), ErrPoolFull));
  release.set_value();
}

TEST(PoolTest, StopDropsQueuedCallsAndJoinsTheWorkers) {
  Pool pool(1, 4);
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.TryPost([gate, &ran] {
    gate.wait();
    ++ran;
  }));
  ASSERT_TRUE(testkit::WaitUntil([&] { return pool.Queued() == 0; }, "the worker to take the call"));
  ASSERT_TRUE(pool.TryPost([&ran] { ++ran; }));
  std::jthread opener([&release] {
    // The running call ends only after Stop has begun.
    std::this_thread::sleep_for(20ms);
    release.set_value();
  });
  EXPECT_TRUE(pool.Stop(10s));
  EXPECT_EQ(ran.load(), 1) << "the queued call was dropped, the running one finished";
  EXPECT_FALSE(pool.TryPost([] {}));
}

// A call that must run waits out a full queue, but not a stopped pool,
// which will never take it.
TEST(PoolTest, RunWhenRoomWaitsOutAFullQueueButNotAStoppedPool) {
  Pool pool(1, 1);
  std::promise<void> release;
  auto gate = release.get_future().share();
  ASSERT_TRUE(pool.TryPost([gate] { gate.wait(); }));
  ASSERT_TRUE(testkit::WaitUntil([&] { return pool.Queued() == 0; }, "the worker to take the call"));
  ASSERT_TRUE(pool.TryPost([] {}));  // the queue is full now
  std::jthread opener([&release] {
    // Room comes only later, so the call has to wait for it.
    std::this_thread::sleep_for(150ms);
    release.set_value();
  });
  auto got = BlockOn(pool.RunWhenRoom([] { return 7; }, std::stop_token{}));
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, 7);
  EXPECT_TRUE(pool.Stop(10s));
  auto stopped = BlockOn(pool.RunWhenRoom([] { return 8; }, std::stop_token{}));
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(base::Is(stopped.error(), ErrPoolFull));
}

TEST(PoolTest, AWorkerLetGoOutlivesItsPool) {
  std::promise<void> release;
  auto gate = release.get_future().share();
  auto returned = std::make_shared<std::promise<void>>();
  auto done = returned->get_future();
  {
    Pool pool(1, 4);
    ASSERT_TRUE(pool.TryPost([gate, returned] {
      gate.wait();
      returned->set_value();
    }));
    ASSERT_TRUE(testkit::WaitUntil([&] { return pool.Queued() == 0; }, "the worker to take the call"));
    EXPECT_FALSE(pool.Stop(10ms)) << "the worker is still inside its call";
  }
  // The pool is gone; the worker finishes its call and leaves on its own.
  release.set_value();
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
  std::this_thread::sleep_for(20ms);
}

// Holds the calls it is given on their workers until opened. Declared after
// the futures that wait for those calls, it opens as the test ends, so that
// a failed test does not wait for them for good.
struct Gate {
  std::promise<void> release;
  std::shared_future<void> opened = release.get_future().share();
  std::atomic<int> entered{0};
  std::once_flag once;
  ~Gate() { open(); }
  void open() {
    std::call_once(once, [this] { release.set_value(); });
  }
  std::function<int()> call(int v) {
    return [this, v] {
      ++entered;
      opened.wait();
      return v;
    };
  }
  ::testing::AssertionResult waitEntered(int n) {
    return testkit::WaitUntil([&] { return entered >= n; }, "calls to reach their workers");
  }
};

// A share lets its user hold only so many workers and places in the queue;
// what comes over waits for room in order, and a caller that gives up
// leaves no place taken. A call whose caller gave up counts until it has
// returned, as it holds its worker until then.
TEST(ShareTest, BoundsItsUserAndQueuesTheRestInOrder) {
  Pool lane(2, 16);
  auto share = std::make_shared<Share>(lane, 2);
  std::future<base::Result<int>> first, second, waiting, next;
  Gate gate;
  std::stop_source givesUp;
  first = std::async(std::launch::async, [&] { return BlockOn(share->Run(gate.call(1), givesUp.get_token())); });
  second = std::async(std::launch::async, [&] { return BlockOn(share->Run(gate.call(2))); });
  ASSERT_TRUE(gate.waitEntered(2));
  EXPECT_EQ(share->InUse(), 2u);
  givesUp.request_stop();
  auto gaveUp = first.get();
  ASSERT_FALSE(gaveUp.ok());
  EXPECT_TRUE(base::Is(gaveUp.error(), base::ErrCanceled));
  EXPECT_EQ(share->InUse(), 2u) << "the abandoned call still holds its worker";

  // Over the share: these wait without a worker or a queue place.
  std::stop_source third;
  waiting = std::async(std::launch::async, [&] { return BlockOn(share->Run(gate.call(3), third.get_token())); });
  next = std::async(std::launch::async, [&] { return BlockOn(share->Run([] { return 4; })); });
  EXPECT_TRUE(testkit::HoldsFor([&] { return lane.Queued() == 0; }, 100ms, "nothing queued in the lane"));
  EXPECT_FALSE(share->TryPost([] {})) << "the share is full";
  third.request_stop();  // leaves the line; the one behind it moves up
  auto stopped = waiting.get();
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(base::Is(stopped.error(), base::ErrCanceled));
  EXPECT_EQ(gate.entered.load(), 2) << "a caller that gave up while waiting never ran";
  gate.open();
  EXPECT_EQ(*second.get(), 2);
  EXPECT_EQ(*next.get(), 4);
  EXPECT_TRUE(testkit::WaitUntil([&] { return share->InUse() == 0; }, "every place of the share back"));
  EXPECT_TRUE(lane.Stop(10s));
}

// Work held in one lane never delays another lane.
TEST(ShareTest, AFullLaneRefusesAndLeavesTheOthersFree) {
  Pool lookups(2, 2);
  Pool scans(1, 4);
  auto share = std::make_shared<Share>(lookups, 100);
  std::vector<std::future<base::Result<int>>> held;
  Gate gate;
  auto hold = [&](int i) {
    held.push_back(std::async(std::launch::async, [&, i] { return BlockOn(share->Run(gate.call(i))); }));
  };
  hold(0);
  hold(1);
  ASSERT_TRUE(gate.waitEntered(2));
  hold(2);
  hold(3);
  ASSERT_TRUE(testkit::WaitUntil([&] { return lookups.Queued() == 2; }, "two calls queued"));
  auto refused = BlockOn(share->Run([] { return 9; }));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(base::Is(refused.error(), ErrPoolFull));
  auto scan = std::async(std::launch::async, [&] { return BlockOn(scans.Run([] { return 7; })); });
  ASSERT_EQ(scan.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(*scan.get(), 7);
  gate.open();
  for (auto& f : held) EXPECT_TRUE(f.get().ok());
  EXPECT_TRUE(testkit::WaitUntil([&] { return share->InUse() == 0; }, "the refused call's place back"));
}

TEST(LoopTest, StopJoinsTheThreadsAndLeavesWaitingTasksAlone) {
  std::atomic<bool> started{false};
  std::atomic<bool> resumed{false};
  std::stop_source later;
  {
    Loop l(2);
    boost::asio::co_spawn(
        boost::asio::make_strand(l.IOContext()),
        [](std::stop_token t, std::atomic<bool>* in, std::atomic<bool>* out) -> Task<void> {
          std::vector<std::stop_token> tokens{t};
          // The stop below joins this thread only after the handler has
          // reached the wait, so seeing this is seeing the task waiting.
          *in = true;
          co_await WaitAny(std::move(tokens));
          *out = true;
        }(later.get_token(), &started, &resumed),
        boost::asio::detached);
    ASSERT_TRUE(testkit::WaitUntil([&] { return started.load(); }, "the task to start waiting"));
    l.Stop();
    l.Stop();
    // A wake-up after the stop is queued and never run; the loop's end
    // frees the task.
    later.request_stop();
    EXPECT_TRUE(testkit::HoldsFor([&] { return !resumed.load(); }, 50ms, "the task left alone"));
  }
  EXPECT_FALSE(resumed.load());
}

// One running thread stuck in a handler, as a blocking call made on the loop
// by mistake would be: the standby runs what is queued behind it, turn after
// turn while the handler stays stuck.
TEST(LoopTest, AStuckHandlerLeavesTheStandbyToRunTheRest) {
  Loop l(1, Standby{20ms, 100ms});
  std::promise<void> release;
  std::shared_future<void> held = release.get_future().share();
  std::atomic<bool> entered{false};
  boost::asio::post(l.IOContext(), [&entered, held] {
    entered = true;
    held.wait();
  });
  ASSERT_TRUE(testkit::WaitUntil([&] { return entered.load(); }, "the handler to get stuck"));
  std::atomic<int> ran{0};
  boost::asio::post(l.IOContext(), [&ran] { ++ran; });
  EXPECT_TRUE(testkit::WaitUntil([&] { return ran.load() == 1; }, "the handler behind the stuck one"));
  ASSERT_TRUE(testkit::WaitUntil([&] { return l.StandbyTurns() >= 3; }, "the standby's third turn"));
  boost::asio::post(l.IOContext(), [&ran] { ++ran; });
  EXPECT_TRUE(testkit::WaitUntil([&] { return ran.load() == 2; }, "a handler in a later turn"));

  release.set_value();
  boost::asio::post(l.IOContext(), [&ran] { ++ran; });
  EXPECT_TRUE(testkit::WaitUntil([&] { return ran.load() == 3; }, "a handler after the stuck one came back"));
  l.Stop();
}

// Registering `count` descriptors with `l` (eventfds, closed again at the
// end): how many allocations the registrations made.
long allocationsToRegister(Loop& l, int count) {
  std::vector<boost::asio::posix::stream_descriptor> ds;
  ds.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) ds.emplace_back(l.IOContext());
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) fds.push_back(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  news = 0;
  countingNews = true;
  for (int i = 0; i < count; ++i) ds[static_cast<size_t>(i)].assign(fds[static_cast<size_t>(i)]);
  countingNews = false;
  return news;
}

TEST(LoopTest, ReservedDescriptorsRegisterWithoutAllocating) {
#if defined(ZELK_THREAD_SANITIZER)
  GTEST_SKIP() << "allocations are not counted under ThreadSanitizer";
#endif
  constexpr int kCount = 300;
  struct Case {
    const char* name;
    bool reserve;
  };
  for (const Case& c : {Case{"made one at a time", false}, Case{"made ahead", true}}) {
    SCOPED_TRACE(c.name);
    Loop l(1);
    // A first registration makes one state, which later ones reuse.
    EXPECT_EQ(allocationsToRegister(l, 1), 1);
    if (c.reserve) {
      l.ReserveDescriptors(kCount);
      news = 0;
      countingNews = true;
      l.ReserveDescriptors(kCount);  // room already: nothing more
      l.ReserveDescriptors(1);
      countingNews = false;
      EXPECT_EQ(news, 0);
      EXPECT_GE(l.DescriptorRoom(), static_cast<size_t>(kCount));
    }
    long made = allocationsToRegister(l, kCount);
    if (c.reserve) {
      EXPECT_EQ(made, 0);
    } else {
      EXPECT_GE(made, kCount - 1);
    }
  }
}

// With the descriptor table full the reactor cannot be made: asking for room
// then is a no-op, not a throw, and room comes once descriptors are free.
TEST(LoopTest, RoomWithTheDescriptorTableFullIsLeftForLater) {
  if (!testkit::kDescriptorExhaustionTestable) GTEST_SKIP() << "sanitizer checks need free descriptors";
  Loop l(1);
  {
    testkit::NoNewDescriptors full;
    ASSERT_TRUE(full.ok());
    l.ReserveDescriptors(100);
  }
  EXPECT_EQ(l.DescriptorRoom(), 0u);
  l.ReserveDescriptors(100);
  EXPECT_GE(l.DescriptorRoom(), 100u);
}

TEST(SpawnTest, AnEscapedExceptionBecomesAnError) {
  std::promise<base::Error> p;
  Spawn(
      []() -> Task<void> {
        throw std::runtime_error("boom");
        co_return;
      }(),
      [&p](base::Error err) { p.set_value(err); });
  auto err = p.get_future().get();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "loop: task failed: boom");
}

// The names of this process's threads.
std::vector<std::string> threadNames() {
  std::vector<std::string> names;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  ::closedir(d);
  return names;
}

// Destroyed with the process's statics, after main: a loop or worker thread
// still alive then could run a task or a call among globals already gone.
struct NoLoopThreadAtExit {
  ~NoLoopThreadAtExit() {
    for (const std::string& name : threadNames()) {
      if (name == "zelk-loop" || name == "zelk-worker") {
        std::string line = "a " + name + " thread runs while the statics are destroyed\n";
        (void)!::write(2, line.data(), line.size());
        ::_exit(3);
      }
    }
  }
};

constexpr const char* kEndCase = "ZELK_LOOP_TEST_END_CASE";

// Run only in a child started by the test below: leaves work behind on the
// default loop or its pool, as a test or a command may, and returns.
TEST(ProgramEndTest, DISABLED_LeaveWorkBehind) {
  static NoLoopThreadAtExit check;
  std::string which = std::getenv(kEndCase) ? std::getenv(kEndCase) : "";
  if (which == "busy task") {
    // Always ready to run again: the loop never runs dry by itself.
    Spawn([]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      for (;;) co_await boost::asio::post(ex, boost::asio::use_awaitable);
    }());
  } else if (which == "stuck worker") {
    auto never = std::make_shared<std::promise<void>>();
    ASSERT_TRUE(DefaultPool().TryPost([never] { never->get_future().wait(); }));
    Spawn([]() -> Task<void> { co_await Sleep(std::chrono::hours(1), std::stop_token()); }());
  } else {
    FAIL() << "unknown case " << which;
  }
}

TEST(ProgramEndTest, NoLoopOrWorkerThreadRunsOnceMainHasReturned) {
  for (std::string which : {"busy task", "stuck worker"}) {
    SCOPED_TRACE(which);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back(std::string(kEndCase) + "=" + which);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe", filter = "--gtest_filter=ProgramEndTest.DISABLED_LeaveWorkBehind",
                disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
    int err[2];
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(err[1], 2);
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    ::close(err[1]);
    int status = -1;
    bool ended = testkit::WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, "the child to end");
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    std::string said;
    char buf[4096];
    for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
    ::close(err[0]);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << ": " << said;
  }
}

}  // namespace
}  // namespace zelk::loop
