// loop::WaitReady for owners whose lock is a base::Mutex, which the lock
// analysis follows: the owner's fields carry ZELK_GUARDED_BY, and `ready`,
// which the analysis cannot see called under the lock, starts with
// mu.AssertHeld().
//
//   auto v = co_await loop::WaitReady<bool>(st->mu, st->waiters, ctx.StopToken(),
//       [&]() -> std::optional<bool> { st->mu.AssertHeld(); ...; });
//
// Kept apart from wait.h, which most of the tree includes, while the owners
// that wait this way are few; the contract is WaitReady's there.
//
// Thread-safety: as WaitReady.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "base/mutex.h"
#include "loop/task.h"
#include "loop/wait.h"

namespace zelk::loop {

template <class T, class Ready>
Task<std::optional<T>> WaitReady(base::Mutex& mu, std::vector<std::shared_ptr<Waker>>& waiters, std::stop_token stop,
                                 Ready ready) {
  for (;;) {
    auto w = std::make_shared<Waker>();
    {
      base::MutexLock lock(mu);
      if (std::optional<T> v = ready()) co_return v;
      waiters.push_back(w);
    }
    int r;
    {
      std::stop_callback onStop(stop, [w] { w->Wake(); });
      r = co_await w->Wait();
    }
    {
      base::MutexLock lock(mu);
      std::erase(waiters, w);
    }
    if (r == kCanceled) co_return std::nullopt;
  }
}

}  // namespace zelk::loop
