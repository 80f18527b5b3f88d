// The udp handler over an in-memory link pair, against loopback peers.
#include "caps/udp/udp.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <vector>

#include "base/signal.h"
#include "caps/tcp/testutil_test.h"
#include "caps/udp/testutil_test.h"
#include "link/descriptors.h"
#include "link/reset_error.h"
#include "link/testing/link_pair.h"
#include "loop/clock.h"
#include "policy/policy.h"
#include "policy/rule.h"
#include "testkit/no_descriptors.h"
#include "testkit/wait.h"

namespace zelk::caps::udp {
namespace {

using namespace std::chrono_literals;
using tcp::testutil::fdCount;
using tcp::testutil::refusal;
using tcp::testutil::threadCount;
using testutil::Datagram;
using testutil::LoopbackPeer;
using testutil::ReadPageRecord;

policy::Rules rules(const std::string& text) {
  policy::Rules r;
  EXPECT_FALSE(r.Set(text)) << text;
  return r;
}

// A socket bound to 127.0.0.1 instead of the wildcard address: its sends to
// anywhere beyond this machine fail in the kernel, before any packet leaves.
base::Result<Socket> listenLoopback(const loop::Executor& ex, int) {
  Socket s(ex);
  boost::system::error_code ec;
  s.open(boost::asio::ip::udp::v4(), ec);
  if (!ec) s.bind({boost::asio::ip::make_address_v4("127.0.0.1"), 0}, ec);
  if (ec) return base::Error::New(ec.message());
  return s;
}

class UdpTest : public ::testing::Test {
 protected:
  // Serves with `opts`, filling in the log, the dropped counter and the
  // local policy when they are missing.
  void Serve(Options opts = {}) {
    if (!opts.Policy) opts.Policy = policy::Local({});
    opts.Logf = logs.Func();
    opts.Dropped = [d = dropped](const link::Stream& s, int64_t n) {
      EXPECT_EQ(s.Kind(), "udp");
      d->fetch_add(n);
    };
    served = std::make_shared<base::Signal>();
    handler = Handler(std::move(opts));
    auto p = Pair();
    ASSERT_TRUE(p.has_value());
    pair = std::move(*p);
  }
  // Another link pair served by the same handler.
  std::optional<link::testing::LinkPair> Pair() {
    link::Options node, page;
    node.Hello.Caps = {"udp"};
    node.Handlers["udp"] = [done = served, running = running, handler = handler](
                               base::Context ctx, std::shared_ptr<link::Stream> s) -> loop::Task<void> {
      running->fetch_add(1);
      co_await handler(ctx, std::move(s));
      done->Close();
      running->fetch_sub(1);
    };
    auto p = link::testing::NewMemoryLinkPair(std::move(node), std::move(page));
    EXPECT_TRUE(p.ok()) << p.error();
    if (!p.ok()) return std::nullopt;
    return std::move(*p);
  }
  base::Result<std::shared_ptr<link::Stream>> Open(std::string_view payload,
                                                   const base::Context& ctx = base::Context::Background()) {
    return pair.page->Open(ctx, payload);
  }
  std::shared_ptr<link::Stream> Open4() {
    auto s = Open(R"({"kind":"udp","family":4})");
    EXPECT_TRUE(s.ok()) << s.error();
    return s.ok() ? *s : nullptr;
  }
  bool Served(std::chrono::milliseconds timeout = 10s) {
    return base::WaitAny({served->Token()}, std::chrono::steady_clock::now() + timeout) == 0;
  }
  // Whether some log line starts with `prefix` after the socket's name.
  bool Logged(std::string_view rest) {
    for (const auto& l : logs.All()) {
      if (l.starts_with("udp ") && l.find(rest) != std::string::npos) return true;
    }
    return false;
  }
  std::string LastLog() {
    auto all = logs.All();
    return all.empty() ? "" : all.back();
  }

  // Handlers log until they end, which the end of the link brings about:
  // the fixture waits for them before its log goes.
  void TearDown() override {
    { link::testing::LinkPair ended = std::move(pair); }
    ASSERT_TRUE(testkit::WaitUntil([&] { return running->load() == 0; }, "the stream handlers to end"));
  }

