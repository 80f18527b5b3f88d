/*
 * Tests the policy dialer's blocking Dial, DialContext and Control, and the loop's AsyncDial,
 * against real loopback sockets. Allowed addresses connect and carry bytes, while denied ones fail
 * with a policy error and no connect reaches the listener. Listener gives a loopback TCP listener
 * on a kernel-chosen port, and FullListener fills an accept queue so that a connect stays pending
 * for the timeout and cancellation cases. asyncDial drives AsyncDial to completion with BlockOn so
 * its answers can be compared with the blocking dial's. LiveScan supplies live hooks that mark
 * ports as browser debugging ports, and HeldPool occupies the shared page-lookup lane so async
 * lookups meet a busy or full pool.
 */
#include "policy/dialer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "base/signal.h"
#include "loop/loop.h"
#include "loop/pool.h"
#include "policy/stream_socket.h"
#include "policy/test_util.h"
#include "testkit/wait.h"

namespace zelk::policy {
namespace {

using namespace std::chrono_literals;
using testing::hostsOf;
using testing::R;

// A TCP listener on 127.0.0.1 with an ephemeral port.
class Listener {
 public:
  // The port field stays zero from the value-initialised sockaddr, so bind takes an ephemeral port
  // that getsockname reads back; backlog sets the accept queue length, and FullListener passes 0
  // so its queue fills quickly.
  explicit Listener(int backlog = 16) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // These are non-fatal checks, so a failed bind or listen is recorded and construction still
    // completes.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd_, backlog), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    // The kernel reports the port in network byte order, so it is converted before being stored or
    // printed.
    port_ = ntohs(sa.sin_port);
  }
  ~Listener() { Close(); }
  // Resets fd_ to -1 so a later Close or the destructor does not close the descriptor twice.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // A connection that arrives within `wait`, or -1.
  int Accept(std::chrono::milliseconds wait = 2000ms) {
    pollfd p{fd_, POLLIN, 0};
    // Anything other than exactly one ready descriptor, whether a timeout or a poll error, yields
    // -1; tests rely on a short wait returning -1 to show that no connect reached the listener.
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Views the string's characters as bytes without copying, which is the form Write takes.
std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Blocks until read returns 0 or an error, so it ends only once the peer has shut down its write
// side or the socket fails.
std::string readAll(int fd) {
  std::string out;
  char buf[256];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

TEST(DialerTest, ConnectsToAllowedAddressAndCarriesBytesBothWays) {
  Listener l;
  auto d = NewDialer(Local({}));
  auto conn = d.Dial("tcp", l.addr());
  ASSERT_TRUE(conn.ok()) << conn.error();
  int server = l.Accept();
  ASSERT_GE(server, 0);
  EXPECT_EQ(conn->RemoteAddr().String(), l.addr());
  EXPECT_EQ(conn->LocalAddr().addr().String(), "127.0.0.1");

  ASSERT_TRUE(conn->Write(bytes("ping")).ok());
  // CloseWrite reports an error value that tests false on success; the half-close sends
  // end-of-stream while the connection still reads.
  ASSERT_FALSE(conn->CloseWrite());
  EXPECT_EQ(readAll(server), "ping");  // ends: the half-close arrived

  ASSERT_EQ(::write(server, "pong", 4), 4);
  ::close(server);
  std::byte buf[16];
  // The server wrote "pong" and then closed, so the first read returns the 4 bytes and the next
  // one reports ErrEOF.
  auto n = conn->Read(buf);
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "pong");
  auto eof = conn->Read(buf);
  ASSERT_FALSE(eof.ok());
  EXPECT_TRUE(base::Is(eof.error(), base::ErrEOF));
}

TEST(DialerTest, DeniedAddressReceivesNoConnectionAttempt) {
  Listener l;
  auto d = NewDialer(Remote({}));
  auto conn = d.Dial("tcp", l.addr());
  ASSERT_FALSE(conn.ok());
  // The denial text nests the dial prefix around the policy's own message: "dial tcp <addr>:
  // policy denies <addr>: deny <rule>".
  EXPECT_EQ(conn.error().Text(), "dial tcp " + l.addr() + ": policy denies " + l.addr() + ": deny 127.0.0.0/8");
  EXPECT_TRUE(base::Is(conn.error(), ErrDenied));
  // base::As reaches the policy::Error detail through the dial's wrapping, which is how callers
  // read the deciding rule.
  const auto* denial = base::As<Error>(conn.error());
  ASSERT_NE(denial, nullptr);
  EXPECT_EQ(denial->Rule(), "127.0.0.0/8");
  EXPECT_EQ(l.Accept(200ms), -1);
}

TEST(DialerTest, ProtectedPortOfThisMachineIsDenied) {
  Listener l;
  auto d = NewDialer(Local({l.port()}));
  auto conn = d.Dial("tcp", l.addr());
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().Text(),
            "dial tcp " + l.addr() + ": policy denies " + l.addr() + ": deny 127.0.0.1/32:" + std::to_string(l.port()));
  EXPECT_EQ(l.Accept(200ms), -1);
}

TEST(DialerTest, HostsNameTriesEachAddressAndSkipsDenied) {
  Listener l;
  auto hosts = hostsOf("127.0.0.2 db\n127.0.0.1 db\n");
  std::string target = "db:" + std::to_string(l.port());

  auto d = NewDialer(Local({}).With({}, R("127.0.0.2")));
  d.hosts = hosts;
  auto conn = d.Dial("tcp", target);
  ASSERT_TRUE(conn.ok()) << conn.error();
  EXPECT_EQ(conn->RemoteAddr().String(), l.addr());
  int server = l.Accept();
  EXPECT_GE(server, 0);
  ::close(server);

  auto denyAll = NewDialer(Remote({}));
  denyAll.hosts = hosts;
  auto denied = denyAll.Dial("tcp", target);
  ASSERT_FALSE(denied.ok());
  std::string first = "127.0.0.2:" + std::to_string(l.port());
  // When every candidate is denied, the reported error names the first address that was tried.
  EXPECT_EQ(denied.error().Text(), "dial tcp " + first + ": policy denies " + first + ": deny 127.0.0.0/8");
  EXPECT_EQ(l.Accept(200ms), -1);
}

TEST(DialerTest, ResolvedNameIsJudgedAddressByAddress) {
  Listener l;
  std::vector<std::string> attempts;
  auto d = NewDialer(Local({}).With({}, R("10.0.0.0/8")));
  d.base.lookup = [](const base::Context&, std::string_view network,
                     std::string_view host) -> base::Result<std::vector<Addr>> {
    // A "tcp" dial resolves the name with the generic "ip" network.
    EXPECT_EQ(network, "ip");
    EXPECT_EQ(host, "svc.test");
    return std::vector<Addr>{*Addr::Parse("10.0.0.1"), *Addr::Parse("::ffff:127.0.0.1")};
  };
  // The platform control hook records each address that reaches a socket, which shows what got
  // past the policy.
  d.base.control = [&](std::string_view network, std::string_view address, int fd) {
    EXPECT_GE(fd, 0);
    attempts.push_back(std::string(network) + " " + std::string(address));
    // An empty error lets the connect go ahead.
    return base::Error();
  };
  auto conn = d.Dial("tcp", "svc.test:" + std::to_string(l.port()));
  ASSERT_TRUE(conn.ok()) << conn.error();
  // The denied address never reached the platform's own hook.
  EXPECT_EQ(attempts, std::vector<std::string>{"tcp4 " + l.addr()});
}

TEST(DialerTest, SystemResolvedLocalhostIsDeniedUnderRemote) {
  Listener l;
  // The name goes through the system resolver; every loopback answer it gives is denied under
  // Remote.
  auto conn = NewDialer(Remote({})).Dial("tcp", "localhost:" + std::to_string(l.port()));
  ASSERT_FALSE(conn.ok());
  EXPECT_TRUE(base::Is(conn.error(), ErrDenied)) << conn.error();
  EXPECT_EQ(l.Accept(200ms), -1);
}

TEST(DialerTest, UnsupportedNetworkFailsBeforeAnyLookup) {
  bool looked = false;
  auto d = NewDialer(Local({}));
  d.base.lookup = [&](const base::Context&, std::string_view, std::string_view) -> base::Result<std::vector<Addr>> {
    looked = true;
    return base::Error::New("unexpected");
  };
  d.hosts = hostsOf("127.0.0.1 db\n");
  // Unknown networks, a differently cased "TCP" and the empty name are all denied before any hosts
  // or resolver lookup.
  for (const char* network : {"sctp", "unix", "ip", "TCP", ""}) {
    auto conn = d.Dial(network, "db:80");
    ASSERT_FALSE(conn.ok());
    EXPECT_TRUE(base::Is(conn.error(), ErrDenied));
  }
  // With no address judged, the subject falls back to the word "address" and only the reason is
  // given.
  EXPECT_EQ(d.Dial("sctp", "example.test:80").error().Text(),
            "dial sctp: policy denies address: network sctp is not allowed");
  EXPECT_FALSE(looked);
}

TEST(DialerTest, HostsNameWithoutAddressOfTheFamilyIsNotFound) {
  auto d = NewDialer(Local({}));
  // The only entry for "six" is IPv6, so a tcp4 dial finds no usable address and fails as a
  // not-found DNS error.
  d.hosts = hostsOf("::1 six\n");
  auto conn = d.Dial("tcp4", "six:80");
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().Text(), "dial tcp4: lookup six: no such host");
  const auto* dns = base::As<DNSError>(conn.error());
  ASSERT_NE(dns, nullptr);
  EXPECT_TRUE(dns->IsNotFound());
}

TEST(DialerTest, RefusedConnectCarriesTheSystemError) {
  uint16_t port;
  {
    Listener l;
    port = l.port();
  }
  std::string addr = "127.0.0.1:" + std::to_string(port);
  auto conn = NewDialer(Local({})).Dial("tcp", addr);
  ASSERT_FALSE(conn.ok());
  // ErrnoOf recovers the system error number through the dial's wrapping.
  EXPECT_EQ(base::ErrnoOf(conn.error()), ECONNREFUSED);
  EXPECT_EQ(conn.error().Text(), "dial tcp " + addr + ": connect: connection refused");
}

TEST(DialerTest, NoPolicyDeniesEverything) {
  Listener l;
  // A default-constructed Policy judges every address as denied, with the reason "no policy" and
  // no rule.
  auto conn = NewDialer(Policy()).Dial("tcp", l.addr());
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().Text(), "dial tcp " + l.addr() + ": policy denies " + l.addr() + ": no policy");
}

