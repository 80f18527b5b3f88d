#include "signal/loopback/listener.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <tuple>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "base/mutex.h"
#include "base/text.h"
#include "base/thread_annotations.h"
#include "json/writer.h"
#include "link/webrtc/rtc_transport.h"
#include "loop/cloexec.h"
#include "loop/loop.h"
#include "loop/pool.h"
#include "loop/wait.h"
#include "rtc/peer_connection.h"
#include "signal/loopback/fingerprint.h"
#include "signal/loopback/peer_conn.h"
#include "signal/loopback/request.h"
#include "signal/loopback/tokens.h"
#include "url/url.h"
#include "catalog/origin.h"

namespace zelk::signal::loopback {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kDefaultAnswerTimeout = std::chrono::seconds(10);
constexpr auto kMaxAnswerDelay = std::chrono::seconds(5);
constexpr auto kSweepEvery = std::chrono::seconds(5);

// What a read or write on a connection gives.
using IoResult = std::tuple<beast::error_code, std::size_t>;

// One HTTP connection; touched on the listener's strand only.
struct HttpConn {
  explicit HttpConn(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  beast::flat_buffer buf{kMaxHeader + 4096};
  // Waiting on its client (for a head or a body, or to close after its
  // last answer): it may give way to a new connection.
  bool yielding = false;
  std::uint64_t since = 0;    // when it last began to yield, in State::ticks
  loop::TimePoint yieldedAt;  // and by the listener's clock
  // Requests the client had sent behind the last one answered.
  std::size_t queued = 0;
  // Answered for the last time: what the client still sends is dropped.
  bool lingering = false;
  // An answer could not be written whole: there is nothing to linger for.
  bool broken = false;
};

// Whether the client leaves its answers unread: it sent more requests
// behind one than a client that reads would, or what was written to it
// waits in the socket, unsent, for room in the client's receive window (a
// client that reads keeps room for answers this small). A connection that
// has failed counts too.
bool Unread(HttpConn& c) {
  if (c.queued > kMaxQueued) return true;
  int waiting = 0;
  return ::ioctl(c.stream.socket().native_handle(), SIOCOUTQNSD, &waiting) != 0 || waiting > 0;
}

// Stops what the connection awaits once `clock` reaches `at`, and then
// ends; ends at once, doing nothing, when it is cancelled first.
loop::Task<void> CutAt(std::shared_ptr<loop::Clock> clock, loop::TimePoint at, HttpConn& c) {
  std::vector<std::stop_token> none;
  auto waited = loop::WaitAny(std::move(none), at, std::move(clock));
  if (co_await std::move(waited) != loop::kDeadline) co_return;
  beast::error_code ignored;
  c.stream.socket().cancel(ignored);
}

// Stops the writing of an answer on `c` once the client has taken none of
// it for kWriteStall (`progress` is when the writing last moved), or at
// `until`; ends at once, doing nothing, when it is cancelled first.
loop::Task<void> CutStalled(std::shared_ptr<loop::Clock> clock, loop::TimePoint until, const loop::TimePoint& progress,
                            HttpConn& c) {
  for (;;) {
    std::vector<std::stop_token> none;
    auto waited = loop::WaitAny(std::move(none), std::min(until, progress + kWriteStall), clock);
    if (co_await std::move(waited) != loop::kDeadline) co_return;
    const loop::TimePoint now = loop::Now(clock);
    if (now >= until || now >= progress + kWriteStall) break;
  }
  beast::error_code ignored;
  c.stream.socket().cancel(ignored);
}

// Returns when the client has sent something (or the connection failed).
loop::Task<IoResult> Readable(beast::tcp_stream& stream) {
  auto [ec] = co_await stream.socket().async_wait(tcp::socket::wait_read, kTuple);
  co_return IoResult(ec, 0);
}

// Awaited only to be cancelled: what a task waits on when there is nothing
// left to watch.
loop::Task<void> Forever() {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_at(asio::steady_timer::time_point::max());
  (void)co_await t.async_wait(kTuple);
}

// Returns when the client has closed its end of the connection (or it
// failed); runs until cancelled otherwise.
loop::Task<void> ClientGone(beast::tcp_stream& stream) {
  auto [ec] = co_await stream.socket().async_wait(tcp::socket::wait_read, kTuple);
  if (ec == asio::error::operation_aborted) co_return;
  if (!ec) {
    char c;
    ssize_t n = ::recv(stream.socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
      // A next request already on its way: the client is still there.
      auto forever = Forever();
      co_await std::move(forever);
    }
  }
}

}  // namespace

std::string PeerFingerprint(const link::Link& l) {
  auto pc = link::UnwrapPeerConnection(l.PeerConnection());
  if (!pc) return {};
  auto remote = pc->remoteDescription();
  if (!remote) return {};
  auto fp = Fingerprint(remote->sdp);
  return fp.ok() ? *fp : std::string();
}

struct Listener::State : std::enable_shared_from_this<Listener::State> {
  explicit State(Config c) : cfg(std::move(c)), strand(loop::NewStrand()) {}

  Config cfg;
  // The HTTP side (acceptors and connections) lives on this strand.
  const loop::Executor strand;
  int port = 0;
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;  // IPv4 first
  std::string idfp;                                       // this computer's fingerprint, or ""
  Tokens tokens;
  Limiter rate{kPairingsPerWindow, kPairingWindow};
  std::atomic<bool> heard{false};