  tcp::testutil::Lines logs;
  std::shared_ptr<std::atomic<int>> running = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int64_t>> dropped = std::make_shared<std::atomic<int64_t>>(0);
  std::shared_ptr<base::Signal> served;
  link::Handler handler;
  link::testing::LinkPair pair;
};

std::string resetOf(const link::Stream& s) {
  const auto* r = base::As<link::ResetError>(s.Err());
  return r ? r->Reason() : "<no reset>";
}

TEST_F(UdpTest, OpensASocketOfTheFamilyAndEndsWithThePage) {
  struct Case {
    const char* payload;
    const char* wildcard;  // the socket's address, before its port
  };
  const Case cases[] = {
      {R"({"kind":"udp","family":4})", "0.0.0.0:"},
      {R"({"kind":"udp","family":6})", "[::]:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    logs.Clear();
    Serve();
    auto s = Open(c.payload);
    ASSERT_TRUE(s.ok()) << s.error();
    const std::string opened = (*s)->OpenedPayload(), head = std::string(R"({"localAddr":")") + c.wildcard;
    ASSERT_TRUE(opened.starts_with(head) && opened.ends_with(R"("})")) << opened;
    const std::string port = opened.substr(head.size(), opened.size() - head.size() - 2);
    EXPECT_TRUE(!port.empty() && port[0] != '0' && port.find_first_not_of("0123456789") == std::string::npos &&
                std::stoi(port) <= 65535)
        << opened;
    // END between records: the socket closes and the node ends its side.
    ASSERT_FALSE((*s)->CloseWrite());
    auto r = ReadPageRecord(**s);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.error(), base::ErrEOF)) << r.error();
    ASSERT_TRUE(Served());
    auto lines = logs.All();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], fmt::format("udp {}{}: open", c.wildcard, port));
    EXPECT_TRUE(lines[1].ends_with(": closed, 0 sent, 0 received, 0 dropped")) << lines[1];
  }
}

TEST_F(UdpTest, RefusesMalformedOpensAndSocketsThatCannotBeOpened) {
  Options opts;
  opts.Listen = [](const loop::Executor&, int family) -> base::Result<Socket> {
    if (family == 6) return ErrNoFamily;
    return base::Error::New("listen udp4 0.0.0.0:0: address already in use");
  };
  Serve(opts);
  struct Case {
    const char* payload;
    const char* reset;
    const char* log;
  };
  const Case cases[] = {
      {R"({"kind":"udp"})", "EPROTO: udp OPEN needs family 4 or 6", "udp: EPROTO, a malformed OPEN"},
      {R"({"kind":"udp","family":0})", "EPROTO: udp OPEN needs family 4 or 6", "udp: EPROTO, a malformed OPEN"},
      {R"({"kind":"udp","family":"6"})", "EPROTO: malformed udp OPEN", "udp: EPROTO, a malformed OPEN"},
      {R"({"kind":"udp","family":6})", "ENETUNREACH: no interface has an address of this family",
       "udp: ENETUNREACH: no interface has an address of this family"},
      {R"({"kind":"udp","family":4})", "ENETUNREACH: listen udp4 0.0.0.0:0: address already in use",
       "udp: ENETUNREACH: listen udp4 0.0.0.0:0: address already in use"},
  };
  for (const auto& c : cases) {
    logs.Clear();
    EXPECT_EQ(refusal(Open(c.payload)), c.reset) << c.payload;
    EXPECT_EQ(logs.All(), std::vector<std::string>{c.log}) << c.payload;
  }
}

