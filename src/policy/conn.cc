/*
 * Wraps a connected socket in non-blocking mode so that reads and writes can be ended by a
 * context, a deadline or Close. Read and Write retry their system call and, on EAGAIN, wait in
 * poll on the socket, a close eventfd and a per-direction wake eventfd. acquire and release count
 * the operations in progress, so Close marks the state closed and the last release closes the
 * socket. Deadlines are atomic nanosecond counts on the Conn's clock, and setting one signals the
 * wake eventfd so a blocked wait works out its timeout again.
 */
#include "policy/conn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace zelk::policy {
namespace {

using base::Error;

int64_t toNanos(loop::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Adds one to the eventfd counter and makes it readable; on a non-blocking eventfd this never
// blocks, and the result is ignored.
void signal(int efd) {
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(efd, &one, sizeof one);
}

// Reads the counter back to zero, so the next poll does not wake at once.
void drain(int efd) {
  uint64_t v;
  [[maybe_unused]] auto n = ::read(efd, &v, sizeof v);
}

}  // namespace

struct Conn::State {
  explicit State(int sock) : fd(sock) {}

  base::Mutex mu;
  int fd ZELK_GUARDED_BY(mu) = -1;
  // Operations that hold the socket between acquire and release.
  int users ZELK_GUARDED_BY(mu) = 0;
  bool closed ZELK_GUARDED_BY(mu) = false;
  int closeEv = -1;   // readable once closed; never drained
  int readWake = -1;  // wakes a blocked read (context done, deadline moved)
  int writeWake = -1;
  // Why the wake-ups above could not be made; a wait without them could
  // never be ended by Close, so every wait fails with it instead.
  Error wakeErr;
  // Nanoseconds on clock's epoch; 0 means no deadline.
  std::atomic<int64_t> readDeadline{0};
  std::atomic<int64_t> writeDeadline{0};
  std::string network;
  std::shared_ptr<loop::Clock> clock;  // of the deadlines above
  AddrPort local;
  AddrPort remote;

  ~State() {
    if (fd >= 0) ::close(fd);
    for (int e : {closeEv, readWake, writeWake}) {
      if (e >= 0) ::close(e);
    }
  }

  // The socket for one operation, or -1 once closed.
  int acquire() {
    base::MutexLock lock(mu);
    if (closed) return -1;
    ++users;
    return fd;
  }
  // After Close, the last operation to release is the one that closes the socket.
  void release() {
    base::MutexLock lock(mu);
    if (--users == 0 && closed && fd >= 0) {
      ::close(fd);
      fd = -1;
    }
  }

  std::string subject(const char* op) const {
    return std::string(op) + " " + network + " " + local.String() + "->" + remote.String();
  }

  // Waits until the socket is ready for `events`. Returns a null Error when
  // ready, else why the wait ended.
  Error wait(int sock, short events, const base::Context& ctx, int wake, const std::atomic<int64_t>& deadline) {
    if (wakeErr) return wakeErr;
    // A finished context signals this direction's wake eventfd. The registration is held for the
    // whole wait.
    auto reg = ctx.OnDone([wake] { signal(wake); });
    while (true) {
      {
        base::MutexLock lock(mu);
        // Checked on every pass, so a Close between polls also ends the wait.
        if (closed) return base::ErrNetClosed;
      }
      if (ctx.Done()) return ctx.Err();
      // The own deadline is on the Conn's clock, the context's on the
      // steady one: the poll ends at the earlier.
      std::optional<loop::TimePoint> limit;
      if (int64_t own = deadline.load(); own != 0) limit = loop::TimePoint(std::chrono::nanoseconds(own));
      // A deadline that has already passed ends the wait before any poll.
      if (limit && *limit <= loop::Now(clock)) return base::ErrTimeout;
      int timeoutMs = loop::PollTimeout(limit, clock);
      // A negative timeout means no limit. Otherwise the smaller one wins: an own limit of 50 ms
      // and a context limit of 20 ms poll for 20 ms.
      if (int ctxMs = loop::PollTimeout(ctx.Deadline(), nullptr); ctxMs >= 0 && (timeoutMs < 0 || ctxMs < timeoutMs)) {
        timeoutMs = ctxMs;
      }
      // Close makes closeEv readable and it is never drained, so once closed every later poll
      // wakes at once.
      pollfd fds[3] = {{sock, events, 0}, {closeEv, POLLIN, 0}, {wake, POLLIN, 0}};
      int n = ::poll(fds, 3, timeoutMs);
      // An interrupted poll loops and checks close, context and deadline again.
      if (n < 0 && errno != EINTR) return base::FromErrno(errno, "poll");
      if (n > 0 && (fds[2].revents & POLLIN)) drain(wake);
      // Any event on the socket, including an error or hang-up, returns, so the caller's retried
      // call reports what happened; a wake or timeout goes round the loop again.
      if (n > 0 && fds[0].revents != 0) return {};
    }
  }
};

Conn::Conn(int fd, std::string network, std::shared_ptr<loop::Clock> clock) : state_(std::make_unique<State>(fd)) {
  state_->network = std::move(network);
  state_->clock = std::move(clock);
  int flags = ::fcntl(fd, F_GETFL);
  // Non-blocking mode turns a would-block into EAGAIN, which sends the call into wait.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  state_->closeEv = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  state_->readWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  state_->writeWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state_->closeEv < 0 || state_->readWake < 0 || state_->writeWake < 0) {
    state_->wakeErr = base::FromErrno(errno, "make wake-up eventfd");
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Both addresses are best effort: a failure leaves an empty AddrPort.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    state_->local = AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss)).value_or(AddrPort());
  }
  len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    state_->remote = AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss)).value_or(AddrPort());
  }
}

