#include "signal/loopback/listener.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "json/fields.h"
#include "json/parse.h"
#include "json/writer.h"
#include "link/webrtc/rtc_transport.h"
#include "loop/loop.h"
#include "loop/pool.h"
#include "loop/wait.h"
#include "rtc/peer_connection.h"
#include "signal/loopback/fingerprint.h"
#include "signal/loopback/peer_conn.h"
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
constexpr auto kReadHeaderTimeout = std::chrono::seconds(10);
constexpr auto kReadTimeout = std::chrono::seconds(30);
constexpr auto kWriteTimeout = std::chrono::seconds(30);
constexpr auto kIdleTimeout = std::chrono::seconds(60);
constexpr auto kSweepEvery = std::chrono::seconds(5);

// What the handler reads of a request head; the parser itself moves on to
// read the body.
struct Head {
  std::string method;
  std::string target;
  std::vector<std::string> hosts;
  std::vector<std::string> origins;
  std::string requestMethod;                // Access-Control-Request-Method
  std::vector<std::string> requestHeaders;  // Access-Control-Request-Headers, each value
  bool keepAlive = false;
};

Head ReadHead(const http::request_parser<http::empty_body>& p) {
  const auto& req = p.get();
  Head h;
  h.method = std::string(req.method_string());
  h.target = std::string(req.target());
  for (const auto& f : req) {
    std::string value(f.value());
    switch (f.name()) {
      case http::field::host:
        h.hosts.push_back(std::move(value));
        break;
      case http::field::origin:
        h.origins.push_back(std::move(value));
        break;
      case http::field::access_control_request_method:
        if (h.requestMethod.empty()) h.requestMethod = std::move(value);
        break;
      case http::field::access_control_request_headers:
        h.requestHeaders.push_back(std::move(value));
        break;
      default:
        break;
    }
  }
  h.keepAlive = req.keep_alive();
  return h;
}

