#include "link/clock.h"

#include <algorithm>
#include <vector>

#include "loop/wait.h"

namespace zelk::link {

namespace {

class WallClock : public Clock {
 public:
  TimePoint Now() override { return std::chrono::system_clock::now(); }

  loop::Task<bool> SleepUntil(TimePoint t, std::stop_token a, std::stop_token b) override {
    // The wall clock may step; the steady clock measures the wait, and the
    // wall clock is looked at again when it ends.
    for (;;) {
      auto now = Now();
      if (now >= t) co_return true;
      std::vector<std::stop_token> tokens{a, b};
      int r = co_await loop::WaitAny(std::move(tokens), std::chrono::steady_clock::now() + (t - now));
      if (r != loop::kDeadline) co_return false;
    }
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
