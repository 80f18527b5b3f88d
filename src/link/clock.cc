/*
 * Refills lazily on each take, with at most one second of tokens. For example, rate 2 and 0.25 s
 * since an empty bucket gives 0.5 tokens, so the take is refused.
 */
#include "link/clock.h"

#include <algorithm>

namespace zelk::link {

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
