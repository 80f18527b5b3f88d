#include "flow/output.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <stop_token>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "loop/loop.h"
#include "loop/pool.h"

namespace zelk::flow {

namespace asio = boost::asio;

namespace {

// One write takes at most this much of the queue: a pipe takes a write of
// this size whole, never mixed with another writer's (a longer line is
// written alone).
constexpr std::size_t kChunk = PIPE_BUF;

enum class Sink {
  kWait,    // a non-blocking descriptor of our own, waited on by the loop
  kPool,    // blocking writes on the worker pool
  kStream,  // a stream of a test, written by the writer task
};

// Whether epoll can tell when `fd` has room (a regular file or /dev/null
// cannot).
bool Pollable(int fd) {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return false;
  epoll_event ev{};
  ev.events = EPOLLOUT;
  bool ok = ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) == 0;
  ::close(ep);
  return ok;
}

// The pipe or terminal behind `fd` opened again, non-blocking, as a
// description of this process's own; -1 for any other output, or when it
// cannot be opened again as the same object.
int Reopen(int fd) {
  struct stat given;
  if (::fstat(fd, &given) != 0 || !(S_ISFIFO(given.st_mode) || S_ISCHR(given.st_mode))) return -1;
  // Opening the pseudo-terminal multiplexer again would make a new
  // terminal, not reach this one.
  if (S_ISCHR(given.st_mode) && major(given.st_rdev) == 5 && minor(given.st_rdev) == 2) return -1;
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  int own = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (own < 0) return -1;
  struct stat got;
  if (::fstat(own, &got) != 0 || got.st_dev != given.st_dev || got.st_ino != given.st_ino ||
      got.st_rdev != given.st_rdev || !Pollable(own)) {
    ::close(own);
    return -1;
  }
  return own;
}

}  // namespace

struct Output::State : std::enable_shared_from_this<Output::State> {
  explicit State(std::shared_ptr<loop::Clock> c) : clock(std::move(c)) {}

  const std::shared_ptr<loop::Clock> clock;  // of the stall; null: the steady clock
  Sink sink = Sink::kPool;
  const loop::Executor strand = loop::NewStrand();
  int fd = -1;                                       // kPool: the caller's
  std::optional<asio::posix::stream_descriptor> sd;  // kWait: ours; on the strand only
  std::ostream* os = nullptr;                        // kStream
  std::stop_source givenUp;                          // ends a wait for room on the pool

  mutable base::Mutex mu;
  // Any: WaitRoom waits on it together with its context.
  std::condition_variable_any cv;
  std::deque<std::string> queue ZELK_GUARDED_BY(mu);
  std::size_t queued ZELK_GUARDED_BY(mu) = 0;    // bytes in the queue
  std::size_t inFlight ZELK_GUARDED_BY(mu) = 0;  // bytes taken by the write under way
  bool writing ZELK_GUARDED_BY(mu) = false;      // the writer task runs
  bool gaveUp ZELK_GUARDED_BY(mu) = false;
  bool failed ZELK_GUARDED_BY(mu) = false;
  std::uint64_t dropped ZELK_GUARDED_BY(mu) = 0;
  loop::TimePoint progress ZELK_GUARDED_BY(mu){};  // when the output last took bytes
  std::uint64_t changes ZELK_GUARDED_BY(mu) = 0;   // bumped at every wake-up of cv

  bool GivenUp() const {
    base::MutexLock lock(mu);
    return gaveUp;
  }

  // Wakes whoever waits on cv, under mu.
  void NotifyLocked() ZELK_REQUIRES(mu) {
    ++changes;
    cv.notify_all();
  }

  void Progressed() {
    base::MutexLock lock(mu);
    progress = loop::Now(clock);
    NotifyLocked();
  }

