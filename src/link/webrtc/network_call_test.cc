/*
 * Tests CallOnNetwork against a network thread the test runs by hand and a manual clock, covering
 * each way a call can end: a value, the operation's own error, cancellation, a refused post, a
 * dropped operation and the time bound passing. FakeNetwork holds posted functions until the test
 * runs or drops them. Start spawns the waiting task and records its result in an Outcome that the
 * test polls from its own thread. A last test runs Answer against a real API whose network thread
 * is held busy.
 */
#include "link/webrtc/network_call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/mutex.h"
#include "link/webrtc/answer.h"
#include "loop/clock.h"
#include "loop/loop.h"
#include "rtc/api.h"
#include "testkit/wait.h"

namespace zelk::link {
namespace {

// A network thread the test drives by hand: posted functions wait in a
// queue until the test runs or drops them.
struct FakeNetwork {
  base::Mutex mu;
  std::deque<std::function<void()>> queue ZELK_GUARDED_BY(mu);
  // When set, Post refuses the way a stopped network thread does, so CallOnNetwork returns at once
  // without waiting.
  bool refuse ZELK_GUARDED_BY(mu) = false;

  PostFunc Post() {
    return [this](std::function<void()> fn) {
      base::MutexLock lock(mu);
      if (refuse) return false;
      queue.push_back(std::move(fn));
      return true;
    };
  }
  size_t Queued() {
    base::MutexLock lock(mu);
    return queue.size();
  }
  // The queue is swapped out under the lock and run after it is released, so a function posted
  // while these run waits for the next RunAll.
  void RunAll() {
    std::deque<std::function<void()>> q;
    {
      base::MutexLock lock(mu);
      q.swap(queue);
    }
    for (auto& fn : q) fn();
  }
  // Destroying the queued closures unrun releases the last reference to each call's WakeOnDrop,
  // which wakes the task; it finds no result and reports ErrNetworkStopped.
  void DropAll() {
    std::deque<std::function<void()>> q;
    {
      base::MutexLock lock(mu);
      q.swap(queue);
    }
  }
};

// The outcome of one call, set by the task that awaited it.
struct Outcome {
  base::Mutex mu;
  std::optional<base::Result<int>> result ZELK_GUARDED_BY(mu);
  bool Done() {
    base::MutexLock lock(mu);
    return result.has_value();
  }
  base::Result<int> Get() {
    base::MutexLock lock(mu);
    return *result;
  }
};

// The coroutine lambda takes everything as parameters, not captures: a coroutine frame keeps
// copies of its parameters, but the temporary lambda and its captures are gone after the call.
std::shared_ptr<Outcome> Start(PostFunc post, base::Context ctx, std::function<base::Result<int>()> op,
                               std::function<void(int&)> abandon, std::shared_ptr<loop::Clock> clock) {
  auto out = std::make_shared<Outcome>();
  auto task = [](std::shared_ptr<Outcome> out, PostFunc post, base::Context ctx, std::function<base::Result<int>()> op,
                 std::function<void(int&)> abandon, std::shared_ptr<loop::Clock> clock) -> loop::Task<void> {
    auto call = CallOnNetwork<int>(std::move(post), std::move(ctx), "step", std::move(op), std::move(abandon),
                                   std::move(clock));
    auto r = co_await std::move(call);
    base::MutexLock lock(out->mu);
    out->result.emplace(std::move(r));
  };
  loop::Spawn(task(out, std::move(post), std::move(ctx), std::move(op), std::move(abandon), std::move(clock)));
  return out;
}

TEST(CallOnNetworkTest, EndsWithTheResultOrTheReasonThereIsNone) {
  enum class Then { kRun, kCancel, kRefuse, kDrop, kStall };
  struct Case {
    std::string name;
    Then then;
    std::function<base::Result<int>()> op;
    std::string want;  // the error text; empty: the value 7
    bool abandoned;    // the value went to the abandon handler
  };
  // In the cancel and wedged cases the operation still runs after the task has given up, so its 7
  // must reach the abandon handler. The operation's own error comes back without the "step: "
  // prefix.
  const Case cases[] = {
      {"value", Then::kRun, [] { return 7; }, "", false},
      {"the operation's own error, unwrapped", Then::kRun, [] { return base::Error::New("rtc: bad offer"); },
       "rtc: bad offer", false},
      {"cancelled while queued", Then::kCancel, [] { return 7; }, "step: " + base::ErrCanceled.Text(), true},
      {"network thread stopped", Then::kRefuse, [] { return 7; }, "step: " + ErrNetworkStopped.Text(), false},
      {"dropped unrun", Then::kDrop, [] { return 7; }, "step: " + ErrNetworkStopped.Text(), false},
      {"network thread wedged", Then::kStall, [] { return 7; },
       "step: the WebRTC network thread did not answer within 10s", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeNetwork net;
    {
      base::MutexLock lock(net.mu);
      net.refuse = tc.then == Then::kRefuse;
    }
    // A fresh context, clock and network for each case, so no wake or deadline carries over
    // between cases.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::atomic<int> abandoned{0};
    auto clock = std::make_shared<loop::ManualClock>();
    auto out = Start(net.Post(), ctx, tc.op, [&abandoned](int& v) { abandoned = v; }, clock);
    // A refused post never reaches the queue, so only the other cases wait for it.
    if (tc.then != Then::kRefuse) ASSERT_TRUE(testkit::WaitUntil([&] { return net.Queued() == 1; }, "the post"));
    switch (tc.then) {
      case Then::kRun:
        net.RunAll();
        break;
      case Then::kCancel:
        cancel.Cancel();
        // The task gives up without the network thread.
        ASSERT_TRUE(testkit::WaitUntil([&] { return out->Done(); }, "the cancelled call to end"));
        net.RunAll();
        break;
      case Then::kRefuse:
        break;
      case Then::kDrop:
        net.DropAll();
        break;
      case Then::kStall:
        // Waits for the task to register its deadline with the clock. Advancing earlier would let
        // the task read the later time and push its deadline past the advances below.
        ASSERT_TRUE(testkit::WaitUntil([&] { return clock->Sleepers() >= 1; }, "the call's bound"));
        // 9.999 s is still inside the 10 s bound, so the call must stay open for 200 ms of real
        // time; the final 1 ms reaches the deadline exactly.
        clock->Advance(kNetworkCallTimeout - std::chrono::milliseconds(1));
        EXPECT_TRUE(testkit::HoldsFor([&] { return !out->Done(); }, std::chrono::milliseconds(200), "within its bound"));
        clock->Advance(std::chrono::milliseconds(1));
        // The task gives up; what the thread makes later is handed back.
        ASSERT_TRUE(testkit::WaitUntil([&] { return out->Done(); }, "the wedged call to end"));
        net.RunAll();
        break;
    }
    ASSERT_TRUE(testkit::WaitUntil([&] { return out->Done(); }, "the call to end"));
    base::Result<int> r = out->Get();
    if (tc.want.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, 7);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), tc.want);
    }
    // The handler stores the value it is given, so 7 means the value was abandoned and 0 means the
    // handler was never called.
    EXPECT_EQ(abandoned.load(), tc.abandoned ? 7 : 0);
  }
}

