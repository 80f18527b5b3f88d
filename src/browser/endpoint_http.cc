/*
 * Provides two loop-task functions: an HTTP GET transport that hands each request to the DevTools
 * endpoint client with a time limit and body cap, and a TCP dialer that resolves and connects to
 * "host:port" and then drops the socket. Connect and Bounded are shared by the dialer: Connect
 * resolves through the policy resolver and connects, and Bounded races that connect against the
 * caller's context and a deadline on the chosen clock, cancelling whichever side loses. Parse,
 * resolve and connect failures from the dialer are all wrapped as "dial <address>".
 */
#include "browser/endpoint_http.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <variant>

#include "devtools/endpoint_client.h"
#include "loop/cloexec.h"
#include "loop/wait.h"
#include "policy/own_lookup.h"
#include "url/url.h"

namespace zelk::browser {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Target {
  std::string host;  // without brackets
  std::uint16_t port = 0;
};

base::Result<Target> ParseTarget(const std::string& urlText) {
  base::Result<url::Url> u = url::Parse(urlText);
  if (!u.ok()) return base::Error::New("invalid address");
  Target t;
  t.host = std::string(u->Hostname());
  // The hostname of an IPv6 literal keeps its brackets, so "[::1]" becomes "::1" here; TargetText
  // puts them back for messages.
  if (t.host.size() >= 2 && t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
  if (t.host.empty()) return base::Error::New("no host");
  std::optional<std::uint16_t> port = u->PortNumber();
  // With no explicit port the scheme's default is used; a scheme with no default yields the "no
  // port" error.
  if (!port) port = url::DefaultPort(u->Scheme());
  if (!port) return base::Error::New("no port");
  t.port = *port;
  return t;
}

std::string TargetText(const std::string& host, std::uint16_t port) {
  // A colon in the host marks an IPv6 literal, so host "::1" with port 9222 gives "[::1]:9222".
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

loop::Task<base::Result<tcp::socket>> Connect(base::Context ctx, std::string host, std::uint16_t port) {
  base::Result<std::vector<tcp::endpoint>> eps = co_await policy::ResolveTCP(std::move(ctx), host, port);
  if (!eps.ok()) co_return eps.error();
  tcp::socket sock(co_await asio::this_coro::executor);
  // async_connect tries each resolved endpoint in order until one succeeds; as_tuple returns the
  // error code instead of throwing.
  auto [ec, ep] = co_await asio::async_connect(sock, *eps, kTuple);
  loop::CloseOnExec(sock);
  if (ec) {
    const std::string subject = "dial tcp " + TargetText(host, port);
    // System-category codes are errno values, so they become errno-based errors; codes from any
    // other category keep only their message.
    if (ec.category() == boost::system::system_category()) co_return base::FromErrno(ec.value(), subject);
    co_return base::Errorf("{}: {}", subject, ec.message());
  }
  co_return std::move(sock);
}

// Races `op` against the context and the time limit on `clock`; the loser
// is cancelled, which closes whatever socket it held.
template <class T>
loop::Task<base::Result<T>> Bounded(base::Context ctx, std::chrono::nanoseconds timeout,
                                    loop::Task<base::Result<T>> op, std::shared_ptr<loop::Clock> clock) {
  if (ctx.Done()) co_return ctx.Err();
  auto deadline = loop::Now(clock) + timeout;
  // The context's own deadline is on the steady clock: it is only compared
  // when that is the clock; otherwise its stop token ends the wait.
  const bool steady = loop::IsSteady(clock);
  // Example: a 2 s timeout with a context deadline 1 s away gives a 1 s deadline, but only on the
  // steady clock.
  if (std::optional<base::Context::Clock::time_point> d = ctx.Deadline(); steady && d && *d < deadline) deadline = *d;
  std::vector<std::stop_token> stops;
  stops.push_back(ctx.StopToken());
  std::variant<base::Result<T>, int> r =
      co_await (std::move(op) || loop::WaitAny(std::move(stops), deadline, std::move(clock)));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  // A stop without a context error still reports a cancellation rather than a timeout.
  if (std::get<1>(r) == 0) co_return ctx.Err() ? ctx.Err() : base::ErrCanceled;
  co_return base::ErrTimeout;
}

loop::Task<base::Result<HTTPResponse>> TransportGet(std::chrono::nanoseconds timeout, base::Context ctx,
                                                    std::string urlText, std::size_t bodyLimit) {
  devtools::EndpointClient::Options options;
  // Rounding up keeps a sub-millisecond timeout from becoming zero: 1.5 ms becomes 2 ms.
  options.timeLimit = std::chrono::ceil<std::chrono::milliseconds>(timeout);
  options.maxBodyBytes = bodyLimit;
  base::Result<devtools::EndpointResponse> r =
      co_await devtools::EndpointClient(options).Get(std::move(ctx), std::move(urlText));
  if (!r.ok()) co_return r.error();
  co_return HTTPResponse{r->Status, std::move(r->StatusText), std::move(r->Body)};
}

loop::Task<base::Result<bool>> Open(base::Context ctx, Target t) {
  base::Result<tcp::socket> s = co_await Connect(std::move(ctx), t.host, t.port);
  if (!s.ok()) co_return s.error();
  // The socket is destroyed here, closing the connection at once; only whether it connected
  // matters.
  co_return true;
}

loop::Task<base::Error> DialOnce(std::chrono::nanoseconds timeout, std::shared_ptr<loop::Clock> clock,
                                 base::Context ctx, std::string address) {
  base::Result<Target> t = ParseTarget("tcp://" + address);
  if (!t.ok()) co_return base::Wrapf(t.error(), "dial {}", address);
  base::Result<bool> r = co_await Bounded<bool>(ctx, timeout, Open(ctx, std::move(*t)), std::move(clock));
  if (!r.ok()) co_return base::Wrapf(r.error(), "dial {}", address);
  co_return base::Error();
}

}  // namespace

// The returned functions only start coroutines whose state is all in their
// parameters, so a task outlives the function object that started it safely.
HTTPTransport EndpointTransport(std::chrono::nanoseconds timeout) {
  return [timeout](base::Context ctx, std::string urlText, std::size_t bodyLimit) {
    return TransportGet(timeout, std::move(ctx), std::move(urlText), bodyLimit);
  };
}

TCPDialer PlainDialer(std::chrono::nanoseconds timeout, std::shared_ptr<loop::Clock> clock) {
  // The clock pointer is captured, so every dial from this dialer shares it.
  return [timeout, clock](base::Context ctx, std::string network, std::string address) {
    (void)network;  // the address decides the family
    return DialOnce(timeout, clock, std::move(ctx), std::move(address));
  };
}

}  // namespace zelk::browser