  loop::Task<bool> WriteWaiting(std::string chunk) {
    std::size_t off = 0;
    while (off < chunk.size()) {
      ssize_t n = ::write(sd->native_handle(), chunk.data() + off, chunk.size() - off);
      if (n > 0) {
        off += static_cast<std::size_t>(n);
        Progressed();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Finish sets this before it cancels the wait on this strand: a wait
        // begun after the cancel would never end.
        if (GivenUp()) co_return false;
        auto [ec] =
            co_await sd->async_wait(asio::posix::stream_descriptor::wait_write, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return false;  // given up
        continue;
      }
      co_return false;
    }
    co_return true;
  }

  loop::Task<bool> WriteOnPool(std::string chunk) {
    // The call keeps the state and its text: a write that blocks outlives a
    // writer that gave up on it.
    auto text = std::make_shared<const std::string>(std::move(chunk));
    auto call = [self = shared_from_this(), text] {
      std::size_t off = 0;
      while (off < text->size()) {
        ssize_t n = ::write(self->fd, text->data() + off, text->size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
        self->Progressed();
      }
      return true;
    };
    auto done = co_await loop::DefaultPool().RunWhenRoom(std::move(call), givenUp.get_token());
    co_return done.ok() && *done;
  }

  loop::Task<bool> WriteStream(std::string chunk) {
    *os << chunk << std::flush;
    Progressed();
    co_return !os->fail();
  }

  static loop::Task<void> Writer(std::shared_ptr<State> self) {
    for (;;) {
      std::string chunk;
      {
        base::MutexLock lock(self->mu);
        if (self->gaveUp || self->failed) {
          self->queue.clear();
          self->queued = 0;
        }
        if (self->queue.empty()) {
          self->writing = false;
          self->NotifyLocked();
          co_return;
        }
        while (!self->queue.empty() && (chunk.empty() || chunk.size() + self->queue.front().size() <= kChunk)) {
          self->queued -= self->queue.front().size();
          chunk += self->queue.front();
          self->queue.pop_front();
        }
        self->inFlight = chunk.size();
      }
      bool ok = false;
      switch (self->sink) {
        case Sink::kWait:
          ok = co_await self->WriteWaiting(std::move(chunk));
          break;
        case Sink::kPool:
          ok = co_await self->WriteOnPool(std::move(chunk));
          break;
        case Sink::kStream:
          ok = co_await self->WriteStream(std::move(chunk));
          break;
      }
      {
        base::MutexLock lock(self->mu);
        self->inFlight = 0;
        if (!ok) self->failed = true;
        self->NotifyLocked();
      }
    }
  }
};

std::shared_ptr<Output> Output::OfDescriptor(int fd, std::shared_ptr<loop::Clock> clock) {
  auto st = std::make_shared<State>(std::move(clock));
  if (int own = Reopen(fd); own >= 0) {
    st->sink = Sink::kWait;
    st->sd.emplace(st->strand, own);
  } else {
    st->sink = Sink::kPool;
    st->fd = fd;
  }
  return std::shared_ptr<Output>(new Output(std::move(st)));
}

std::shared_ptr<Output> Output::OfStream(std::ostream& os, std::shared_ptr<loop::Clock> clock) {
  auto st = std::make_shared<State>(std::move(clock));
  st->sink = Sink::kStream;
  st->os = &os;
  return std::shared_ptr<Output>(new Output(std::move(st)));
}

std::shared_ptr<Output> Output::Of(std::ostream& os, std::shared_ptr<loop::Clock> clock) {
  if (&os == &std::cout) {
    std::cout.flush();
    return OfDescriptor(STDOUT_FILENO, std::move(clock));
  }
  if (&os == &std::cerr) {
    std::cerr.flush();
    return OfDescriptor(STDERR_FILENO, std::move(clock));
  }
  return OfStream(os, std::move(clock));
}

std::pair<std::shared_ptr<Output>, std::shared_ptr<Output>> Output::Pair(std::ostream& out, std::ostream& err,
                                                                         std::shared_ptr<loop::Clock> clock) {
  auto first = Of(out, clock);
  bool same = &out == &err;
  if (&out == &std::cout && &err == &std::cerr) {
    struct stat o, e;
    if (::fstat(STDOUT_FILENO, &o) == 0 && ::fstat(STDERR_FILENO, &e) == 0) {
      // One file, pipe or socket; or one terminal reached through two
      // device files (/dev/tty and /dev/pts/N).
      same = (o.st_dev == e.st_dev && o.st_ino == e.st_ino) ||
             (S_ISCHR(o.st_mode) && S_ISCHR(e.st_mode) && o.st_rdev == e.st_rdev && ::isatty(STDOUT_FILENO) &&
              ::isatty(STDERR_FILENO));
    }
  }
  if (same) return {first, first};
  return {first, Of(err, std::move(clock))};
}

Output::~Output() = default;

bool Output::Write(std::string text, bool keep) {
  if (text.empty()) return true;
  {
    base::MutexLock lock(st_->mu);
    if (st_->failed || st_->gaveUp) return false;
    if (!keep && st_->queued + st_->inFlight + text.size() > kQueueLimit) {
      ++st_->dropped;
      return false;
    }
    st_->queued += text.size();
    st_->queue.push_back(std::move(text));
    if (st_->writing) return true;
    st_->writing = true;
  }
  // Outside the lock: spawning may run the writer at once.
  asio::co_spawn(st_->strand, State::Writer(st_), asio::detached);
  return true;
}

std::uint64_t Output::Dropped() const {
  base::MutexLock lock(st_->mu);
  return st_->dropped;
}

bool Output::WaitRoom(const base::Context& ctx) {
  base::UniqueLock lock(st_->mu);
  return ctx.Wait(st_->cv, lock, [&] {
    st_->mu.AssertHeld();  // the wait runs the check with the lock taken again
    return st_->failed || st_->gaveUp || st_->queued + st_->inFlight <= kRoom;
  });
}

bool Output::Failed() const {
  base::MutexLock lock(st_->mu);
  return st_->failed;
}

bool Output::Finish(std::chrono::milliseconds stall, const base::Context& until) {
  std::shared_ptr<State> st = st_;
  {
    base::UniqueLock lock(st->mu);
    const auto since = loop::Now(st->clock);
    for (;;) {
      if (st->failed || st->gaveUp) return false;
      if (!st->writing && st->queue.empty()) return true;
      if (until.Done()) break;
      auto stalled = std::max(since, st->progress) + stall;
      if (loop::Now(st->clock) >= stalled) break;
      // Any change wakes the wait to look again; so does the end of `until`.
      const std::uint64_t seen = st->changes;
      auto changed = [&] {
        st->mu.AssertHeld();  // the wait runs the check with the lock taken again
        return st->changes != seen;
      };
      // A hand-stepped clock wakes the wait when it passes the stall; the
      // steady clock is waited on directly.
      auto wake = [st] {
        base::MutexLock woken(st->mu);
        st->NotifyLocked();
      };
      if (st->clock && st->clock->CallAt(stalled, wake)) {
        (void)until.Wait(st->cv, lock, changed);
      } else {
        (void)until.WaitUntil(st->cv, lock, stalled, changed);
      }
    }
    st->gaveUp = true;
    st->queue.clear();
    st->queued = 0;
    st->NotifyLocked();
  }
  st->givenUp.request_stop();
  asio::post(st->strand, [st] {
    boost::system::error_code ignored;
    if (st->sd) st->sd->cancel(ignored);
  });
  return false;
}

}  // namespace zelk::flow
