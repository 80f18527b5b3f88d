#include "signal/stdio.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/mutex.h"
#include "base/text.h"
#include "base/thread_annotations.h"
#include "loop/loop.h"
#include "loop/pool.h"
#include "loop/wait.h"

namespace zelk::signal {

const base::Error ErrSignalClosed = base::Error::New("signal: closed");
const base::Error ErrLineTooLong = base::Error::New("signal: line too long");

namespace {

namespace asio = boost::asio;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kChunk = 16 * 1024;

// Whether epoll can watch fd (a regular file or /dev/null cannot).
bool Pollable(int fd, uint32_t events) {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return false;
  epoll_event ev{};
  ev.events = events;
  bool ok = ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) == 0;
  ::close(ep);
  return ok;
}

// A whole write on a descriptor that may or may not be non-blocking; for
// descriptors written on the pool.
base::Error WriteAll(int fd, std::string_view rest) {
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        (void)::poll(&p, 1, -1);
        continue;
      }
      return base::FromErrno(errno, "signal: write");
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

base::Error FromAsio(const boost::system::error_code& ec, std::string_view step) {
  return base::FromErrno(ec.value(), step);
}

}  // namespace

struct Stdio::State : std::enable_shared_from_this<Stdio::State> {
  // One line waiting for the writer. `w` is null for the transport's own
  // hellos, which nobody waits for.
  struct Line {
    std::string text;
    bool hello = false;
    std::shared_ptr<loop::Waker> w;
    bool finished = false;   // under mu
    bool abandoned = false;  // under mu
    base::Error result;      // under mu
  };

  State(int inFd, int outFd) : strand(loop::NewStrand()), inFd(inFd), outFd(outFd) {}
  ~State() {
    // Descriptors the loop never owned were used by pool calls, which hold
    // this state: none is in use any more.
    if (!in && inFd >= 0) ::close(inFd);
    if (!out && outFd >= 0) ::close(outFd);
  }

  const loop::Executor strand;
  int inFd;
  int outFd;
  // Touched on the strand only (and at set-up, before any task runs).
  std::optional<asio::posix::stream_descriptor> in;
  std::optional<asio::posix::stream_descriptor> out;

  mutable base::Mutex mu;
  std::string nonce ZELK_GUARDED_BY(mu);
  std::deque<Message> queue ZELK_GUARDED_BY(mu);
  base::Error err ZELK_GUARDED_BY(mu);
  bool done ZELK_GUARDED_BY(mu) = false;
  bool shut ZELK_GUARDED_BY(mu) = false;  // the owner is gone: writes are cancelled too
  std::vector<std::shared_ptr<loop::Waker>> recvWaiters ZELK_GUARDED_BY(mu);
  std::vector<std::shared_ptr<loop::Waker>> roomWaiters ZELK_GUARDED_BY(mu);
  std::deque<std::shared_ptr<Line>> writes ZELK_GUARDED_BY(mu);
  bool writing ZELK_GUARDED_BY(mu) = false;

  // Ends the transport once.
  void Stop(base::Error e) {
    {
      base::MutexLock lock(mu);
      if (done) return;
      done = true;
      err = std::move(e);
      loop::WakeAll(recvWaiters);
      loop::WakeAll(roomWaiters);
    }
    // The reader may sit in a read: it has nothing more to do.
    asio::post(strand, [self = shared_from_this()] {
      if (self->in) self->in->cancel();
    });
  }

  // Cancels everything on the descriptors, the writer's too.
  void Shutdown() {
    {
      base::MutexLock lock(mu);
      shut = true;
    }
    asio::post(strand, [self = shared_from_this()] {
      boost::system::error_code ignored;
      if (self->in) self->in->close(ignored);
      if (self->out) self->out->close(ignored);
    });
  }

  bool Done() const {
    base::MutexLock lock(mu);
    return done;
  }

  // Queues a line; true when the caller must start the writer (after
  // releasing mu: spawning on the strand may run the writer at once).
  [[nodiscard]] bool QueueLocked(std::shared_ptr<Line> line) ZELK_REQUIRES(mu) {
    writes.push_back(std::move(line));
    if (writing) return false;
    writing = true;
    return true;
  }
  void StartWriter() { asio::co_spawn(strand, Writer(shared_from_this()), asio::detached); }

  // A new nonce and its hello line, queued without waiting for the write.
  void Rehello() {
    auto line = std::make_shared<Line>();
    line->hello = true;
    bool start;
    {
      base::MutexLock lock(mu);
      nonce = NewNonce();
      line->text = Encode(Hello(nonce)) + "\n";
      // A hello still waiting for the writer only carries a stale nonce
      // now: the new one takes its place, so a peer that keeps saying hello
      // to a stalled output queues one line, not one per hello.
      for (auto& queued : writes) {
        if (queued->hello) {
          queued->text = std::move(line->text);
          return;
        }
      }
      start = QueueLocked(std::move(line));
    }
    if (start) StartWriter();
  }