TEST(DialerTest, EmptyHostIsTheUnspecifiedAddressAndDenied) {
  auto conn = NewDialer(Local({})).Dial("tcp", ":80");
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().Text(), "dial tcp 0.0.0.0:80: policy denies 0.0.0.0:80: 0.0.0.0/8 is always denied");
}

TEST(DialerTest, OwnControlHooksRunAfterThePolicyAndCanRefuse) {
  Listener l;
  auto d = NewDialer(Local({}));
  int plainCalls = 0;
  // This plain hook would count its calls; the assertion below expects none because a
  // context-aware hook is also set.
  d.base.control = [&](std::string_view, std::string_view, int) {
    ++plainCalls;
    return base::Error();
  };
  // The context-aware hook runs only after the policy has allowed the address, and its error ends
  // the dial before connecting.
  d.base.controlContext = [](const base::Context&, std::string_view network, std::string_view address, int) {
    return base::Errorf("refused {} {}", network, address);
  };
  auto conn = d.Dial("tcp", l.addr());
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().Text(), "dial tcp " + l.addr() + ": refused tcp4 " + l.addr());
  EXPECT_EQ(plainCalls, 0);  // the context-aware hook takes precedence
  EXPECT_EQ(l.Accept(200ms), -1);
}

TEST(DialerTest, ControlNeedsALiteralAddress) {
  auto d = NewDialer(Local({}));
  // Control judges only literal address-and-port text, so a host name is denied rather than
  // resolved.
  EXPECT_EQ(d.Control("tcp", "localhost:80", -1).Text(),
            "policy denies address: localhost:80 is not an IP address and port");
  // An allowed address returns an empty error, which tests false.
  EXPECT_FALSE(d.Control("udp4", "127.0.0.1:53", -1));
  EXPECT_TRUE(base::Is(d.Control("tcp6", "[::]:80", -1), ErrDenied));
}

