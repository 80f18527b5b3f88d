// The bounded worker pools for calls that can only block (system name
// lookups, file-system calls, waiting for processes). Loop tasks hand such a
// call over and are resumed with its result; nothing starts a thread per
// request. A full queue refuses at once (ErrPoolFull), so a page that asks
// for more than the machine can do gets a clean refusal.
//
// The work is kept in lanes, each a pool of its own workers and queue, so
// that one kind of work never waits behind another: the page's name lookups
// (which a resolver that never answers holds for seconds each) cannot delay
// the debugging-port guard's scans, the program's own lookups or the file
// and process calls of the default pool. Within a lane a Share bounds what
// one user (a node's page) may have queued or running at once.
//
// Calls that may never return (a read on a file system whose server
// stalls, a read of a process whose memory lock is held) never go to these
// lanes: they go through loop/slow_reads.h, which bounds what they hold.
//
// Every thread is the pool's own and is joined; only a worker still inside
// a call when Stop's grace ends is let go, with the program.
//
// Thread-safety: every operation is safe from any thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "loop/task.h"
#include "loop/wait.h"

namespace zelk::loop {

// "loop: worker pool is full"
extern const base::Error ErrPoolFull;

class Pool {
 public:
  // `threads` workers (at least one), named `name` (at most 15 bytes), and
  // room for `queueLimit` waiting calls.
  Pool(int threads, size_t queueLimit, const char* name = "zelk-worker");
  // Runs the calls already queued, then joins every worker.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Queues fn; false when the queue is full.
  [[nodiscard]] bool TryPost(std::function<void()> fn);

  // Runs fn on a worker and resumes the caller with its result. ErrPoolFull
  // when the queue is full; base::ErrCanceled when the waiting task is
  // cancelled first (fn still runs to its end, its result is dropped).
  template <class F, class R = std::invoke_result_t<F>>
  Task<base::Result<R>> Run(F fn) {
    auto w = std::make_shared<Waker>();
    auto out = std::make_shared<std::optional<R>>();
    if (!TryPost([fn = std::move(fn), w, out]() mutable {
          out->emplace(fn());
          w->Wake();
        })) {
      co_return ErrPoolFull;
    }
    if (co_await w->Wait() != kWoken) co_return base::ErrCanceled;
    co_return std::move(**out);
  }

  // As Run, but a full queue is waited out (tried again every 100 ms) until
  // `stop` is requested or the pool stops: for calls that must happen all
  // the same, such as a release or a fence. ErrPoolFull only then.
  template <class F, class R = std::invoke_result_t<F>>
  Task<base::Result<R>> RunWhenRoom(F fn, std::stop_token stop) {
    for (;;) {
      auto done = co_await Run(fn);
      if (done.ok() || !base::Is(done.error(), ErrPoolFull) || stop.stop_requested() || Stopped()) co_return done;
      (void)co_await Sleep(std::chrono::milliseconds(100), stop);
    }
  }

  size_t Queued() const;
  // True once Stop was called: nothing more will run.
  bool Stopped() const;
  // Stops taking calls, drops those still queued and joins the workers that
  // end within `grace`; a worker still inside a call then (a system lookup
  // can take seconds) is let go to end with the process: it holds the
  // pool's shared state, so the pool may still be destroyed. True when every
  // worker was joined. For the end of the program; idempotent.
  bool Stop(std::chrono::steady_clock::duration grace);

 private:
  // What the workers share with the pool; a worker let go by Stop keeps it
  // alive until its call returns.
  struct State {
    State(size_t queueLimit, const char* n) : limit(queueLimit), name(n) {}
    const size_t limit;
    const char* const name;
    base::Mutex mu;
    base::CondVar cv;
    std::deque<std::function<void()>> queue ZELK_GUARDED_BY(mu);
    bool stop ZELK_GUARDED_BY(mu) = false;
    std::vector<std::thread> workers ZELK_GUARDED_BY(mu);  // started and not yet joined
    int live ZELK_GUARDED_BY(mu) = 0;                      // workers not yet returned
    base::CondVar exited;
  };
  static void work(const std::shared_ptr<State>& s);

