// The time source of a link's screen-mode bounds: rate buckets and refusal
// counts read it, and the idle-channel and answer timers sleep on it, so that
// tests can step time by hand instead of waiting.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>

#include "loop/task.h"

namespace zelk::link {

// Thread-safety: implementations are safe from any thread.
class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Waits until Now() reaches `t` (true) or either token is stopped or the
  // wait is cancelled (false).
  virtual loop::Task<bool> SleepUntil(TimePoint t, std::stop_token a, std::stop_token b) = 0;
};

// The wall clock; shared by every link that was given no clock of its own.
std::shared_ptr<Clock> SystemClock();

// A token bucket whose capacity equals its rate per second. It starts full.
// Not thread-safe: the link guards its buckets with its lock.
struct RateBucket {
  Clock::TimePoint at{};  // last take; zero before the first
  double tokens = 0;

  // Refills for the time since the last take, then takes one token if there
  // is a whole one. Time running backwards refills nothing.
  bool take(Clock::TimePoint now, double rate);
};

}  // namespace zelk::link