  // Pool calls own what they use: a call outlives a cancelled waiter.
  struct Wrote {
    base::Error err;
  };
  static loop::Task<base::Error> WriteLine(std::shared_ptr<State> self, std::shared_ptr<Line> line) {
    if (self->out) {
      auto [ec, n] = co_await asio::async_write(*self->out, asio::buffer(line->text), kTuple);
      if (ec) co_return FromAsio(ec, "signal: write");
      co_return base::Error();
    }
    auto call = loop::DefaultPool().Run([self, line] { return Wrote{WriteAll(self->outFd, line->text)}; });
    auto r = co_await std::move(call);
    if (!r.ok()) co_return base::Wrap(r.error(), "signal: write");
    co_return r->err;
  }

  // The writer task: the queued lines in order, one at a time.
  static loop::Task<void> Writer(std::shared_ptr<State> self) {
    for (;;) {
      std::shared_ptr<Line> line;
      bool shut;
      {
        base::MutexLock lock(self->mu);
        while (!self->writes.empty() && self->writes.front()->abandoned) self->writes.pop_front();
        if (self->writes.empty()) {
          self->writing = false;
          co_return;
        }
        line = std::move(self->writes.front());
        self->writes.pop_front();
        shut = self->shut;
      }
      base::Error err = ErrSignalClosed;
      if (!shut) {
        auto write = WriteLine(self, line);
        err = co_await std::move(write);
      }
      {
        base::MutexLock lock(self->mu);
        line->finished = true;
        line->result = err;
      }
      if (line->w) line->w->Wake();
      if (err && line->hello) self->Stop(err);
    }
  }

  // Handles one complete line; false once the transport has ended.
  loop::Task<bool> HandleLine(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) co_return !Done();
    auto parsed = Parse(line);
    if (!parsed.ok()) co_return !Done();
    Message m = std::move(*parsed);
    for (;;) {
      auto w = std::make_shared<loop::Waker>();
      {
        base::MutexLock lock(mu);
        if (done) co_return false;
        if (m.t == "hello") break;
        if (m.nonce != nonce) co_return true;
        if (queue.size() < kQueueCapacity) {
          queue.push_back(std::move(m));
          loop::WakeAll(recvWaiters);
          co_return true;
        }
        roomWaiters.push_back(w);
      }
      if (co_await w->Wait() == loop::kCanceled) co_return false;
    }
    // The other side started or restarted: a new exchange begins, and
    // messages of the old one are stale from now on.
    Rehello();
    co_return true;
  }

  // One read: the bytes appended to buf, or the end (an error or ErrEOF).
  loop::Task<base::Error> ReadSome(std::string& buf) {
    std::size_t old = buf.size();
    if (in) {
      buf.resize(old + kChunk);
      auto [ec, n] = co_await in->async_read_some(asio::buffer(buf.data() + old, kChunk), kTuple);
      buf.resize(old + n);
      if (ec == asio::error::eof) co_return base::ErrEOF;
      if (ec == asio::error::operation_aborted) co_return ErrSignalClosed;
      if (ec) co_return FromAsio(ec, "signal: read");
      co_return base::Error();
    }
    struct Got {
      std::string data;
      int err = 0;
    };
    auto call = loop::DefaultPool().Run([self = shared_from_this()] {
      Got g;
      g.data.resize(kChunk);
      for (;;) {
        ssize_t n = ::read(self->inFd, g.data.data(), kChunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          g.err = errno;
          n = 0;
        }
        g.data.resize(static_cast<std::size_t>(n));
        return g;
      }
    });
    auto r = co_await std::move(call);
    if (!r.ok()) co_return base::Wrap(r.error(), "signal: read");
    if (r->err) co_return base::FromErrno(r->err, "signal: read");
    if (r->data.empty()) co_return base::ErrEOF;
    buf.append(r->data);
    co_return base::Error();
  }

  // The reader task. Each line is judged by its own length, wherever the
  // reads happen to split the input.
  static loop::Task<void> Reader(std::shared_ptr<State> self) {
    std::string buf;
    buf.reserve(kInitialLineBuffer);
    std::size_t scanned = 0;  // bytes of buf known to hold no newline
    for (;;) {
      if (self->Done()) co_return;
      base::Error end = co_await self->ReadSome(buf);
      std::size_t start = 0;
      for (;;) {
        std::size_t nl = buf.find('\n', scanned);
        if (nl == std::string::npos) break;
        if (nl - start + 1 > kMaxLineBuffer) {
          self->Stop(ErrLineTooLong);
          co_return;
        }
        if (!co_await self->HandleLine(std::string_view(buf).substr(start, nl - start))) co_return;
        start = nl + 1;
        scanned = start;
      }
      buf.erase(0, start);
      scanned = buf.size();
      // Even its newline would not fit any more.
      if (buf.size() + 1 > kMaxLineBuffer) {
        self->Stop(ErrLineTooLong);
        co_return;
      }
      if (end) {
        if (base::Is(end, base::ErrEOF) && !buf.empty()) {
          if (!co_await self->HandleLine(buf)) co_return;
        }
        self->Stop(end);
        co_return;
      }
    }
  }
};