TEST_F(UdpTest, RelaysOnlyFromPeersThePageSentTo) {
  LoopbackPeer echo(true), stranger;
  ASSERT_TRUE(echo.ok() && stranger.ok());
  Serve();
  auto s = Open4();
  ASSERT_TRUE(s);
  // {"localAddr":"0.0.0.0:<port>"}
  uint16_t port = static_cast<uint16_t>(std::stoi(s->OpenedPayload().substr(22)));

  ASSERT_FALSE(s->Write(Datagram("127.0.0.1", echo.port(), "ping")).err);
  auto r = ReadPageRecord(*s);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->type, kDatagram);
  EXPECT_EQ(r->addr, "127.0.0.1");
  EXPECT_EQ(r->port, echo.port());
  EXPECT_EQ(r->payload, "ping");

  // Not sent to yet: ignored. Once sent to, relayed. The echo of "sync"
  // queues behind "early" on the socket, so once it is back "early" has
  // been passed over.
  ASSERT_TRUE(stranger.SendTo(port, "early"));
  ASSERT_FALSE(s->Write(Datagram("127.0.0.1", echo.port(), "sync")).err);
  r = ReadPageRecord(*s);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->payload, "sync");
  ASSERT_FALSE(s->Write(Datagram("127.0.0.1", stranger.port(), "hello")).err);
  auto got = stranger.Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, "hello");
  EXPECT_EQ(got->second, port);
  ASSERT_TRUE(stranger.SendTo(port, "late"));
  r = ReadPageRecord(*s);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->port, stranger.port());
  EXPECT_EQ(r->payload, "late");

  ASSERT_FALSE(s->CloseWrite());
  EXPECT_TRUE(base::Is(ReadPageRecord(*s).error(), base::ErrEOF));
  ASSERT_TRUE(Served());
  EXPECT_TRUE(Logged(fmt::format(": to 127.0.0.1:{}", echo.port())));
  EXPECT_TRUE(Logged(fmt::format(": to 127.0.0.1:{}", stranger.port())));
  EXPECT_TRUE(LastLog().ends_with(": closed, 3 sent, 3 received, 0 dropped")) << LastLog();
}

TEST_F(UdpTest, RefusedAndFailedSendsAnswerUnreachable) {
  LoopbackPeer echo(true), denied;
  ASSERT_TRUE(echo.ok() && denied.ok());
  Options opts;
  opts.Policy = policy::Local({}).With(rules("203.0.113.0/24"), rules(fmt::format("127.0.0.1:{}", denied.port())));
  opts.Listen = listenLoopback;
  Serve(opts);
  auto s = Open4();
  ASSERT_TRUE(s);
  struct Case {
    const char* addr;
    uint16_t port;
    const char* payloadPrefix;
    bool refused;  // by the policy, else by the system
  };
  const Case cases[] = {
      {"127.0.0.1", denied.port(), "EACCES: policy denies 127.0.0.1:", true},
      {"255.255.255.255", 9, "EACCES: ", true},
      {"0.0.0.0", 9, "EACCES: ", true},
      // From a loopback source the kernel refuses the route (EINVAL).
      {"203.0.113.1", 9, "ECONNREFUSED: invalid argument", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    ASSERT_FALSE(s->Write(Datagram(c.addr, c.port, "x")).err);
    auto r = ReadPageRecord(*s);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->type, kUnreachable);
    EXPECT_EQ(r->addr, c.addr);
    EXPECT_EQ(r->port, c.port);
    EXPECT_TRUE(r->payload.starts_with(c.payloadPrefix)) << r->payload;
    std::string dest = fmt::format("{}:{}", c.addr, c.port);
    EXPECT_TRUE(LastLog().ends_with(c.refused ? dest + " refused" : dest + ": ECONNREFUSED")) << LastLog();
  }
  // The stream stays open.
  ASSERT_FALSE(s->Write(Datagram("127.0.0.1", echo.port(), "still")).err);
  auto r = ReadPageRecord(*s);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->payload, "still");
  EXPECT_FALSE(denied.Recv(100ms));
  (void)s->Reset("ECANCELED");
  ASSERT_TRUE(Served());
  EXPECT_TRUE(LastLog().ends_with(": closed, 1 sent, 1 received, 0 dropped")) << LastLog();
}