TEST(DialerTest, DatagramDialIsJudgedToo) {
  // A bound UDP socket on a kernel-chosen loopback port stands in as the datagram peer.
  int server = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&sa), &len);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  auto conn = NewDialer(Local({})).Dial("udp", addr);
  ASSERT_TRUE(conn.ok()) << conn.error();
  ASSERT_TRUE(conn->Write(bytes("hi")).ok());
  char buf[8];
  // The two bytes of "hi" arrive as one datagram.
  EXPECT_EQ(::recv(server, buf, sizeof buf, 0), 2);
  // Datagram dials are judged by the same policy, so Remote denies this loopback address too.
  EXPECT_TRUE(base::Is(NewDialer(Remote({})).Dial("udp", addr).error(), ErrDenied));
  ::close(server);
}

// A listener whose accept queue is full, so the next connect to it stays
// pending until the dialer gives up.
class FullListener {
 public:
  // l_ is declared first and so exists before the body runs. With backlog 0, at most 16
  // non-blocking connects are opened until one stays neither connected nor failed for 300ms, which
  // marks the queue as full.
  FullListener() : l_(0) {
    for (int i = 0; i < 16 && !pending_; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sa.sin_port = htons(l_.port());
      ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      // Each filler stays open until destruction, because closing one would free room in the queue
      // and let later connects complete.
      fillers_.push_back(fd);
      pollfd p{fd, POLLOUT, 0};
      // A poll result of 0 means the connect is still in progress after 300ms.
      if (::poll(&p, 1, 300) == 0) pending_ = true;
    }
  }
  ~FullListener() {
    for (int fd : fillers_) ::close(fd);
  }
  // False when none of the attempts stayed pending; the tests then skip instead of failing.
  bool ready() const { return pending_; }
  std::string addr() const { return l_.addr(); }

