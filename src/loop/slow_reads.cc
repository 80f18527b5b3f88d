#include "loop/slow_reads.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <system_error>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "loop/wait.h"

namespace zelk::loop {

namespace internal {
std::uint64_t NewKindId() {
  static std::atomic<std::uint64_t> next{1};
  return next++;
}
}  // namespace internal

Account Account::Own() { return Uid(::getuid()); }

namespace {
// A read not begun by this many times its limit is given up: no worker came
// for it.
constexpr int kWaitForWorker = 4;
// A read that has run for this share of its limit holds up the keys after
// it no longer.
constexpr int kHandOff = 4;
// Reads take microseconds: one that has run this long while a call waits
// for a worker is taken for stuck, however long its callers wait for it.
constexpr std::chrono::milliseconds kOverdue{250};
// How long Stop waits for the workers that are not inside a read to end:
// they end at once.
constexpr std::chrono::seconds kStopGrace{1};
}  // namespace

struct SlowReads::State {
  // The key, then the kind: every read on one key lies together.
  using Key = std::pair<std::string, std::uint64_t>;
  struct Call;

  // One key's read. Every field but the first four is guarded by `mu`.
  struct Entry {
    Entry(Key k, Account a, Duration l, std::shared_ptr<internal::Flight> f)
        : key(std::move(k)), account(a), limit(l), flight(std::move(f)) {}
    const Key key;
    const Account account;
    const Duration limit;
    const std::shared_ptr<internal::Flight> flight;
    // How long it may wait for a worker: a worker stuck in an earlier read
    // is written off at that read's limit and another takes the queue on,
    // so a read behind stuck ones begins late, but begins.
    Duration wait() const { return kWaitForWorker * limit; }
    // How long it runs before the keys after it go on in another call.
    Duration handOff() const { return limit / kHandOff; }
    // How long it runs before it gives its worker up to a call that waits.
    Duration overdue() const { return std::min<Duration>(handOff(), kOverdue); }
    // The call that is to run it, while it has not begun: calls in turn
    // hand the keys after a stuck one to a new call.
    std::weak_ptr<Call> call;
    bool begun = false;
    bool done = false;     // returned, or given up before it began
    bool ran = false;      // returned: its flight holds the answer
    bool refused = false;  // not begun: its account held all it may when its turn came
    // Another caller waits on it too: it is told when this one ends, not
    // only when the call that runs it does.
    bool shared = false;
    TimePoint since;  // when it began, or when it was queued
  };

  // One call of the lane: its reads, one after another. Guarded by `mu`.
  struct Call {
    std::vector<std::shared_ptr<Entry>> entries;
    std::shared_ptr<Entry> running;  // the read under way
    TimePoint progress;              // when it was queued, or last began or ended a read
  };

  // One worker as the watch sees it. Guarded by `mu`.
  struct Worker {
    std::shared_ptr<Entry> running;
    // Its read was overdue while calls waited, and another worker took its
    // place: it ends once that read returns.
    bool writtenOff = false;
  };

  State(Bounds b, std::shared_ptr<Clock> c, const char* n) : bounds(b), clock(std::move(c)), name(n) {}

  const Bounds bounds;
  const std::shared_ptr<Clock> clock;
  const char* const name;