Stdio::~Stdio() {
  st_->Stop(ErrSignalClosed);
  st_->Shutdown();
}

base::Result<std::unique_ptr<Stdio>> NewStdio(int inFd, int outFd) {
  int in = ::fcntl(inFd, F_DUPFD_CLOEXEC, 0);
  if (in < 0) return base::FromErrno(errno, "signal: duplicate input");
  int out = ::fcntl(outFd, F_DUPFD_CLOEXEC, 0);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return base::FromErrno(e, "signal: duplicate output");
  }
  auto st = std::make_shared<Stdio::State>(in, out);
  boost::system::error_code ec;
  if (Pollable(in, EPOLLIN)) {
    st->in.emplace(st->strand, in);
    st->in->non_blocking(true, ec);
    if (ec) return FromAsio(ec, "signal: input");
  }
  if (Pollable(out, EPOLLOUT)) {
    st->out.emplace(st->strand, out);
    st->out->non_blocking(true, ec);
    if (ec) return FromAsio(ec, "signal: output");
  }
  // The first hello is written by the writer task like every later line:
  // an output nobody reads holds up neither the caller nor the input, and
  // a hello that cannot be written ends the transport with its error.
  st->Rehello();
  asio::co_spawn(st->strand, Stdio::State::Reader(st), asio::detached);
  return std::unique_ptr<Stdio>(new Stdio(std::move(st)));
}

std::string Stdio::Nonce() const {
  base::MutexLock lock(st_->mu);
  return st_->nonce;
}

loop::Task<base::Result<Message>> Stdio::Recv(base::Context ctx) {
  auto st = st_;
  auto m = co_await loop::WaitReady<base::Result<Message>>(
      st->mu, &st->recvWaiters, ctx.StopToken(), [&]() -> std::optional<base::Result<Message>> {
        st->mu.AssertHeld();  // WaitReady calls this with st->mu held
        if (ctx.Done()) return ctx.Err();
        if (!st->queue.empty()) {
          Message m = std::move(st->queue.front());
          st->queue.pop_front();
          loop::WakeAll(st->roomWaiters);
          return m;
        }
        if (st->done) return st->err;
        return std::nullopt;
      });
  if (!m) co_return base::ErrCanceled;
  co_return std::move(*m);
}

loop::Task<base::Error> Stdio::Send(base::Context ctx, Message m) {
  auto st = st_;
  auto line = std::make_shared<State::Line>();
  line->w = std::make_shared<loop::Waker>();
  {
    base::MutexLock lock(st->mu);
    if (m.nonce != st->nonce) co_return base::Error();
  }
  if (m.t != "bye" && m.t != "answer" && m.t != "candidate") {
    co_return base::Errorf("signal: the node does not send {}", base::Quote(m.t));
  }
  line->text = Encode(m) + "\n";
  bool start;
  {
    base::MutexLock lock(st->mu);
    if (ctx.Done()) co_return ctx.Err();
    start = st->QueueLocked(line);
  }
  if (start) st->StartWriter();
  std::optional<std::stop_callback<std::function<void()>>> onDone;
  onDone.emplace(ctx.StopToken(), [w = line->w] { w->Wake(); });
  int r = co_await line->w->Wait();
  onDone.reset();
  {
    base::MutexLock lock(st->mu);
    if (line->finished) co_return line->result;
    // Not written yet: the writer drops it unless it has taken it already.
    line->abandoned = true;
  }
  if (r == loop::kCanceled || !ctx.Done()) co_return base::ErrCanceled;
  co_return ctx.Err();
}

std::size_t Stdio::Queued() const {
  base::MutexLock lock(st_->mu);
  return st_->queue.size();
}

base::Error Stdio::Close() {
  st_->Stop(ErrSignalClosed);
  return {};
}

}  // namespace zelk::signal
