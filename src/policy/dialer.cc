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
#include <optional>

namespace zelk::policy {
namespace {

using Clock = std::chrono::steady_clock;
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
// writable; else why the wait ended.
Error waitConnect(int fd, const base::Context& ctx, std::optional<Clock::time_point> deadline) {
  FdGuard wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  if (wake.fd < 0) return base::FromErrno(errno, "eventfd");
  int wakeFd = wake.fd;
  auto reg = ctx.OnDone([wakeFd] {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
  });
  while (true) {
    if (ctx.Done()) return ctx.Err();
    auto now = Clock::now();
    if (deadline && *deadline <= now) return base::ErrTimeout;
    auto limit = deadline.value_or(Clock::time_point::max());
    if (auto d = ctx.Deadline(); d && *d < limit) limit = *d;
    int timeoutMs = -1;
    if (limit != Clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - now).count();
      timeoutMs = static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
    }
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
    int n = ::poll(fds, 2, timeoutMs);
    if (n < 0 && errno != EINTR) return base::FromErrno(errno, "poll");
    if (n > 0 && fds[0].revents != 0) return {};
  }
}

// One connection attempt to a literal address.
base::Result<Conn> dialAddr(const base::Context& ctx, const DialSettings& s,
                            std::string_view network, const AddrPort& target,
                            std::optional<Clock::time_point> deadline) {
  bool stream = network.substr(0, 3) == "tcp";
  std::string concrete = std::string(network.substr(0, 3)) + (target.addr().Is4() ? "4" : "6");
  sockaddr_storage ss{};
  socklen_t len = target.ToSockaddr(&ss);
  if (len == 0) return base::Errorf("unknown zone {}", target.addr().Zone());
  FdGuard sock{::socket(ss.ss_family, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) return base::FromErrno(errno, "socket");
  if (stream && s.keepAlive >= std::chrono::nanoseconds::zero()) {
    auto period = s.keepAlive == std::chrono::nanoseconds::zero()
                      ? std::chrono::seconds(kDefaultKeepAlive)
                      : std::chrono::ceil<std::chrono::seconds>(s.keepAlive);
    int on = 1;
    int secs = static_cast<int>(std::max<int64_t>(1, period.count()));
    ::setsockopt(sock.fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(sock.fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(sock.fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  }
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
  if (::connect(sock.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return base::FromErrno(errno, "connect");
    if (auto err = waitConnect(sock.fd, ctx, deadline)) return err;
    int soErr = 0;
    socklen_t soLen = sizeof soErr;
    if (::getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &soErr, &soLen) != 0) soErr = errno;
    if (soErr != 0) return base::FromErrno(soErr, "connect");
  }
  return Conn(sock.release(), std::string(network));
}

// Resolves `address` and tries its addresses in the resolver's order, each
// attempt passing the control hooks.
base::Result<Conn> platformDial(const base::Context& ctx, const DialSettings& s,
                                std::string_view network, std::string_view address) {
  if (ctx.Done()) return dialError(network, address, ctx.Err());
  std::optional<Clock::time_point> deadline;
  if (s.timeout > std::chrono::nanoseconds::zero()) deadline = Clock::now() + s.timeout;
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
  char family = network.size() == 4 ? network[3] : 0;  // '4', '6' or none
  std::vector<Addr> candidates;
  if (auto literal = Addr::Parse(hp->host)) {
    candidates.push_back(*literal);
  } else if (hp->host.empty()) {
    // No host means this machine's unspecified address, which the policy
    // always denies.
    candidates.push_back(family == '6' ? Addr::V6({}) : Addr::V4({0, 0, 0, 0}));
  } else {
    std::string lookupNet = family == '4' ? "ip4" : family == '6' ? "ip6" : "ip";
    auto lookupCtx = ctx;
    base::Canceler cancel;
    if (deadline) std::tie(lookupCtx, cancel) = base::WithDeadline(ctx, *deadline);
    auto answer = s.lookup ? s.lookup(lookupCtx, lookupNet, hp->host)
                           : SystemLookup(lookupCtx, lookupNet, hp->host);
    if (!answer.ok()) return dialError(network, "", answer.error());
    candidates = std::move(*answer);
  }
  std::vector<AddrPort> targets;
  for (const auto& a : candidates) {
    Addr u = a.Is4In6() ? a.Unmap() : a;
    if ((family == '4' && !u.Is4()) || (family == '6' && !u.Is6())) continue;
    targets.emplace_back(u, static_cast<uint16_t>(port));
  }
  if (targets.empty()) {
    return dialError(network, address, Error::New("no suitable address found"));
  }
  Error first;
  for (size_t i = 0; i < targets.size(); ++i) {
    std::optional<Clock::time_point> attemptDeadline = deadline;
    auto limit = deadline;
    if (auto d = ctx.Deadline(); d && (!limit || *d < *limit)) limit = *d;
    if (limit) {
      auto now = Clock::now();
      auto share = (*limit - now) / static_cast<long>(targets.size() - i);
      if (share < kMinAttempt) share = std::min<Clock::duration>(kMinAttempt, *limit - now);
      attemptDeadline = now + share;
    }
    auto conn = dialAddr(ctx, s, network, targets[i], attemptDeadline);
    if (conn.ok()) return conn;
    if (!first) first = dialError(network, targets[i].String(), conn.error());
    if (ctx.Done()) break;
  }
  return first;
}

base::Result<Conn> dialHosts(const base::Context& ctx, const DialSettings& s,
                             std::string_view network, const std::string& host,
                             const std::string& port, const std::vector<Addr>& addrs) {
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

}  // namespace

base::Result<Conn> Dialer::Dial(std::string_view network, std::string_view address) const {
  return DialContext(base::Context::Background(), network, address);
}

base::Result<Conn> Dialer::DialContext(const base::Context& ctx, std::string_view network,
                                       std::string_view address) const {
  if (!allowedNetwork(network)) {
    return dialError(network, "",
                     Denied({}, {}, "", "network " + std::string(network) + " is not allowed"));
  }
  DialSettings copy = base;
  auto own = copy.controlContext;
  auto plain = copy.control;
  copy.control = nullptr;
  copy.controlContext = [this, own, plain](const base::Context& c, std::string_view net,
                                           std::string_view addr, int fd) -> base::Error {
    if (auto err = Control(net, addr, fd)) return err;
    if (own) return own(c, net, addr, fd);
    if (plain) return plain(net, addr, fd);
    return {};
  };
  if (auto hp = SplitHostPort(address); hp && hosts) {
    auto [addrs, found] = hosts->Lookup(network, hp->host);
    if (found) return dialHosts(ctx, copy, network, hp->host, hp->port, addrs);
  }
  return platformDial(ctx, copy, network, address);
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