  mutable base::Mutex mu;
  // Callers that block wait on it together with their context.
  std::condition_variable_any callers;
  base::CondVar ready;   // idle workers wait on it for a call
  base::CondVar watch;   // the watch of overdue reads
  base::CondVar exited;  // a worker ended
  std::map<Key, std::shared_ptr<Entry>> entries ZELK_GUARDED_BY(mu);
  // The threads each account's reads hold (begun, not returned); an
  // account with none is not kept.
  std::map<Account, int> held ZELK_GUARDED_BY(mu);
  int othersHeld ZELK_GUARDED_BY(mu) = 0;  // those of every account but the reserved ones
  std::deque<std::shared_ptr<Call>> queue ZELK_GUARDED_BY(mu);
  std::vector<std::thread> threads ZELK_GUARDED_BY(mu);  // workers started and not yet joined
  // Workers that have returned (written off, or stopped), to be joined.
  std::vector<std::thread::id> ended ZELK_GUARDED_BY(mu);
  std::vector<Worker*> busy ZELK_GUARDED_BY(mu);
  int live ZELK_GUARDED_BY(mu) = 0;  // workers not yet returned
  int idle ZELK_GUARDED_BY(mu) = 0;  // workers waiting for a call
  bool stop ZELK_GUARDED_BY(mu) = false;
  // Counts the changes a waiting caller looks at: a call began or ended, a
  // shared read ended, reads were given up.
  std::uint64_t changes ZELK_GUARDED_BY(mu) = 0;
  std::vector<std::shared_ptr<Waker>> wakers ZELK_GUARDED_BY(mu);  // loop tasks waiting

  void changedLocked() ZELK_REQUIRES(mu) {
    ++changes;
    callers.notify_all();
    WakeAll(wakers);
  }

  // The accounts whose room no number of others can take.
  bool reserved(Account a) const { return a == bounds.own || a == Account::Uid(0) || a == Account::Typed(); }
  int ceiling() const {
    const int reservedAccounts = bounds.own == Account::Uid(0) ? 2 : 3;
    return bounds.workers + bounds.others + reservedAccounts * bounds.perAccount;
  }
  int heldLocked(Account a) const ZELK_REQUIRES(mu) {
    auto it = held.find(a);
    return it == held.end() ? 0 : it->second;
  }
  // Whether a read of `a` may begin now.
  bool roomLocked(Account a) const ZELK_REQUIRES(mu) {
    if (heldLocked(a) >= bounds.perAccount) return false;
    return reserved(a) || othersHeld < bounds.others;
  }
  void holdLocked(Account a, int by) ZELK_REQUIRES(mu) {
    int& n = held[a];
    n += by;
    if (n == 0) held.erase(a);
    if (!reserved(a)) othersHeld += by;
  }

  // Whether some read on `key`, of any kind, has run past its limit: the
  // key is stuck, and no other read on it is begun while it is.
  bool stuckLocked(const std::string& key, TimePoint now) const ZELK_REQUIRES(mu) {
    for (auto it = entries.lower_bound(Key(key, 0)); it != entries.end() && it->first.first == key; ++it) {
      const Entry& e = *it->second;
      if (e.begun && !e.done && now >= e.since + e.limit) return true;
    }
    return false;
  }

  void forgetLocked(const std::shared_ptr<Entry>& e) ZELK_REQUIRES(mu) {
    if (auto it = entries.find(e->key); it != entries.end() && it->second == e) entries.erase(it);
  }

  // Gives up the reads of `call` that have not begun: nothing is
  // remembered of them.
  void dropLocked(const std::shared_ptr<Call>& call) ZELK_REQUIRES(mu) {
    for (const auto& e : call->entries) {
      if (e->begun || e->done || e->call.lock() != call) continue;
      e->done = true;
      e->call.reset();
      forgetLocked(e);
    }
  }

  // Queues each call; one a full or stopped lane refuses gives up its reads
  // at once.
  void postLocked(const std::vector<std::shared_ptr<Call>>& calls) ZELK_REQUIRES(mu) {
    for (const auto& call : calls) {
      if (stop || queue.size() >= bounds.queue) {
        dropLocked(call);
        changedLocked();
        continue;
      }
      queue.push_back(call);
      ready.NotifyOne();
      if (idle == 0) watch.NotifyOne();
    }
  }

