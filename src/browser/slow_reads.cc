#include "browser/slow_reads.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace zelk::browser {

const base::Error ErrPortFileHung = base::Error::New("the port file did not answer in time");

// The key, then the kind: every call on one key lies together.
using Key = std::pair<std::string, std::string>;

// A call not begun by this many times its limit is given up: the lane is
// full of stuck calls and has no worker left to give.
constexpr int kWaitForWorker = 4;
// A call that has run for this share of its limit holds up the keys after
// it no longer.
constexpr int kHandOff = 4;

// One key's call. Every field but the first two is guarded by the state's
// lock.
struct SlowReads::Flight {
  Flight(Key k, Duration l) : key(std::move(k)), limit(l) {}
  const Key key;
  const Duration limit;
  // How long it may wait for a worker: a worker stuck in an earlier call is
  // written off after a while and another takes the queue on (loop/pool.h),
  // so a call behind many stuck ones begins late, but begins.
  Duration wait() const { return kWaitForWorker * limit; }
  // How long it runs before the keys after it go on in another call.
  Duration handOff() const { return limit / kHandOff; }
  // The lane call that is to run it, while it has not begun: calls in turn
  // hand the keys after a stuck one to a new call.
  std::weak_ptr<Call> call;
  bool begun = false;
  bool done = false;  // returned, or given up before it began (the lane refused it)
  // Another caller waits on it too: it is told when this one ends, not only
  // when the call that runs it does.
  bool shared = false;
  loop::TimePoint since;              // when it began, or when it was queued
  std::shared_ptr<const void> value;  // null unless it returned
};

// One call in the lane: its flights, one after another.
struct SlowReads::Call {
  Erased fn;
  std::vector<std::shared_ptr<Flight>> flights;
  // Guarded by the state's lock.
  std::shared_ptr<Flight> running;  // the flight under way
  loop::TimePoint progress;         // when it was queued, or last began or ended a flight
};

struct SlowReads::State {
  explicit State(std::shared_ptr<loop::Clock> c) : clock(std::move(c)) {}
  const std::shared_ptr<loop::Clock> clock;
  mutable base::Mutex mu;
  // Any: a caller waits on it together with its context.
  std::condition_variable_any cv;
  // Key and kind to the call in flight; shared by every caller that asks
  // for it.
  std::map<Key, std::shared_ptr<Flight>> flights ZELK_GUARDED_BY(mu);
  // Counts the changes a waiting caller looks at: a flight ended or was
  // given up.
  std::uint64_t changes ZELK_GUARDED_BY(mu) = 0;

  void changedLocked() ZELK_REQUIRES(mu) {
    ++changes;
    cv.notify_all();
  }

  // Whether some call on `key`, of any kind, has run past its limit: the
  // key is stuck, and no other call on it is begun while it is.
  bool stuckLocked(const std::string& key, loop::TimePoint now) const ZELK_REQUIRES(mu) {
    for (auto it = flights.lower_bound(Key(key, "")); it != flights.end() && it->first.first == key; ++it) {
      const Flight& f = *it->second;
      if (f.begun && !f.done && now >= f.since + f.limit) return true;
    }
    return false;
  }

  void forgetLocked(const std::shared_ptr<Flight>& f) ZELK_REQUIRES(mu) {
    if (auto it = flights.find(f->key); it != flights.end() && it->second == f) flights.erase(it);
  }

  // Runs the flights still assigned to `call`, one after another. Waiting
  // callers are told when the call begins (from then on they time the
  // flight under way) and when it ends, not at every flight (a table's
  // hundreds of quick reads would wake them as often), unless a flight is
  // shared: its other caller may wait for nothing else.
  void run(const std::shared_ptr<Call>& call) {
    bool begun = false;
    for (const std::shared_ptr<Flight>& f : call->flights) {
      {
        base::MutexLock lock(mu);
        if (f->begun || f->done || f->call.lock() != call) continue;
        f->begun = true;
        f->since = loop::Now(clock);
        f->call.reset();
        call->running = f;
        call->progress = f->since;
        if (!begun) changedLocked();
        begun = true;
      }
      std::shared_ptr<const void> value = call->fn(f->key.first);
      base::MutexLock lock(mu);
      f->value = std::move(value);
      f->done = true;
      call->running.reset();
      call->progress = loop::Now(clock);
      forgetLocked(f);
      if (f->shared) changedLocked();
    }
    base::MutexLock lock(mu);
    changedLocked();
  }
};

SlowReads::SlowReads(loop::Pool& lane, ReadFunc read, Duration limit, std::shared_ptr<loop::Clock> clock)
    : lane_(lane),
      read_(read ? std::move(read) : ReadFunc(ReadActivePort)),
      limit_(limit),
      clock_(clock),
      state_(std::make_shared<State>(std::move(clock))) {}