// A busy network thread holds up no loop task: an answer whose context ends
// while the thread is busy ends at once, and the work it queued finds
// nothing to do once the thread is free.
TEST(AnswerTest, DoesNotWaitForABusyNetworkThread) {
  auto api = NewAPI(nullptr, /*includeLoopback=*/true);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> holding{false};
  // Blocks the real network thread until `release` is set, so every operation Answer posts waits
  // behind it.
  ASSERT_TRUE(api->Post([released, &holding] {
    holding = true;
    released.wait();
  }));
  ASSERT_TRUE(testkit::WaitUntil([&] { return holding.load(); }, "the network thread to be held"));

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  struct Out {
    base::Mutex mu;
    std::optional<base::Result<std::shared_ptr<Link>>> l ZELK_GUARDED_BY(mu);
  };
  auto out = std::make_shared<Out>();
  auto task = [](std::shared_ptr<Out> out, rtc::API& api, base::Context ctx) -> loop::Task<void> {
    SendFunc send = [](base::Context, sigmsg::Message) -> loop::Task<base::Error> { co_return base::Error(); };
    sigmsg::Message offer{.t = "offer", .nonce = "n", .sdp = "v=0\r\n"};
    auto answering = Answer(std::move(ctx), api, std::move(send), std::move(offer), Options());
    auto l = co_await std::move(answering);
    base::MutexLock lock(out->mu);
    out->l.emplace(std::move(l));
  };
  loop::Spawn(task(out, *api, ctx));
  // Cancelled while Answer's first step, making the peer connection, is still queued. The task
  // must end on the cancellation alone, with ErrCanceled wrapped under "link: new peer
  // connection".
  cancel.Cancel();
  auto ended = [&] {
    base::MutexLock lock(out->mu);
    return out->l.has_value();
  };
  EXPECT_TRUE(testkit::WaitUntil(ended, "the answer to end while the network thread is busy"));
  // Frees the thread. The queued step then makes a connection, finds the call abandoned and hands
  // the connection to Answer's abandon handler, which closes it.
  release.set_value();
  ASSERT_TRUE(ended());
  std::optional<base::Result<std::shared_ptr<Link>>> l;
  {
    base::MutexLock lock(out->mu);
    l = out->l;
  }
  ASSERT_FALSE(l->ok());
  EXPECT_TRUE(base::Is(l->error(), base::ErrCanceled)) << l->error();
  // The connection made after the answer gave up is closed on the thread;
  // the API goes away cleanly after it.
  std::atomic<bool> drained{false};
  // Waits for a function posted after the release to run before the API is destroyed at the end of
  // the test.
  ASSERT_TRUE(api->Post([&drained] { drained = true; }));
  EXPECT_TRUE(testkit::WaitUntil([&] { return drained.load(); }, "the network thread to drain"));
}

}  // namespace
}  // namespace zelk::link
