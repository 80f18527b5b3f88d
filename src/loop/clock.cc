#include "loop/clock.h"

#include <utility>

#include "loop/wait.h"

namespace zelk::loop {

namespace {
class Steady final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }

 private:
  bool WakeAt(TimePoint, const std::shared_ptr<Waker>&) override { return false; }
};
}  // namespace

Task<bool> Clock::SleepUntil(TimePoint t, std::stop_token a, std::stop_token b) {
  auto self = shared_from_this();
  std::vector<std::stop_token> tokens{std::move(a), std::move(b)};
  co_return co_await WaitAny(std::move(tokens), t, self) == kDeadline;
}

const std::shared_ptr<Clock>& SteadyClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<Steady>();
  return clock;
}

TimePoint Now(const std::shared_ptr<Clock>& clock) {
  return clock ? clock->Now() : std::chrono::steady_clock::now();
}

ManualClock::ManualClock() : now_(std::chrono::hours(24)) {}

TimePoint ManualClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

void ManualClock::Advance(duration d) {
  std::vector<std::shared_ptr<Waker>> due;
  {
    std::lock_guard lock(mu_);
    now_ += d;
    std::erase_if(sleepers_, [&](const Sleeper& s) {
      if (s.at > now_) return s.waker.expired();
      if (auto w = s.waker.lock()) due.push_back(std::move(w));
      return true;
    });
  }
  // Outside the lock: a wake only queues the task, but keeps the rule.
  for (auto& w : due) w->complete(kDeadline);
}

size_t ManualClock::Sleepers() {
  std::lock_guard lock(mu_);
  return sleepers_.size();
}

bool ManualClock::WakeAt(TimePoint t, const std::shared_ptr<Waker>& w) {
  {
    std::lock_guard lock(mu_);
    if (t > now_) {
      sleepers_.push_back({t, w});
      return true;
    }
  }
  w->complete(kDeadline);
  return true;
}

}  // namespace zelk::loop
