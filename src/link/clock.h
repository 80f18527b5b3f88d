// The time source of a link's screen-mode bounds: rate buckets and refusal
// counts read it, and the idle-channel and answer timers sleep on it, so that
// tests can step time by hand (loop::ManualClock) instead of waiting.
#pragma once

#include <chrono>

#include "loop/clock.h"

namespace zelk::link {

// The link's time source is the loop's: one clock type for every deadline,
// so that one ManualClock steps them all in tests.
using Clock = loop::Clock;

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