std::string_view Trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// A preflight may ask only for POST and for no header but Content-Type.
bool PreflightAsks(const Head& h) {
  if (h.requestMethod != "POST") return false;
  for (std::string_view list : h.requestHeaders) {
    while (!list.empty()) {
      auto comma = list.find(',');
      std::string_view item = Trim(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      if (!item.empty() && base::AsciiLower(item) != "content-type") return false;
    }
  }
  return true;
}

struct Request {
  std::string token;
  std::string offer;
};

base::Result<Request> ParseRequest(std::string_view body) {
  body = Trim(body);
  if (!body.starts_with("{")) return base::Error::New("not a JSON object");
  auto root = json::ParseValue(body, {.maxDepth = 32});
  if (!root.ok()) return root.error();
  if (!root->IsObject()) return base::Error::New("not a JSON object");
  Request r;
  json::Fields f({.foldCase = true});
  f.String(*root, "token", r.token);
  f.String(*root, "offer", r.offer);
  if (!f.ok()) return base::Error::New(f.Text());
  if (r.offer.empty()) return base::Error::New("no offer");
  return r;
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
  mutable std::mutex mu;
  std::map<std::string, Page> conns;
  std::map<std::string, std::shared_ptr<link::Link>> live;
  ServeFunc serve;
  base::Context ctx;
  bool closing = false;
  bool acceptorsClosed = false;
  int tasks = 0;  // every task the listener started and waits for
  std::vector<std::shared_ptr<loop::Waker>> idle;

  // On the strand only.
  std::set<std::shared_ptr<beast::tcp_stream>> streams;

  void logf(const std::string& line) const {
    if (cfg.Logf) cfg.Logf(line);
  }
  void status(const std::string& line) const {
    if (cfg.Status) cfg.Status(line);
  }

  // Runs `task` counted, on `ex` (a new strand when none).
  void spawn(loop::Task<void> task, std::optional<loop::Executor> ex = std::nullopt) {
    {
      std::lock_guard lock(mu);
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
        std::lock_guard lock(s->mu);
        if (--s->tasks == 0) loop::WakeAll(s->idle);
      }
    } done{self.get()};
    co_await std::move(task);
  }
  loop::Task<void> waitIdle() {
    auto self = shared_from_this();
    auto none = [self]() -> std::optional<bool> {
      if (self->tasks == 0) return true;
      return std::nullopt;
    };
    auto waited = loop::WaitReady<bool>(mu, idle, {}, std::move(none));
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
      std::lock_guard lock(mu);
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
      auto slept = loop::Sleep(kSweepEvery, ctx.StopToken());
      if (!co_await std::move(slept)) co_return;
      std::vector<std::string> fps;
      {
        std::lock_guard lock(self->mu);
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
    std::lock_guard lock(mu);
    if (!serve || closing) return nullptr;
    if (auto it = conns.find(fp); it != conns.end()) {
      ++it->second.busy;
      return it->second.conn;
    }
    if (conns.size() >= kMaxPages) {
      logf(fmt::format("loopback: refused {}: {} pages are served already", ShortFingerprint(fp), kMaxPages));
      return nullptr;
    }
    auto c = std::make_shared<PeerConn>();
    conns[fp] = Page{c, 1};
    // Counted under the lock, so that a shutdown that takes the pages next
    // also waits for this one's serving.
    ++tasks;
    auto run = counted(shared_from_this(), servePage(shared_from_this(), c, fp, ctx, serve));
    loop::Spawn(std::move(run));
    return c;
  }
  void unbusy(const std::string& fp) {
    std::lock_guard lock(mu);
    if (auto it = conns.find(fp); it != conns.end() && it->second.busy > 0) --it->second.busy;
  }

  // HTTP.
  static loop::Task<void> accept(std::shared_ptr<State> self, std::shared_ptr<tcp::acceptor> a);
  static loop::Task<void> serveConn(std::shared_ptr<State> self, std::shared_ptr<beast::tcp_stream> stream);
  static loop::Task<void> closeHTTP(std::shared_ptr<State> self);
  loop::Task<bool> handle(beast::tcp_stream& stream, beast::flat_buffer& buf,
                          http::request_parser<http::empty_body>& hp);
  loop::Task<bool> post(beast::tcp_stream& stream, beast::flat_buffer& buf, http::request_parser<http::empty_body>& hp,
                        const Head& h, const std::string& origin);
  // A page whose offer may have its answer.
  struct Admitted {
    std::string norm;  // the origin as pinned, compared and shown
    std::string fp;
    std::string offer;
  };
  loop::Task<std::optional<Admitted>> admit(const Head& h, const std::string& origin,
                                            const std::optional<std::string>& body);
  // The answer body; nullopt refuses.
  loop::Task<std::optional<std::string>> answer(beast::tcp_stream& stream, Admitted a);
};

namespace {

// Writes a response; whether the connection may carry another request.
loop::Task<bool> Respond(beast::tcp_stream& stream, http::response<http::string_body> res, bool keep) {
  res.keep_alive(keep);
  res.prepare_payload();
  stream.expires_after(kWriteTimeout);
  auto [ec, n] = co_await http::async_write(stream, res, kTuple);
  co_return !ec && keep;
}

// Reads and drops what is left of the request's body, when that is at most
// kMaxDrain bytes; whether all of it was read.
loop::Task<bool> Drain(beast::tcp_stream& stream, beast::flat_buffer& buf, http::request_parser<http::empty_body>& hp) {
  if (hp.is_done()) co_return true;
  if (auto n = hp.content_length(); n && *n > kMaxDrain) co_return false;
  http::request_parser<http::buffer_body> dp(std::move(hp));
  dp.body_limit(kMaxDrain);
  char scratch[8192];
  stream.expires_after(kReadTimeout);
  while (!dp.is_done()) {
    dp.get().body().data = scratch;
    dp.get().body().size = sizeof scratch;
    auto [ec, n] = co_await http::async_read(stream, buf, dp, kTuple);
    if (ec == http::error::need_buffer) continue;
    if (ec) co_return false;
  }
  co_return true;
}

// The empty 403 every refusal gets; with an origin, the CORS headers that
// let the page read that it was refused.
loop::Task<bool> Forbid(beast::tcp_stream& stream, beast::flat_buffer& buf, http::request_parser<http::empty_body>* hp,
                        const Head& h, const std::string* origin, bool bodyLeft = false) {
  bool drained = !bodyLeft;
  if (hp) {
    auto drain = Drain(stream, buf, *hp);
    drained = co_await std::move(drain);
  }
  http::response<http::string_body> res{http::status::forbidden, 11};
  if (origin) {
    res.set(http::field::access_control_allow_origin, *origin);
    res.set(http::field::vary, "Origin");
  }
  res.set(http::field::cache_control, "no-store");
  auto sent = Respond(stream, std::move(res), h.keepAlive && drained);
  co_return co_await std::move(sent);
}

}  // namespace

loop::Task<void> Listener::State::accept(std::shared_ptr<State> self, std::shared_ptr<tcp::acceptor> a) {
  for (;;) {
    auto [ec, sock] = co_await a->async_accept(kTuple);
    if (ec == asio::error::operation_aborted || !a->is_open()) co_return;
    if (ec) {
      // Out of descriptors, most likely: give the system a moment.
      self->logf(fmt::format("loopback: accept: {}", ec.message()));
      asio::steady_timer t(self->strand, std::chrono::milliseconds(100));
      (void)co_await t.async_wait(kTuple);
      continue;
    }
    if (self->streams.size() >= kMaxConnections) {
      boost::system::error_code ignored;
      sock.close(ignored);
      continue;
    }
    auto stream = std::make_shared<beast::tcp_stream>(std::move(sock));
    self->streams.insert(stream);
    self->spawn(serveConn(self, stream), self->strand);
  }
}

loop::Task<void> Listener::State::serveConn(std::shared_ptr<State> self, std::shared_ptr<beast::tcp_stream> stream) {
  struct Forget {
    State* s;
    std::shared_ptr<beast::tcp_stream> stream;
    ~Forget() {
      beast::error_code ignored;
      stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
      stream->close();
      s->streams.erase(stream);
    }
  } forget{self.get(), stream};
  beast::flat_buffer buf(kMaxHeader + 4096);
  for (bool first = true;; first = false) {
    http::request_parser<http::empty_body> hp;
    hp.header_limit(kMaxHeader);
    stream->expires_after(first ? std::chrono::seconds(kReadHeaderTimeout) : kIdleTimeout);
    auto [ec, n] = co_await http::async_read_header(*stream, buf, hp, kTuple);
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
        auto sent = Respond(*stream, std::move(res), false);
        (void)co_await std::move(sent);
      }
      co_return;
    }
    auto handled = self->handle(*stream, buf, hp);
    if (!co_await std::move(handled)) co_return;
  }
}

