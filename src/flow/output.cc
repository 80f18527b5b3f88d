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
#include <string_view>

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

// How the write of one chunk ended.
enum class Wrote {
  kAll,
  kFailed,   // a write failed: the reader went away, or a file takes no more
  kHurried,  // a Finish's limit ended, and the reader took no more at once
};

// The lines of `text`, a line cut short or without its end included.
std::uint64_t Lines(std::string_view text) {
  if (text.empty()) return 0;
  auto ends = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  return text.back() == '\n' ? ends : ends + 1;
}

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
  Sink sink = Sink::kPool;
  const loop::Executor strand = loop::NewStrand();
  int fd = -1;                                       // kPool: the caller's
  std::optional<asio::posix::stream_descriptor> sd;  // kWait: ours; on the strand only
  std::ostream* os = nullptr;                        // kStream
  std::stop_source hurry;                            // ends a wait for room in the pool's queue

  mutable base::Mutex mu;
  // Any: WaitRoom waits on it together with its context.
  std::condition_variable_any cv;
  std::deque<std::string> queue ZELK_GUARDED_BY(mu);
  std::size_t queued ZELK_GUARDED_BY(mu) = 0;  // bytes in the queue
  // The text the writer task has taken from the queue, and how much of it
  // is written.
  std::shared_ptr<const std::string> chunk ZELK_GUARDED_BY(mu);
  std::size_t chunkDone ZELK_GUARDED_BY(mu) = 0;
  // The line end the chunk starts with for a line cut short before it,
  // which was counted with that line: 0 or 1 byte.
  std::size_t chunkLead ZELK_GUARDED_BY(mu) = 0;
  // Finish counted the rest of `chunk` as dropped without waiting for its
  // write (on the pool): bytes written after that are taken off the count.
  bool chunkCounted ZELK_GUARDED_BY(mu) = false;
  bool writing ZELK_GUARDED_BY(mu) = false;  // the writer task runs
  bool hurried ZELK_GUARDED_BY(mu) = false;  // a Finish's limit ended: no wait for room any more
  bool failed ZELK_GUARDED_BY(mu) = false;
  bool cut ZELK_GUARDED_BY(mu) = false;  // the writer stopped inside a line
  std::uint64_t dropped ZELK_GUARDED_BY(mu) = 0;
  std::uint64_t changes ZELK_GUARDED_BY(mu) = 0;  // bumped at every wake-up of cv

  bool Hurried() const {
    base::MutexLock lock(mu);
    return hurried;
  }

  // Wakes whoever waits on cv, under mu.
  void NotifyLocked() ZELK_REQUIRES(mu) {
    ++changes;
    cv.notify_all();
  }

  // Bytes queued or being written.
  std::size_t BusyLocked() const ZELK_REQUIRES(mu) { return queued + (chunk ? chunk->size() : 0); }

  // What of the chunk is not written yet, as lines to count.
  std::string_view RestLocked() const ZELK_REQUIRES(mu) {
    std::string_view rest(*chunk);
    rest.remove_prefix(std::max(chunkDone, chunkLead));
    return rest;
  }

  // `n` more bytes of the chunk are written.
  void Progressed(std::size_t n) {
    base::MutexLock lock(mu);
    if (!chunk) return;
    const std::uint64_t before = chunkCounted ? Lines(RestLocked()) : 0;
    chunkDone += n;
    if (chunkCounted) dropped -= before - Lines(RestLocked());
    NotifyLocked();
  }

  // Drops what is left of the chunk (unless Finish counted it already) and
  // the queue, counting their lines.
  void DropRestLocked() ZELK_REQUIRES(mu) {
    if (chunk && !chunkCounted) {
      dropped += Lines(RestLocked());
      chunkCounted = true;
    }
    for (const auto& text : queue) dropped += Lines(text);
    queue.clear();
    queued = 0;
  }

  loop::Task<Wrote> WriteWaiting(std::shared_ptr<const std::string> text) {
    std::size_t off = 0;
    while (off < text->size()) {
      ssize_t n = ::write(sd->native_handle(), text->data() + off, text->size() - off);
      if (n > 0) {
        off += static_cast<std::size_t>(n);
        Progressed(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Finish sets this before it cancels the wait on this strand: a wait
        // begun after the cancel would never end.
        if (Hurried()) co_return Wrote::kHurried;
        auto [ec] =
            co_await sd->async_wait(asio::posix::stream_descriptor::wait_write, asio::as_tuple(asio::use_awaitable));
        // Cancelled by Finish: what the reader takes now is still written.
        if (ec && !Hurried()) co_return Wrote::kFailed;
        continue;
      }
      co_return Wrote::kFailed;
    }
    co_return Wrote::kAll;
  }

  loop::Task<Wrote> WriteOnPool(std::shared_ptr<const std::string> text) {
    // The call keeps the state and its text: a write that blocks outlives a
    // Finish that stopped waiting for it.
    auto call = [self = shared_from_this(), text] {
      std::size_t off = 0;
      while (off < text->size()) {
        ssize_t n = ::write(self->fd, text->data() + off, text->size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
        self->Progressed(static_cast<std::size_t>(n));
      }
      return true;
    };
    auto done = co_await loop::DefaultPool().RunWhenRoom(std::move(call), hurry.get_token());
    if (done.ok()) co_return *done ? Wrote::kAll : Wrote::kFailed;
    co_return Hurried() ? Wrote::kHurried : Wrote::kFailed;
  }

  loop::Task<Wrote> WriteStream(std::shared_ptr<const std::string> text) {
    *os << *text << std::flush;
    Progressed(text->size());
    co_return os->fail() ? Wrote::kFailed : Wrote::kAll;
  }

  static loop::Task<void> Writer(std::shared_ptr<State> self) {
    for (;;) {
      std::shared_ptr<const std::string> text;
      {
        base::MutexLock lock(self->mu);
        if (self->failed) {
          self->queue.clear();
          self->queued = 0;
        }
        if (self->queue.empty()) {
          self->writing = false;
          self->NotifyLocked();
          co_return;
        }
        std::string taken;
        // A line cut short is ended first.
        if (self->cut) taken = "\n";
        const std::size_t lead = taken.size();
        self->cut = false;
        while (!self->queue.empty() && (taken.empty() || taken.size() + self->queue.front().size() <= kChunk)) {
          self->queued -= self->queue.front().size();
          taken += self->queue.front();
          self->queue.pop_front();
        }
        text = std::make_shared<const std::string>(std::move(taken));
        self->chunk = text;
        self->chunkDone = 0;
        self->chunkLead = lead;
        self->chunkCounted = false;
      }
      Wrote wrote = Wrote::kFailed;
      switch (self->sink) {
        case Sink::kWait:
          wrote = co_await self->WriteWaiting(text);
          break;
        case Sink::kPool:
          wrote = co_await self->WriteOnPool(text);
          break;
        case Sink::kStream:
          wrote = co_await self->WriteStream(text);
          break;
      }
      {
        base::MutexLock lock(self->mu);
        if (wrote == Wrote::kFailed) self->failed = true;
        if (wrote == Wrote::kHurried) {
          // The next text then starts a line of its own; so it does when
          // the end of a line cut before was not written either.
          const std::size_t done = self->chunkDone;
          self->cut = done > 0 ? done < text->size() && (*text)[done - 1] != '\n' : self->chunkLead > 0;
          self->DropRestLocked();
        }
        self->chunk.reset();
        self->chunkDone = 0;
        self->chunkLead = 0;
        self->chunkCounted = false;
        self->NotifyLocked();
      }
    }
  }
};

std::shared_ptr<Output> Output::OfDescriptor(int fd) {
  auto st = std::make_shared<State>();
  if (int own = Reopen(fd); own >= 0) {
    st->sink = Sink::kWait;
    st->sd.emplace(st->strand, own);
  } else {
    st->sink = Sink::kPool;
    st->fd = fd;
  }
  return std::shared_ptr<Output>(new Output(std::move(st)));
}

std::shared_ptr<Output> Output::OfStream(std::ostream& os) {
  auto st = std::make_shared<State>();
  st->sink = Sink::kStream;
  st->os = &os;
  return std::shared_ptr<Output>(new Output(std::move(st)));
}

std::shared_ptr<Output> Output::Of(std::ostream& os) {
  if (&os == &std::cout) {
    std::cout.flush();
    return OfDescriptor(STDOUT_FILENO);
  }
  if (&os == &std::cerr) {
    std::cerr.flush();
    return OfDescriptor(STDERR_FILENO);
  }
  return OfStream(os);
}

std::pair<std::shared_ptr<Output>, std::shared_ptr<Output>> Output::Pair(std::ostream& out, std::ostream& err) {
  auto first = Of(out);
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
  return {first, Of(err)};
}

Output::~Output() = default;

bool Output::Write(std::string text, bool keep) {
  if (text.empty()) return true;
  {
    base::MutexLock lock(st_->mu);
    if (st_->failed) return false;
    if (!keep && st_->BusyLocked() + text.size() > kQueueLimit) {
      st_->dropped += Lines(text);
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
    return st_->failed || st_->hurried || st_->BusyLocked() <= kRoom;
  });
}

bool Output::Failed() const {
  base::MutexLock lock(st_->mu);
  return st_->failed;
}

bool Output::Finish(const base::Context& until) {
  std::shared_ptr<State> st = st_;
  base::UniqueLock lock(st->mu);
  // However long the reader pauses: only `until` ends this wait.
  for (;;) {
    if (st->failed) return false;
    if (!st->writing && st->queue.empty()) return true;
    if (until.Done()) break;
    const std::uint64_t seen = st->changes;
    (void)until.Wait(st->cv, lock, [&] {
      st->mu.AssertHeld();  // the wait runs the check with the lock taken again
      return st->changes != seen;
    });
  }
  const std::uint64_t before = st->dropped;
  st->hurried = true;
  st->NotifyLocked();
  if (st->sink == Sink::kPool) {
    // A blocking write cannot be asked what it would take at once: what is
    // not written yet counts as dropped now, and the write under way is left
    // to end by itself (what it still writes is taken off the count).
    st->DropRestLocked();
    lock.unlock();
    st->hurry.request_stop();
    return false;
  }
  lock.unlock();
  asio::post(st->strand, [st] {
    boost::system::error_code ignored;
    if (st->sd) st->sd->cancel(ignored);
  });
  lock.lock();
  // The writer no longer waits for room: it ends once the reader takes no
  // more at once.
  st->cv.wait(lock, [&] {
    st->mu.AssertHeld();  // the wait runs the check with the lock taken again
    return st->failed || !st->writing;
  });
  return !st->failed && st->dropped == before;
}

}  // namespace zelk::flow
