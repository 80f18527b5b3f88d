#include "loop/loop.h"

#include "loop/pool.h"
#include "loop/slow_reads.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include <pthread.h>

#include "base/sanitizers.h"

#if defined(ZELK_ADDRESS_SANITIZER)
#include <sanitizer/lsan_interface.h>
#endif

#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/strand.hpp>

namespace zelk::loop {

namespace {
thread_local const Loop* currentLoop = nullptr;

base::Error fromException(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return base::Error::New(std::string("loop: task failed: ") + ex.what());
  } catch (...) {
    return base::Error::New("loop: task failed");
  }
}
}  // namespace

Loop::Loop(int threads, std::optional<Standby> standby) : work_(io_.get_executor()) {
  threads = std::max(threads, 1);
  threads_.reserve(static_cast<size_t>(threads));
  for (int i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "zelk-loop");
      currentLoop = this;
      run(std::chrono::milliseconds::zero());
    });
  }
  if (standby) standby_ = std::thread([this, s = *standby] { standBy(s); });
}

Loop::~Loop() { Stop(); }

void Loop::run(std::chrono::milliseconds forTime) {
  // A task's escaped exception is caught by its completion handler; one
  // that reaches here is a bug in a handler, so keep the loop running.
  const auto until = std::chrono::steady_clock::now() + forTime;
  for (;;) {
    try {
      if (forTime == std::chrono::milliseconds::zero()) {
        io_.run();
      } else {
        io_.run_until(until);
      }
      return;
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "zelk: loop: handler failed: %s\n", ex.what());
    }
  }
}

void Loop::standBy(Standby s) {
  pthread_setname_np(pthread_self(), "zelk-standby");
  base::UniqueLock lock(standbyMu_);
  std::uint64_t asked = 0;
  for (;;) {
    auto until = std::chrono::steady_clock::now() + s.beat;
    while (!stopping_ && std::chrono::steady_clock::now() < until) standbyCv_.WaitUntil(standbyMu_, until);
    if (stopping_) return;
    const std::uint64_t question = ++asked;
    lock.unlock();
    boost::asio::post(io_, [this, question] {
      {
        base::MutexLock l(standbyMu_);
        answered_ = question;
      }
      standbyCv_.NotifyAll();
    });
    lock.lock();
    until = std::chrono::steady_clock::now() + s.beat;
    while (!stopping_ && answered_ < question && std::chrono::steady_clock::now() < until) {
      standbyCv_.WaitUntil(standbyMu_, until);
    }
    if (stopping_) return;
    if (answered_ >= question) continue;
    // Every running thread is inside a handler: run the rest here. The
    // question is answered on the way, so the next one tells whether the
    // loop's own threads are back.
    lock.unlock();
    ++standbyTurns_;
    currentLoop = this;
    run(s.turn);
    currentLoop = nullptr;
    lock.lock();
  }
}

void Loop::Stop() {
  {
    base::MutexLock lock(standbyMu_);
    stopping_ = true;
  }
  standbyCv_.NotifyAll();
  work_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  if (standby_.joinable()) standby_.join();
}

namespace {
// Past what a page may hold open anyway descriptor room would only waste
// memory.
constexpr std::size_t kMaxRoom = 1 << 16;
// States made together: about 90 KiB and 0.1 ms on the calling thread; with
// batches this size the pages shared at their edges do not matter.
constexpr std::size_t kBatch = 512;
}  // namespace

void Loop::ReserveDescriptors(std::size_t n) {
  // Beside a page's descriptors the program keeps a few of its own
  // (signals, standard streams, wakers).
  constexpr std::size_t kOwnDescriptors = 64;
  n = std::min(n + kOwnDescriptors, kMaxRoom);
  if (descriptorRoom_.load(std::memory_order_relaxed) >= n) return;
  // Another thread growing the room grows it for this call too: never wait.
  if (!growingRoom_.try_lock()) return;
  growRoomLocked(n);
  growingRoom_.unlock();
}

void Loop::growRoomLocked(std::size_t n) {
  std::size_t have = descriptorRoom_.load(std::memory_order_relaxed);
  if (have >= n) return;
  std::size_t want = std::min((n + kBatch - 1) / kBatch * kBatch, kMaxRoom);
#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
  // Registering no descriptor (-1) makes a state and fails at epoll_ctl
  // without touching any file; handing the states back puts them on the
  // reactor's free list, where the next registrations take them.
  boost::asio::detail::reactor* reactor = nullptr;
  std::vector<boost::asio::detail::reactor::per_descriptor_data> made;
  try {
    // The loop's first descriptor makes the reactor, which needs a few
    // descriptors of its own: with the table full that throws, here as it
    // would for the descriptor that was to come.
    reactor = &boost::asio::use_service<boost::asio::detail::reactor>(io_);
    made.assign(want - have, nullptr);
    for (auto& state : made) (void)reactor->register_descriptor(-1, state);
  } catch (const std::exception&) {
    // Room only saves memory later: without descriptors or memory for it
    // now, go on without.
    for (auto& state : made) reactor->cleanup_descriptor_data(state);
    return;
  }
  for (auto& state : made) reactor->cleanup_descriptor_data(state);
#endif
  descriptorRoom_.store(want, std::memory_order_relaxed);
}

bool Loop::InLoop() const { return currentLoop == this; }

bool OnLoopThread() { return currentLoop != nullptr; }

namespace {
std::atomic<Loop*> defaultLoop{nullptr};
}  // namespace

Loop& Default() {
  // Never destroyed: destroying it would destroy suspended tasks, whose
  // frames may hold objects that are already gone at exit. Shutdown joins
  // its threads instead.
  static Loop* loop = [] {
    // The worker lanes start first, on this thread: a pool started lazily
    // by a loop task would be creating threads while the process may be
    // exiting, which deadlocks the sanitizers' thread registry.
    (void)DefaultPool();
    (void)SharedSlowReads();
    // One thread runs the loop: a second one would take every other
    // handler off the first with a hand-off between them (with two, the
    // relay's calls went at four fifths of the rate of one). The standby
    // keeps a handler that is stuck from stopping the rest.
    auto* l = new Loop(1, Standby{});
    defaultLoop = l;
    return l;
  }();
  return *loop;
}

bool Shutdown(std::chrono::steady_clock::duration grace) {
  Loop* l = defaultLoop.load();
  if (l == nullptr) return true;
  l->Stop();
  return StopLanes(grace);
}

int Finish(int code, std::chrono::steady_clock::duration grace) {
  if (Shutdown(grace)) return code;
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
#if defined(ZELK_ADDRESS_SANITIZER)
  // Ending without exit() skips the leak check exit() would have run.
  __lsan_do_leak_check();
#endif
  std::_Exit(code);
}

Executor NewStrand() { return boost::asio::make_strand(Default().IOContext()); }

void Spawn(Task<void> task, std::function<void(base::Error)> done) {
  Spawn(NewStrand(), std::move(task), std::move(done));
}

void Spawn(const Executor& ex, Task<void> task, std::function<void(base::Error)> done) {
  boost::asio::co_spawn(ex, std::move(task), [done = std::move(done)](std::exception_ptr e) {
    base::Error err = e ? fromException(e) : base::Error();
    if (done) {
      done(std::move(err));
    } else if (err) {
      std::fprintf(stderr, "zelk: %s\n", err.Text().c_str());
    }
  });
}

}  // namespace zelk::loop