 private:
  Listener l_;
  std::vector<int> fillers_;
  bool pending_ = false;
};

TEST(DialerTest, ConnectTimeOut) {
  FullListener full;
  if (!full.ready()) GTEST_SKIP() << "could not make a connect stay pending";
  auto d = NewDialer(Local({}));
  // The dialer's own 300ms limit ends the pending connect; the checks allow 250ms to 5s for
  // scheduling slack.
  d.base.timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto conn = d.Dial("tcp", full.addr());
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(conn.ok());
  EXPECT_TRUE(base::IsTimeout(conn.error())) << conn.error();
  EXPECT_EQ(conn.error().Text(), "dial tcp " + full.addr() + ": i/o timeout");
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 5s);
}

TEST(DialerTest, CancellationAbandonsAPendingConnect) {
  FullListener full;
  if (!full.ready()) GTEST_SKIP() << "could not make a connect stay pending";
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The canceller is a jthread, so it is joined when the test ends even if an assertion returns
  // early.
  std::jthread canceller([&cancel] {
    // A late cancel, so the connect is pending when it comes.
    std::this_thread::sleep_for(200ms);
    cancel.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto conn = NewDialer(Local({})).DialContext(ctx, "tcp", full.addr());
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(conn.ok());
  EXPECT_TRUE(base::Is(conn.error(), base::ErrCanceled)) << conn.error();
  EXPECT_LT(took, 5s);

  // A context cancelled before the dial begins yields ErrCanceled as well.
  auto [done, stop] = base::WithCancel(base::Context::Background());
  stop.Cancel();
  EXPECT_TRUE(base::Is(NewDialer(Local({})).DialContext(done, "tcp", full.addr()).error(), base::ErrCanceled));
}

TEST(DialerTest, DoneContextMakesNoAttempt) {
  Listener l;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel.Cancel();
  // The context is already done, so the dial fails without any connect reaching the listener.
  auto conn = NewDialer(Local({})).DialContext(ctx, "tcp", l.addr());
  ASSERT_FALSE(conn.ok());
  EXPECT_TRUE(base::Is(conn.error(), base::ErrCanceled)) << conn.error();
  EXPECT_EQ(l.Accept(200ms), -1);
}

TEST(DialerTest, ContextDeadlineEndsAPendingConnect) {
  FullListener full;
  if (!full.ready()) GTEST_SKIP() << "could not make a connect stay pending";
  // The context's 200ms deadline, not a dialer timeout, ends the pending connect and reports a
  // timeout.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  auto conn = NewDialer(Local({})).DialContext(ctx, "tcp", full.addr());
  ASSERT_FALSE(conn.ok());
  EXPECT_TRUE(base::IsTimeout(conn.error())) << conn.error();
}

// AsyncDial on the loop: the connection's remote end, or the error.
loop::Task<base::Result<AddrPort>> remoteOf(const Dialer* d, base::Context ctx, std::string network,
                                            std::string address) {
  // AsyncDial yields the open socket and its remote address; only the address is returned, so
  // results can be compared with the blocking dial's RemoteAddr.
  auto s = co_await d->AsyncDial(std::move(ctx), std::move(network), std::move(address));
  if (!s.ok()) co_return s.error();
  EXPECT_TRUE(s->socket.is_open());
  co_return s->remote;
}

base::Result<AddrPort> asyncDial(const Dialer& d, std::string network, std::string address,
                                 base::Context ctx = base::Context::Background()) {
  // BlockOn runs the task on the loop and blocks the calling thread until it finishes.
  return loop::BlockOn(remoteOf(&d, std::move(ctx), std::move(network), std::move(address)));
}

// The keep-alive settings of a connection both dials made: {SO_KEEPALIVE,
// TCP_KEEPIDLE, TCP_KEEPINTVL}.
std::array<int, 3> keepAliveOf(int fd) {
  // Each slot stays -1 if its getsockopt fails.
  std::array<int, 3> out{-1, -1, -1};
  // The same length serves all three reads, since each option is an int.
  socklen_t len = sizeof(int);
  ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &out[0], &len);
  ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &out[1], &len);
  ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &out[2], &len);
  return out;
}