  // Registers a caller's reads: each is answered at once (`atOnce`, with a
  // null entry), joins the read of its key in flight, or is a new read,
  // dealt to `spec.calls` new calls in turn.
  std::vector<std::shared_ptr<Entry>> enterLocked(const Spec& spec, std::vector<Want>& wants, TimePoint now,
                                                  std::vector<std::shared_ptr<Call>>& calls,
                                                  std::vector<ReadOutcome>& atOnce) ZELK_REQUIRES(mu) {
    std::vector<std::shared_ptr<Entry>> mine;
    mine.reserve(wants.size());
    std::size_t fresh = 0;
    for (std::size_t i = 0; i < wants.size(); ++i) {
      Want& w = wants[i];
      Key key(w.key, spec.kind);
      if (auto it = entries.find(key); it != entries.end()) {
        Entry& e = *it->second;
        if (spec.shared && !(e.begun && now >= e.since + e.limit)) {
          e.shared = true;
          mine.push_back(it->second);
        } else {
          atOnce[i] = ReadOutcome::kStillOut;
          mine.push_back(nullptr);
        }
        continue;
      }
      mine.push_back(nullptr);
      if (stuckLocked(w.key, now)) {
        atOnce[i] = ReadOutcome::kStillOut;
        continue;
      }
      if (!roomLocked(w.account)) {
        atOnce[i] = ReadOutcome::kNotBegun;
        continue;
      }
      auto e = std::make_shared<Entry>(key, w.account, spec.limit, std::move(w.flight));
      e->since = now;
      const std::size_t n = fresh++ % std::max<std::size_t>(spec.calls, 1);
      if (n == calls.size()) {
        calls.push_back(std::make_shared<Call>());
        calls.back()->progress = now;
      }
      calls[n]->entries.push_back(e);
      e->call = calls[n];
      entries.emplace(std::move(key), e);
      mine.back() = std::move(e);
    }
    return mine;
  }

