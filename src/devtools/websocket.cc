#include "devtools/websocket.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "loop/clock.h"
#include "loop/cloexec.h"
#include "loop/loop.h"
#include "loop/wait.h"
#include "policy/own_lookup.h"

namespace zelk::devtools::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using base::Error;

const base::Error ErrMessageTooBig = base::Error::New("websocket: message too big");

CloseError::CloseError(int status) : base::ErrorDetail("websocket: close " + std::to_string(status)), Status(status) {}

namespace {

constexpr auto kHandshakeLimit = std::chrono::seconds(30);

Error fromCode(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return base::ErrEOF;
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return base::ErrNetClosed;
  return Error::New(ec.message());
}

std::shared_ptr<asio::ssl::context> tlsContext() {
  static std::shared_ptr<asio::ssl::context> ctx = [] {
    auto c = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    boost::system::error_code ec;
    c->set_default_verify_paths(ec);
    c->set_verify_mode(asio::ssl::verify_peer, ec);
    return c;
  }();
  return ctx;
}

// Sits between the websocket layer and its transport and hands every text
// frame of the server up marked binary, keeping which messages were text.
// The websocket layer checks that a text message is UTF-8 and fails the
// whole connection when one is not; a browser may well send such a message
// (a page's text that is not whole), and a reader that takes bad bytes as
// U+FFFD loses one message at most instead of the connection. The frames
// are followed as they pass: the opening handshake's answer up to its blank
// line, then each frame's header and its payload.
template <class Next>
class TextAsBytes {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <class... Args>
  explicit TextAsBytes(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(ReadOp<Buffers>{this, buffers},
                                                                                    token, next_);
  }

  // Whether the message being read was sent as text; a message that is
  // `done` is forgotten.
  bool TakeText(bool done) {
    bool text = !texts_.empty() && texts_.front();
    if (done && !texts_.empty()) texts_.pop_front();
    return text;
  }

 private:
  template <class Buffers>
  struct ReadOp {
    TextAsBytes* s;
    Buffers buffers;
    bool started = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      if (!started) {
        started = true;
        s->next_.async_read_some(buffers, std::move(self));
        return;
      }
      std::size_t left = n;
      for (auto it = asio::buffer_sequence_begin(buffers); left > 0 && it != asio::buffer_sequence_end(buffers); ++it) {
        asio::mutable_buffer b = *it;
        std::size_t take = std::min(b.size(), left);
        s->scan(static_cast<unsigned char*>(b.data()), take);
        left -= take;
      }
      self.complete(ec, n);
    }
  };

  void scan(unsigned char* p, std::size_t n) {
    static constexpr char kBlankLine[] = "\r\n\r\n";
    for (std::size_t i = 0; i < n;) {
      if (!upgraded_) {
        char c = static_cast<char>(p[i++]);
        matched_ = c == kBlankLine[matched_] ? matched_ + 1 : (c == '\r' ? 1 : 0);
        upgraded_ = matched_ == 4;
        continue;
      }
      if (payloadLeft_ > 0) {
        auto skip = static_cast<std::size_t>(std::min<std::uint64_t>(payloadLeft_, n - i));
        payloadLeft_ -= skip;
        i += skip;
        continue;
      }
      unsigned char& c = p[i++];
      if (headLen_ == 0) {
        unsigned op = c & 0x0f;
        if (op == 0x1) {
          c = static_cast<unsigned char>((c & 0xf0) | 0x2);
          texts_.push_back(true);
        } else if (op == 0x2) {
          texts_.push_back(false);
        }
      }
      head_[headLen_++] = c;
      if (headLen_ == 2) {
        unsigned len7 = head_[1] & 0x7f;
        headNeed_ = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((head_[1] & 0x80) != 0 ? 4 : 0);
      }
      if (headLen_ >= 2 && headLen_ == headNeed_) {
        unsigned len7 = head_[1] & 0x7f;
        std::uint64_t len = len7;
        if (len7 >= 126) {
          len = 0;
          for (std::size_t k = 0; k < (len7 == 126 ? 2u : 8u); ++k) len = (len << 8) | head_[2 + k];
        }
        payloadLeft_ = len;
        headLen_ = 0;
      }
    }
  }