loop::Task<base::Result<std::array<int, 3>>> asyncKeepAlive(const Dialer* d, std::string address) {
  auto s = co_await d->AsyncDial(base::Context::Background(), "tcp", std::move(address));
  if (!s.ok()) co_return s.error();
  co_return keepAliveOf(s->socket.native_handle());
}

// The dial's own time limit is read on the settings' clock: on a
// hand-stepped one a pending connect gives up, by either dial, only once the
// clock has passed the limit.
TEST(DialerTest, TheTimeLimitIsReadOnTheSettingsClock) {
  FullListener full;
  if (!full.ready()) GTEST_SKIP() << "could not make a connect stay pending";
  for (bool async : {false, true}) {
    // A fresh hand-stepped clock for each dial kind, so time moves only when the test advances it.
    auto clock = std::make_shared<loop::ManualClock>();
    auto d = NewDialer(Local({}));
    d.base.timeout = 1h;
    d.base.clock = clock;
    std::atomic<bool> connecting{false};
    // The hook flags when the dial reaches its socket, so the clock is stepped only after the
    // connect has begun.
    d.base.control = [&connecting](std::string_view, std::string_view, int) {
      connecting = true;
      return base::Error();
    };
    // The dial blocks until the clock passes its limit, so it runs on another thread.
    auto got = std::async(std::launch::async, [&] {
      return async ? asyncDial(d, "tcp", full.addr()).error() : d.Dial("tcp", full.addr()).error();
    });
    ASSERT_TRUE(testkit::WaitUntil([&] { return connecting.load(); }, "the connect")) << async;
    // One millisecond short of the one-hour limit, so the dial must still be pending after 50ms of
    // real time.
    clock->Advance(1h - 1ms);
    EXPECT_EQ(got.wait_for(50ms), std::future_status::timeout) << async;
    // The last millisecond reaches the limit, so the dial must end with an i/o timeout.
    clock->Advance(1ms);
    ASSERT_EQ(got.wait_for(testkit::kWait), std::future_status::ready) << async;
    EXPECT_EQ(got.get().Text(), "dial tcp " + full.addr() + ": i/o timeout") << async;
  }
}

// Keep-alive is set on every connection that came to be, by either dial.
TEST(DialerTest, ConnectionsKeepAlive) {
  struct Case {
    std::chrono::nanoseconds keepAlive;
    std::array<int, 3> want;
  };
  // A zero keep-alive gives 15-second idle and interval periods, 1500ms gives 2 seconds for both,
  // and a negative value turns keep-alive off.
  const Case cases[] = {
      {0s, {1, 15, 15}}, {1500ms, {1, 2, 2}}, {-1s, {0, 0, 0}},  // off; the periods are the system's
  };
  // A larger backlog because each case leaves two connections unaccepted.
  Listener l(64);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keepAlive.count());
    auto d = NewDialer(Local({}));
    d.base.keepAlive = c.keepAlive;
    auto conn = d.Dial("tcp", l.addr());
    ASSERT_TRUE(conn.ok()) << conn.error();
    auto async = loop::BlockOn(asyncKeepAlive(&d, l.addr()));
    ASSERT_TRUE(async.ok()) << async.error();
    for (auto got : {keepAliveOf(conn->fd()), *async}) {
      // With keep-alive off the periods are whatever the system holds, so they are zeroed before
      // comparing.
      if (!c.want[0]) got[1] = got[2] = 0;
      EXPECT_EQ(got, c.want);
    }
  }
}