  // Under mu.
  struct Page {
    std::shared_ptr<PeerConn> conn;
    int busy = 0;
  };
  mutable base::Mutex mu;
  std::map<std::string, Page> conns ZELK_GUARDED_BY(mu);
  std::map<std::string, std::shared_ptr<link::Link>> live ZELK_GUARDED_BY(mu);
  ServeFunc serve ZELK_GUARDED_BY(mu);
  base::Context ctx ZELK_GUARDED_BY(mu);
  bool closing ZELK_GUARDED_BY(mu) = false;
  bool acceptorsClosed ZELK_GUARDED_BY(mu) = false;
  int tasks ZELK_GUARDED_BY(mu) = 0;  // every task the listener started and waits for
  std::vector<std::shared_ptr<loop::Waker>> idle ZELK_GUARDED_BY(mu);

  // On the strand only.
  std::set<std::shared_ptr<HttpConn>> https;
  std::vector<std::shared_ptr<loop::Waker>> roomWaiters;  // the acceptors, with the table full
  std::uint64_t ticks = 0;
  bool crowded = false;  // the table was full, and has not emptied to half since
  // When a refusal by the pairing limit was last shown.
  std::optional<loop::TimePoint> limitShown;

  void logf(const std::string& line) const {
    if (cfg.Logf) cfg.Logf(line);
  }
  void status(const std::string& line) const {
    if (cfg.Status) cfg.Status(line);
  }

  // Runs `task` counted, on `ex` (a new strand when none).
  void spawn(loop::Task<void> task, std::optional<loop::Executor> ex = std::nullopt) {
    {
      base::MutexLock lock(mu);
      ++tasks;
    }
    auto run = counted(shared_from_this(), std::move(task));
    auto log = [self = shared_from_this()](base::Error err) {
      if (err) self->logf(fmt::format("loopback: task: {}", err));
    };
    if (ex) {
      loop::Spawn(*ex, std::move(run), log);
    } else {
      loop::Spawn(std::move(run), log);
    }
  }
  static loop::Task<void> counted(std::shared_ptr<State> self, loop::Task<void> task) {
    struct Done {
      State* s;
      ~Done() {
        base::MutexLock lock(s->mu);
        if (--s->tasks == 0) loop::WakeAll(s->idle);
      }
    } done{self.get()};
    co_await std::move(task);
  }
  loop::Task<void> waitIdle() {
    auto self = shared_from_this();
    auto none = [self]() -> std::optional<bool> {
      self->mu.AssertHeld();  // WaitReady calls this with self->mu held
      if (self->tasks == 0) return true;
      return std::nullopt;
    };
    auto waited = loop::WaitReady<bool>(mu, &idle, {}, std::move(none));
    (void)co_await std::move(waited);
  }

  // Whether the page is paired under this computer's identity; a store
  // that cannot be read says no.
  loop::Task<std::optional<std::string>> pairedOrigin(std::string fp) {
    auto peers = cfg.Peers;
    if (!peers) co_return std::nullopt;
    auto call = loop::DefaultPool().Run([peers, fp, node = idfp] { return peers->Origin(fp, node); });
    auto r = co_await std::move(call);
    if (!r.ok()) co_return std::nullopt;
    co_return *r;
  }

  loop::Task<void> release(std::string fp) {
    auto paired = pairedOrigin(fp);
    if (co_await std::move(paired)) co_return;
    std::shared_ptr<PeerConn> c;
    {
      base::MutexLock lock(mu);
      auto it = conns.find(fp);
      if (it == conns.end() || live.count(fp) || it->second.busy > 0) co_return;
      c = std::move(it->second.conn);
      conns.erase(it);
    }
    (void)c->Close();
    logf(fmt::format("loopback: released {}, which is no longer paired", ShortFingerprint(fp)));
  }

  static loop::Task<void> sweep(std::shared_ptr<State> self, base::Context ctx) {
    for (;;) {
      auto slept = loop::Sleep(kSweepEvery, ctx.StopToken(), self->cfg.Clock);
      if (!co_await std::move(slept)) co_return;
      std::vector<std::string> fps;
      {
        base::MutexLock lock(self->mu);
        for (const auto& [fp, page] : self->conns) fps.push_back(fp);
      }
      for (const auto& fp : fps) {
        auto r = self->release(fp);
        co_await std::move(r);
      }
    }
  }

  static loop::Task<void> servePage(std::shared_ptr<State> self, std::shared_ptr<PeerConn> conn, std::string fp,
                                    base::Context ctx, ServeFunc serve) {
    auto served = serve(ctx, *conn);
    if (auto err = co_await std::move(served)) {
      self->logf(fmt::format("loopback: {}: {}", ShortFingerprint(fp), err));
    }
  }

