// Waits of loop tasks on things that happen on other threads: a Waker that
// another thread completes once, waits on stop tokens (signals, contexts)
// with a deadline, and sleeps. Deadlines are read on the given loop::Clock
// (loop/clock.h), the real steady clock when it is null.
//
//   auto w = std::make_shared<loop::Waker>();
//   { base::MutexLock l(mu); if (!ready) waiters.push_back(w); else w->Wake(); }
//   int r = co_await w->Wait(deadline);   // loop::kWoken, kDeadline or kCanceled
//
// A waiting task is also woken (kCanceled) when what it awaits is cancelled
// through Asio's per-operation cancellation (for example the losing side of
// `a || b`). Tasks that use these waits run on a strand (loop::Spawn and
// co_spawn on loop::NewStrand do), so a wake and a cancellation never race on
// one task's state.
//
// Thread-safety: Waker::Wake may be called from any thread, also under the
// caller's own lock: it only queues the task's resumption, it never runs it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "loop/clock.h"
#include "loop/task.h"

namespace zelk::loop {

inline constexpr int kWoken = 0;
inline constexpr int kDeadline = -1;
inline constexpr int kCanceled = -2;

// One wake-up of one waiting task. Wake before Wait is kept: Wait then
// returns at once.
class Waker : public std::enable_shared_from_this<Waker> {
 public:
  // Resumes the waiting task with kWoken; later calls do nothing.
  void Wake() { complete(kWoken); }
  // Suspends until Wake, the deadline on `clock`, or cancellation. At most
  // one Wait per Waker.
  Task<int> Wait(std::optional<TimePoint> deadline = std::nullopt, std::shared_ptr<Clock> clock = nullptr);

 private:
  friend class ManualClock;
  void complete(int result) ZELK_EXCLUDES(mu_);

  base::Mutex mu_;
  std::optional<int> result_ ZELK_GUARDED_BY(mu_);
  // The waiting task's completion, type-erased.
  struct Resume {
    virtual ~Resume() = default;
    virtual void Run(int result) = 0;
  };
  template <class H>
  struct ResumeImpl;

  std::unique_ptr<Resume> resume_ ZELK_GUARDED_BY(mu_);
  Executor ex_ ZELK_GUARDED_BY(mu_);  // the waiting task's
};

// Wakes every waker of a list, for owners that keep several waiting tasks.
// Call with the owner's lock held or not; the list is emptied.
void WakeAll(std::vector<std::shared_ptr<Waker>>& wakers);

// Waits until `ready`, called with `mu` held, gives a value, and returns it;
// nullopt when the wait is cancelled. Between calls the task waits on a waker
// kept in `*waiters`, which the owner wakes (WakeAll under `mu`) whenever what
// `ready` looks at changes; stopping `stop` wakes it as well, so `ready`
// should itself answer a stop (a context's end). The waker leaves `*waiters`
// after every wait, so a caller that gives up leaves nothing behind, however
// often. `*waiters` is read and written only under `mu` (the owner guards it
// by `mu`; it is passed by pointer since the call itself is made without
// `mu`). The analysis does not see that `ready` runs under `mu`: it says so
// itself with mu.AssertHeld(). For one queue drained by its receiver:
//
//   auto m = co_await loop::WaitReady<Result<Msg>>(st->mu, &st->waiters, ctx.StopToken(),
//       [&]() -> std::optional<Result<Msg>> {
//         st->mu.AssertHeld();  // WaitReady calls this with st->mu held
//         ...pop, or end, or nullopt...
//       });
//
// `mu` and `waiters` must outlive the wait; `ready` runs on the waiting task.
template <class T, class Ready>
Task<std::optional<T>> WaitReady(base::Mutex& mu, std::vector<std::shared_ptr<Waker>>* waiters, std::stop_token stop,
                                 Ready ready) ZELK_EXCLUDES(mu) {
  for (;;) {
    auto w = std::make_shared<Waker>();
    {
      base::MutexLock lock(mu);
      if (std::optional<T> v = ready()) co_return v;
      waiters->push_back(w);
    }
    int r;
    {
      std::stop_callback onStop(stop, [w] { w->Wake(); });
      r = co_await w->Wait();
    }
    {
      base::MutexLock lock(mu);
      std::erase(*waiters, w);
    }
    if (r == kCanceled) co_return std::nullopt;
  }
}

// Waits until one of `tokens` is stopped (returns its index, the first in
// order when several are), `deadline` passes (kDeadline) or the wait is
// cancelled (kCanceled).
Task<int> WaitAny(std::vector<std::stop_token> tokens, std::optional<TimePoint> deadline = std::nullopt,
                  std::shared_ptr<Clock> clock = nullptr);

// Sleeps for `d` on `clock`; false when cancelled first or when `stop` was
// stopped.
Task<bool> Sleep(Clock::duration d, std::stop_token stop = {}, std::shared_ptr<Clock> clock = nullptr);

}  // namespace zelk::loop
