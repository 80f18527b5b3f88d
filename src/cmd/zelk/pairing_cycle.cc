/*
 * Runs the pairing URL cycle. `mint` gets a token and its URL from the config, records the token
 * as the latest, and queues it with its deadline. It starts the `expiries` task only when
 * `timing_` shows none is running. `expiries` sleeps until the oldest deadline, forgets each token
 * that is due and reports only the latest unspent one. `First` shows the first URL and arms a
 * one-shot quiet hint. `ReadLines` turns each input line into a `Renewed` call, reading on the
 * loop through a reopened descriptor or otherwise on the worker pool.
 */
#include "cmd/zelk/pairing_cycle.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "loop/loop.h"
#include "loop/pool.h"
#include "loop/wait.h"
#include "signal/loopback/tokens.h"

namespace zelk::cmd {

const char kQuietHint[] =
    "no browser has reached zelk yet. If wendle is open in Safari or another WebKit browser, it can't: those block "
    "this computer's loopback from an https page. Use Chrome, Edge or Firefox, or link it through wendle's Link a "
    "device with zelk <join-url> follow";

namespace {

namespace asio = boost::asio;
// Once this many bytes pile up with no newline, `ReadLines` ends, so input without newlines cannot
// grow `buf` without bound.
constexpr std::size_t kMaxLine = 64 * 1024;

// A descriptor of its own for reading `fd` on the loop: the same file opened
// again, so that making it non-blocking leaves the shell's terminal as it
// was. -1 when the file cannot be opened again or the loop cannot wait on
// it (a regular file): then it is read on the worker pool.
int ReopenForLoop(int fd) {
  // O_NOCTTY keeps the open from making a terminal this process's controlling terminal.
  int own = ::open(fmt::format("/proc/self/fd/{}", fd).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (own < 0) return -1;
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  // epoll refuses regular files, which tells apart a file the loop cannot wait on; the epoll
  // instance exists only for this test.
  bool pollable = ep >= 0 && ::epoll_ctl(ep, EPOLL_CTL_ADD, own, &ev) == 0;
  if (ep >= 0) ::close(ep);
  if (!pollable) {
    ::close(own);
    return -1;
  }
  return own;
}

}  // namespace

std::shared_ptr<PairingCycle> PairingCycle::New(Config cfg) {
  return std::shared_ptr<PairingCycle>(new PairingCycle(std::move(cfg)));
}

// Drops the token and returns only the URL.
base::Result<std::string> PairingCycle::Mint() {
  auto minted = mint();
  if (!minted.ok()) return minted.error();
  return minted->url;
}

base::Result<PairingCycle::Minted> PairingCycle::mint() {
  auto token = cfg_.mint();
  if (!token.ok()) return token.error();
  // A URL that cannot be built leaves its token to its own end.
  auto url = cfg_.url(*token);
  if (!url.ok()) return url.error();
  bool start = false;
  {
    base::MutexLock lock(mu_);
    token_ = *token;
    // Deadlines grow in mint order while the clock does not go back, so `push_back` keeps
    // `pending_` sorted and its front is the next to expire.
    pending_.push_back(Pending{loop::Now(cfg_.clock) + kTokenLife, *token});
    // `start` and `timing_` change under one lock, so two mints at once spawn a single expiries
    // task.
    start = !timing_;
    timing_ = true;
  }
  // `shared_from_this` keeps the cycle alive for the task; `New` makes every cycle owned by a
  // `shared_ptr`.
  if (start) loop::Spawn(expiries(shared_from_this()));
  return Minted{*token, *url};
}

loop::Task<void> PairingCycle::expiries(std::shared_ptr<PairingCycle> self) {
  for (;;) {
    loop::TimePoint at;
    {
      base::MutexLock lock(self->mu_);
      if (self->pending_.empty()) {
        // `timing_` is cleared under the same lock that saw the queue empty. A mint racing this
        // exit either is seen here or finds `timing_` false and spawns a new task.
        self->timing_ = false;
        co_return;
      }
      at = self->pending_.front().at;
    }
    std::vector<std::stop_token> ended;
    ended.push_back(self->cfg_.ctx.StopToken());
    // Any result other than `kDeadline` means the context ended, and the task ends.
    auto waited = loop::WaitAny(std::move(ended), at, self->cfg_.clock);
    if (co_await std::move(waited) != loop::kDeadline) co_return;
    for (;;) {
      std::string token;
      bool latest;
      {
        base::MutexLock lock(self->mu_);
        // Drains every token due by now, so tokens minted close together expire in one wake-up.
        // `break` goes back to waiting on the new front.
        if (self->pending_.empty() || self->pending_.front().at > loop::Now(self->cfg_.clock)) break;
        token = std::move(self->pending_.front().token);
        self->pending_.pop_front();
        latest = self->token_ == token;
      }
      // Called with `mu_` released. Example: URL A is minted, then B; A's expiry shows nothing,
      // and B's shows the line only if B was never spent.
      bool unspent = self->cfg_.expire(token);
      if (latest && unspent) self->cfg_.status("the pairing URL expired; press Enter for a new one");
    }
  }
}

loop::Task<void> PairingCycle::hintLater(std::shared_ptr<PairingCycle> self, std::chrono::nanoseconds quiet) {
  auto slept = loop::Sleep(quiet, self->cfg_.ctx.StopToken(), self->cfg_.clock);
  // `Sleep` yields false when the context ends first, so no hint appears after shutdown.
  if (!co_await std::move(slept)) co_return;
  if (!self->cfg_.heard()) self->cfg_.status(kQuietHint);
}

base::Error PairingCycle::First(const Opener& open, std::chrono::nanoseconds quiet) {
  auto minted = mint();
  if (!minted.ok()) return minted.error();
  const std::string* url = &minted->url;
  if (cfg_.sink) {
    cfg_.show(*url);
    cfg_.status(fmt::format("wendle asks to link {} ({})", cfg_.host, cfg_.shortFingerprint));
  } else {
    cfg_.status(fmt::format(
        "to link wendle, open the pairing URL below; wendle asks to link {} ({}). It works once, for 10 minutes; "
        "press Enter for a new one",
        cfg_.host, cfg_.shortFingerprint));
    cfg_.show(*url);
  }
  if (open) {
    // A failed open does not fail `First`: the URL is already shown and still works.
    if (auto err = open(*url, minted->token)) {
      cfg_.status(fmt::format("could not open the default browser ({}); open the URL above yourself", err));
    } else {
      cfg_.status("opened the pairing URL in the default browser");
    }
  }
  // Armed whether or not the browser opened.
  loop::Spawn(hintLater(shared_from_this(), quiet));
  return {};
}

bool PairingCycle::Renewed() {
  auto url = Mint();
  if (!url.ok()) {
    // Any other error returns false, which ends `ReadLines`; the refusal returns true so reading
    // goes on.
    if (!base::Is(url.error(), signal::loopback::ErrTooManyTokens)) return false;
    cfg_.status(fmt::format("no new pairing URL: {}", url.error()));
    return true;
  }
  if (cfg_.sink) {
    cfg_.show(*url);
    cfg_.status("a new pairing URL, good once for 10 minutes");
  } else {
    cfg_.status("a new pairing URL, good once for 10 minutes:");
    cfg_.show(*url);
  }
  return true;
}

loop::Task<void> PairingCycle::ReadLines(std::shared_ptr<PairingCycle> self, int fd) {
  if (fd < 0) co_return;
  std::optional<asio::posix::stream_descriptor> in;
  int poolFd = -1;
  // Reading on the loop is preferred. Otherwise a duplicate is read on the pool and closed by
  // `closePool`, and the caller's `fd` stays open.
  if (int own = ReopenForLoop(fd); own >= 0) {
    // The stream descriptor takes `own` and closes it when `in` is destroyed.
    in.emplace(co_await asio::this_coro::executor, own);
  } else {
    poolFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (poolFd < 0) co_return;
  }
  struct Close {
    int fd;
    ~Close() {
      if (fd >= 0) ::close(fd);
    }
  } closePool{poolFd};
  std::string buf;
  std::string chunk(16 * 1024, '\0');
  for (;;) {
    std::size_t n = 0;
    if (in) {
      using asio::experimental::awaitable_operators::operator||;
      std::vector<std::stop_token> ended{self->cfg_.ctx.StopToken()};
      auto read = in->async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      auto end = loop::WaitAny(std::move(ended));
      // Races the read against the context's end; the losing operation is cancelled, and index 1
      // means the context ended.
      auto got = co_await (std::move(read) || std::move(end));
      if (got.index() != 0) co_return;
      auto [ec, count] = std::get<0>(got);
      // The end of input still ends a last line that has no newline.
      if (ec && ec != asio::error::eof) co_return;
      // EOF becomes `n == 0`, the same path as end of input.
      n = ec ? 0 : count;
    } else {
      // The pool's `read` blocks and is not stopped by the context; the `Done` check below runs
      // only after it returns.
      auto call = loop::DefaultPool().Run([poolFd, size = chunk.size()] {
        std::string data(size, '\0');
        for (;;) {
          ssize_t r = ::read(poolFd, data.data(), size);
          if (r < 0 && errno == EINTR) continue;
          // A read error other than EINTR yields an empty result and is treated like end of input.
          data.resize(r > 0 ? static_cast<std::size_t>(r) : 0);
          return data;
        }
      });
      auto got = co_await std::move(call);
      if (!got.ok()) co_return;
      n = got->size();
      // The result is at most `chunk.size()` bytes, so this copies within the existing buffer.
      chunk.replace(0, n, *got);
    }
    if (n == 0) {
      // The last line needs no newline.
      if (!buf.empty()) (void)self->Renewed();
      co_return;
    }
    buf.append(chunk.data(), n);
    // Only the count of lines matters. Example: `"a\nb\nc"` gives two renewals and keeps `"c"` in
    // `buf`.
    for (std::size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
      buf.erase(0, nl + 1);
      if (!self->Renewed()) co_return;
    }
    // Checked after the newlines are drained, so only an unfinished tail counts toward the limit.
    if (buf.size() > kMaxLine) co_return;
    if (self->cfg_.ctx.Done()) co_return;
  }
}

}  // namespace zelk::cmd
