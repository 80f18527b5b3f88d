#include "loop/clock.h"

#include <utility>

#include "loop/wait.h"

namespace zelk::loop {

namespace {
class Steady final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  bool CallAt(TimePoint, std::function<void()>) override { return false; }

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

TimePoint Now(const std::shared_ptr<Clock>& clock) { return clock ? clock->Now() : std::chrono::steady_clock::now(); }

std::pair<base::Context, base::Canceler> WithDeadline(const base::Context& parent, TimePoint deadline,
                                                      const std::shared_ptr<Clock>& clock) {
  if (!clock || clock == SteadyClock()) return base::WithDeadline(parent, deadline);
  // The clock keeps its callback until the time comes, so the callback holds
  // the canceler of a middle context and the caller gets a child of it:
  // dropping the caller's canceler still ends the caller's context at once.
  auto [middle, cancelMiddle] = base::WithCancel(parent);
  auto expire = std::make_shared<base::Canceler>(std::move(cancelMiddle));
  if (!clock->CallAt(deadline, [expire] { expire->Expire(); })) {
    // Either the time has come already, or this is a clock that leaves
    // deadlines to timers, as the steady clock does.
    if (clock->Now() < deadline) return base::WithDeadline(parent, deadline);
    expire->Expire();
  }
  return base::WithCancel(middle);
}

ManualClock::ManualClock() : now_(std::chrono::hours(24)) {}

TimePoint ManualClock::Now() {
  base::MutexLock lock(mu_);
  return now_;
}

void ManualClock::Advance(duration d) {
  std::vector<std::function<void()>> due;
  {
    base::MutexLock lock(mu_);
    now_ += d;
    const TimePoint now = now_;
    std::erase_if(sleepers_, [&](Sleeper& s) {
      if (s.at > now) return false;
      due.push_back(std::move(s.due));
      return true;
    });
  }
  // Outside the lock: callbacks take locks of their own.
  for (auto& f : due) f();
}

bool ManualClock::CallAt(TimePoint t, std::function<void()> f) {
  base::MutexLock lock(mu_);
  if (t <= now_) return false;
  sleepers_.push_back({t, std::move(f)});
  return true;
}

size_t ManualClock::Sleepers() {
  base::MutexLock lock(mu_);
  return sleepers_.size();
}

bool ManualClock::WakeAt(TimePoint t, const std::shared_ptr<Waker>& w) {
  std::weak_ptr<Waker> weak = w;
  if (!CallAt(t, [weak] {
        if (auto w = weak.lock()) w->complete(kDeadline);
      })) {
    w->complete(kDeadline);
  }
  return true;
}

}  // namespace zelk::loop
