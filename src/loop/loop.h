// The process's event loop: one io_context, run by one thread with a standby
// for when a handler gets stuck, owning every socket, timer and signal; the
// program's tasks are coroutines on it.
//
//   loop::Spawn(loop::Default().Executor(), serve(stream), [](base::Error err) { ... });
//
// Thread-safety: every operation is safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "loop/task.h"

namespace zelk::loop {

// How a loop's standby thread watches it: how often it asks whether the loop
// runs handlers (and how long it waits for the answer), and how long it runs
// the loop once it found it stuck before it asks again.
struct Standby {
  std::chrono::milliseconds beat{250};
  std::chrono::milliseconds turn{5000};
};

class Loop {
 public:
  // Starts `threads` threads (at least one) running the loop. With a
  // `standby`, one more thread waits beside them and asks the loop every
  // beat whether it still runs handlers; when no answer comes within another
  // beat (every running thread is inside a handler that does not come back),
  // it runs the loop too for a turn, and asks again after. A loop thread that
  // takes a handler while more are queued wakes an idle one, so a second
  // running thread costs every busy moment a hand-off; the standby costs a
  // question every beat and only steps in when the loop is stuck.
  explicit Loop(int threads, std::optional<Standby> standby = std::nullopt);
  // Stops the loop and joins its threads; tasks still suspended are
  // destroyed without resuming. Must not run on a loop thread.
  ~Loop();
  // Stops the loop and joins its threads, leaving suspended tasks as they
  // are (never resumed, never destroyed). Must not run on a loop thread;
  // idempotent.
  void Stop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  Executor GetExecutor() { return io_.get_executor(); }
  boost::asio::io_context& IOContext() { return io_; }
  // Whether the calling thread is one of this loop's threads.
  bool InLoop() const;
  int Threads() const { return static_cast<int>(threads_.size()); }
  // How many times the standby found the loop stuck and ran it.
  int StandbyTurns() const { return standbyTurns_.load(); }

  // Makes room for at least `n` descriptors registered with this loop at
  // once. The reactor keeps one small state per descriptor it has had
  // registered at once and reuses it, but frees none while the loop lives;
  // made one at a time, those states sit between each stream's larger
  // allocations and keep a page each resident once the streams are gone.
  // Made here in batches ahead of use, they sit together. Whatever asks for
  // descriptors in proportion to a page's requests calls this with its
  // count; it costs an atomic load while there is room. A call that finds
  // another thread growing the room returns at once (never blocks).
  void ReserveDescriptors(std::size_t n);
  // How many descriptors there is room for so far.
  std::size_t DescriptorRoom() const { return descriptorRoom_.load(std::memory_order_relaxed); }

 private:
  // Runs the loop on this thread until it stops (`forTime` zero) or for
  // `forTime`, keeping it running through a handler's escaped exception.
  void run(std::chrono::milliseconds forTime);
  void standBy(Standby s) ZELK_EXCLUDES(standbyMu_);
  // ReserveDescriptors' work, by one thread at a time.
  void growRoomLocked(std::size_t n) ZELK_REQUIRES(growingRoom_);

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::thread standby_;
  base::Mutex standbyMu_;
  base::CondVar standbyCv_;
  bool stopping_ ZELK_GUARDED_BY(standbyMu_) = false;
  std::uint64_t answered_ ZELK_GUARDED_BY(standbyMu_) = 0;  // the last question a loop thread answered
  std::atomic<int> standbyTurns_{0};
  std::atomic<std::size_t> descriptorRoom_{0};  // states this loop has made ahead of use
  base::Mutex growingRoom_;
};

// Whether the calling thread runs some Loop: code that may only block off
// the loop asks this first.
bool OnLoopThread();

// The process-wide loop, started on first use with one thread and a standby,
// together with the worker lanes; it runs until Shutdown.
Loop& Default();

// The program's last step, before anything static is destroyed: stops the
// default loop and joins its threads, then stops the worker lanes, joining
// the workers that end within `grace`. Tasks still suspended are never
// resumed and never destroyed: their frames, and whatever they hold, stay
// for the rest of the process. Nothing may use the loop or the lanes
// afterwards. False when a worker was still inside a call at the end of
// `grace`: it may go on using the process's globals, so the process must
// not destroy them (Finish). Does nothing, and is true, when the loop never
// started.
bool Shutdown(std::chrono::steady_clock::duration grace);

// What main returns: shuts the loop and the lanes down (Shutdown) and gives
// back `code`. When a worker could not be joined, ends the process here
// with `code` instead, after flushing the standard streams, without
// destroying the globals that worker may still use.
int Finish(int code, std::chrono::steady_clock::duration grace);

// A new strand of the default loop: the executor every task runs on, so that
// one task's wake-ups and cancellations never run at once.
Executor NewStrand();

// Runs `task` on `ex` and hands its end to `done` (on a loop thread): no
// error, or the exception it let escape as an error, which a task should
// never do. Without `done` an escaped exception is written to standard error.
void Spawn(const Executor& ex, Task<void> task, std::function<void(base::Error)> done = nullptr);
// Spawn on a new strand of the default loop.
void Spawn(Task<void> task, std::function<void(base::Error)> done = nullptr);

// Runs `task` on a new strand of the default loop and blocks the calling
// thread until it ends, giving its value. For threads outside the loop (the
// program's main thread, tests); never call it on a loop thread. An
// exception the task lets escape is rethrown here.
namespace internal {
template <class T>
Task<void> settle(Task<T> task, std::promise<T>* out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    out->set_value();
  } else {
    out->set_value(co_await std::move(task));
  }
}
}  // namespace internal

template <class T>
T BlockOn(Task<T> task) {
  std::promise<T> p;
  auto f = p.get_future();
  boost::asio::co_spawn(NewStrand(), internal::settle(std::move(task), &p), [&p](std::exception_ptr e) {
    if (e) p.set_exception(e);
  });
  return f.get();
}

}  // namespace zelk::loop