  // The page's connection, held busy; null when serving has not begun, has
  // ended, or too many pages hold one.
  std::shared_ptr<PeerConn> acquire(const std::string& fp) {
    base::MutexLock lock(mu);
    if (!serve || closing) return nullptr;
    if (auto it = conns.find(fp); it != conns.end()) {
      ++it->second.busy;
      return it->second.conn;
    }
    if (conns.size() >= kMaxPages) {
      logf(fmt::format("loopback: refused {}: {} pages are served already", ShortFingerprint(fp), kMaxPages));
      return nullptr;
    }
    auto c = std::make_shared<PeerConn>(cfg.Clock);
    conns[fp] = Page{c, 1};
    // Counted under the lock, so that a shutdown that takes the pages next
    // also waits for this one's serving.
    ++tasks;
    auto run = counted(shared_from_this(), servePage(shared_from_this(), c, fp, ctx, serve));
    loop::Spawn(std::move(run));
    return c;
  }
  void unbusy(const std::string& fp) {
    base::MutexLock lock(mu);
    if (auto it = conns.find(fp); it != conns.end() && it->second.busy > 0) --it->second.busy;
  }

  // HTTP, on the strand.
  static loop::Task<void> accept(std::shared_ptr<State> self, std::shared_ptr<tcp::acceptor> a);
  static loop::Task<void> serveConn(std::shared_ptr<State> self, std::shared_ptr<HttpConn> c);
  static loop::Task<void> closeHTTP(std::shared_ptr<State> self);
  // With the table full: closes a connection whose client leaves its
  // answers unread or that has had its last answer, else the one that has
  // yielded longest of those that have yielded kGiveWayAfter at least and
  // have nothing unread; false when there is none. Otherwise, when one
  // will be old enough, `next` says when.
  bool giveWay(std::optional<loop::TimePoint>* next = nullptr);
  void yield(HttpConn& c, bool on) {
    if (on && !c.yielding) {
      c.since = ++ticks;
      c.yieldedAt = loop::Now(cfg.Clock);
      // It may give way to a connection that waits for room.
      loop::WakeAll(roomWaiters);
    }
    c.yielding = on;
  }
  // Waits until the table has room, making it when it can, or until
  // `until`; whether it has.
  loop::Task<bool> room(loop::TimePoint until);
  loop::TimePoint after(std::chrono::nanoseconds d) const { return loop::Now(cfg.Clock) + d; }
  // `op` on `c`, cut off at `at` (asio::error::timed_out).
  loop::Task<IoResult> timed(HttpConn& c, loop::TimePoint at, loop::Task<IoResult> op);
  // Writes a response; whether the connection may carry another request:
  // not when more than kMaxQueued requests came behind this one, nor when
  // the writing stalled for kWriteStall or took kWriteTimeout.
  loop::Task<bool> respond(HttpConn& c, http::response<http::string_body> res, bool keep);
  // Reads and drops what is left of the request's body, when that is at
  // most kMaxDrain bytes; whether all of it was read.
  loop::Task<bool> drain(HttpConn& c, http::request_parser<http::empty_body>& hp);
  // The empty 403 every refusal gets, closing the connection; with an
  // origin, the CORS headers that let the page read that it was refused.
  loop::Task<bool> forbid(HttpConn& c, const std::string* origin);
  // After the last answer: reads and drops what the client still sends,
  // up to kMaxDrain bytes and kLingerTimeout, so that closing does not
  // reset the connection before the client has read the answer. Nothing
  // when the answer could not be written.
  loop::Task<void> linger(HttpConn& c);
  // Whether the connection carries another request.
  loop::Task<bool> handle(HttpConn& c, http::request_parser<http::empty_body>& hp);
  loop::Task<bool> post(HttpConn& c, http::request_parser<http::empty_body>& hp, const Head& h,
                        const std::string& origin);
  // A page whose offer may have its answer.
  struct Admitted {
    std::string norm;  // the origin as pinned, compared and shown
    std::string fp;
    std::string offer;
  };
  loop::Task<std::optional<Admitted>> admit(const Head& h, const std::string& origin,
                                            const std::optional<std::string>& body);
  // The answer body; nullopt refuses.
  loop::Task<std::optional<std::string>> answer(HttpConn& c, Admitted a);
};

loop::Task<IoResult> Listener::State::timed(HttpConn& c, loop::TimePoint at, loop::Task<IoResult> op) {
  using asio::experimental::awaitable_operators::operator||;
  auto cut = CutAt(cfg.Clock, at, c);
  auto got = co_await (std::move(op) || std::move(cut));
  if (got.index() == 0) co_return std::get<0>(std::move(got));
  co_return IoResult(asio::error::timed_out, 0);
}

loop::Task<bool> Listener::State::respond(HttpConn& c, http::response<http::string_body> res, bool keep) {
  // What came behind this request is in the buffer by now (its body has
  // been read): a client that pipelines more does not read its answers.
  const auto* ahead = static_cast<const char*>(c.buf.data().data());
  c.queued = HeadsIn(std::string_view(ahead, c.buf.size()));
  if (c.queued > kMaxQueued) keep = false;
  res.keep_alive(keep);
  res.prepare_payload();
  std::ostringstream text;
  text << res;
  const std::string bytes = std::move(text).str();
  // Progress is what counts: a client that reads slowly gets the whole
  // kWriteTimeout, one that reads nothing loses its place after
  // kWriteStall.
  using asio::experimental::awaitable_operators::operator||;
  loop::TimePoint progress = loop::Now(cfg.Clock);
  auto write = asio::async_write(
      c.stream, asio::buffer(bytes),
      [&progress, clock = cfg.Clock](const beast::error_code& ec, std::size_t n) -> std::size_t {
        if (n > 0) progress = loop::Now(clock);
        return asio::transfer_all()(ec, n);
      },
      kTuple);
  auto cut = CutStalled(cfg.Clock, after(kWriteTimeout), progress, c);
  auto got = co_await (std::move(write) || std::move(cut));
  if (got.index() != 0 || std::get<0>(std::get<0>(got))) {
    c.broken = true;
    co_return false;
  }
  co_return keep;
}

loop::Task<bool> Listener::State::drain(HttpConn& c, http::request_parser<http::empty_body>& hp) {
  if (hp.is_done()) co_return true;
  if (auto n = hp.content_length(); n && *n > kMaxDrain) co_return false;
  http::request_parser<http::buffer_body> dp(std::move(hp));
  dp.body_limit(kMaxDrain);
  std::array<char, 8192> scratch;
  auto until = after(kReadTimeout);
  yield(c, true);
  bool drained = true;
  while (!dp.is_done()) {
    dp.get().body().data = scratch.data();
    dp.get().body().size = scratch.size();
    auto read = http::async_read(c.stream, c.buf, dp, kTuple);
    auto got = timed(c, until, std::move(read));
    IoResult r = co_await std::move(got);
    if (std::get<0>(r) == http::error::need_buffer) continue;
    if (std::get<0>(r)) {
      drained = false;
      break;
    }
  }
  yield(c, false);
  co_return drained;
}

loop::Task<bool> Listener::State::forbid(HttpConn& c, const std::string* origin) {
  http::response<http::string_body> res{http::status::forbidden, 11};
  if (origin) {
    res.set(http::field::access_control_allow_origin, *origin);
    res.set(http::field::vary, "Origin");
  }
  res.set(http::field::cache_control, "no-store");
  // A refused client keeps no connection: what it sends next would only be
  // refused again, and its place may be a real page's.
  auto sent = respond(c, std::move(res), false);
  (void)co_await std::move(sent);
  co_return false;
}

loop::Task<void> Listener::State::linger(HttpConn& c) {
  if (c.broken) co_return;
  beast::error_code ignored;
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  c.lingering = true;
  yield(c, true);
  auto until = after(kLingerTimeout);
  std::array<char, 8192> scratch;
  for (std::size_t left = kMaxDrain; left > 0;) {
    auto read = c.stream.socket().async_read_some(asio::buffer(scratch.data(), std::min(left, scratch.size())), kTuple);
    auto got = timed(c, until, std::move(read));
    IoResult r = co_await std::move(got);
    if (std::get<0>(r)) break;
    left -= std::min(left, std::get<1>(r));
  }
}

bool Listener::State::giveWay(std::optional<loop::TimePoint>* next) {
  const loop::TimePoint now = loop::Now(cfg.Clock);
  std::shared_ptr<HttpConn> spent;  // its client reads nothing, or it has had its last answer
  std::vector<std::shared_ptr<HttpConn>> waiting;
  for (const auto& c : https) {
    if (c->lingering || Unread(*c)) {
      if (!spent || c->since < spent->since) spent = c;
      continue;
    }
    if (!c->yielding) continue;
    // A client is given a moment to send what it connected for, or a
    // burst of new connections would close every one before its request.
    if (now - c->yieldedAt >= kGiveWayAfter) {
      waiting.push_back(c);
    } else if (next && (!*next || c->yieldedAt + kGiveWayAfter < **next)) {
      *next = c->yieldedAt + kGiveWayAfter;
    }
  }
  std::shared_ptr<HttpConn> oldest = spent;
  if (!oldest) {
    std::sort(waiting.begin(), waiting.end(), [](const auto& a, const auto& b) { return a->since < b->since; });
    // One whose client has sent what it was waiting for is not idle: the
    // bytes are only not read yet.
    auto idle = std::find_if(waiting.begin(), waiting.end(), [](const auto& c) {
      char b;
      return ::recv(c->stream.socket().native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
    });
    if (idle == waiting.end()) return false;
    oldest = *idle;
  }
  // Its task sees its wait fail and ends; the place is the new one's now.
  https.erase(oldest);
  beast::error_code ignored;
  oldest->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  oldest->stream.socket().cancel(ignored);
  return true;
}

loop::Task<void> Listener::State::accept(std::shared_ptr<State> self, std::shared_ptr<tcp::acceptor> a) {
  for (;;) {
    auto [ec, sock] = co_await a->async_accept(kTuple);
    loop::CloseOnExec(sock);
    if (ec == asio::error::operation_aborted || !a->is_open()) co_return;
    if (ec) {
      // Out of descriptors, most likely: give the system a moment.
      self->logf(fmt::format("loopback: accept: {}", ec.message()));
      asio::steady_timer t(self->strand, std::chrono::milliseconds(100));
      (void)co_await t.async_wait(kTuple);
      continue;
    }
    if (self->https.size() >= kMaxConnections) {
      if (!self->crowded) {
        self->crowded = true;
        self->logf(fmt::format("loopback: {} connections are open; the one idle longest gives way to each new one",
                               kMaxConnections));
      }
      // Further connections wait in the system's queue meanwhile, in the
      // order they came.
      auto making = self->room(self->after(kHeadTimeout));
      bool made = co_await std::move(making);
      if (!a->is_open()) co_return;  // shutting down
      if (!made) {
        self->logf("loopback: closed a new connection: every open one is being answered");
        boost::system::error_code ignored;
        sock.close(ignored);
        continue;
      }
    }
    // What the system holds of answers a client leaves unread stays small;
    // every answer fits.
    boost::system::error_code ignored;
    sock.set_option(asio::socket_base::send_buffer_size(kSendBuffer), ignored);
    auto c = std::make_shared<HttpConn>(std::move(sock));
    self->https.insert(c);
    self->spawn(serveConn(self, c), self->strand);
    // What the open connections have received is read before the next one
    // is taken: a burst of new connections must not make one whose request
    // has arrived look idle.
    co_await asio::post(self->strand, asio::use_awaitable);
  }
}

loop::Task<bool> Listener::State::room(loop::TimePoint until) {
  for (;;) {
    std::optional<loop::TimePoint> next;
    if (https.size() < kMaxConnections || giveWay(&next)) co_return true;
    if (loop::Now(cfg.Clock) >= until) co_return false;
    auto w = std::make_shared<loop::Waker>();
    roomWaiters.push_back(w);
    int r = co_await w->Wait(next ? std::min(*next, until) : until, cfg.Clock);
    std::erase(roomWaiters, w);
    if (r == loop::kCanceled) co_return false;
  }
}

loop::Task<void> Listener::State::serveConn(std::shared_ptr<State> self, std::shared_ptr<HttpConn> c) {
  struct Forget {
    State* s;
    std::shared_ptr<HttpConn> c;
    ~Forget() {
      beast::error_code ignored;
      c->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      c->stream.close();
      s->https.erase(c);
      loop::WakeAll(s->roomWaiters);
      if (s->https.size() <= kMaxConnections / 2) s->crowded = false;
    }
  } forget{self.get(), c};
  for (bool first = true;; first = false) {
    http::request_parser<http::empty_body> hp;
    hp.header_limit(kMaxHeader);
    self->yield(*c, true);
    if (!first && c->buf.size() == 0) {
      // A kept-alive connection may idle; its next head, once it begins,
      // has the time of any other.
      auto readable = Readable(c->stream);
      auto waited = self->timed(*c, self->after(kIdleTimeout), std::move(readable));
      IoResult idle = co_await std::move(waited);
      if (std::get<0>(idle)) co_return;
    }
    auto read = http::async_read_header(c->stream, c->buf, hp, kTuple);
    auto got = self->timed(*c, self->after(kHeadTimeout), std::move(read));
    IoResult r = co_await std::move(got);
    self->yield(*c, false);
    beast::error_code ec = std::get<0>(r);
    if (ec) {
      // Malformed requests are the server's to answer; the handler never
      // sees them.
      std::optional<http::status> reply;
      if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        reply = http::status::request_header_fields_too_large;
      } else if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        reply = http::status::bad_request;
      }
      if (reply) {
        http::response<http::string_body> res{*reply, 11};
        auto sent = self->respond(*c, std::move(res), false);
        (void)co_await std::move(sent);
        auto lingered = self->linger(*c);
        co_await std::move(lingered);
      }
      co_return;
    }
    auto handled = self->handle(*c, hp);
    if (!co_await std::move(handled)) {
      auto lingered = self->linger(*c);
      co_await std::move(lingered);
      co_return;
    }
  }
}