TEST_F(UdpTest, BrokenRecordsResetTheStream) {
  struct Case {
    std::string bytes;
    bool end;  // the page ends its side after the bytes
    const char* reset;
  };
  const Case cases[] = {
      {std::string("\x02\x00\x03::1\x00\x35\x00\x00\x00\x00", 12), false, "EPROTO: record type 2 from the page"},
      {Datagram("127.0.0.1", 0, "x"), false, "EPROTO: the destination port is 0"},
      {Datagram("::1", 53, "x"), false, "EPROTO: the destination is not an IPv4 address"},
      {Datagram("127.0.0.1", 53, "x").substr(0, 10), true, "EPROTO: END inside a record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reset);
    logs.Clear();
    Serve();
    auto s = Open4();
    ASSERT_TRUE(s);
    ASSERT_FALSE(s->Write(c.bytes).err);
    if (c.end) {
      ASSERT_FALSE(s->CloseWrite());
    }
    auto r = ReadPageRecord(*s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(resetOf(*s), c.reset);
    ASSERT_TRUE(Served());
    EXPECT_TRUE(Logged(std::string(": EPROTO, ") + (c.reset + 8))) << testing::PrintToString(logs.All());
  }
}

// Whether the session's idle watch waits on `clock`, its only sleeper.
bool idleWaits(loop::ManualClock& clock) {
  return testkit::WaitUntil([&] { return clock.Sleepers() == 1; }, "the idle watch to wait on the clock");
}

TEST_F(UdpTest, IdleSocketClosesAndLaterRecordsAreDiscarded) {
  LoopbackPeer peer;
  ASSERT_TRUE(peer.ok());
  auto clock = std::make_shared<loop::ManualClock>();
  // Far longer than the test takes: only the clock's time reaches it.
  Serve(Options{.Idle = 1h, .Clock = clock});
  auto s = Open4();
  ASSERT_TRUE(s);
  ASSERT_TRUE(idleWaits(*clock));
  clock->Advance(1h);
  auto r = ReadPageRecord(*s);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::ErrEOF)) << r.error();
  EXPECT_TRUE(Logged(": idle, closing"));
  // Read and dropped: nothing is sent, nothing is reset.
  ASSERT_FALSE(s->Write(Datagram("127.0.0.1", peer.port(), "too late")).err);
  ASSERT_FALSE(s->CloseWrite());
  ASSERT_TRUE(Served());
  EXPECT_FALSE(s->Err());
  EXPECT_TRUE(LastLog().ends_with(": closed, 0 sent, 0 received, 0 dropped")) << LastLog();
}

TEST_F(UdpTest, TrafficPutsOffTheIdleClose) {
  LoopbackPeer peer;
  ASSERT_TRUE(peer.ok());
  auto clock = std::make_shared<loop::ManualClock>();
  Serve(Options{.Idle = 100min, .Clock = clock});
  auto s = Open4();
  ASSERT_TRUE(s);
  ASSERT_TRUE(idleWaits(*clock));
  clock->Advance(60min);
  ASSERT_FALSE(s->Write(Datagram("127.0.0.1", peer.port(), "ping")).err);
  ASSERT_TRUE(peer.Recv());
  // Past the first due time, but not yet Idle since the send.
  clock->Advance(99min);
  ASSERT_TRUE(idleWaits(*clock));
  EXPECT_FALSE(Logged(": idle, closing"));
  clock->Advance(1min);
  auto r = ReadPageRecord(*s);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::ErrEOF)) << r.error();
  EXPECT_TRUE(Logged(": idle, closing"));
}

TEST_F(UdpTest, FullWindowDropsAndCountsDatagrams) {
  LoopbackPeer echo(true);
  ASSERT_TRUE(echo.ok());
  Serve();
  auto s = Open4();
  ASSERT_TRUE(s);
  // Each echo comes back as a record of 60,018 bytes: four fit the page's
  // 256 KiB window, which the page does not return while it reads nothing.
  const std::string big(60000, 'd');
  for (int i = 0; i < 8; ++i) ASSERT_FALSE(s->Write(Datagram("127.0.0.1", echo.port(), big)).err);
  EXPECT_TRUE(testkit::WaitUntil([&] { return dropped->load() >= 4; }, "four datagrams dropped"));
  EXPECT_EQ(dropped->load(), 4);
  EXPECT_TRUE(Logged(": dropped 4 datagrams, the page's window was full (4 so far)"))
      << testing::PrintToString(logs.All());
  for (int i = 0; i < 4; ++i) {
    auto r = ReadPageRecord(*s);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->payload.size(), big.size());
  }
  ASSERT_FALSE(s->CloseWrite());
  EXPECT_TRUE(base::Is(ReadPageRecord(*s).error(), base::ErrEOF));
  ASSERT_TRUE(Served());
  EXPECT_TRUE(LastLog().ends_with(": closed, 8 sent, 8 received, 4 dropped")) << LastLog();
}

