/*
 * Keeps a time that moves only through Advance; each Advance fires and swaps out one stop token,
 * waking every pending SleepUntil to recheck the time against its deadline.
 */
#include "link/testing/manual_clock.h"

#include <utility>
#include <vector>

#include "loop/wait.h"

namespace zelk::link::testing {

ManualClock::ManualClock() : now_(std::chrono::sys_days{std::chrono::year{2026} / 1 / 1}) {}

Clock::TimePoint ManualClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

loop::Task<bool> ManualClock::SleepUntil(TimePoint t, std::stop_token a, std::stop_token b) {
  for (;;) {
    std::stop_token advanced;
    {
      std::lock_guard lock(mu_);
      if (now_ >= t) co_return !a.stop_requested() && !b.stop_requested();
      advanced = advanced_.get_token();
    }
    std::vector<std::stop_token> tokens{a, b, advanced};
    // Index 2 is the advance token, so only an Advance loops back to recheck; a stop on a or b
    // ends the sleep with false.
    if (co_await loop::WaitAny(std::move(tokens)) != 2) co_return false;
  }
}

void ManualClock::Advance(std::chrono::nanoseconds d) {
  std::stop_source old;
  {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<TimePoint::duration>(d);
    old = std::exchange(advanced_, std::stop_source());
  }
  old.request_stop();
}

}  // namespace zelk::link::testing
