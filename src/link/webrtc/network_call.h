// Running an operation of the WebRTC stack on its network thread from a loop
// task, which must never wait for that thread: the task is resumed with the
// operation's result, or gives up when its context ends or the wait takes
// longer than a bound.
//
// Thread-safety: CallOnNetwork is a loop task; the operation and its
// abandon handler run on the network thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "loop/clock.h"
#include "loop/task.h"
#include "loop/wait.h"

namespace zelk::link {

// The network thread has stopped (the stack is going away): the operation
// did not run.
inline const base::Error ErrNetworkStopped = base::Error::New("link: the WebRTC network thread has stopped");

// How long a loop task waits for one operation on the network thread. The
// thread never blocks; a wait this long means it is wedged.
inline constexpr std::chrono::seconds kNetworkCallTimeout{10};

namespace internal {

template <class T>
struct NetworkCall {
  base::Mutex mu;
  std::optional<base::Result<T>> result ZELK_GUARDED_BY(mu);
  bool abandoned ZELK_GUARDED_BY(mu) = false;  // the waiting task has stopped waiting
  std::shared_ptr<loop::Waker> waker = std::make_shared<loop::Waker>();
};

// Wakes the waiting task when the posted operation is gone, run or not:
// the network thread drops what is queued when it stops.
struct WakeOnDrop {
  explicit WakeOnDrop(std::shared_ptr<loop::Waker> w) : waker(std::move(w)) {}
  WakeOnDrop(const WakeOnDrop&) = delete;
  WakeOnDrop& operator=(const WakeOnDrop&) = delete;
  ~WakeOnDrop() { waker->Wake(); }
  std::shared_ptr<loop::Waker> waker;
};

}  // namespace internal

using PostFunc = std::function<bool(std::function<void()>)>;

// Runs `op` once on the network thread through `post` (rtc::API::Post or
// rtc::PeerConnection::Post) and returns its result. Without one, an error
// "<step>: <cause>": the context's error (base::ErrCanceled or
// ErrDeadlineExceeded) when `ctx` ends first, "... did not answer within
// 10s" when the bound passes, ErrNetworkStopped when the thread drops the
// operation. A value that comes after its task stopped waiting goes to
// `abandon` on the network thread, so that what it holds (a new connection)
// is not left running. The bound is measured on `clock` (null: the steady
// clock).
template <class T>
loop::Task<base::Result<T>> CallOnNetwork(PostFunc post, base::Context ctx, std::string step,
                                          std::function<base::Result<T>()> op,
                                          std::function<void(T&)> abandon = nullptr,
                                          std::shared_ptr<loop::Clock> clock = nullptr) {
  auto call = std::make_shared<internal::NetworkCall<T>>();
  auto drop = std::make_shared<internal::WakeOnDrop>(call->waker);
  bool posted = post([call, drop, op = std::move(op), abandon = std::move(abandon)]() mutable {
    base::Result<T> r = op();
    {
      base::MutexLock lock(call->mu);
      if (!call->abandoned) {
        call->result.emplace(std::move(r));
        return;
      }
    }
    if (abandon && r.ok()) abandon(*r);
  });
  drop.reset();
  if (!posted) co_return base::Wrap(ErrNetworkStopped, step);
  int woke;
  {
    std::stop_callback onDone(ctx.StopToken(), [w = call->waker] { w->Wake(); });
    auto wait = call->waker->Wait(loop::Now(clock) + kNetworkCallTimeout, clock);
    woke = co_await std::move(wait);
  }
  {
    base::MutexLock lock(call->mu);
    if (call->result) co_return std::move(*call->result);
    call->abandoned = true;
  }
  base::Error cause = ErrNetworkStopped;
  if (ctx.Done()) {
    cause = ctx.Err();
  } else if (woke == loop::kDeadline) {
    cause = base::Errorf("the WebRTC network thread did not answer within {}s", kNetworkCallTimeout.count());
  } else if (woke == loop::kCanceled) {
    cause = base::ErrCanceled;
  }
  co_return base::Wrap(cause, step);
}

// CallOnNetwork for an operation that gives an error or nothing.
inline loop::Task<base::Error> CallOnNetwork(PostFunc post, base::Context ctx, std::string step,
                                             std::function<base::Error()> op,
                                             std::shared_ptr<loop::Clock> clock = nullptr) {
  std::function<base::Result<bool>()> run = [op = std::move(op)]() -> base::Result<bool> {
    if (base::Error err = op()) return err;
    return true;
  };
  auto calling =
      CallOnNetwork<bool>(std::move(post), std::move(ctx), std::move(step), std::move(run), nullptr, std::move(clock));
  auto done = co_await std::move(calling);
  if (!done.ok()) co_return done.error();
  co_return base::Error();
}

}  // namespace zelk::link
