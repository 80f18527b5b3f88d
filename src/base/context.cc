#include "base/context.h"

#include <pthread.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace zelk::base {
namespace context_internal {
namespace {
using Clock = Context::Clock;
}

struct State;

// The one thread that fires deadlines. Entries hold weak references so a
// context that is dropped early does not linger; a state removes its own
// entry when cancelled or destroyed. The thread starts with the first
// deadline and is joined when the process's statics are destroyed.
// Set once the timer is destroyed at exit; contexts that outlive it (held
// by other statics or by threads still running) then leave it alone.
// Constant-initialised, so it is valid at any point of static destruction.
std::atomic<bool> timerGone{false};

// The timer's lock, which also guards each state's place in its map. There
// is one timer, so its lock is one too; a Mutex needs no destruction, so
// states that outlive the timer at exit may still take it.
Mutex timerMu;

class Timer {
 public:
  using Map = std::multimap<Clock::time_point, std::weak_ptr<State>>;

  Timer() = default;
  ~Timer() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    timerGone = true;
  }

  void Arm(const std::shared_ptr<State>& s, Clock::time_point at) ZELK_EXCLUDES(timerMu);
  void Disarm(State* s) ZELK_EXCLUDES(timerMu);

 private:
  void Run(std::stop_token stop) ZELK_EXCLUDES(timerMu);

  // Any: the thread waits on it together with its stop token.
  std::condition_variable_any cv_;
  Map map_ ZELK_GUARDED_BY(timerMu);
  bool changed_ ZELK_GUARDED_BY(timerMu) = false;  // a new earliest entry was added
  // When the thread wakes by itself to look at the map again: max while it
  // sleeps without a time, min while it is not asleep. An entry due no
  // earlier needs no wake-up, which spares a connect's time limit a
  // cross-thread wake when an earlier limit, even one disarmed since, is
  // still pending.
  Clock::time_point wakeAt_ ZELK_GUARDED_BY(timerMu) = Clock::time_point::min();
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

Timer& Timers() {
  static Timer timer;
  return timer;
}

struct State {
  ~State() {
    if (usesTimer && !timerGone) Timers().Disarm(this);
  }

  std::pair<Error, Error> ErrCause() const {
    MutexLock lock(mu);
    return {err, cause};
  }

  void Cancel(Error e, Error c) {
    // Done() reports a passed deadline before the timer fires; a cancel that
    // comes after it must not change what Err() already said.
    if (deadline && Clock::now() >= *deadline) e = c = ErrDeadlineExceeded;
    {
      MutexLock lock(mu);
      if (err) return;
      err = std::move(e);
      cause = std::move(c);
    }
    if (usesTimer && !timerGone) Timers().Disarm(this);
    // Runs children, OnDone callbacks and wakes Wait()ers.
    source.request_stop();
  }

  mutable Mutex mu;
  Error err ZELK_GUARDED_BY(mu);
  Error cause ZELK_GUARDED_BY(mu);
  std::optional<Clock::time_point> deadline;  // set before sharing
  bool usesTimer = false;                     // set before sharing
  std::stop_source source;
  bool armed ZELK_GUARDED_BY(timerMu) = false;
  Timer::Map::iterator timerEntry ZELK_GUARDED_BY(timerMu);
  std::shared_ptr<State> parent;
  // Last, so it is unregistered (waiting for a running call) before any
  // other member goes away.
  std::unique_ptr<std::stop_callback<std::function<void()>>> parentLink;
};

void Timer::Arm(const std::shared_ptr<State>& s, Clock::time_point at) {
  MutexLock lock(timerMu);
  if (!thread_.joinable()) {
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }
  s->timerEntry = map_.emplace(at, s);
  s->armed = true;
  if (s->timerEntry == map_.begin() && at < wakeAt_) {
    changed_ = true;
    cv_.notify_all();
  }
}

void Timer::Disarm(State* s) {
  MutexLock lock(timerMu);
  if (!s->armed) return;
  map_.erase(s->timerEntry);
  s->armed = false;
}

void Timer::Run(std::stop_token stop) {
  // Named, so that a stack dump or top shows what the thread is for.
  pthread_setname_np(pthread_self(), "zelk-deadlines");
  UniqueLock lock(timerMu);
  // The waits run this with timerMu taken again.
  auto changed = [this] {
    timerMu.AssertHeld();
    return changed_;
  };
  std::vector<std::weak_ptr<State>> due;
  while (!stop.stop_requested()) {
    changed_ = false;
    if (map_.empty()) {
      wakeAt_ = Clock::time_point::max();
      cv_.wait(lock, stop, changed);
      wakeAt_ = Clock::time_point::min();
      continue;
    }
    Clock::time_point next = map_.begin()->first;
    if (Clock::now() < next) {
      wakeAt_ = next;
      cv_.wait_until(lock, stop, next, changed);
      wakeAt_ = Clock::time_point::min();
      continue;
    }
    Clock::time_point now = Clock::now();
    while (!map_.empty() && map_.begin()->first <= now) {
      auto it = map_.begin();
      if (auto s = it->second.lock()) s->armed = false;
      due.push_back(std::move(it->second));
      map_.erase(it);
    }
    lock.unlock();
    // Cancelling (and possibly destroying the last reference) takes our
    // mutex again, so do it unlocked.
    for (auto& w : due) {
      if (auto s = w.lock()) s->Cancel(ErrDeadlineExceeded, ErrDeadlineExceeded);
    }
    due.clear();
    lock.lock();
  }
}

}  // namespace context_internal

