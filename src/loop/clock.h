// The program's one time source. Code that reads the time, waits with a
// deadline or judges an age takes a Clock, so that tests can step time by hand
// instead of sleeping; a null clock means the real clocks everywhere. Now() is
// the monotonic time every deadline and age is measured on; Wall() is the
// time of day, for what is written down or shown (RFC 3339 times in files,
// the day of a check) and for what is judged against dates (certificates).
//
//   auto clock = std::make_shared<loop::ManualClock>();
//   ... a task waits: co_await loop::Sleep(5s, stop, clock);
//   clock->Advance(5s);   // the task resumes with its deadline passed
//
// Thread-safety: every operation of both clocks is safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "loop/task.h"

namespace zelk::loop {

using TimePoint = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class Waker;

class Clock : public std::enable_shared_from_this<Clock> {
 public:
  using TimePoint = loop::TimePoint;
  using duration = TimePoint::duration;

  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // The time of day. It may jump either way (the system's clock is set), so
  // no deadline or age is ever measured on it.
  virtual WallTime Wall() = 0;

  // Waits until Now() reaches `t` (true), or either token is stopped or the
  // wait is cancelled (false). The clock must be owned by a shared_ptr.
  Task<bool> SleepUntil(TimePoint t, std::stop_token a = {}, std::stop_token b = {});

  // For threads outside the loop that wait on a condition variable: runs
  // `f` on the thread that moves the clock, under none of the clock's locks,
  // once Now() reaches `t`, and returns true. Returns false without keeping
  // `f` when Now() has reached `t` already, and always on the steady clock,
  // whose users wait with a timed wait instead.
  virtual bool CallAt(TimePoint t, std::function<void()> f) = 0;

 private:
  friend class Waker;
  // Arranges for `w` to end its wait with kDeadline once Now() reaches `t`
  // and returns true; false means the waiter arms a timer of its own, which
  // is what the real clock wants so that the timer ends with the wait.
  virtual bool WakeAt(TimePoint t, const std::shared_ptr<Waker>& w) = 0;
};

// The real steady clock, shared by everyone who was given no clock.
const std::shared_ptr<Clock>& SteadyClock();

// Whether `clock` is the real steady clock (null counts as it): what a
// part asks before it hands a deadline to a timer or a system call, which
// only that clock's time reaches.
bool IsSteady(const std::shared_ptr<Clock>& clock);

// Now() of `clock`, or of the steady clock when it is null.
TimePoint Now(const std::shared_ptr<Clock>& clock);
// Wall() of `clock`, or the system clock's time when it is null.
WallTime Wall(const std::shared_ptr<Clock>& clock);

// For threads outside the loop: blocks until `token` is stopped (true) or
// `clock` reaches `deadline` (false); a token stopped by then wins. On the
// steady clock (or a null one) it is base::WaitAny with that deadline.
bool BlockUntil(std::stop_token token, TimePoint deadline, const std::shared_ptr<Clock>& clock);

// For threads outside the loop that poll(2) until `deadline` on `clock`: the
// timeout of the next poll in milliseconds, rounded up; 0 once due and -1
// with no deadline. On a hand-stepped clock it is at most kPollSlice, so
// that the thread sees the clock moved soon after, with no wake-up of its own.
inline constexpr std::chrono::milliseconds kPollSlice{10};
int PollTimeout(std::optional<TimePoint> deadline, const std::shared_ptr<Clock>& clock);

// A child of `parent` that is also done with ErrDeadlineExceeded once `clock`
// reaches `deadline`: a base::WithDeadline whose time is read on `clock`.
// On the steady clock (or a null one) it is exactly base::WithDeadline, so
// the child's Deadline() is set; on a hand-stepped clock the child carries no
// Deadline() of its own and ends when the clock is moved past `deadline`.
std::pair<base::Context, base::Canceler> WithDeadline(const base::Context& parent, TimePoint deadline,
                                                      const std::shared_ptr<Clock>& clock);

// A clock for tests that moves only when told to. Its sleepers wait on
// Wakers that Advance completes, so no timer is involved. A wait that ends
// otherwise stays registered until its time comes (then does nothing), so
// memory grows with the waits of a run: not for production use.
class ManualClock final : public Clock {
 public:
  // The time of day a ManualClock starts at unless told otherwise:
  // 2026-01-01T00:00:00Z.
  static const WallTime kWallStart;

  // Now() starts at a whole second well after the zero time point, since
  // zero means "never" to some users; Wall() starts at `wall`.
  explicit ManualClock(WallTime wall = kWallStart);

  TimePoint Now() override;
  WallTime Wall() override;
  bool CallAt(TimePoint t, std::function<void()> f) override;

  // Moves both times forward and wakes the sleepers that are due.
  void Advance(duration d);
  // Sets the time of day alone, either way, as setting the system's clock
  // does; Now() and the sleepers are left as they are.
  void SetWall(WallTime t);

  // How many waits and callbacks are registered and not yet due (waits that
  // ended otherwise included); lets a test step only once a task waits.
  [[nodiscard]] size_t Sleepers();
  // How many waits (Waker::Wait with this clock) are registered and have
  // not ended, by their deadline or otherwise: lets a test step only once
  // every task it expects waits, whatever earlier waits ended before their
  // time and still count among the Sleepers.
  [[nodiscard]] size_t Waiting();

 private:
  bool WakeAt(TimePoint t, const std::shared_ptr<Waker>& w) override;

  base::Mutex mu_;
  TimePoint now_ ZELK_GUARDED_BY(mu_);
  WallTime wall_ ZELK_GUARDED_BY(mu_);
  struct Sleeper {
    TimePoint at;
    std::function<void()> due;
    std::weak_ptr<Waker> waker;  // for a wait
  };
  std::vector<Sleeper> sleepers_ ZELK_GUARDED_BY(mu_);
};

}  // namespace zelk::loop