loop::Task<void> Listener::State::closeHTTP(std::shared_ptr<State> self) {
  {
    base::MutexLock lock(self->mu);
    self->acceptorsClosed = true;
  }
  for (auto& a : self->acceptors) {
    boost::system::error_code ignored;
    a->close(ignored);
  }
  loop::WakeAll(self->roomWaiters);
  for (const auto& c : self->https) {
    beast::error_code ignored;
    c->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    c->stream.socket().cancel(ignored);
  }
  co_return;
}

loop::Task<bool> Listener::State::handle(HttpConn& c, http::request_parser<http::empty_body>& hp) {
  heard.store(true);
  Head h = ReadHead(hp);
  bool hostOK = HostAllowed(h, port);
  bool refuse = true;
  const std::string* cors = nullptr;  // the origin the refusal names
  if (!hostOK || (h.target != kPairPath && h.target != kSignalPath)) {
    logf(fmt::format("loopback: refused {}: host or path", base::EscapeUnprintable(h.method)));
  } else if (h.origins.size() != 1 || !cfg.Origins.Allowed(h.origins[0])) {
    logf(fmt::format("loopback: refused {} {}: origin", base::EscapeUnprintable(h.method), h.target));
  } else if (h.method == "POST") {
    auto posted = post(c, hp, h, h.origins[0]);
    co_return co_await std::move(posted);
  } else if (h.method != "OPTIONS") {
    cors = &h.origins[0];
  } else {
    refuse = !PreflightAsks(h);
  }
  if (refuse) {
    auto refused = forbid(c, cors);
    co_return co_await std::move(refused);
  }
  auto drained = drain(c, hp);
  bool keep = h.keepAlive && co_await std::move(drained);
  http::response<http::string_body> res{http::status::no_content, 11};
  res.set(http::field::access_control_allow_origin, h.origins[0]);
  res.set(http::field::access_control_allow_methods, "POST");
  res.set(http::field::access_control_allow_headers, "Content-Type");
  res.set("Access-Control-Allow-Private-Network", "true");
  res.set(http::field::access_control_max_age, "600");
  res.set(http::field::vary, "Origin");
  res.set(http::field::cache_control, "no-store");
  auto sent = respond(c, std::move(res), keep);
  co_return co_await std::move(sent);
}