// The loop's dial judges and fails exactly as the blocking one.
TEST(DialerTest, AsyncDialAnswersAsDialContext) {
  Listener l(64);
  std::string port = std::to_string(l.port());
  auto hosts = hostsOf("127.0.0.2 db\n127.0.0.1 db\n::1 six\n");
  // Takes the dialer by value and returns a copy with the shared hosts table installed.
  auto withHosts = [&](Dialer d) {
    d.hosts = hosts;
    return d;
  };
  auto resolving = NewDialer(Local({}).With({}, R("10.0.0.0/8")));
  resolving.base.lookup = [](const base::Context&, std::string_view,
                             std::string_view) -> base::Result<std::vector<Addr>> {
    return std::vector<Addr>{*Addr::Parse("10.0.0.1"), *Addr::Parse("::ffff:127.0.0.1")};
  };
  // The port of a listener already closed, for the refused case.
  uint16_t closed;
  {
    Listener gone;
    closed = gone.port();
  }
  struct Case {
    const char* name;
    Dialer dialer;
    std::string network;
    std::string address;
  };
  const Case cases[] = {
      {"allowed", NewDialer(Local({})), "tcp", l.addr()},
      {"denied", NewDialer(Remote({})), "tcp", l.addr()},
      {"protected port", NewDialer(Local({l.port()})), "tcp", l.addr()},
      {"hosts name, first denied", withHosts(NewDialer(Local({}).With({}, R("127.0.0.2")))), "tcp", "db:" + port},
      {"hosts name, all denied", withHosts(NewDialer(Remote({}))), "tcp", "db:" + port},
      {"hosts name, no address of the family", withHosts(NewDialer(Local({}))), "tcp4", "six:80"},
      {"resolved name", resolving, "tcp", "svc.test:" + port},
      {"system resolver", NewDialer(Remote({})), "tcp", "localhost:" + port},
      {"no policy", NewDialer(Policy()), "tcp", l.addr()},
      {"empty host", NewDialer(Local({})), "tcp", ":80"},
      {"bad port", NewDialer(Local({})), "tcp", "127.0.0.1:http"},
      {"network", NewDialer(Local({})), "sctp", l.addr()},
      {"refused", NewDialer(Local({})), "tcp", "127.0.0.1:" + std::to_string(closed)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The blocking answer is the reference; the async one must match its success, remote address,
    // error text, denial match and errno.
    auto want = c.dialer.Dial(c.network, c.address);
    auto got = asyncDial(c.dialer, c.network, c.address);
    // Prints whichever side failed.
    ASSERT_EQ(got.ok(), want.ok()) << (got.ok() ? want.error() : got.error());
    if (want.ok()) {
      EXPECT_EQ(got->String(), want->RemoteAddr().String());
    } else {
      EXPECT_EQ(got.error().Text(), want.error().Text());
      EXPECT_EQ(base::Is(got.error(), ErrDenied), base::Is(want.error(), ErrDenied));
      EXPECT_EQ(base::ErrnoOf(got.error()), base::ErrnoOf(want.error()));
    }
  }
  // AsyncDial rejects datagram networks instead of dialling them.
  EXPECT_EQ(asyncDial(NewDialer(Local({})), "udp", l.addr()).error().Text(),
            "dial udp: datagram networks are dialled with DialContext");
}

// Live hooks whose scan reports `ports`; `hold` makes it wait until
// cancelled instead.
struct LiveScan {
  // The ports the scan reports as debugging ports.
  std::vector<uint16_t> ports;
  bool hold = false;
  // Counts scan runs across threads; the tests use it to show when a scan happened.
  std::atomic<int> calls{0};

  // With hold set, the scan waits on a Waker that nothing else holds, so only the dial's context
  // can end the wait.
  static loop::Task<base::Result<std::vector<uint16_t>>> run(LiveScan* self) {
    ++self->calls;
    if (self->hold) {
      auto w = std::make_shared<loop::Waker>();
      co_await w->Wait();
      co_return base::Error::New("scan abandoned");
    }
    co_return self->ports;
  }
  LiveHooks hooks() {
    // The hook captures this, so the LiveScan must outlive every policy that uses its hooks.
    return LiveHooks{.scan = [this] { return run(this); }};
  }
};

// A port that a running browser debugs is refused before any connection
// attempt, by both dials; other ports connect after the scan.
TEST(DialerTest, LiveScanRefusesADebuggingPortBeforeConnecting) {
  Listener debug;
  Listener other;
  LiveScan scan;
  scan.ports = {debug.port()};
  auto pol = Local({});
  pol.Live(scan.hooks());
  auto d = NewDialer(pol);
  for (bool async : {true, false}) {
    SCOPED_TRACE(async ? "AsyncDial" : "Dial");
    auto dial = [&](const std::string& addr) -> base::Result<AddrPort> {
      if (async) return asyncDial(d, "tcp", addr);
      auto c = d.Dial("tcp", addr);
      if (!c.ok()) return c.error();
      return c->RemoteAddr();
    };
    auto denied = dial(debug.addr());
    ASSERT_FALSE(denied.ok());
    // A debugging-port denial carries both the rule scoped to that port and the reason.
    EXPECT_EQ(denied.error().Text(), "dial tcp " + debug.addr() + ": policy denies " + debug.addr() +
                                         ": deny 127.0.0.1/32:" + std::to_string(debug.port()) +
                                         ", a browser debugging port");
    EXPECT_EQ(debug.Accept(200ms), -1);
    int before = scan.calls;
    auto allowed = dial(other.addr());
    ASSERT_TRUE(allowed.ok()) << allowed.error();
    // Each allowed dial runs the scan exactly once before connecting.
    EXPECT_EQ(scan.calls, before + 1);
    int fd = other.Accept();
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
  }
}

// The scan's answer at hand (the hooks' `now`) judges the connect without
// a wait; without one the dial waits for the scan.
TEST(DialerTest, AsyncDialTakesTheScanAnswerAtHand) {
  Listener debug;
  Listener other;
  LiveScan scan;  // would allow both
  // The answer at hand lists the debugging port, while the scan itself would report no ports.
  std::optional<std::vector<uint16_t>> now = std::vector<uint16_t>{debug.port()};
  auto hooks = scan.hooks();
  // The hook reads now by reference, so resetting it below changes what the policy sees.
  hooks.now = [&] { return now; };
  auto pol = Local({});
  pol.Live(hooks);
  auto d = NewDialer(pol);
  auto denied = asyncDial(d, "tcp", debug.addr());
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().Text(), "dial tcp " + debug.addr() + ": policy denies " + debug.addr() +
                                       ": deny 127.0.0.1/32:" + std::to_string(debug.port()) +
                                       ", a browser debugging port");
  EXPECT_EQ(debug.Accept(200ms), -1);
  auto allowed = asyncDial(d, "tcp", other.addr());
  ASSERT_TRUE(allowed.ok()) << allowed.error();
  // Both dials were judged from the answer at hand, so the scan never ran.
  EXPECT_EQ(scan.calls, 0);
  int fd = other.Accept();
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);

  // With no answer at hand and a scan that never answers, the dial waits for the scan until its
  // 100ms deadline, after one scan call.
  now.reset();
  scan.hold = true;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 100ms);
  auto waited = asyncDial(d, "tcp", other.addr(), ctx);
  ASSERT_FALSE(waited.ok());
  EXPECT_TRUE(base::IsTimeout(waited.error())) << waited.error();
  EXPECT_EQ(scan.calls, 1);
}

