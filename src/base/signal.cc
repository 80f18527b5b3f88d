/*
 * Implements the blocking waits for threads outside the loop. Both Wait overloads reduce to
 * WaitAny, which registers a stop_callback on each token. Each callback sets a flag under a local
 * mutex and notifies a condition variable. The waiter sleeps until woken or past the deadline,
 * then rescans the tokens to report the first stopped one.
 */
#include "base/signal.h"

#include <functional>
#include <list>

#include "base/mutex.h"

namespace zelk::base {

void Signal::Wait() const { WaitAny({Token()}); }

bool Signal::Wait(const Context& ctx) const {
  // Checked before waiting, so a closed signal wins over a context that is already done.
  if (Closed()) return true;
  WaitAny({Token(), ctx.StopToken()});
  return Closed();
}

int WaitAny(std::initializer_list<std::stop_token> tokens,
            std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto firstStopped = [&]() -> int {
    int i = 0;
    for (const auto& t : tokens) {
      if (t.stop_requested()) return i;
      ++i;
    }
    return -1;
  };
  // An already stopped token returns at once, without building callbacks.
  if (int i = firstStopped(); i >= 0) return i;
  base::Mutex mu;
  base::CondVar cv;
  bool woken = false;
  std::function<void()> wake = [&] {
    base::MutexLock lock(mu);
    woken = true;
    cv.NotifyAll();
  };
  {
    // Callbacks unregister (waiting for a running one) before the locals go.
    std::list<std::stop_callback<std::function<void()>>> callbacks;
    for (const auto& t : tokens) callbacks.emplace_back(t, wake);
    base::MutexLock lock(mu);
    if (deadline) {
      while (!woken && std::chrono::steady_clock::now() < *deadline) cv.WaitUntil(mu, *deadline);
    } else {
      while (!woken) cv.Wait(mu);
    }
  }
  // Rescanning instead of noting which callback fired keeps the answer in list order; it is -1
  // only when the deadline passed with nothing stopped.
  return firstStopped();
}

}  // namespace zelk::base
