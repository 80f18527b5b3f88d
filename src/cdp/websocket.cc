/*
 * Opens DevTools WebSocket connections over plain TCP or TLS and presents a Beast websocket stream
 * through the WebSocket interface. ConnectWebSocket resolves the host through policy::ResolveTCP.
 * connectWith then builds an Impl over a TCP socket or TLS stream, and open connects, runs the TLS
 * handshake with SNI and host-name checks for wss, and finally the WebSocket handshake. Socket
 * errors are mapped by fromCode to base errors. Abort closes the lowest-level socket, which is how
 * write timeouts and context cancellation end pending operations.
 */
#include "cdp/websocket.h"

#include <openssl/ssl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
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

#include "loop/wait.h"
#include "policy/own_lookup.h"

namespace zelk::cdp::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using base::Error;

const base::Error ErrMessageTooBig = base::Error::New("websocket: message too big");

CloseError::CloseError(int status) : base::ErrorDetail("websocket: close " + std::to_string(status)), Status(status) {}

namespace {

constexpr auto kHandshakeLimit = std::chrono::seconds(30);

// Closing the socket through Abort makes pending operations finish with operation_aborted or
// bad_descriptor, so both read as ErrNetClosed rather than as a raw system message.
Error fromCode(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return base::ErrEOF;
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return base::ErrNetClosed;
  return Error::New(ec.message());
}

// One TLS client context serves the whole process. It is built once and verifies peers against the
// system's default certificate paths.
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

// The template parameter is the layer below the websocket, either a TCP socket or a TLS stream
// over one. enable_shared_from_this lets Write's timer handler keep the object alive.
template <class Next>
class Impl final : public WebSocket, public std::enable_shared_from_this<Impl<Next>> {
 public:
  template <class... Args>
  explicit Impl(Args&&... args) : ws_(std::forward<Args>(args)...) {}

  websocket::stream<Next>& ws() { return ws_; }
  // get_lowest_layer reaches the TCP socket even under TLS, so Abort closes the same socket in
  // both cases.
  tcp::socket& socket() { return beast::get_lowest_layer(ws_); }

  // Reads one whole message into a fresh buffer, bounded by the read limit set with
  // read_message_max.
  loop::Task<base::Result<std::string>> Read() override {
    beast::flat_buffer buf;
    auto [ec, n] = co_await ws_.async_read(buf, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return fromCode(ec);
    co_return beast::buffers_to_string(buf.data());
  }

  loop::Task<base::Result<Piece>> ReadSome(std::span<char> buf) override {
    auto [ec, n] = co_await ws_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                asio::as_tuple(asio::use_awaitable));
    // A message over the read limit is returned as ErrMessageTooBig so callers can recognise it.
    if (ec == websocket::error::message_too_big) co_return ErrMessageTooBig;
    if (ec == websocket::error::closed) {
      // When the peer's close frame carried no code, 1005 is reported instead of zero.
      int status = ws_.reason().code == websocket::close_code::none ? 1005 : static_cast<int>(ws_.reason().code);
      co_return Error(std::make_shared<CloseError>(status));
    }
    if (ec) co_return fromCode(ec);
    // Piece carries the byte count, whether this completes the message, and whether the message is
    // text.
    co_return Piece{n, ws_.is_message_done(), ws_.got_text()};
  }

  void SetReadLimit(size_t limit) override { ws_.read_message_max(limit); }

  loop::Task<Error> Write(std::string text, std::chrono::milliseconds limit) override {
    auto self = this->shared_from_this();
    // If the timer fires first, its handler sets `expired` and aborts the socket, so the stalled
    // write ends. A timer cancelled normally calls the handler with an error code, and the handler
    // returns without acting.
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto expired = std::make_shared<bool>(false);
    timer.async_wait([self, expired](boost::system::error_code ec) {
      if (ec) return;
      *expired = true;
      self->Abort();
    });
    // Outgoing frames are sent as text frames.
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    (void)n;
    timer.cancel();
    // The aborted write's own error is replaced by ErrTimeout, so callers see why it ended.
    if (*expired) co_return base::ErrTimeout;
    if (ec) co_return fromCode(ec);
    co_return Error();
  }