void SlowReads::post(const std::vector<std::shared_ptr<Call>>& calls) {
  for (const auto& call : calls) {
    if (lane_.TryPost([state = state_, call] { state->run(call); })) continue;
    // A lane full of stuck calls: these keys are given up on at once, and
    // nothing is remembered of them.
    base::MutexLock lock(state_->mu);
    for (const auto& f : call->flights) {
      if (f->begun || f->done || f->call.lock() != call) continue;
      f->done = true;
      f->call.reset();
      state_->forgetLocked(f);
    }
    state_->changedLocked();
  }
}

std::vector<SlowReads::ErasedAnswer> SlowReads::runErased(const base::Context& ctx, const std::string& kind,
                                                          const std::vector<std::string>& keys, Erased fn,
                                                          std::size_t streams, Duration limit) {
  const auto start = loop::Now(clock_);
  std::vector<std::shared_ptr<Flight>> mine;
  mine.reserve(keys.size());
  std::vector<std::shared_ptr<Call>> calls;
  std::size_t fresh = 0;
  {
    base::MutexLock lock(state_->mu);
    for (const std::string& key : keys) {
      auto it = state_->flights.find(Key(key, kind));
      if (it == state_->flights.end() && state_->stuckLocked(key, start)) {
        mine.push_back(nullptr);  // given up at once
        continue;
      }
      auto& f = state_->flights[Key(key, kind)];
      if (f) {
        f->shared = true;
      } else {
        f = std::make_shared<Flight>(Key(key, kind), limit);
        f->since = start;
        // New keys are dealt to the calls in turn, in order.
        const std::size_t n = fresh++ % std::max<std::size_t>(streams, 1);
        if (n == calls.size()) {
          calls.push_back(std::make_shared<Call>());
          calls.back()->fn = fn;
          calls.back()->progress = start;
        }
        calls[n]->flights.push_back(f);
        f->call = calls[n];
      }
      mine.push_back(f);
    }
  }
  post(calls);

  base::UniqueLock lock(state_->mu);
  for (;;) {
    const auto now = loop::Now(clock_);
    std::optional<loop::TimePoint> next;
    std::vector<std::shared_ptr<Call>> moved;
    for (const auto& f : mine) {
      if (f == nullptr || f->done) continue;
      loop::TimePoint due;
      if (f->begun) {
        due = f->since + f->limit;
      } else if (std::shared_ptr<Call> call = f->call.lock()) {
        const std::shared_ptr<Flight>& slow = call->running;
        if (slow && now >= slow->since + slow->handOff()) {
          // The keys behind a slow one go on in a call of their own.
          auto again = std::make_shared<Call>();
          again->fn = call->fn;
          again->progress = now;
          for (const auto& g : call->flights) {
            if (g->begun || g->done || g->call.lock() != call) continue;
            g->call = again;
            g->since = now;
            again->flights.push_back(g);
          }
          moved.push_back(std::move(again));
          due = now + f->wait();
        } else {
          due = std::max(f->since, call->progress) + f->wait();
          // Look again when the one under way is due to hand the rest off.
          if (slow && now < due) due = std::min(due, slow->since + slow->handOff());
        }
      } else {
        due = f->since + f->wait();
      }
      if (now < due && (!next || due < *next)) next = due;
    }
    if (!moved.empty()) {
      lock.unlock();
      post(moved);
      lock.lock();
      continue;
    }
    if (!next || ctx.Done()) break;
    const std::uint64_t seen = state_->changes;
    auto changed = [&] {
      state_->mu.AssertHeld();
      return state_->changes != seen;
    };
    // A hand-stepped clock wakes nobody when it moves: it is looked at again
    // after a short real wait.
    (void)ctx.WaitUntil(state_->cv, lock, loop::IsSteady(clock_) ? *next : loop::Now(nullptr) + loop::kPollSlice,
                        changed);
  }
  std::vector<ErasedAnswer> out;
  out.reserve(mine.size());
  for (const auto& f : mine) {
    ErasedAnswer a;
    if (f == nullptr) {
      a.outcome = ReadOutcome::kOut;
    } else if (f->done && f->value) {
      a.outcome = ReadOutcome::kAnswered;
      a.value = f->value;
    } else if (f->begun) {
      a.outcome = ReadOutcome::kOut;
    }
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<base::Result<ActivePort>> SlowReads::ReadAll(const base::Context& ctx,
                                                         const std::vector<std::string>& folders) {
  auto got = RunAll<base::Result<ActivePort>>(ctx, "DevToolsActivePort", folders, read_);
  std::vector<base::Result<ActivePort>> out;
  out.reserve(got.size());
  for (auto& r : got) out.push_back(r ? std::move(*r) : base::Result<ActivePort>(ErrPortFileHung));
  return out;
}

std::size_t SlowReads::InFlight() const {
  base::MutexLock lock(state_->mu);
  return state_->flights.size();
}

SlowReads& SharedSlowReads() {
  // Never destroyed: a call stuck at the end of the program still holds it.
  static SlowReads* reads = new SlowReads(loop::SlowFileLane(), nullptr, std::chrono::seconds(1));
  return *reads;
}

}  // namespace zelk::browser
