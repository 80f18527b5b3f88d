#include "policy/dialer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <optional>
#include <tuple>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "loop/wait.h"
#include "policy/stream_socket.h"

namespace zelk::policy {
namespace {

using base::Error;

constexpr std::chrono::seconds kDefaultKeepAlive{15};
// The least time one address of several gets before the next is tried.
constexpr std::chrono::seconds kMinAttempt{2};

bool allowedNetwork(std::string_view n) {
  return n == "tcp" || n == "tcp4" || n == "tcp6" || n == "udp" || n == "udp4" || n == "udp6";
}

Error dialError(std::string_view network, std::string_view address, Error cause) {
  std::string step = "dial " + std::string(network);
  if (!address.empty()) step += " " + std::string(address);
  return base::Wrap(std::move(cause), step);
}

// A socket closed on every way out unless released.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// Waits for a non-blocking connect to finish. Null when the socket is
// writable; else why the wait ended. `deadline` is on `clock`.
Error waitConnect(int fd, const base::Context& ctx, std::optional<loop::TimePoint> deadline,
                  const std::shared_ptr<loop::Clock>& clock) {
  FdGuard wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  if (wake.fd < 0) return base::FromErrno(errno, "eventfd");
  int wakeFd = wake.fd;
  auto reg = ctx.OnDone([wakeFd] {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
  });
  while (true) {
    if (ctx.Done()) return ctx.Err();
    if (deadline && *deadline <= loop::Now(clock)) return base::ErrTimeout;
    int timeoutMs = loop::PollTimeout(deadline, clock);
    if (int ctxMs = loop::PollTimeout(ctx.Deadline(), nullptr); ctxMs >= 0 && (timeoutMs < 0 || ctxMs < timeoutMs)) {
      timeoutMs = ctxMs;
    }
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
    int n = ::poll(fds, 2, timeoutMs);
    if (n < 0 && errno != EINTR) return base::FromErrno(errno, "poll");
    if (n > 0 && fds[0].revents != 0) return {};
  }
}

// Keep-alive matters only to a connection that came to be, so it is set
// once the connect has succeeded: a refused attempt costs no more calls.
void setKeepAlive(int fd, const DialSettings& s) {
  if (s.keepAlive < std::chrono::nanoseconds::zero()) return;
  auto period = s.keepAlive == std::chrono::nanoseconds::zero() ? std::chrono::seconds(kDefaultKeepAlive)
                                                                : std::chrono::ceil<std::chrono::seconds>(s.keepAlive);
  int on = 1;
  int secs = static_cast<int>(std::max<int64_t>(1, period.count()));
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// A socket for one attempt to a literal address: made non-blocking, with
// its local address set and the control hooks passed, ready to connect to
// `*ss`.
base::Result<int> prepareSocket(const base::Context& ctx, const DialSettings& s, std::string_view network,
                                const AddrPort& target, sockaddr_storage* ss, socklen_t* len) {
  bool stream = network.substr(0, 3) == "tcp";
  std::string concrete = std::string(network.substr(0, 3)) + (target.addr().Is4() ? "4" : "6");
  *ss = {};
  *len = target.ToSockaddr(ss);
  if (*len == 0) return base::Errorf("unknown zone {}", target.addr().Zone());
  FdGuard sock{::socket(ss->ss_family, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) return base::FromErrno(errno, "socket");
  if (s.localAddr.IsValid()) {
    sockaddr_storage local{};
    socklen_t localLen = s.localAddr.ToSockaddr(&local);
    if (localLen == 0 || ::bind(sock.fd, reinterpret_cast<sockaddr*>(&local), localLen) != 0) {
      return base::FromErrno(localLen == 0 ? EINVAL : errno, "bind");
    }
  }
  std::string literal = target.String();
  Error denied;
  if (s.controlContext) {
    denied = s.controlContext(ctx, concrete, literal, sock.fd);
  } else if (s.control) {
    denied = s.control(concrete, literal, sock.fd);
  }
  if (denied) return denied;
  return sock.release();
}

// The outcome of a settled non-blocking connect: 0 or its errno.
int pendingError(int fd) {
  int soErr = 0;
  socklen_t soLen = sizeof soErr;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &soLen) != 0) soErr = errno;
  return soErr;
}

// One connection attempt to a literal address.
base::Result<Conn> dialAddr(const base::Context& ctx, const DialSettings& s, std::string_view network,
                            const AddrPort& target, std::optional<loop::TimePoint> deadline) {
  sockaddr_storage ss;
  socklen_t len;
  auto fd = prepareSocket(ctx, s, network, target, &ss, &len);
  if (!fd.ok()) return fd.error();
  FdGuard sock{*fd};
  if (::connect(sock.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return base::FromErrno(errno, "connect");
    if (auto err = waitConnect(sock.fd, ctx, deadline, s.clock)) return err;
    if (int soErr = pendingError(sock.fd)) return base::FromErrno(soErr, "connect");
  }
  if (network.substr(0, 3) == "tcp") setKeepAlive(sock.fd, s);
  return Conn(sock.release(), std::string(network), s.clock);
}

// What a dial asks for once its address is split: the host to resolve (or
// the literal it already is), the port and the address family.
struct Target {
  std::string host;
  uint16_t port = 0;
  char family = 0;            // '4', '6' or none
  std::vector<Addr> literal;  // set when no lookup is needed
  std::string lookupNet;      // "ip", "ip4" or "ip6"
};

base::Result<Target> parseTarget(std::string_view network, std::string_view address) {
  std::string why;
  auto hp = SplitHostPort(address, &why);
  if (!hp) return dialError(network, "", Error::New(why));
  unsigned port = 0;
  {
    const std::string& p = hp->port;
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    if (p.empty() || ec != std::errc() || ptr != p.data() + p.size() || port > 65535) {
      return dialError(network, "", base::Errorf("address {}: invalid port", address));
    }
  }
  Target t;
  t.host = hp->host;
  t.port = static_cast<uint16_t>(port);
  t.family = network.size() == 4 ? network[3] : 0;
  if (auto literal = Addr::Parse(hp->host)) {
    t.literal.push_back(*literal);
  } else if (hp->host.empty()) {
    // No host means this machine's unspecified address, which the policy
    // always denies.
    t.literal.push_back(t.family == '6' ? Addr::V6({}) : Addr::V4({0, 0, 0, 0}));
  }
  t.lookupNet = t.family == '4' ? "ip4" : t.family == '6' ? "ip6" : "ip";
  return t;
}

// The addresses to try, in the resolver's order, keeping the family asked.
base::Result<std::vector<AddrPort>> targetsOf(std::string_view network, std::string_view address, const Target& t,
                                              const std::vector<Addr>& candidates) {
  std::vector<AddrPort> targets;
  for (const auto& a : candidates) {
    Addr u = a.Is4In6() ? a.Unmap() : a;
    if ((t.family == '4' && !u.Is4()) || (t.family == '6' && !u.Is6())) continue;
    targets.emplace_back(u, t.port);
  }
  if (targets.empty()) return dialError(network, address, Error::New("no suitable address found"));
  return targets;
}

// The deadline of attempt i of n, on `clock`: an even share of the time
// left, at least kMinAttempt when there is that much. A context's deadline
// counts only on the steady clock, the one it is on.
std::optional<loop::TimePoint> attemptDeadline(const base::Context& ctx, std::optional<loop::TimePoint> deadline,
                                               size_t i, size_t n, const std::shared_ptr<loop::Clock>& clock) {
  auto limit = deadline;
  bool steady = loop::IsSteady(clock);
  if (auto d = ctx.Deadline(); steady && d && (!limit || *d < *limit)) limit = *d;
  if (!limit) return deadline;
  auto now = loop::Now(clock);
  auto share = (*limit - now) / static_cast<long>(n - i);
  if (share < kMinAttempt) share = std::min<loop::Clock::duration>(kMinAttempt, *limit - now);
  return now + share;
}

// Resolves `address` and tries its addresses in the resolver's order, each
// attempt passing the control hooks.
base::Result<Conn> platformDial(const base::Context& ctx, const DialSettings& s, std::string_view network,
                                std::string_view address) {
  if (ctx.Done()) return dialError(network, address, ctx.Err());
  std::optional<loop::TimePoint> deadline;
  if (s.timeout > std::chrono::nanoseconds::zero()) deadline = loop::Now(s.clock) + s.timeout;
  auto t = parseTarget(network, address);
  if (!t.ok()) return t.error();
  std::vector<Addr> candidates = t->literal;
  if (candidates.empty()) {
    auto lookupCtx = ctx;
    base::Canceler cancel;
    if (deadline) std::tie(lookupCtx, cancel) = loop::WithDeadline(ctx, *deadline, s.clock);
    auto answer = s.lookup ? s.lookup(lookupCtx, t->lookupNet, t->host)
                           : SystemLookup(lookupCtx, t->lookupNet, t->host, s.lookups ? s.lookups : PageLookups());
    if (!answer.ok()) return dialError(network, "", answer.error());
    candidates = std::move(*answer);
  }
  auto targets = targetsOf(network, address, *t, candidates);
  if (!targets.ok()) return targets.error();
  Error first;
  for (size_t i = 0; i < targets->size(); ++i) {
    const AddrPort& target = (*targets)[i];
    auto conn = dialAddr(ctx, s, network, target, attemptDeadline(ctx, deadline, i, targets->size(), s.clock));
    if (conn.ok()) return conn;
    if (!first) first = dialError(network, target.String(), conn.error());
    if (ctx.Done()) break;
  }
  return first;
}

base::Result<Conn> dialHosts(const base::Context& ctx, const DialSettings& s, std::string_view network,
                             const std::string& host, const std::string& port, const std::vector<Addr>& addrs) {
  if (addrs.empty()) return dialError(network, "", NotFound(host));
  Error first;
  for (const auto& a : addrs) {
    auto conn = platformDial(ctx, s, network, JoinHostPort(a.String(), port));
    if (conn.ok()) return conn;
    if (!first) first = conn.error();
    if (ctx.Done()) break;
  }
  return first;
}

// The loop's forms.

// An error of an Asio socket operation as an error value.
Error fromCode(const boost::system::error_code& ec, std::string_view step) {
  if (ec.category() == boost::system::system_category()) return base::FromErrno(ec.value(), step);
  return base::Errorf("{}: {}", step, ec.message());
}

// Whether a connect in progress has settled, either way, without waiting:
// on this machine the handshake usually completes within the connect call.
bool writableNow(int fd) {
  pollfd p{fd, POLLOUT, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n > 0 && p.revents != 0;
}

// One connection attempt to a literal address, awaited on the loop. The
// control hook has judged the target by the rules; the live debugging-port
// scan that may follow waits here, on the task.
loop::Task<base::Result<StreamSocket>> asyncDialAddr(const base::Context& ctx, const DialSettings& s, const Policy& pol,
                                                     std::string_view network, const AddrPort& target,
                                                     std::optional<loop::TimePoint> deadline) {
  using boost::asio::experimental::awaitable_operators::operator||;
  namespace asio = boost::asio;
  sockaddr_storage ss;
  socklen_t len;
  auto fd = prepareSocket(ctx, s, network, target, &ss, &len);
  if (!fd.ok()) co_return fd.error();
  FdGuard pending{*fd};
  // The scan's answer is usually at hand; only a check that must wait for
  // a listing waits, until the context ends.
  std::optional<Error> settled;
  if (pol.hasLiveScan()) settled = pol.CheckStreamNow(target.addr(), target.port());
  if (settled && *settled) co_return *settled;
  if (pol.hasLiveScan() && !settled) {
    auto denied = co_await pol.AsyncCheckStream(target.addr(), target.port(), ctx.StopToken());
    if (ctx.Done()) co_return ctx.Err();
    if (denied) co_return denied;
  }
  if (ctx.Done()) co_return ctx.Err();
  // A connect to this machine usually settles at once, either way; only one
  // still in progress waits on the loop, racing the context. A refused one
  // never reaches the reactor.
  int rc;
  do {
    rc = ::connect(pending.fd, reinterpret_cast<const sockaddr*>(&ss), len);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno != EINPROGRESS) co_return base::FromErrno(errno, "connect");
  if (rc != 0 && writableNow(pending.fd)) {
    // Settled within the call after all: its outcome, refused or connected,
    // is the socket's pending error.
    rc = 0;
    if (int soErr = pendingError(pending.fd)) co_return base::FromErrno(soErr, "connect");
  }
  int ready = pending.release();
  asio::ip::tcp::socket sock(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  sock.assign(ss.ss_family == AF_INET ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), ready, ec);
  if (ec) {
    ::close(ready);
    co_return fromCode(ec, "socket");
  }
  if (rc != 0) {
    std::vector<std::stop_token> stop{ctx.StopToken()};
    auto got = co_await (sock.async_wait(asio::socket_base::wait_write, asio::as_tuple(asio::use_awaitable)) ||
                         loop::WaitAny(std::move(stop), deadline, s.clock));
    if (got.index() == 1) {
      if (ctx.Done()) co_return ctx.Err();
      // The context's timer may not have marked it done yet. Its deadline
      // is on the steady clock whatever clock the dial's own limits are on.
      if (auto d = ctx.Deadline(); d && loop::Now(loop::SteadyClock()) >= *d) co_return base::ErrDeadlineExceeded;
      co_return std::get<1>(got) == loop::kDeadline ? base::ErrTimeout : base::ErrCanceled;
    }
    if (auto [err] = std::get<0>(got); err) co_return fromCode(err, "connect");
    if (int soErr = pendingError(sock.native_handle())) co_return base::FromErrno(soErr, "connect");
  }
  sock.non_blocking(true, ec);
  setKeepAlive(sock.native_handle(), s);
  StreamSocket out{std::move(sock), std::string(network), {}, {}};
  auto local = out.socket.local_endpoint(ec);
  if (!ec) out.local = AddrPort::FromSockaddr(local.data()).value_or(AddrPort());
  auto remote = out.socket.remote_endpoint(ec);
  if (!ec) out.remote = AddrPort::FromSockaddr(remote.data()).value_or(AddrPort());
  co_return out;
}

loop::Task<base::Result<StreamSocket>> asyncPlatformDial(const base::Context& ctx, const DialSettings& s,
                                                         const Policy& pol, std::string_view network,
                                                         std::string_view address) {
  if (ctx.Done()) co_return dialError(network, address, ctx.Err());
  std::optional<loop::TimePoint> deadline;
  if (s.timeout > std::chrono::nanoseconds::zero()) deadline = loop::Now(s.clock) + s.timeout;
  auto t = parseTarget(network, address);
  if (!t.ok()) co_return t.error();
  std::vector<Addr> candidates = t->literal;
  if (candidates.empty()) {
    auto lookupCtx = ctx;
    base::Canceler cancel;
    if (deadline) std::tie(lookupCtx, cancel) = loop::WithDeadline(ctx, *deadline, s.clock);
    std::shared_ptr<loop::Share> where = s.lookups ? s.lookups : PageLookups();
    auto answer = co_await AsyncLookup(lookupCtx, t->lookupNet, t->host, s.lookup, where);
    if (!answer.ok()) co_return dialError(network, "", answer.error());
    candidates = std::move(*answer);
  }
  auto targets = targetsOf(network, address, *t, candidates);
  if (!targets.ok()) co_return targets.error();
  Error first;
  for (size_t i = 0; i < targets->size(); ++i) {
    const AddrPort& target = (*targets)[i];
    auto conn = co_await asyncDialAddr(ctx, s, pol, network, target,
                                       attemptDeadline(ctx, deadline, i, targets->size(), s.clock));
    if (conn.ok()) co_return std::move(*conn);
    if (!first) first = dialError(network, target.String(), conn.error());
    if (ctx.Done()) break;
  }
  co_return first;
}

loop::Task<base::Result<StreamSocket>> asyncDialHosts(const base::Context& ctx, const DialSettings& s,
                                                      const Policy& pol, std::string_view network,
                                                      const std::string& host, const std::string& port,
                                                      const std::vector<Addr>& addrs) {
  if (addrs.empty()) co_return dialError(network, "", NotFound(host));
  Error first;
  for (const auto& a : addrs) {
    std::string literal = JoinHostPort(a.String(), port);
    auto conn = co_await asyncPlatformDial(ctx, s, pol, network, literal);
    if (conn.ok()) co_return std::move(*conn);
    if (!first) first = conn.error();
    if (ctx.Done()) break;
  }
  co_return first;
}

// The settings of one dial: the policy's check runs first in the control
// hook, then the settings' own hook. `rulesOnly` leaves the live
// debugging-port scan of stream connects to the dialing task.
DialSettings withPolicy(const Dialer* d, bool rulesOnly = false) {
  DialSettings copy = d->base;
  auto own = copy.controlContext;
  auto plain = copy.control;
  copy.control = nullptr;
  copy.controlContext = [d, own, plain, rulesOnly](const base::Context& c, std::string_view net, std::string_view addr,
                                                   int fd) -> base::Error {
    if (rulesOnly) {
      auto ap = AddrPort::Parse(addr);
      if (!ap) return Denied({}, {}, "", std::string(addr) + " is not an IP address and port");
      if (auto err = d->policy.check(ap->addr(), ap->port())) return err;
    } else if (auto err = d->Control(net, addr, fd)) {
      return err;
    }
    if (own) return own(c, net, addr, fd);
    if (plain) return plain(net, addr, fd);
    return {};
  };
  return copy;
}

loop::Task<base::Result<StreamSocket>> asyncDial(const Dialer* d, base::Context ctx, std::string network,
                                                 std::string address) {
  if (!allowedNetwork(network)) {
    co_return dialError(network, "", Denied({}, {}, "", "network " + network + " is not allowed"));
  }
  if (!network.starts_with("tcp")) {
    co_return dialError(network, "", base::Error::New("datagram networks are dialled with DialContext"));
  }
  DialSettings copy = withPolicy(d, /*rulesOnly=*/true);
  std::optional<HostPort> hp;
  std::pair<std::vector<Addr>, bool> listed;
  if (d->hosts && (hp = SplitHostPort(address))) listed = d->hosts->Lookup(network, hp->host);
  if (listed.second) {
    co_return co_await asyncDialHosts(ctx, copy, d->policy, network, hp->host, hp->port, listed.first);
  }
  co_return co_await asyncPlatformDial(ctx, copy, d->policy, network, address);
}

}  // namespace

base::Result<Conn> Dialer::Dial(std::string_view network, std::string_view address) const {
  return DialContext(base::Context::Background(), network, address);
}

base::Result<Conn> Dialer::DialContext(const base::Context& ctx, std::string_view network,
                                       std::string_view address) const {
  if (!allowedNetwork(network)) {
    return dialError(network, "", Denied({}, {}, "", "network " + std::string(network) + " is not allowed"));
  }
  DialSettings copy = withPolicy(this);
  if (auto hp = SplitHostPort(address); hp && hosts) {
    auto [addrs, found] = hosts->Lookup(network, hp->host);
    if (found) return dialHosts(ctx, copy, network, hp->host, hp->port, addrs);
  }
  return platformDial(ctx, copy, network, address);
}

loop::Task<base::Result<StreamSocket>> Dialer::AsyncDial(base::Context ctx, std::string network,
                                                         std::string address) const {
  return asyncDial(this, std::move(ctx), std::move(network), std::move(address));
}

base::Error Dialer::Control(std::string_view network, std::string_view address, int fd) const {
  (void)fd;
  auto ap = AddrPort::Parse(address);
  if (!ap) return Denied({}, {}, "", std::string(address) + " is not an IP address and port");
  if (network.substr(0, 3) == "tcp") return policy.checkStream(ap->addr(), ap->port());
  return policy.check(ap->addr(), ap->port());
}

Dialer NewDialer(Policy policy) {
  Dialer d;
  d.policy = std::move(policy);
  d.base.timeout = std::chrono::seconds(30);
  return d;
}

}  // namespace zelk::policy
