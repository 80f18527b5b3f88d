#include "link/testing/manual_clock.h"

namespace zelk::link::testing {

ManualClock::ManualClock() : now_(std::chrono::sys_days{std::chrono::year{2026} / 1 / 1}) {}

Clock::TimePoint ManualClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

bool ManualClock::SleepUntil(TimePoint t, std::stop_token a, std::stop_token b) {
  auto wake = [this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  };
  std::stop_callback ca(a, wake);
  std::stop_callback cb(b, wake);
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return now_ >= t || a.stop_requested() || b.stop_requested(); });
  return now_ >= t && !a.stop_requested() && !b.stop_requested();
}

void ManualClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  now_ += std::chrono::duration_cast<TimePoint::duration>(d);
  cv_.notify_all();
}

}  // namespace zelk::link::testing