TEST(DialerTest, AsyncDialStopsWaitingForTheScanWithItsContext) {
  Listener l;
  LiveScan scan;
  scan.hold = true;
  auto pol = Local({});
  pol.Live(scan.hooks());
  auto d = NewDialer(pol);
  // The scan holds, so the deadline ends the dial before any connect is attempted.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 100ms);
  auto got = asyncDial(d, "tcp", l.addr(), ctx);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::IsTimeout(got.error())) << got.error();
  EXPECT_EQ(l.Accept(100ms), -1);
}

// A pending connect ends with the dialer's time-out, the context's
// deadline or its cancellation, without waiting for the peer.
TEST(DialerTest, AsyncDialGivesUpOnAPendingConnect) {
  FullListener full;
  if (!full.ready()) GTEST_SKIP() << "could not make a connect stay pending";
  auto timing = NewDialer(Local({}));
  timing.base.timeout = 300ms;
  enum End { kDialerTimeout, kDeadline, kCancel };
  struct Case {
    const char* name;
    End end;
    std::string text;  // after "dial tcp <addr>: "
  };
  const Case cases[] = {
      {"dialer time-out", kDialerTimeout, "i/o timeout"},
      {"context deadline", kDeadline, "context deadline exceeded"},
      {"context cancelled", kCancel, "context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the deadline case gets a timed context; the others get a cancellable one.
    auto [ctx, cancel] = c.end == kDeadline ? base::WithTimeout(base::Context::Background(), 200ms)
                                            : base::WithCancel(base::Context::Background());
    // A default jthread owns no thread, and an assigned one is joined at the end of each
    // iteration, so the canceller finishes before the next case.
    std::jthread canceller;
    if (c.end == kCancel) {
      canceller = std::jthread([&cancel = cancel] {
        // A late cancel, so the connect is pending when it comes.
        std::this_thread::sleep_for(200ms);
        cancel.Cancel();
      });
    }
    auto start = std::chrono::steady_clock::now();
    // Only the dialer time-out case uses the dialer with the 300ms limit; its text is "i/o
    // timeout", while the context ends give the context's own messages.
    auto got = asyncDial(c.end == kDialerTimeout ? timing : NewDialer(Local({})), "tcp", full.addr(), ctx);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), "dial tcp " + full.addr() + ": " + c.text);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

// Keeps the page-lookup lane's workers busy until released, and with
// `fill` its queue full too. The lane is shared by the whole binary: what
// an earlier test left queued may hold its room for a moment, so the calls
// are posted as room comes. On release every held or queued call is waited
// out, leaving the lane as it was found.
class HeldPool {
 public:
  // The number of calls posted to occupy the lane's workers; the constructor waits until that many
  // are running.
  static constexpr int kWorkers = 8;

  // Posts kWorkers calls that block on release and waits until all run; with fill it then posts
  // until TryPost refuses, leaving the queue full.
  explicit HeldPool(bool fill) {
    // The call shares ownership of the state, so a call still queued when HeldPool is gone has
    // valid counters and signal.
    auto hold = [st = st_] {
      ++st->busy;
      st->release.Wait();
      ++st->returned;
    };
    for (int i = 0; i < kWorkers; ++i) {
      // Retries because work left by earlier tests may hold queue room for a moment.
      EXPECT_TRUE(testkit::WaitUntil([&] { return post(hold); }, "room in the page-lookup lane's queue"));
    }
    EXPECT_TRUE(testkit::WaitUntil([&] { return st_->busy.load() == kWorkers; }, "every worker to hold a call"))
        << st_->busy.load() << " held";
    // Stops at the first refused post, when the queue has no room left.
    while (fill && post(hold)) {
    }
  }
  ~HeldPool() {
    // Closing release lets every held and queued call return; the destructor then waits until all
    // posted calls have done so.
    st_->release.Close();
    EXPECT_TRUE(testkit::WaitUntil([&] { return st_->returned.load() == posted_; }, "the held calls to return"));
  }

 private:
  struct State {
    base::Signal release;
    std::atomic<int> busy{0}, returned{0};
  };
  bool post(const std::function<void()>& fn) {
    // Only accepted posts are counted, so the destructor waits for exactly those.
    if (!loop::PageLookupLane().TryPost(fn)) return false;
    ++posted_;
    return true;
  }
  std::shared_ptr<State> st_ = std::make_shared<State>();
  int posted_ = 0;
};

// A lookup that finds its lane full fails at once, as a resolver that did
// not answer in time: a passing shortage, not a missing name.
TEST(DialerTest, AsyncDialWithTheWorkerPoolFull) {
  auto d = NewDialer(Local({}));
  // Even a hook lookup goes through the lane, so with the queue full it fails at once.
  d.base.lookup = [](const base::Context&, std::string_view, std::string_view) -> base::Result<std::vector<Addr>> {
    return std::vector<Addr>{*Addr::Parse("127.0.0.1")};
  };
  // Starts as an error because the dial happens inside the scope that holds the lane.
  base::Result<AddrPort> got = base::Error::New("not dialled");
  {
    HeldPool held(/*fill=*/true);
    got = asyncDial(d, "tcp", "svc.test:80");
  }
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "dial tcp: lookup svc.test: loop: worker pool is full");
  const auto* dns = base::As<DNSError>(got.error());
  ASSERT_NE(dns, nullptr);
  // A full pool counts as a timeout, not a missing name, and still matches ErrPoolFull.
  EXPECT_TRUE(dns->IsTimeout());
  EXPECT_FALSE(dns->IsNotFound());
  EXPECT_TRUE(base::Is(got.error(), loop::ErrPoolFull));
}

// A system lookup still waiting for a worker is abandoned at the dial's
// deadline; the lookup itself runs later on its own.
TEST(DialerTest, AsyncDialAbandonsASystemLookupAtTheDeadline) {
  base::Result<AddrPort> got = base::Error::New("not dialled");
  {
    // Without fill the workers are busy but the queue has room, so the system lookup is queued and
    // waits.
    HeldPool held(/*fill=*/false);
    auto d = NewDialer(Local({}));
    d.base.timeout = 200ms;
    got = asyncDial(d, "tcp", "localhost:80");
  }
  ASSERT_FALSE(got.ok());
  // The 200ms dial limit abandons the queued lookup; the lookup runs later, once the held calls
  // are released.
  EXPECT_EQ(got.error().Text(), "dial tcp: lookup localhost: context deadline exceeded");
  const auto* dns = base::As<DNSError>(got.error());
  ASSERT_NE(dns, nullptr);
  EXPECT_TRUE(dns->IsTimeout());
}

}  // namespace
}  // namespace zelk::policy