  loop::Task<Error> Close() override {
    // Sends a normal close frame. An error from the close, such as EOF, is mapped like any other.
    auto [ec] = co_await ws_.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fromCode(ec);
    co_return Error();
  }

  void Abort() override {
    boost::system::error_code ec;
    // A close error is ignored; the aim is only to end pending operations.
    socket().close(ec);
  }

 private:
  websocket::stream<Next> ws_;
};

template <class Next>
loop::Task<Error> open(const std::shared_ptr<Impl<Next>>& c, const std::vector<tcp::endpoint>& eps,
                       const url::Url& u, size_t readLimit) {
  // async_connect tries the resolved endpoints in order until one connects.
  auto [ec, ep] = co_await asio::async_connect(c->socket(), eps, asio::as_tuple(asio::use_awaitable));
  (void)ep;
  if (ec) co_return fromCode(ec);
  auto& ws = c->ws();
  if constexpr (std::is_same_v<Next, asio::ssl::stream<tcp::socket>>) {
    std::string host(u.Hostname());
    // SNI is sent only for domain names. The hostname of an IPv6 address comes in brackets, which
    // are removed before the certificate's host name is checked.
    if (u.HostKind() == url::HostType::kDomain) SSL_set_tlsext_host_name(ws.next_layer().native_handle(), host.c_str());
    if (u.HostKind() == url::HostType::kIPv6) host = host.substr(1, host.size() - 2);
    ws.next_layer().set_verify_callback(asio::ssl::host_name_verification(host));
    auto [hec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                                          asio::as_tuple(asio::use_awaitable));
    if (hec) co_return fromCode(hec);
  }
  // Only the handshake is limited, to 30 seconds. There is no idle timeout and there are no
  // keep-alive pings, so a quiet open connection is never closed for being idle.
  websocket::stream_base::timeout t{};
  t.handshake_timeout = kHandshakeLimit;
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  // The User-Agent header is removed from the upgrade request.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  ws.read_message_max(readLimit);
  // The request target is the URL's path, or "/" when it is empty, followed by its search text.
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
                                                                 Args&&... args) {
  // The forwarded arguments build the stream: the executor alone for plain TCP, or the executor
  // and TLS context for wss.
  auto c = std::make_shared<Impl<Next>>(std::forward<Args>(args)...);
  auto ex = co_await asio::this_coro::executor;
  Error err;
  {
    // The whole opening runs on this strand, so closing the socket from it
    // when ctx ends cannot race the operation in progress.
    std::stop_callback onCtx(ctx.StopToken(), [ex, c] { asio::post(ex, [c] { c->Abort(); }); });
    // The stop callback lives only for this block, so a cancellation after open has finished no
    // longer closes the connection here.
    err = co_await open(c, eps, u, readLimit);
  }
  // A cancellation takes precedence over open's own result, which may just be the abort it caused.
  // The socket is closed again in case open had already succeeded.
  if (ctx.Done()) {
    c->Abort();
    co_return ctx.Err();
  }
  if (err) co_return err;
  co_return std::shared_ptr<WebSocket>(c);
}

}  // namespace

loop::Task<base::Result<std::shared_ptr<WebSocket>>> ConnectWebSocket(base::Context ctx, url::Url u,
                                                                      size_t readLimit) {
  auto ex = co_await asio::this_coro::executor;
  std::string port = u.Port();
  // When the URL gives no port, the default is used: 443 for wss and 80 otherwise.
  if (port.empty()) port = u.Scheme() == "wss" ? "443" : "80";
  std::string host(u.Hostname());
  // IPv6 hostnames carry brackets, which are removed before the name is resolved.
  if (u.HostKind() == url::HostType::kIPv6) host = host.substr(1, host.size() - 2);
  auto eps = co_await policy::ResolveTCP(ctx, host, static_cast<std::uint16_t>(std::stoi(port)));
  if (!eps.ok()) co_return eps.error();
  // wss connections wrap the socket in a TLS stream built with the shared client context.
  if (u.Scheme() == "wss") {
    co_return co_await connectWith<asio::ssl::stream<tcp::socket>>(ctx, u, std::move(*eps), readLimit, ex,
                                                                    *tlsContext());
  }
  co_return co_await connectWith<tcp::socket>(ctx, u, std::move(*eps), readLimit, ex);
}

}  // namespace zelk::cdp::internal
