#include "loop/clock.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <utility>

#include "base/signal.h"
#include "loop/wait.h"

namespace zelk::loop {

namespace {
class Steady final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  WallTime Wall() override { return std::chrono::system_clock::now(); }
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

bool IsSteady(const std::shared_ptr<Clock>& clock) { return !clock || clock == SteadyClock(); }

TimePoint Now(const std::shared_ptr<Clock>& clock) { return clock ? clock->Now() : std::chrono::steady_clock::now(); }

WallTime Wall(const std::shared_ptr<Clock>& clock) { return clock ? clock->Wall() : std::chrono::system_clock::now(); }

bool BlockUntil(std::stop_token token, TimePoint deadline, const std::shared_ptr<Clock>& clock) {
  if (IsSteady(clock)) return base::WaitAny({token}, deadline) == 0;
  auto due = std::make_shared<std::stop_source>();
  if (!clock->CallAt(deadline, [due] { due->request_stop(); })) {
    // As in WithDeadline: due already, or a clock that leaves it to timers.
    if (clock->Now() < deadline) return base::WaitAny({token}, deadline) == 0;
    due->request_stop();
  }
  return base::WaitAny({token, due->get_token()}) == 0;
}

int PollTimeout(std::optional<TimePoint> deadline, const std::shared_ptr<Clock>& clock) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Now(clock));
  if (!IsSteady(clock)) left = std::min(left, std::chrono::ceil<std::chrono::milliseconds>(kPollSlice));
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
}

std::pair<base::Context, base::Canceler> WithDeadline(const base::Context& parent, TimePoint deadline,
                                                      const std::shared_ptr<Clock>& clock) {
  if (IsSteady(clock)) return base::WithDeadline(parent, deadline);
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

const WallTime ManualClock::kWallStart = std::chrono::sys_days(std::chrono::year(2026) / 1 / 1);

ManualClock::ManualClock(WallTime wall) : now_(std::chrono::hours(24)), wall_(wall) {}

TimePoint ManualClock::Now() {
  base::MutexLock lock(mu_);
  return now_;
}

WallTime ManualClock::Wall() {
  base::MutexLock lock(mu_);
  return wall_;
}

void ManualClock::SetWall(WallTime t) {
  base::MutexLock lock(mu_);
  wall_ = t;
}

void ManualClock::Advance(duration d) {
  std::vector<std::function<void()>> due;
  {
    base::MutexLock lock(mu_);
    now_ += d;
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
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
  {
    base::MutexLock lock(mu_);
    if (t > now_) {
      sleepers_.push_back({t,
                           [weak] {
                             if (auto w = weak.lock()) w->complete(kDeadline);
                           },
                           weak});
      return true;
    }
  }
  w->complete(kDeadline);
  return true;
}

size_t ManualClock::Waiting() {
  base::MutexLock lock(mu_);
  size_t n = 0;
  for (const Sleeper& s : sleepers_) {
    auto w = s.waker.lock();
    if (!w) continue;
    // A waker's lock is never held while this clock's is taken.
    base::MutexLock waker(w->mu_);
    if (!w->result_) ++n;
  }
  return n;
}

}  // namespace zelk::loop