loop::Task<bool> Listener::State::post(HttpConn& c, http::request_parser<http::empty_body>& hp, const Head& h,
                                       const std::string& origin) {
  // Before the body is read: a flood of pairing attempts costs nothing.
  if (const loop::TimePoint now = loop::Now(cfg.Clock); h.target == kPairPath && !rate.Allow(now)) {
    logf(fmt::format("loopback: refused a pairing: more than {} a minute", kPairingsPerWindow));
    // Any local program can spend the limit; the user learns why a page
    // could not pair, once a window however many are refused.
    if (!limitShown || now - *limitShown >= kPairingWindow) {
      limitShown = now;
      status(
          fmt::format("refused a pairing request from {}: more than {} came within a minute (any program on this "
                      "computer can send them); refusals are shown once a minute",
                      base::EscapeUnprintable(catalog::NormalizeOrigin(origin)), kPairingsPerWindow));
    }
    auto refused = forbid(c, &origin);
    co_return co_await std::move(refused);
  }
  std::optional<std::string> body;
  if (auto n = hp.content_length(); !n || *n <= kMaxBody) {
    http::request_parser<http::string_body> bp(std::move(hp));
    bp.body_limit(kMaxBody);
    yield(c, true);
    auto read = http::async_read(c.stream, c.buf, bp, kTuple);
    auto got = timed(c, after(kReadTimeout), std::move(read));
    IoResult r = co_await std::move(got);
    yield(c, false);
    if (!std::get<0>(r)) body = std::move(bp.get().body());
  }
  auto admitting = admit(h, origin, body);
  std::optional<Admitted> admitted = co_await std::move(admitting);
  std::optional<std::string> answered;
  if (admitted) {
    auto answering = answer(c, std::move(*admitted));
    answered = co_await std::move(answering);
  }
  if (!answered) {
    auto refused = forbid(c, &origin);
    co_return co_await std::move(refused);
  }
  http::response<http::string_body> res{http::status::ok, 11};
  res.set(http::field::access_control_allow_origin, origin);
  res.set(http::field::vary, "Origin");
  res.set(http::field::content_type, "application/json");
  res.set(http::field::cache_control, "no-store");
  res.body() = std::move(*answered);
  auto sent = respond(c, std::move(res), h.keepAlive);
  co_return co_await std::move(sent);
}