  // When the caller looks at its reads again (none: each has its answer).
  // The keys behind a read that runs past its hand-off go on in a new call,
  // for the caller to post (`moved`).
  std::optional<TimePoint> lookLocked(const std::vector<std::shared_ptr<Entry>>& mine, TimePoint now,
                                      std::vector<std::shared_ptr<Call>>& moved) ZELK_REQUIRES(mu) {
    std::optional<TimePoint> next;
    for (const auto& f : mine) {
      if (f == nullptr || f->done) continue;
      TimePoint due;
      if (f->begun) {
        due = f->since + f->limit;
      } else if (std::shared_ptr<Call> call = f->call.lock()) {
        const std::shared_ptr<Entry>& slow = call->running;
        if (slow && now >= slow->since + slow->handOff()) {
          auto again = std::make_shared<Call>();
          again->progress = now;
          for (const auto& g : call->entries) {
            if (g->begun || g->done || g->call.lock() != call) continue;
            g->call = again;
            g->since = now;
            again->entries.push_back(g);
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
    return next;
  }

  std::vector<Got> answersLocked(const std::vector<std::shared_ptr<Entry>>& mine,
                                 const std::vector<ReadOutcome>& atOnce) const ZELK_REQUIRES(mu) {
    std::vector<Got> out;
    out.reserve(mine.size());
    for (std::size_t i = 0; i < mine.size(); ++i) {
      const auto& e = mine[i];
      Got g;
      if (e == nullptr) {
        g.outcome = atOnce[i];
      } else if (e->ran) {
        g.outcome = ReadOutcome::kAnswered;
        g.flight = e->flight;
      } else if (e->refused) {
        g.outcome = ReadOutcome::kNotBegun;
      } else if (e->begun) {
        g.outcome = ReadOutcome::kOut;
      } else {
        g.outcome = ReadOutcome::kNoRoom;
      }
      out.push_back(std::move(g));
    }
    return out;
  }

  // Runs the reads still assigned to `call`, one after another, letting go
  // of the lock around each. Waiting callers are told when the call begins
  // (from then on they time the read under way) and when it ends, not at
  // every read (a table's hundreds of quick reads would wake them as
  // often), unless a read is shared: its other caller may wait for nothing
  // else.
  void runLocked(Worker& me, const std::shared_ptr<Call>& call) ZELK_REQUIRES(mu) {
    bool began = false;
    for (std::size_t i = 0; i < call->entries.size(); ++i) {
      const std::shared_ptr<Entry> e = call->entries[i];
      if (e->begun || e->done || e->call.lock() != call) continue;
      if (stop) {
        // The lane is stopping with the program: a read begun now could
        // only hold it up.
        dropLocked(call);
        break;
      }
      if (me.writtenOff) {
        // Another worker has this one's place: the rest of the call goes
        // back to the head of the queue.
        auto rest = std::make_shared<Call>();
        rest->progress = Now(clock);
        for (std::size_t j = i; j < call->entries.size(); ++j) {
          const auto& g = call->entries[j];
          if (g->begun || g->done || g->call.lock() != call) continue;
          g->call = rest;
          rest->entries.push_back(g);
        }
        queue.push_front(std::move(rest));
        ready.NotifyOne();
        break;
      }
      e->call.reset();
      if (!roomLocked(e->account)) {
        e->done = true;
        e->refused = true;
        forgetLocked(e);
        if (e->shared) changedLocked();
        continue;
      }
      e->begun = true;
      e->since = Now(clock);
      holdLocked(e->account, 1);
      call->running = e;
      call->progress = e->since;
      me.running = e;
      if (!began) changedLocked();
      began = true;
      // Calls wait: the watch times this read too.
      if (!queue.empty() && idle == 0) watch.NotifyOne();
      mu.unlock();
      e->flight->Run();
      mu.lock();
      e->done = true;
      e->ran = true;
      holdLocked(e->account, -1);
      call->running.reset();
      call->progress = Now(clock);
      me.running.reset();
      forgetLocked(e);
      if (e->shared) changedLocked();
    }
    changedLocked();
  }

  static void work(const std::shared_ptr<State>& sp) {
    State& s = *sp;
    pthread_setname_np(pthread_self(), s.name);
    Worker me;
    base::UniqueLock lock(s.mu);
    for (;;) {
      ++s.idle;
      while (!s.stop && s.queue.empty()) s.ready.Wait(s.mu);
      --s.idle;
      if (s.stop) break;
      std::shared_ptr<Call> call = std::move(s.queue.front());
      s.queue.pop_front();
      s.busy.push_back(&me);
      s.runLocked(me, call);
      std::erase(s.busy, &me);
      if (me.writtenOff) {
        s.watch.NotifyOne();
        break;
      }
    }
    s.ended.push_back(std::this_thread::get_id());
    --s.live;
    s.exited.NotifyAll();
  }

  // Workers inside a read now, which may never return.
  int readingLocked() const ZELK_REQUIRES(mu) {
    return static_cast<int>(
        std::count_if(busy.begin(), busy.end(), [](const Worker* w) { return w->running != nullptr; }));
  }

  // Starts a worker (in place of one written off); false when no thread is
  // to be had or the ceiling is reached, which the bounds keep from
  // happening.
  bool startLocked(const std::shared_ptr<State>& sp) ZELK_REQUIRES(mu) {
    if (live >= ceiling()) return false;
    try {
      threads.emplace_back([sp] { work(sp); });
    } catch (const std::system_error&) {
      return false;
    }
    ++live;
    return true;
  }

  // Joins the written-off workers that have returned; lets go of the lock
  // meanwhile.
  void joinEndedLocked() ZELK_REQUIRES(mu) {
    std::vector<std::thread> done;
    for (auto it = threads.begin(); it != threads.end();) {
      if (std::erase(ended, it->get_id()) != 0) {
        done.push_back(std::move(*it));
        it = threads.erase(it);
      } else {
        ++it;
      }
    }
    // Each has left its last locked step: the joins are short, and made
    // without the lock all the same.
    mu.unlock();
    for (auto& t : done) t.join();
    mu.lock();
  }

  // Writes off the overdue reads while calls wait for a worker; runs on a
  // thread of its own.
  static void watchOverdue(const std::shared_ptr<State>& sp) {
    State& s = *sp;
    pthread_setname_np(pthread_self(), "zelk-overdue");
    base::UniqueLock lock(s.mu);
    while (!s.stop) {
      if (!s.ended.empty()) {
        s.joinEndedLocked();
        continue;
      }
      // Only a read that keeps a call waiting is written off: while a
      // worker is free, or nothing waits, a slow read harms nobody.
      if (s.queue.empty() || s.idle > 0) {
        s.watch.Wait(s.mu);
        continue;
      }
      const TimePoint now = Now(s.clock);
      std::optional<TimePoint> next;
      for (Worker* w : s.busy) {
        if (w->writtenOff || w->running == nullptr) continue;
        const TimePoint due = w->running->since + w->running->overdue();
        if (now < due) {
          if (!next || due < *next) next = due;
          continue;
        }
        if (!s.startLocked(sp)) break;  // the read keeps its worker
        w->writtenOff = true;
      }
      if (!next) {
        s.watch.Wait(s.mu);
      } else if (IsSteady(s.clock)) {
        s.watch.WaitUntil(s.mu, *next);
      } else {
        // A hand-stepped clock wakes nobody when it moves: it is looked at
        // again after a short real wait.
        s.watch.WaitUntil(s.mu, std::chrono::steady_clock::now() + kPollSlice);
      }
    }
  }

  // Stops taking reads and gives up those queued.
  void stopLocked() ZELK_REQUIRES(mu) {
    stop = true;
    for (const auto& call : queue) dropLocked(call);
    queue.clear();
    changedLocked();
    ready.NotifyAll();
    watch.NotifyAll();
  }
};

SlowReads::SlowReads(Bounds bounds, std::shared_ptr<Clock> clock, const char* name)
    : clock_(clock), state_(std::make_shared<State>(bounds, std::move(clock), name)) {
  base::MutexLock lock(state_->mu);
  for (int i = 0; i < std::max(bounds.workers, 1); ++i) {
    state_->threads.emplace_back([s = state_] { State::work(s); });
    ++state_->live;
  }
  watch_ = std::thread([s = state_] { State::watchOverdue(s); });
}

SlowReads::~SlowReads() {
  {
    base::MutexLock lock(state_->mu);
    if (!state_->stop) state_->stopLocked();
  }
  if (watch_.joinable()) watch_.join();
  if (letGo_) return;
  std::vector<std::thread> threads;
  {
    base::MutexLock lock(state_->mu);
    threads.swap(state_->threads);
  }
  for (auto& t : threads) t.join();
}

void SlowReads::Stop() {
  State& s = *state_;
  std::vector<std::thread> ended, left;
  {
    base::UniqueLock lock(s.mu);
    if (!s.stop) s.stopLocked();
    // Every worker that is not inside a read ends at once (one between two
    // reads of a call begins no other): those are joined. The wait is
    // bounded all the same; whoever has not ended by then is let go.
    const auto until = std::chrono::steady_clock::now() + kStopGrace;
    while (s.live > s.readingLocked() && std::chrono::steady_clock::now() < until) s.exited.WaitUntil(s.mu, until);
    for (std::thread& t : s.threads) {
      (std::erase(s.ended, t.get_id()) != 0 ? ended : left).push_back(std::move(t));
    }
    s.threads.clear();
  }
  // The watch holds no read: it ends at once, and starts no worker after.
  if (watch_.joinable()) watch_.join();
  for (auto& t : ended) t.join();
  // A worker inside a read may never return: it ends with the program,
  // holding the shared state until then.
  for (auto& t : left) t.detach();
  letGo_ = true;
}

std::vector<SlowReads::Got> SlowReads::run(const base::Context& ctx, Spec spec, std::vector<Want> wants) {
  State& s = *state_;
  std::vector<ReadOutcome> atOnce(wants.size(), ReadOutcome::kNoRoom);
  base::UniqueLock lock(s.mu);
  std::vector<std::shared_ptr<State::Call>> calls;
  const std::vector<std::shared_ptr<State::Entry>> mine = s.enterLocked(spec, wants, Now(clock_), calls, atOnce);
  s.postLocked(calls);
  for (;;) {
    std::vector<std::shared_ptr<State::Call>> moved;
    std::optional<TimePoint> next = s.lookLocked(mine, Now(clock_), moved);
    if (!moved.empty()) {
      s.postLocked(moved);
      continue;
    }
    if (!next || ctx.Done()) break;
    const std::uint64_t seen = s.changes;
    auto changed = [&] {
      s.mu.AssertHeld();
      return s.changes != seen;
    };
    // A hand-stepped clock wakes nobody when it moves: it is looked at again
    // after a short real wait.
    (void)ctx.WaitUntil(s.callers, lock, IsSteady(clock_) ? *next : Now(nullptr) + kPollSlice, changed);
  }
  return s.answersLocked(mine, atOnce);
}

Task<std::vector<SlowReads::Got>> SlowReads::read(Spec spec, std::vector<Want> wants) {
  const std::shared_ptr<State> s = state_;
  const std::shared_ptr<Clock> clock = clock_;
  std::vector<ReadOutcome> atOnce(wants.size(), ReadOutcome::kNoRoom);
  std::vector<std::shared_ptr<State::Entry>> mine;
  {
    base::MutexLock lock(s->mu);
    std::vector<std::shared_ptr<State::Call>> calls;
    mine = s->enterLocked(spec, wants, Now(clock), calls, atOnce);
    s->postLocked(calls);
  }
  for (;;) {
    auto w = std::make_shared<Waker>();
    std::optional<TimePoint> next;
    std::vector<Got> answers;
    {
      base::MutexLock lock(s->mu);
      for (;;) {
        std::vector<std::shared_ptr<State::Call>> moved;
        next = s->lookLocked(mine, Now(clock), moved);
        if (moved.empty()) break;
        s->postLocked(moved);
      }
      if (next) {
        s->wakers.push_back(w);
      } else {
        answers = s->answersLocked(mine, atOnce);
      }
    }
    if (!next) co_return answers;
    const int r = co_await w->Wait(*next, clock);
    base::MutexLock lock(s->mu);
    std::erase(s->wakers, w);
    // Its waiter gave up: the reads are answered as they stand.
    if (r == kCanceled) co_return s->answersLocked(mine, atOnce);
  }
}

bool SlowReads::inFlight(std::uint64_t kind, const std::string& key) const {
  base::MutexLock lock(state_->mu);
  return state_->entries.count(State::Key(key, kind)) > 0;
}

std::size_t SlowReads::InFlight() const {
  base::MutexLock lock(state_->mu);
  return state_->entries.size();
}

int SlowReads::Held(Account account) const {
  base::MutexLock lock(state_->mu);
  return state_->heldLocked(account);
}

SlowReads::Refusals SlowReads::Refusing() const {
  base::MutexLock lock(state_->mu);
  Refusals r;
  for (const auto& [account, n] : state_->held) {
    if (n >= state_->bounds.perAccount) r.full.push_back(account);
  }
  r.others = state_->othersHeld >= state_->bounds.others;
  return r;
}

int SlowReads::Ceiling() const { return state_->ceiling(); }

int SlowReads::Threads() const {
  base::MutexLock lock(state_->mu);
  return state_->live;
}

SlowReads& SharedSlowReads() {
  // Never destroyed: a read stuck at the end of the program still holds it.
  static SlowReads* reads = new SlowReads(SlowReads::Bounds{});
  return *reads;
}

}  // namespace zelk::loop