Conn::Conn() = default;
Conn::Conn(Conn&&) noexcept = default;
Conn& Conn::operator=(Conn&&) noexcept = default;
Conn::~Conn() = default;

base::Result<size_t> Conn::Read(std::span<std::byte> buf) { return Read(base::Context::Background(), buf); }

base::Result<size_t> Conn::Read(const base::Context& ctx, std::span<std::byte> buf) {
  if (!state_) return base::ErrNetClosed;
  State& s = *state_;
  int fd = s.acquire();
  if (fd < 0) return base::Wrap(base::ErrNetClosed, s.subject("read"));
  base::Result<size_t> out = size_t{0};
  while (true) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    // An empty buffer reads as 0 bytes rather than end of file.
    if (n > 0 || (n == 0 && buf.empty())) {
      out = static_cast<size_t>(n);
      break;
    }
    if (n == 0) {
      out = base::ErrEOF;
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      out = base::FromErrno(errno, s.subject("read"));
      break;
    }
    // After the socket turns readable the loop calls recv again.
    if (auto err = s.wait(fd, POLLIN, ctx, s.readWake, s.readDeadline)) {
      out = base::Wrap(err, s.subject("read"));
      break;
    }
  }
  // Every exit from the loop passes here, so the socket is released even on error.
  s.release();
  return out;
}

base::Error Conn::WaitReadable(const base::Context& ctx) {
  if (!state_) return base::ErrNetClosed;
  State& s = *state_;
  int fd = s.acquire();
  if (fd < 0) return base::Wrap(base::ErrNetClosed, s.subject("read"));
  base::Error err;
  pollfd p{fd, POLLIN, 0};
  // A zero-timeout poll answers at once when data is already waiting; only otherwise does it go
  // into wait.
  if (::poll(&p, 1, 0) <= 0) {
    if (auto w = s.wait(fd, POLLIN, ctx, s.readWake, s.readDeadline)) err = base::Wrap(w, s.subject("read"));
  }
  s.release();
  return err;
}

base::Result<size_t> Conn::Write(std::span<const std::byte> buf) { return Write(base::Context::Background(), buf); }

base::Result<size_t> Conn::Write(const base::Context& ctx, std::span<const std::byte> buf) {
  if (!state_) return base::ErrNetClosed;
  State& s = *state_;
  int fd = s.acquire();
  if (fd < 0) return base::Wrap(base::ErrNetClosed, s.subject("write"));
  size_t done = 0;
  Error err;
  // Sends until the whole buffer has gone, waiting whenever the socket's send buffer is full.
  while (done < buf.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE.
    ssize_t n = ::send(fd, buf.data() + done, buf.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      err = base::FromErrno(errno, s.subject("write"));
      break;
    }
    if (auto w = s.wait(fd, POLLOUT, ctx, s.writeWake, s.writeDeadline)) {
      err = base::Wrap(w, s.subject("write"));
      break;
    }
  }
  s.release();
  if (err) return err;
  return done;
}

void Conn::SetDeadline(loop::TimePoint t) {
  SetReadDeadline(t);
  SetWriteDeadline(t);
}

void Conn::SetReadDeadline(loop::TimePoint t) {
  if (!state_) return;
  // The zero time point clears the deadline.
  state_->readDeadline = t == loop::TimePoint{} ? 0 : toNanos(t);
  // Wakes a read already blocked, so it picks up the new deadline.
  signal(state_->readWake);
}

void Conn::SetWriteDeadline(loop::TimePoint t) {
  if (!state_) return;
  state_->writeDeadline = t == loop::TimePoint{} ? 0 : toNanos(t);
  signal(state_->writeWake);
}

base::Error Conn::CloseWrite() {
  if (!state_) return base::ErrNetClosed;
  int fd = state_->acquire();
  if (fd < 0) return base::Wrap(base::ErrNetClosed, state_->subject("close"));
  Error err;
  // Shuts down only the sending direction; reads still work.
  if (::shutdown(fd, SHUT_WR) != 0) err = base::FromErrno(errno, state_->subject("close"));
  state_->release();
  return err;
}

base::Error Conn::Close() {
  if (!state_) return base::ErrNetClosed;
  State& s = *state_;
  base::MutexLock lock(s.mu);
  // A second Close reports ErrNetClosed.
  if (s.closed) return base::Wrap(base::ErrNetClosed, s.subject("close"));
  s.closed = true;
  // Wakes every wait in progress, in any thread.
  signal(s.closeEv);
  // With operations still running, the socket stays open until the last of them releases it.
  if (s.users == 0 && s.fd >= 0) {
    ::close(s.fd);
    s.fd = -1;
  }
  return {};
}

AddrPort Conn::LocalAddr() const { return state_ ? state_->local : AddrPort(); }
AddrPort Conn::RemoteAddr() const { return state_ ? state_->remote : AddrPort(); }

const std::string& Conn::network() const {
  static const std::string none;
  return state_ ? state_->network : none;
}

int Conn::fd() const {
  if (!state_) return -1;
  base::MutexLock lock(state_->mu);
  // A closed Conn reports -1 even while an operation still holds the socket.
  return state_->closed ? -1 : state_->fd;
}

}  // namespace zelk::policy