loop::Task<std::optional<Listener::State::Admitted>> Listener::State::admit(const Head& h, const std::string& origin,
                                                                            const std::optional<std::string>& body) {
  auto req = body ? ParseRequest(*body) : base::Result<Request>(base::Error::New("body"));
  if (!req.ok()) {
    logf(fmt::format("loopback: refused {}: body", h.target));
    co_return std::nullopt;
  }
  auto fp = Fingerprint(req->offer);
  if (!fp.ok()) {
    logf(fmt::format("loopback: refused {}: {}", h.target, fp.error()));
    co_return std::nullopt;
  }
  Admitted a{.norm = catalog::NormalizeOrigin(origin), .fp = *fp, .offer = std::move(req->offer)};
  std::string shown = base::EscapeUnprintable(a.norm);
  if (h.target == kSignalPath) {
    auto lookup = pairedOrigin(a.fp);
    auto paired = co_await std::move(lookup);
    if (!paired || *paired != a.norm) {
      logf(
          fmt::format("loopback: refused a signal from {} ({}): not paired from there", shown, ShortFingerprint(a.fp)));
      co_return std::nullopt;
    }
    co_return a;
  }
  if (!tokens.Burn(req->token, loop::Now(cfg.Clock))) {
    status(fmt::format("refused a pairing request from {}: the token is wrong, used or expired", shown));
    co_return std::nullopt;
  }
  if (cfg.Spent) cfg.Spent(req->token);
  // The token is spent whatever happens next.
  base::Error pinned = base::Error::New("no store for pairings");
  if (auto peers = cfg.Peers) {
    struct Pinned {
      base::Error err;
    };
    auto call = loop::DefaultPool().Run(
        [peers, fp = a.fp, norm = a.norm, node = idfp] { return Pinned{peers->Pin(fp, norm, node)}; });
    auto r = co_await std::move(call);
    pinned = r.ok() ? r->err : r.error();
  }
  if (pinned) {
    status(fmt::format("could not save the pairing: {}", pinned));
    co_return std::nullopt;
  }
  status(fmt::format("paired with wendle on {} ({})", shown, ShortFingerprint(a.fp)));
  co_return a;
}

