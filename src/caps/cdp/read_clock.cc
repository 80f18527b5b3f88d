#include "caps/cdp/guard.h"

namespace zelk::caps::cdp {

void ReadClock::Left(Clock::time_point now) {
  base::MutexLock lock(mu_);
  // A stretch already open keeps its start: the relay left once.
  if (!since_) since_ = now;
}

std::chrono::nanoseconds ReadClock::Back(Clock::time_point now) {
  base::MutexLock lock(mu_);
  if (!since_) return std::chrono::nanoseconds{0};
  auto stretch = now > *since_ ? now - *since_ : Clock::duration{0};
  total_ += stretch;
  since_.reset();
  return stretch;
}

std::chrono::nanoseconds ReadClock::Away(Clock::time_point now) const {
  base::MutexLock lock(mu_);
  auto away = total_;
  if (since_ && now > *since_) away += now - *since_;
  return away;
}

}  // namespace zelk::caps::cdp
