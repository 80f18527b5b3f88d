// A clock for tests that moves only when told to, so that rate limits and
// timers can be driven step by step without sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "link/clock.h"

namespace zelk::link::testing {

// Thread-safety: every operation is safe from any thread.
class ManualClock : public Clock {
 public:
  // Starts at the beginning of a whole second, so that tests can reason in
  // seconds of the Unix clock.
  ManualClock();

  TimePoint Now() override;
  loop::Task<bool> SleepUntil(TimePoint t, std::stop_token a, std::stop_token b) override;

  // Moves the time forward and wakes the sleepers that are due.
  void Advance(std::chrono::nanoseconds d);

 private:
  std::mutex mu_;
  TimePoint now_;
  std::stop_source advanced_;  // stopped (and replaced) by every Advance
};

}  // namespace zelk::link::testing