loop::Task<std::optional<std::string>> Listener::State::answer(HttpConn& c, Admitted a) {
  using asio::experimental::awaitable_operators::operator||;
  auto conn = acquire(a.fp);
  if (!conn) co_return std::nullopt;
  struct Unbusy {
    State* s;
    std::string fp;
    ~Unbusy() { s->unbusy(fp); }
  } unbusy{this, a.fp};

  base::Context serving;
  {
    base::MutexLock lock(mu);
    serving = ctx;
  }
  auto [reqCtx, cancel] = base::WithCancel(serving);
  if (cfg.AnswerDelay > std::chrono::nanoseconds::zero()) {
    auto delay = std::min<std::chrono::nanoseconds>(cfg.AnswerDelay, kMaxAnswerDelay);
    auto slept = loop::Sleep(delay, reqCtx.StopToken(), cfg.Clock);
    (void)co_await std::move(slept);
  }
  auto timeout = cfg.AnswerTimeout > std::chrono::nanoseconds::zero() ? cfg.AnswerTimeout
                                                                      : std::chrono::nanoseconds(kDefaultAnswerTimeout);
  // The offer waits for its answer only while the page's request does.
  auto offered = conn->Offer(reqCtx, a.norm, std::move(a.offer), timeout);
  auto gone = ClientGone(c.stream);
  auto outcome = co_await (std::move(offered) || std::move(gone));
  base::Result<std::string> sdp =
      outcome.index() == 0 ? std::get<0>(std::move(outcome)) : base::Result<std::string>(base::ErrCanceled);
  if (!sdp.ok()) {
    status(fmt::format("could not answer wendle on {} ({}): {}", base::EscapeUnprintable(a.norm),
                       ShortFingerprint(a.fp), sdp.error()));
    co_return std::nullopt;
  }
  json::ObjectWriter w;
  w.Field("answer", *sdp);
  w.Field("name", cfg.Name);
  w.Field("node", cfg.NodeID);
  co_return w.Text();
}

// Ports are tried in this order: the one the identity remembers (when it
// lies in the range and is not to be avoided), then the range upwards. A
// port counts only when 127.0.0.1 and, on a machine with IPv6 loopback,
// [::1] can both be bound on it, so the page reaches the same listener
// whichever "localhost" its browser picks.
base::Result<std::shared_ptr<Listener>> Listener::Listen(Config cfg) {
  if (cfg.FirstPort == 0) {
    cfg.FirstPort = kFirstPort;
    cfg.LastPort = kLastPort;
  }
  if (cfg.LastPort < cfg.FirstPort) cfg.LastPort = cfg.FirstPort;
  auto st = std::make_shared<State>(std::move(cfg));
  const Config& c = st->cfg;
  if (c.Identity) st->idfp = c.Identity->Fingerprint();

  auto open = [&](const tcp::endpoint& ep) -> std::shared_ptr<tcp::acceptor> {
    auto a = std::make_shared<tcp::acceptor>(st->strand);
    boost::system::error_code ec;
    a->open(ep.protocol(), ec);
    loop::CloseOnExec(*a);
    if (!ec && ep.address().is_v6()) a->set_option(asio::ip::v6_only(true), ec);
    if (!ec) a->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a->bind(ep, ec);
    if (!ec) a->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return nullptr;
    return a;
  };
  const auto v4 = asio::ip::make_address_v4("127.0.0.1");
  const auto v6 = asio::ip::make_address_v6("::1");
  bool haveV6 = open(tcp::endpoint(v6, 0)) != nullptr;

  auto avoided = [&](int p) { return std::find(c.Avoid.begin(), c.Avoid.end(), p) != c.Avoid.end(); };
  std::vector<int> candidates;
  int remembered = c.Identity ? c.Identity->Port() : 0;
  if (remembered >= c.FirstPort && remembered <= c.LastPort && !avoided(remembered)) candidates.push_back(remembered);
  for (int p = c.FirstPort; p <= c.LastPort; ++p) {
    if (p != remembered && !avoided(p)) candidates.push_back(p);
  }
  for (int p : candidates) {
    if (p < 1 || p > 65535) continue;
    auto a4 = open(tcp::endpoint(v4, static_cast<uint16_t>(p)));
    if (!a4) continue;
    std::shared_ptr<tcp::acceptor> a6;
    if (haveV6) {
      a6 = open(tcp::endpoint(v6, static_cast<uint16_t>(p)));
      if (!a6) continue;  // a4 closes as it goes
    }
    st->port = p;
    st->acceptors.push_back(a4);
    if (a6) st->acceptors.push_back(a6);
    break;
  }
  if (st->port == 0) return base::Errorf("no free port in {}-{} on 127.0.0.1", c.FirstPort, c.LastPort);
  if (!candidates.empty() && candidates.front() == remembered && st->port != remembered) {
    st->status(
        fmt::format("port {}, which this computer's zelk used last, is taken (by another zelk or another "
                    "program); listening on {} instead",
                    remembered, st->port));
  }
  if (c.Identity) {
    if (auto err = c.Identity->RememberPort(st->port)) st->logf(fmt::format("loopback: remember port: {}", err));
  }
  return std::shared_ptr<Listener>(new Listener(std::move(st)));
}

Listener::~Listener() { (void)Close(); }

int Listener::Port() const { return st_->port; }

std::vector<std::string> Listener::Addrs() const {
  std::vector<std::string> out{fmt::format("127.0.0.1:{}", st_->port)};
  if (st_->acceptors.size() > 1) out.push_back(fmt::format("[::1]:{}", st_->port));
  return out;
}

bool Listener::Heard() const { return st_->heard.load(); }

base::Result<std::string> Listener::Mint() { return st_->tokens.Mint(loop::Now(st_->cfg.Clock)); }

bool Listener::Expire(const std::string& token) { return st_->tokens.Expire(token); }

base::Result<std::string> Listener::PairingURL(std::string_view page, const std::string& token) const {
  auto u = url::Parse(page);
  if (!u.ok() || (u->Scheme() != "http" && u->Scheme() != "https") || u->Hostname().empty()) {
    return base::Errorf("{} is not an http(s) URL", base::Quote(page));
  }
  return fmt::format("{}#zelk-pair={}.{}.{}", u->Href(/*excludeFragment=*/true), st_->port, token, st_->idfp);
}