TEST_F(UdpTest, PageResetClosesTheSocket) {
  LoopbackPeer echo(true);
  ASSERT_TRUE(echo.ok());
  Serve();
  auto s = Open4();
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->Write(Datagram("127.0.0.1", echo.port(), "a")).err);
  ASSERT_TRUE(ReadPageRecord(*s).ok());
  ASSERT_FALSE(s->Reset("ECANCELED"));
  ASSERT_TRUE(Served());
  EXPECT_TRUE(LastLog().ends_with(": closed, 1 sent, 1 received, 0 dropped")) << LastLog();
}

TEST_F(UdpTest, EvictedPeersAreIgnored) {
  LoopbackPeer echo(true), first;
  ASSERT_TRUE(echo.ok() && first.ok());
  Serve();
  auto s = Open4();
  ASSERT_TRUE(s);
  uint16_t port = static_cast<uint16_t>(std::stoi(s->OpenedPayload().substr(22)));
  // `first`, then 4094 loopback addresses nobody listens on at its port,
  // then the echo server: a full table, `first` least recently used.
  std::string burst = Datagram("127.0.0.1", first.port(), "1");
  for (int i = 0; i < 4094; ++i) {
    burst += Datagram(fmt::format("127.0.{}.{}", 1 + i / 250, 1 + i % 250), first.port(), "");
  }
  ASSERT_FALSE(s->Write(burst).err);
  ASSERT_TRUE(first.Recv());
  // Known until the next new peer evicts it. Each echo of "sync" queues
  // behind what `first` sent before it.
  ASSERT_TRUE(first.SendTo(port, "kept"));
  ASSERT_FALSE(s->Write(Datagram("127.0.0.1", echo.port(), "sync")).err);
  auto r = ReadPageRecord(*s);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->payload, "kept");
  r = ReadPageRecord(*s);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->payload, "sync");
  // Only sends make a peer recently used, not its replies: a new peer
  // evicts `first` (done once the echo of "evicted" is back).
  ASSERT_FALSE(s->Write(Datagram("127.0.20.1", first.port(), "") + Datagram("127.0.0.1", echo.port(), "evicted")).err);
  r = ReadPageRecord(*s);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->payload, "evicted");
  ASSERT_TRUE(first.SendTo(port, "lost"));
  ASSERT_FALSE(s->Write(Datagram("127.0.0.1", echo.port(), "sync")).err);
  r = ReadPageRecord(*s);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->payload, "sync");
  ASSERT_FALSE(s->CloseWrite());
  EXPECT_TRUE(base::Is(ReadPageRecord(*s).error(), base::ErrEOF));
  ASSERT_TRUE(Served());
  EXPECT_TRUE(LastLog().ends_with(": closed, 4099 sent, 4 received, 0 dropped")) << LastLog();
}

TEST_F(UdpTest, AFullDescriptorTableRefusesTheOpen) {
  if (!testkit::kDescriptorExhaustionTestable) GTEST_SKIP() << "sanitizer checks need free descriptors";
  Serve();
  // Enough open that the limit below leaves the pages' pool room: the
  // table is full before the link's share is.
  std::vector<int> fillers;
  for (int i = 0; i < 2 * static_cast<int>(link::kDescriptorReserve); ++i) {
    fillers.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }
  base::Result<std::shared_ptr<link::Stream>> refused = base::Error::New("not opened");
  {
    testkit::NoNewDescriptors full;
    ASSERT_TRUE(full.ok());
    refused = Open(R"({"kind":"udp","family":4})");
  }
  for (int fd : fillers) ::close(fd);
  // Out of descriptors, not out of networks.
  EXPECT_EQ(refusal(refused), "EMFILE: list network interfaces: too many open files");
  ASSERT_TRUE(Served());
  Serve();
  EXPECT_TRUE(Open4());
}