using context_internal::State;

Context::Context() = default;

Context Context::Background() { return Context(); }

// The timer thread can run late on a loaded machine; a context whose deadline
// has passed is done from that moment, whether or not the timer has fired.
// Nothing is cancelled here (that runs callbacks, and callers may hold
// locks): the timer does that when it gets to it.
static bool pastDeadline(const State& s) { return s.deadline && Context::Clock::now() >= *s.deadline; }

bool Context::Done() const { return state_ && (state_->source.stop_requested() || pastDeadline(*state_)); }

Error Context::Err() const {
  if (!state_) return Error();
  Error err = state_->ErrCause().first;
  if (!err && pastDeadline(*state_)) return ErrDeadlineExceeded;
  return err;
}

Error Context::Cause() const {
  if (!state_) return Error();
  Error cause = state_->ErrCause().second;
  if (!cause && pastDeadline(*state_)) return ErrDeadlineExceeded;
  return cause;
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_ ? state_->deadline : std::nullopt; }

std::stop_token Context::StopToken() const { return state_ ? state_->source.get_token() : std::stop_token(); }

bool Context::SleepFor(Clock::duration d) const {
  if (!state_) {
    std::this_thread::sleep_for(d);
    return true;
  }
  std::stop_token token = state_->source.get_token();
  Mutex mu;
  std::condition_variable_any cv;
  UniqueLock lock(mu);
  cv.wait_for(lock, token, d, [] { return false; });
  return !token.stop_requested();
}

DoneRegistration Context::OnDone(std::function<void()> fn) const {
  if (!state_) return DoneRegistration();
  return DoneRegistration(std::make_unique<DoneRegistration::Callback>(state_->source.get_token(), std::move(fn)));
}

Canceler& Canceler::operator=(Canceler&& other) noexcept {
  if (this != &other) {
    Cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}

Canceler::~Canceler() { Cancel(); }

void Canceler::Cancel(Error cause) const {
  if (!state_) return;
  state_->Cancel(ErrCanceled, cause ? std::move(cause) : ErrCanceled);
}

void Canceler::Expire() const {
  if (!state_) return;
  state_->Cancel(ErrDeadlineExceeded, ErrDeadlineExceeded);
}

namespace {

std::shared_ptr<State> NewChild(std::optional<Context::Clock::time_point> deadline,
                                const std::shared_ptr<State>& parentState) {
  auto s = std::make_shared<State>();
  s->deadline = deadline;
  s->parent = parentState;
  return s;
}

void LinkToParent(const std::shared_ptr<State>& s) {
  State* p = s->parent.get();
  if (p == nullptr) return;
  State* child = s.get();
  // The callback runs at once if the parent is already done.
  s->parentLink = std::make_unique<std::stop_callback<std::function<void()>>>(
      p->source.get_token(), std::function<void()>([p, child] {
        auto [err, cause] = p->ErrCause();
        child->Cancel(std::move(err), std::move(cause));
      }));
}

}  // namespace

std::pair<Context, Canceler> WithCancel(const Context& parent) {
  auto s = NewChild(parent.Deadline(), parent.state_);
  LinkToParent(s);
  return {Context(s), Canceler(s)};
}

std::pair<Context, Canceler> WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  std::optional<Context::Clock::time_point> parentDeadline = parent.Deadline();
  if (parentDeadline && *parentDeadline <= deadline) return WithCancel(parent);
  auto s = NewChild(deadline, parent.state_);
  s->usesTimer = true;
  LinkToParent(s);
  if (Context::Clock::now() >= deadline) {
    s->Cancel(ErrDeadlineExceeded, ErrDeadlineExceeded);
  } else if (!s->source.stop_requested() && !context_internal::timerGone) {
    context_internal::Timers().Arm(s, deadline);
  }
  return {Context(s), Canceler(s)};
}

std::pair<Context, Canceler> WithTimeout(const Context& parent, Context::Clock::duration timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout);
}

}  // namespace zelk::base