loop::Task<base::Error> Listener::Serve(base::Context ctx, ServeFunc serve) {
  auto st = st_;
  {
    base::MutexLock lock(st->mu);
    st->ctx = ctx;
    st->serve = std::move(serve);
    if (st->acceptorsClosed) st->closing = true;
  }
  for (const auto& a : st->acceptors) st->spawn(State::accept(st, a), st->strand);
  st->spawn(State::sweep(st, ctx));

  std::vector<std::stop_token> ended{ctx.StopToken()};
  auto ending = loop::WaitAny(std::move(ended));
  (void)co_await std::move(ending);
  // Protected from the caller's cancellation: the waits below must run.
  co_await asio::this_coro::reset_cancellation_state();
  auto closing = asio::co_spawn(st->strand, State::closeHTTP(st), asio::use_awaitable);
  co_await std::move(closing);
  std::map<std::string, State::Page> pages;
  {
    base::MutexLock lock(st->mu);
    st->closing = true;
    pages.swap(st->conns);
  }
  for (auto& entry : pages) (void)entry.second.conn->Close();
  auto idle = st->waitIdle();
  co_await std::move(idle);
  co_return base::Error();
}

base::Error Listener::Close() {
  {
    base::MutexLock lock(st_->mu);
    // Serving closes them on its strand as it ends; one that never served
    // is closed here, where nothing else touches them.
    if (st_->acceptorsClosed || (st_->serve && !st_->closing)) return {};
    st_->acceptorsClosed = true;
  }
  for (auto& a : st_->acceptors) {
    boost::system::error_code ignored;
    a->close(ignored);
  }
  return {};
}

void Listener::LinkUp(std::shared_ptr<link::Link> l) {
  std::string fp = PeerFingerprint(*l);
  if (fp.empty()) return;
  {
    base::MutexLock lock(st_->mu);
    st_->live[fp] = l;
  }
  // The store is read on the pool, not on the node's event delivery.
  auto check = [](std::shared_ptr<State> st, std::shared_ptr<link::Link> l, std::string fp) -> loop::Task<void> {
    auto lookup = st->pairedOrigin(fp);
    if (co_await std::move(lookup)) co_return;
    st->status(fmt::format("wendle on {} was unpaired while it linked; closed its link", ShortFingerprint(fp)));
    (void)l->Close();
  };
  st_->spawn(check(st_, std::move(l), std::move(fp)));
}

void Listener::LinkDown(std::shared_ptr<link::Link> l) {
  std::string fp = PeerFingerprint(*l);
  if (fp.empty()) return;
  {
    base::MutexLock lock(st_->mu);
    if (auto it = st_->live.find(fp); it != st_->live.end() && it->second == l) st_->live.erase(it);
  }
  st_->spawn(st_->release(std::move(fp)));
}

std::vector<std::string> Listener::Live() const {
  base::MutexLock lock(st_->mu);
  std::vector<std::string> out;
  for (const auto& [fp, l] : st_->live) out.push_back(fp);
  return out;
}

bool Listener::Revoke(const std::string& fingerprint) {
  std::shared_ptr<link::Link> l;
  {
    base::MutexLock lock(st_->mu);
    auto it = st_->live.find(fingerprint);
    if (it == st_->live.end()) return false;
    l = it->second;
  }
  (void)l->Close();
  return true;
}

namespace {

loop::Task<void> ServeUnlink(std::weak_ptr<Listener::State> weak, std::shared_ptr<link::Stream> s);

}  // namespace

link::Handler Listener::Unlink() {
  std::weak_ptr<State> weak = st_;
  return [weak](base::Context, std::shared_ptr<link::Stream> s) { return ServeUnlink(weak, std::move(s)); };
}

namespace {

loop::Task<void> ServeUnlink(std::weak_ptr<Listener::State> weak, std::shared_ptr<link::Stream> s) {
  auto l = s->Link();
  std::string fp = l ? PeerFingerprint(*l) : std::string();
  if (!s->Accept()) (void)s->CloseWrite();
  std::shared_ptr<loop::Clock> clock;
  if (auto st = weak.lock()) clock = st->cfg.Clock;
  // The page's END, or 2 s, whichever comes first.
  auto finished = loop::WaitAny({s->Done().Token()}, loop::Now(clock) + std::chrono::seconds(2), clock);
  (void)co_await std::move(finished);
  if (auto st = weak.lock(); st && !fp.empty() && st->cfg.Peers) {
    auto call =
        loop::DefaultPool().Run([peers = st->cfg.Peers, fp, node = st->idfp] { return peers->Forget(fp, node); });
    auto r = co_await std::move(call);
    base::Result<std::optional<Peer>> forgot = r.ok() ? std::move(*r) : base::Result<std::optional<Peer>>(r.error());
    if (!forgot.ok()) {
      st->status(fmt::format("could not forget the pairing: {}", forgot.error()));
    } else if (*forgot) {
      st->status(fmt::format("unlinked by wendle on {} ({}); it must pair again to link",
                             base::EscapeUnprintable((*forgot)->Origin), ShortFingerprint(fp)));
    }
  }
  if (l) (void)l->Close();
}

}  // namespace

}  // namespace zelk::signal::loopback