loop::Task<void> Listener::State::closeHTTP(std::shared_ptr<State> self) {
  {
    std::lock_guard lock(self->mu);
    self->acceptorsClosed = true;
  }
  for (auto& a : self->acceptors) {
    boost::system::error_code ignored;
    a->close(ignored);
  }
  for (const auto& s : self->streams) {
    beast::error_code ignored;
    s->socket().shutdown(tcp::socket::shutdown_both, ignored);
    s->socket().cancel(ignored);
  }
  co_return;
}

loop::Task<bool> Listener::State::handle(beast::tcp_stream& stream, beast::flat_buffer& buf,
                                         http::request_parser<http::empty_body>& hp) {
  heard.store(true);
  Head h = ReadHead(hp);
  std::string want = std::to_string(port);
  bool hostOK = false;
  if (h.hosts.size() == 1) {
    std::string host = base::AsciiLower(h.hosts[0]);
    hostOK = host == "127.0.0.1:" + want || host == "[::1]:" + want || host == "localhost:" + want;
  }
  bool refuse = true;
  const std::string* cors = nullptr;  // the origin the refusal names
  if (!hostOK || (h.target != kPairPath && h.target != kSignalPath)) {
    logf(fmt::format("loopback: refused {}: host or path", base::EscapeUnprintable(h.method)));
  } else if (h.origins.size() != 1 || !cfg.Origins.Allowed(h.origins[0])) {
    logf(fmt::format("loopback: refused {} {}: origin", base::EscapeUnprintable(h.method), h.target));
  } else if (h.method == "POST") {
    auto posted = post(stream, buf, hp, h, h.origins[0]);
    co_return co_await std::move(posted);
  } else if (h.method != "OPTIONS") {
    cors = &h.origins[0];
  } else {
    refuse = !PreflightAsks(h);
  }
  if (refuse) {
    auto refused = Forbid(stream, buf, &hp, h, cors);
    co_return co_await std::move(refused);
  }
  auto drain = Drain(stream, buf, hp);
  bool drained = co_await std::move(drain);
  http::response<http::string_body> res{http::status::no_content, 11};
  res.set(http::field::access_control_allow_origin, h.origins[0]);
  res.set(http::field::access_control_allow_methods, "POST");
  res.set(http::field::access_control_allow_headers, "Content-Type");
  res.set("Access-Control-Allow-Private-Network", "true");
  res.set(http::field::access_control_max_age, "600");
  res.set(http::field::vary, "Origin");
  res.set(http::field::cache_control, "no-store");
  auto sent = Respond(stream, std::move(res), h.keepAlive && drained);
  co_return co_await std::move(sent);
}

