// Context: cancellation and deadlines carried through blocking calls.
//
//   auto [ctx, cancel] = WithTimeout(parent, std::chrono::seconds(5));
//   base::UniqueLock lock(mu_);
//   if (!ctx.Wait(cv_, lock, [&] {
//         mu_.AssertHeld();  // the wait runs the check with mu_ taken again
//         return ready_;
//       })) {
//     return ctx.Err();
//   }
//
// A Context is a cheap, copyable handle. It becomes done once: when its
// Canceler is used (or destroyed), when its parent becomes done, or when its
// deadline passes. Once done, Err() is ErrCanceled or ErrDeadlineExceeded and
// Cause() is the error given to Cancel (or the same as Err()); both never
// change again. A child's deadline is the earlier of its own and its parent's.
//
// Deadlines fire on one process-wide timer thread, so a context is marked done
// at its deadline even when nobody waits on it.
//
// Thread-safety: every operation of Context and Canceler is safe to call from
// any thread at the same time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/error.h"

namespace zelk::base {

namespace context_internal {
struct State;
}

class Context;
class Canceler;
std::pair<Context, Canceler> WithCancel(const Context& parent);
std::pair<Context, Canceler> WithDeadline(const Context& parent, std::chrono::steady_clock::time_point deadline);

// Keeps an OnDone callback registered; unregisters it when destroyed. If the
// callback is running on another thread at that moment, destruction waits for
// it to return. Move-only.
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(DoneRegistration&&) noexcept = default;
  DoneRegistration& operator=(DoneRegistration&&) noexcept = default;
  ~DoneRegistration() = default;

 private:
  friend class Context;
  using Callback = std::stop_callback<std::function<void()>>;
  explicit DoneRegistration(std::unique_ptr<Callback> cb) : cb_(std::move(cb)) {}
  std::unique_ptr<Callback> cb_;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // Never done, no deadline. A default-constructed Context is the same.
  static Context Background();
  Context();

  // True once the context is done.
  bool Done() const;
  // Null while not done; then ErrCanceled or ErrDeadlineExceeded.
  Error Err() const;
  // Null while not done; then the error passed to Cancel, or Err().
  Error Cause() const;
  // The deadline, if any.
  std::optional<Clock::time_point> Deadline() const;

  // Requested to stop exactly when the context is done; for use with
  // std::stop_callback or std APIs that take a stop_token.
  std::stop_token StopToken() const;

  // Waits on `cv` (with `lock` held, as condition_variable_any::wait) until
  // pred() is true or the context is done. Returns pred()'s last result, so
  // false means the context ended the wait. Cancellation and deadlines wake
  // the wait at once; no wake-up is lost.
  template <class Lock, class Pred>
  bool Wait(std::condition_variable_any& cv, Lock& lock, Pred pred) const {
    return cv.wait(lock, StopToken(), std::move(pred));
  }

  // As Wait, but also gives up at `deadline` (returns pred()).
  template <class Lock, class Pred>
  bool WaitUntil(std::condition_variable_any& cv, Lock& lock, Clock::time_point deadline, Pred pred) const {
    return cv.wait_until(lock, StopToken(), deadline, std::move(pred));
  }

  // Sleeps for `d`. Returns true when the whole time passed, false when the
  // context became done first (it returns at once then).
  bool SleepFor(Clock::duration d) const;

  // Runs `fn` once when the context becomes done — immediately, on this
  // thread, if it already is. It may run on the thread that cancels (or on the
  // timer thread for deadlines), so it must be quick, must not throw and must
  // not block: closing a socket or notifying a condition variable is the
  // intended use. Dropping the returned registration before the context is
  // done means `fn` never runs; dropping it while `fn` runs on another thread
  // waits for `fn` to return, so never hold a lock that `fn` takes while
  // destroying the registration.
  [[nodiscard]] DoneRegistration OnDone(std::function<void()> fn) const;

 private:
  friend class Canceler;
  friend std::pair<Context, Canceler> WithCancel(const Context& parent);
  friend std::pair<Context, Canceler> WithDeadline(const Context& parent, Clock::time_point deadline);
  explicit Context(std::shared_ptr<context_internal::State> state) : state_(std::move(state)) {}
  std::shared_ptr<context_internal::State> state_;
};

// Cancels the context it came with. Move-only; cancelling is idempotent and
// the first cause wins. Destroying it cancels the context too (the usual
// "cancel when leaving the scope"), so keep it as long as the context should
// live.
class Canceler {
 public:
  Canceler() = default;
  Canceler(Canceler&&) noexcept = default;
  Canceler& operator=(Canceler&& other) noexcept;
  ~Canceler();

  // Marks the context (and its descendants) done with Err() == ErrCanceled
  // and Cause() == cause (ErrCanceled when null). Later calls do nothing.
  void Cancel(Error cause = ErrCanceled) const;
  // Marks the context done with Err() == Cause() == ErrDeadlineExceeded, as
  // its deadline would: for deadlines kept on a clock of the caller's own
  // (loop::WithDeadline). Later calls, and Cancel afterwards, do nothing.
  void Expire() const;

 private:
  friend std::pair<Context, Canceler> WithCancel(const Context& parent);
  friend std::pair<Context, Canceler> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
  explicit Canceler(std::shared_ptr<context_internal::State> state) : state_(std::move(state)) {}
  std::shared_ptr<context_internal::State> state_;
};

// A child that is done when cancelled or when `parent` is done.
std::pair<Context, Canceler> WithCancel(const Context& parent);
// A child that is also done with ErrDeadlineExceeded at `deadline` (or at the
// parent's deadline if that is earlier). A past deadline gives a done context.
std::pair<Context, Canceler> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
// WithDeadline(parent, now + timeout).
std::pair<Context, Canceler> WithTimeout(const Context& parent, Context::Clock::duration timeout);

}  // namespace zelk::base
