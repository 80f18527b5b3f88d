#include "link/clock.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace zelk::link {

namespace {

class WallClock : public Clock {
 public:
  TimePoint Now() override { return std::chrono::system_clock::now(); }

  bool SleepUntil(TimePoint t, std::stop_token a, std::stop_token b) override {
    std::mutex mu;
    std::condition_variable_any cv;
    auto wake = [&] {
      std::lock_guard lock(mu);
      cv.notify_all();
    };
    std::stop_callback ca(a, wake);
    std::stop_callback cb(b, wake);
    std::unique_lock lock(mu);
    auto stopped = [&] { return a.stop_requested() || b.stop_requested(); };
    while (!stopped()) {
      if (Now() >= t) return true;
      cv.wait_until(lock, t);
    }
    return false;
  }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<WallClock>();
  return clock;
}

bool RateBucket::take(Clock::TimePoint now, double rate) {
  if (at == Clock::TimePoint{}) {
    tokens = rate;
  } else {
    double elapsed = std::chrono::duration<double>(now - at).count();
    tokens = std::min(rate, tokens + std::max(0.0, elapsed) * rate);
  }
  at = now;
  if (tokens < 1) return false;
  tokens -= 1;
  return true;
}

}  // namespace zelk::link