loop::Task<bool> Listener::State::post(beast::tcp_stream& stream, beast::flat_buffer& buf,
                                       http::request_parser<http::empty_body>& hp, const Head& h,
                                       const std::string& origin) {
  // Before the body is read: a flood of pairing attempts costs nothing.
  if (h.target == kPairPath && !rate.Allow(WallClock::now())) {
    logf(fmt::format("loopback: refused a pairing: more than {} a minute", kPairingsPerWindow));
    auto refused = Forbid(stream, buf, &hp, h, &origin);
    co_return co_await std::move(refused);
  }
  std::optional<std::string> body;
  bool bodyLeft = true;
  if (auto n = hp.content_length(); !n || *n <= kMaxBody) {
    http::request_parser<http::string_body> bp(std::move(hp));
    bp.body_limit(kMaxBody);
    stream.expires_after(kReadTimeout);
    auto [ec, got] = co_await http::async_read(stream, buf, bp, kTuple);
    if (!ec) {
      body = std::move(bp.get().body());
      bodyLeft = false;
    }
  }
  auto admitting = admit(h, origin, body);
  std::optional<Admitted> admitted = co_await std::move(admitting);
  std::optional<std::string> answered;
  if (admitted) {
    auto answering = answer(stream, std::move(*admitted));
    answered = co_await std::move(answering);
  }
  if (!answered) {
    auto refused = Forbid(stream, buf, nullptr, h, &origin, bodyLeft);
    co_return co_await std::move(refused);
  }
  http::response<http::string_body> res{http::status::ok, 11};
  res.set(http::field::access_control_allow_origin, origin);
  res.set(http::field::vary, "Origin");
  res.set(http::field::content_type, "application/json");
  res.set(http::field::cache_control, "no-store");
  res.body() = std::move(*answered);
  auto sent = Respond(stream, std::move(res), h.keepAlive);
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
  if (!tokens.Burn(req->token, WallClock::now())) {
    status(fmt::format("refused a pairing request from {}: the token is wrong, used or expired", shown));
    co_return std::nullopt;
  }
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

loop::Task<std::optional<std::string>> Listener::State::answer(beast::tcp_stream& stream, Admitted a) {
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
    std::lock_guard lock(mu);
    serving = ctx;
  }
  auto [reqCtx, cancel] = base::WithCancel(serving);
  if (cfg.AnswerDelay > std::chrono::nanoseconds::zero()) {
    auto delay = std::min<std::chrono::nanoseconds>(cfg.AnswerDelay, kMaxAnswerDelay);
    auto slept = loop::Sleep(delay, reqCtx.StopToken());
    (void)co_await std::move(slept);
  }
  auto timeout = cfg.AnswerTimeout > std::chrono::nanoseconds::zero() ? cfg.AnswerTimeout
                                                                      : std::chrono::nanoseconds(kDefaultAnswerTimeout);
  // The offer waits for its answer only while the page's request does.
  auto offered = conn->Offer(reqCtx, a.norm, std::move(a.offer), timeout);
  auto gone = ClientGone(stream);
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

base::Result<std::string> Listener::Mint() { return st_->tokens.Mint(WallClock::now()); }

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
    std::lock_guard lock(st->mu);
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
    std::lock_guard lock(st->mu);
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
    std::lock_guard lock(st_->mu);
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
    std::lock_guard lock(st_->mu);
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
    std::lock_guard lock(st_->mu);
    if (auto it = st_->live.find(fp); it != st_->live.end() && it->second == l) st_->live.erase(it);
  }
  st_->spawn(st_->release(std::move(fp)));
}

std::vector<std::string> Listener::Live() const {
  std::lock_guard lock(st_->mu);
  std::vector<std::string> out;
  for (const auto& [fp, l] : st_->live) out.push_back(fp);
  return out;
}

bool Listener::Revoke(const std::string& fingerprint) {
  std::shared_ptr<link::Link> l;
  {
    std::lock_guard lock(st_->mu);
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
  // The page's END, or 2 s, whichever comes first.
  auto finished = loop::WaitAny({s->Done().Token()}, loop::Now(nullptr) + std::chrono::seconds(2));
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
