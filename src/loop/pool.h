// The bounded worker pool for calls that can only block (system name
// lookups, file-system calls, waiting for processes). Loop tasks hand such a
// call over and are resumed with its result; nothing starts a thread per
// request. A full queue refuses at once (ErrPoolFull), so a page that asks
// for more than the machine can do gets a clean refusal.
//
// Thread-safety: every operation is safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "loop/task.h"
#include "loop/wait.h"

namespace zelk::loop {

// "loop: worker pool is full"
extern const base::Error ErrPoolFull;

class Pool {
 public:
  // `threads` workers (at least one) and room for `queueLimit` waiting calls.
  Pool(int threads, size_t queueLimit);
  // Runs the calls already queued, then joins the workers.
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
    explicit State(size_t queueLimit) : limit(queueLimit) {}
    const size_t limit;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;
    bool stop = false;
    int live = 0;  // workers not yet returned
    std::condition_variable exited;
  };
  static void work(State& s);

  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
};

// The process-wide pool: 16 workers, 1,024 waiting calls.
Pool& DefaultPool();

}  // namespace zelk::loop