  std::shared_ptr<State> state_;
  bool letGo_ = false;  // Stop left workers inside their calls
};

// A bounded share of one lane: at most `limit` of its calls queued or
// running at once, a call counting until it has returned on its worker
// (also when its caller stopped waiting for it). A call over the share waits
// for room, in the order calls came, until its caller's stop token is
// stopped; a full lane refuses it at once.
//
// Thread-safety: every operation is safe from any thread. Made with
// std::make_shared; the lane must outlive it.
class Share : public std::enable_shared_from_this<Share> {
 public:
  Share(Pool& lane, size_t limit) : lane_(lane), limit_(std::max<size_t>(limit, 1)) {}
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  // Runs fn on a worker of the lane and resumes the caller with its result.
  // base::ErrCanceled when `stop` is stopped before the result is there (fn
  // may still run; its result is dropped); ErrPoolFull when the lane's queue
  // is full.
  template <class F, class R = std::invoke_result_t<F>>
  Task<base::Result<R>> Run(F fn, std::stop_token stop = {}) {
    if (!co_await acquire(stop)) co_return base::ErrCanceled;
    auto w = std::make_shared<Waker>();
    auto out = std::make_shared<std::optional<R>>();
    auto slot = std::make_shared<Slot>(shared_from_this());
    bool posted = lane_.TryPost([fn = std::move(fn), w, out, slot]() mutable {
      out->emplace(fn());
      w->Wake();
    });
    // From here the queued call holds the slot: it goes back once the call
    // has run, or when a stopping lane drops it.
    slot.reset();
    if (!posted) co_return ErrPoolFull;
    int r;
    {
      std::stop_callback onStop(stop, [w] { w->Wake(); });
      r = co_await w->Wait();
    }
    // Woken by the stop, the worker may still be writing `out`.
    if (r != kWoken || stop.stop_requested()) co_return base::ErrCanceled;
    co_return std::move(**out);
  }

  // Queues fn without waiting; false when the share or the lane is full.
  [[nodiscard]] bool TryPost(std::function<void()> fn);

  size_t Limit() const { return limit_; }
  // Calls queued or running now.
  size_t InUse() const;

 private:
  // Holds one place of the share; gives it back when the last copy goes.
  struct Slot {
    explicit Slot(std::shared_ptr<Share> s) : share(std::move(s)) {}
    ~Slot() { share->release(); }
    std::shared_ptr<Share> share;
  };
  struct Waiter {
    std::shared_ptr<Waker> waker = std::make_shared<Waker>();
    bool granted = false;  // guarded by the share's lock
  };

  // Takes a place, waiting for one; false when `stop` ended the wait.
  Task<bool> acquire(std::stop_token stop);
  // Hands the place to the first waiter, or frees it.
  void release();

  Pool& lane_;
  const size_t limit_;
  mutable base::Mutex mu_;
  size_t used_ ZELK_GUARDED_BY(mu_) = 0;
  std::deque<std::shared_ptr<Waiter>> waiters_ ZELK_GUARDED_BY(mu_);
};

// The process-wide default lane: 16 workers, 1,024 waiting calls, for file
// and process calls and everything without a lane of its own.
Pool& DefaultPool();

// The page's name lookups: 8 workers, 256 waiting calls; each node takes a
// Share of it.
Pool& PageLookupLane();

// The program's own name lookups (ICE servers, DevTools endpoints, the
// browsers it drives): 4 workers, 64 waiting calls.
Pool& LookupLane();

// The debugging-port guard's process listings, which every connect to this
// machine may wait for: 2 workers, 16 waiting calls. A listing waits for
// the reads that may never return (other processes' command lines, the
// folders they name) only through loop/slow_reads.h, each within its limit,
// so a listing ends.
Pool& ScanLane();

// Stops every lane (Pool::Stop), together within `grace`, and the reads
// that may never return, which are not waited for: for Shutdown. False when
// some lane's worker was still inside a call at the end.
bool StopLanes(std::chrono::steady_clock::duration grace);

}  // namespace zelk::loop
