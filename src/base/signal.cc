#include "base/signal.h"

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>

namespace zelk::base {

void Signal::Wait() const { WaitAny({Token()}); }

bool Signal::Wait(const Context& ctx) const {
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
  if (int i = firstStopped(); i >= 0) return i;
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
  std::function<void()> wake = [&] {
    std::lock_guard lock(mu);
    woken = true;
    cv.notify_all();
  };
  {
    // Callbacks unregister (waiting for a running one) before the locals go.
    std::list<std::stop_callback<std::function<void()>>> callbacks;
    for (const auto& t : tokens) callbacks.emplace_back(t, wake);
    std::unique_lock lock(mu);
    if (deadline) {
      cv.wait_until(lock, *deadline, [&] { return woken; });
    } else {
      cv.wait(lock, [&] { return woken; });
    }
  }
  return firstStopped();
}

}  // namespace zelk::base