// A page's sockets come from its link's share of descriptors: a page that
// uses its share up is refused, while another link still opens its
// streams; and pages over however many links leave the program its reserve.
TEST_F(UdpTest, SocketsComeFromTheLinksShareOfDescriptors) {
  testkit::DescriptorLimit limit;
  Serve();
  // Half the limit is less than the reserve the program keeps.
  ASSERT_TRUE(limit.Above(300));
  ASSERT_EQ(link::DescriptorsTaken(), 0u);
  // Opens sockets on `page` until one is refused; returns the refusal.
  auto fill = [&](link::Link& page, std::vector<std::shared_ptr<link::Stream>>& open) {
    for (;;) {
      auto s = page.Open(base::Context::Background(), R"({"kind":"udp","family":4})");
      if (!s.ok()) return refusal(s);
      open.push_back(*s);
      if (open.size() > 100000u) return std::string("never refused");
    }
  };
  std::vector<std::shared_ptr<link::Stream>> first;
  EXPECT_EQ(fill(*pair.page, first), "EMFILE: too many open files");
  ASSERT_FALSE(first.empty());

  // Another page is not held back by the first.
  std::vector<link::testing::LinkPair> others;
  std::vector<std::shared_ptr<link::Stream>> open;
  for (int i = 0; i < 10; ++i) {
    auto other = Pair();
    if (!other) break;
    others.push_back(std::move(*other));
    std::vector<std::shared_ptr<link::Stream>> its;
    std::string refused = fill(*others.back().page, its);
    EXPECT_EQ(refused, "EMFILE: too many open files");
    if (i == 0) EXPECT_EQ(its.size(), first.size()) << "the second link had less room than the first";
    if (its.empty()) break;
    open.insert(open.end(), its.begin(), its.end());
  }
  // However many links took what they could, the program still opens what
  // it needs.
  std::vector<int> fds;
  for (int i = 0; i < 200; ++i) {
    if (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0) fds.push_back(fd);
  }
  EXPECT_EQ(fds.size(), 200u);
  for (int fd : fds) ::close(fd);
  // A stream that ends gives its place back to its link.
  ASSERT_FALSE(first.back()->CloseWrite());
  first.pop_back();
  ASSERT_TRUE(testkit::WaitUntil(
      [&] {
        auto s = Open(R"({"kind":"udp","family":4})");
        if (s.ok()) first.push_back(*s);
        return s.ok();
      },
      "the ended stream's place to come back"));
}

TEST_F(UdpTest, OpenSocketsCostOneDescriptorAndNoThread) {
  LoopbackPeer echo(true);
  ASSERT_TRUE(echo.ok());
  Serve();
  auto used = [&]() -> std::shared_ptr<link::Stream> {
    auto s = Open4();
    if (!s) return nullptr;
    EXPECT_FALSE(s->Write(Datagram("127.0.0.1", echo.port(), "ping")).err);
    auto r = ReadPageRecord(*s);
    EXPECT_TRUE(r.ok() && r->payload == "ping");
    return s;
  };
  // One stream first, so that whatever starts once has started.
  auto first = used();
  ASSERT_TRUE(first);
  ASSERT_FALSE(first->CloseWrite());
  ASSERT_TRUE(Served());

  const int threads = threadCount(), fds = fdCount();
  constexpr int kStreams = 200;
  std::vector<std::shared_ptr<link::Stream>> open;
  for (int i = 0; i < kStreams; ++i) {
    auto s = used();
    ASSERT_TRUE(s);
    open.push_back(s);
  }
  EXPECT_LE(threadCount() - threads, 3);
  int grown = fdCount() - fds;
  EXPECT_GE(grown, kStreams - 4);
  EXPECT_LE(grown, kStreams + 4);
  for (const auto& s : open) {
    EXPECT_FALSE(s->CloseWrite());
    EXPECT_TRUE(base::Is(ReadPageRecord(*s).error(), base::ErrEOF));
  }
}

}  // namespace
}  // namespace zelk::caps::udp