  Next next_;
  // Reads run one at a time on the connection's strand, as does TakeText.
  bool upgraded_ = false;
  std::size_t matched_ = 0;
  unsigned char head_[14] = {};
  std::size_t headLen_ = 0;
  std::size_t headNeed_ = 2;
  std::uint64_t payloadLeft_ = 0;
  std::deque<bool> texts_;
};

template <class Next, class Handler>
void async_teardown(beast::role_type role, TextAsBytes<Next>& s, Handler&& handler) {
  using beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

template <class Next>
void teardown(beast::role_type role, TextAsBytes<Next>& s, boost::system::error_code& ec) {
  using beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class T>
constexpr bool kTextAsBytes = false;
template <class Next>
constexpr bool kTextAsBytes<TextAsBytes<Next>> = true;

template <class Next>
class Impl final : public WebSocket, public std::enable_shared_from_this<Impl<Next>> {
 public:
  template <class... Args>
  explicit Impl(Args&&... args)
      : ws_(std::forward<Args>(args)...), closeTimer_(ws_.get_executor()), writeTimer_(ws_.get_executor()) {
    // The peer's close frame starts the closing handshake: the websocket
    // layer answers it and then waits for the peer to end the connection,
    // which a peer that keeps it open never does.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close) return;
      peerClosed_ = true;
      closeBy(kCloseLimit);
    });
  }

  // The clock of the write limits and of the closing handshake's bound;
  // null: the steady clock. Set before the first operation.
  void setClock(std::shared_ptr<loop::Clock> clock) { clock_ = std::move(clock); }

  websocket::stream<Next>& ws() { return ws_; }
  tcp::socket& socket() { return beast::get_lowest_layer(ws_); }

  loop::Task<base::Result<std::string>> Read() override {
    beast::flat_buffer buf;
    auto [ec, n] = co_await ws_.async_read(buf, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return readError(ec);
    if constexpr (kTextAsBytes<Next>) (void)ws_.next_layer().TakeText(true);
    co_return beast::buffers_to_string(buf.data());
  }

  loop::Task<base::Result<Piece>> ReadSome(std::span<char> buf) override {
    auto [ec, n] =
        co_await ws_.async_read_some(asio::buffer(buf.data(), buf.size()), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return readError(ec);
    bool done = ws_.is_message_done();
    if constexpr (kTextAsBytes<Next>) {
      co_return Piece{n, done, ws_.next_layer().TakeText(done)};
    } else {
      co_return Piece{n, done, ws_.got_text()};
    }
  }

  void SetReadLimit(size_t limit) override { ws_.read_message_max(limit); }

  loop::Task<Error> Write(std::string text, std::chrono::milliseconds limit) override {
    auto self = this->shared_from_this();
    const std::uint64_t write = ++writes_;
    writing_ = true;
    writeBy_ = loop::Now(clock_) + limit;
    armWriteTimer();
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    (void)n;
    writing_ = false;
    if (expired_ == write) co_return base::ErrTimeout;
    if (ec) co_return fromCode(ec);
    co_return Error();
  }

  loop::Task<Error> Close() override {
    closeBy(kCloseLimit);
    auto [ec] = co_await ws_.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fromCode(ec);
    co_return Error();
  }

  void Abort() override {
    boost::system::error_code ec;
    socket().close(ec);
  }

 private:
  // The end of a read: once the peer's close frame came, its status,
  // however the closing handshake ended after it.
  Error readError(const boost::system::error_code& ec) {
    if (ec == websocket::error::message_too_big) return ErrMessageTooBig;
    if (ec == websocket::error::closed || peerClosed_) {
      int status = ws_.reason().code == websocket::close_code::none ? 1005 : static_cast<int>(ws_.reason().code);
      return Error(std::make_shared<CloseError>(status));
    }
    return fromCode(ec);
  }

  // Closes the socket `limit` from the first call on, unless it is gone by
  // then: a closing handshake either side began ends in time.
  void closeBy(std::chrono::milliseconds limit) {
    if (closing_) return;
    closing_ = true;
    auto weak = this->weak_from_this();
    if (!steady()) {
      return onClockAt(loop::Now(clock_) + limit, [weak] {
        if (auto self = weak.lock()) self->Abort();
      });
    }
    closeTimer_.expires_after(limit);
    closeTimer_.async_wait([weak](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->Abort();
    });
  }

  bool steady() const { return loop::IsSteady(clock_); }

  // Runs `fn` on the connection's strand once a hand-stepped clock reaches
  // `at`: no asio timer sees that clock's time.
  void onClockAt(loop::TimePoint at, std::function<void()> fn) {
    loop::Spawn(ws_.get_executor(),
                [](std::shared_ptr<loop::Clock> clock, loop::TimePoint at, std::function<void()> fn) -> loop::Task<void> {
                  if (co_await clock->SleepUntil(at)) fn();
                }(clock_, at, std::move(fn)));
  }

  // One timer watches every write, so that a write costs no timer of its
  // own: it is due no later than the limit of the write in progress, and
  // when it fires it ends that write if its limit has passed, sleeps on to
  // that limit if not, and stays idle when no write is in progress (the
  // next write arms it again).
  void armWriteTimer() {
    if (writeTimerArmed_ && writeTimerAt_ <= writeBy_) return;
    writeTimerArmed_ = true;
    writeTimerAt_ = writeBy_;
    const std::uint64_t armed = ++writeTimerArms_;
    auto fire = [weak = this->weak_from_this(), armed] {
      auto self = weak.lock();
      if (!self || armed != self->writeTimerArms_) return;
      self->writeTimerArmed_ = false;
      if (!self->writing_) return;
      if (loop::Now(self->clock_) >= self->writeBy_) {
        self->expired_ = self->writes_;
        self->Abort();
        return;
      }
      self->armWriteTimer();
    };
    // A wait armed earlier ends as cancelled, or, on a hand-stepped clock,
    // finds itself outnumbered by `armed`.
    if (!steady()) return onClockAt(writeTimerAt_, std::move(fire));
    writeTimer_.expires_at(writeTimerAt_);
    writeTimer_.async_wait([fire = std::move(fire)](boost::system::error_code) { fire(); });
  }

  websocket::stream<Next> ws_;
  // On the connection's strand.
  asio::steady_timer closeTimer_;
  bool closing_ = false;
  bool peerClosed_ = false;
  asio::steady_timer writeTimer_;
  bool writeTimerArmed_ = false;
  std::shared_ptr<loop::Clock> clock_;
  std::chrono::steady_clock::time_point writeTimerAt_;  // on clock_
  std::uint64_t writeTimerArms_ = 0;
  std::uint64_t writes_ = 0;  // the writes begun so far
  bool writing_ = false;      // write number writes_ is in progress
  std::chrono::steady_clock::time_point writeBy_;  // on clock_
  std::uint64_t expired_ = 0;  // the write the timer ended, 0 when none
};

// The layer right above the TCP socket.
template <class Next>
auto& transportOf(websocket::stream<Next>& ws) {
  if constexpr (kTextAsBytes<Next>) {
    return ws.next_layer().next_layer();
  } else {
    return ws.next_layer();
  }
}

template <class Next>
loop::Task<Error> open(const std::shared_ptr<Impl<Next>>& c, const std::vector<tcp::endpoint>& eps, const url::Url& u,
                       size_t readLimit) {
  auto [ec, ep] = co_await asio::async_connect(c->socket(), eps, asio::as_tuple(asio::use_awaitable));
  (void)ep;
  loop::CloseOnExec(c->socket());
  if (ec) co_return fromCode(ec);
  auto& ws = c->ws();
  auto& transport = transportOf(ws);
  if constexpr (std::is_same_v<std::remove_reference_t<decltype(transport)>, asio::ssl::stream<tcp::socket>>) {
    std::string host(u.Hostname());
    if (u.HostKind() == url::HostType::kDomain) SSL_set_tlsext_host_name(transport.native_handle(), host.c_str());
    if (u.HostKind() == url::HostType::kIPv6) host = host.substr(1, host.size() - 2);
    transport.set_verify_callback(asio::ssl::host_name_verification(host));
    auto [hec] =
        co_await transport.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return fromCode(hec);
  }
  websocket::stream_base::timeout t{};
  t.handshake_timeout = kHandshakeLimit;
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  ws.read_message_max(readLimit);
  std::string target(u.Pathname());
  if (target.empty()) target = "/";
  target += u.Search();
  auto [wec] = co_await ws.async_handshake(u.HostPort(), target, asio::as_tuple(asio::use_awaitable));
  if (wec) co_return fromCode(wec);
  co_return Error();
}

template <class Next, class... Args>
loop::Task<base::Result<std::shared_ptr<WebSocket>>> connectWith(base::Context ctx, const url::Url& u,
                                                                 std::vector<tcp::endpoint> eps, size_t readLimit,
                                                                 std::shared_ptr<loop::Clock> clock, Args&&... args) {
  auto c = std::make_shared<Impl<Next>>(std::forward<Args>(args)...);
  c->setClock(std::move(clock));
  auto ex = co_await asio::this_coro::executor;
  Error err;
  {
    // The whole opening runs on this strand, so closing the socket from it
    // when ctx ends cannot race the operation in progress.
    std::stop_callback onCtx(ctx.StopToken(), [ex, c] { asio::post(ex, [c] { c->Abort(); }); });
    err = co_await open(c, eps, u, readLimit);
  }
  if (ctx.Done()) {
    c->Abort();
    co_return ctx.Err();
  }
  if (err) co_return err;
  co_return std::shared_ptr<WebSocket>(c);
}

}  // namespace

loop::Task<base::Result<std::shared_ptr<WebSocket>>> ConnectWebSocket(base::Context ctx, url::Url u, size_t readLimit,
                                                                      TextMessages text,
                                                                      std::shared_ptr<loop::Clock> clock) {
  auto ex = co_await asio::this_coro::executor;
  std::string port = u.Port();
  if (port.empty()) port = u.Scheme() == "wss" ? "443" : "80";
  std::string host(u.Hostname());
  if (u.HostKind() == url::HostType::kIPv6) host = host.substr(1, host.size() - 2);
  auto eps = co_await policy::ResolveTCP(ctx, host, static_cast<std::uint16_t>(std::stoi(port)));
  if (!eps.ok()) co_return eps.error();
  using TLS = asio::ssl::stream<tcp::socket>;
  bool tls = u.Scheme() == "wss";
  if (text == TextMessages::kAsBytes) {
    if (tls) {
      co_return co_await connectWith<TextAsBytes<TLS>>(ctx, u, std::move(*eps), readLimit, std::move(clock), ex,
                                                       *tlsContext());
    }
    co_return co_await connectWith<TextAsBytes<tcp::socket>>(ctx, u, std::move(*eps), readLimit, std::move(clock), ex);
  }
  if (tls) co_return co_await connectWith<TLS>(ctx, u, std::move(*eps), readLimit, std::move(clock), ex, *tlsContext());
  co_return co_await connectWith<tcp::socket>(ctx, u, std::move(*eps), readLimit, std::move(clock), ex);
}

}  // namespace zelk::devtools::internal
