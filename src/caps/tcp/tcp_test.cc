// The tcp handler over an in-memory link pair against loopback servers.
#include "caps/tcp/tcp.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "link/descriptors.h"
#include "link/testing/link_pair.h"
#include "policy/hosts.h"
#include "policy/policy.h"
#include "caps/tcp/testutil_test.h"
#include "testkit/tcp_servers.h"
#include "testkit/wait.h"

namespace zelk::caps::tcp {
namespace {

using namespace std::chrono_literals;
using testutil::fdCount;
using testutil::LoopbackServer;
using testutil::refusal;
using testutil::threadCount;

// A node-role link whose "tcp" streams go to a handler, and its page.
class TcpTest : public ::testing::Test {
 protected:
  // Serves with `handler`; each stream's end of service is counted.
  void Serve(link::Handler handler) {
    link::Options node, page;
    node.Hello.Caps = {"net"};
    // Handler tasks may end after the pair is dropped: each pair has a
    // signal of its own that they keep alive.
    auto done = served = std::make_shared<base::Signal>();
    node.Handlers["tcp"] = [done, handler](base::Context ctx, std::shared_ptr<link::Stream> s) -> loop::Task<void> {
      co_await handler(ctx, std::move(s));
      done->Close();
    };
    auto p = link::testing::NewMemoryLinkPair(std::move(node), std::move(page));
    ASSERT_TRUE(p.ok()) << p.error();
    pair = std::move(*p);
  }
  void Serve(policy::Dialer dialer) { Serve(Handler(std::move(dialer), logs.Func())); }
  void Serve() { Serve(LocalDialer()); }

  // The dialer of a local node whose hosts file names this machine
  // "loopback.test".
  static policy::Dialer LocalDialer(policy::Policy p = policy::Local({})) {
    auto d = policy::NewDialer(std::move(p));
    std::istringstream hosts("127.0.0.1 loopback.test\n");
    d.hosts = std::make_shared<const policy::Hosts>(*policy::ParseHosts(hosts));
    return d;
  }

  base::Result<std::shared_ptr<link::Stream>> Open(std::string_view host, int port) {
    return Open(fmt::format(R"({{"kind":"tcp","host":"{}","port":{}}})", host, port));
  }
  base::Result<std::shared_ptr<link::Stream>> Open(std::string_view payload) {
    return pair.page->Open(base::Context::Background(), payload);
  }
  bool Served(std::chrono::milliseconds timeout = 5s) {
    return base::WaitAny({served->Token()}, std::chrono::steady_clock::now() + timeout) == 0;
  }

  // Outlives the pair, whose handler tasks log to it.
  testutil::Lines logs;
  // Closed when a stream of the latest pair has been served.
  std::shared_ptr<base::Signal> served;
  link::testing::LinkPair pair;
};

TEST_F(TcpTest, RefusesOpensWithoutHostAndPort) {
  Serve();
  const char* payloads[] = {
      R"({"kind":"tcp","host":"127.0.0.1","port":0})",
      R"({"kind":"tcp","host":"127.0.0.1","port":65536})",
      R"({"kind":"tcp","host":"127.0.0.1","port":-1})",
      R"({"kind":"tcp","host":"127.0.0.1","port":"80"})",
      R"({"kind":"tcp","host":"127.0.0.1","port":80.5})",
      R"({"kind":"tcp","host":"127.0.0.1"})",
      R"({"kind":"tcp","host":"","port":80})",
      R"({"kind":"tcp","port":80})",
      R"({"kind":"tcp","host":["127.0.0.1"],"port":80})",
  };
  for (const char* p : payloads) {
    EXPECT_EQ(refusal(Open(p)), "EPROTO: tcp OPEN needs host and port") << p;
  }
  EXPECT_TRUE(logs.All().empty());
}

TEST_F(TcpTest, ConnectsAndCopiesBothWays) {
  struct Case {
    const char* listen;
    const char* host;
    const char* addrPrefix;  // how both ends appear in OPENED
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", "127.0.0.1:"},
      {"127.0.0.1", "loopback.test", "127.0.0.1:"},
      {"::1", "[::1]", "[::1]:"},
      {"::1", "::1", "[::1]:"},
  };
  Serve();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    LoopbackServer server(c.listen, testutil::Echo);
    if (!server.ok()) GTEST_SKIP() << "no " << c.listen << " on this machine";
    auto s = Open(c.host, server.port());
    ASSERT_TRUE(s.ok()) << s.error();
    auto opened = (*s)->OpenedPayload();
    EXPECT_NE(opened.find(fmt::format(R"("remoteAddr":"{}{}")", c.addrPrefix, server.port())), std::string::npos)
        << opened;
    EXPECT_NE(opened.find(fmt::format(R"("localAddr":"{})", c.addrPrefix)), std::string::npos) << opened;
    ASSERT_FALSE((*s)->Write(std::string_view("ping")).err);
    ASSERT_FALSE((*s)->CloseWrite());
    auto [got, err] = testutil::ReadAll(**s);
    EXPECT_EQ(got, "ping");
    EXPECT_TRUE(base::Is(err, base::ErrEOF)) << err;
    EXPECT_EQ(base::WaitAny({(*s)->Done().Token()}, std::chrono::steady_clock::now() + 5s), 0);
    EXPECT_FALSE((*s)->Err());
  }
}

// Connections come from the link's share of descriptors: past it the page
// is told so, and nothing is dialled.
TEST_F(TcpTest, AUsedUpShareOfDescriptorsRefusesWithEMFILE) {
  LoopbackServer server("127.0.0.1", testutil::Echo);
  ASSERT_TRUE(server.ok());
  Serve();
  const auto share = link::DescriptorsOf(pair.node);
  {
    auto all = share->Take(link::LinkDescriptorShare());
    ASSERT_TRUE(all.ok()) << all.error();
    EXPECT_EQ(refusal(Open("127.0.0.1", server.port())), "EMFILE: too many open files");
  }
  auto s = Open("127.0.0.1", server.port());
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(share->Taken(), 1u);
  ASSERT_FALSE((*s)->CloseWrite());
  (void)testutil::ReadAll(**s);
  EXPECT_TRUE(testkit::WaitUntil([&] { return share->Taken() == 0; }, "the connection's place to come back"));
}

TEST_F(TcpTest, ConnectFailuresResetWithTheirCode) {
  testutil::RefusingPort refusing;
  ASSERT_TRUE(refusing.ok());
  auto local = LocalDialer();

  policy::Rules deny;
  ASSERT_FALSE(deny.Set("127.0.0.1"));
  auto denying = LocalDialer(policy::Local({}).With({}, deny));

  auto unknown = local;
  unknown.base.lookup = [](const base::Context&, std::string_view,
                           std::string_view host) -> base::Result<std::vector<policy::Addr>> {
    return policy::NotFound(host);
  };

  struct Case {
    const char* name;
    link::Handler handler;
    std::string host;
    int port;
    const char* code;
  };
  const Case cases[] = {
      {"refused", Handler(local, logs.Func()), "127.0.0.1", refusing.port(), "ECONNREFUSED"},
      {"denied", Handler(denying, logs.Func()), "127.0.0.1", refusing.port(), "EACCES"},
      {"denied by name", Handler(denying, logs.Func()), "loopback.test", refusing.port(), "EACCES"},
      {"not found", Handler(unknown, logs.Func()), "nowhere.invalid", 80, "ENOTFOUND"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.Clear();
    Serve(c.handler);
    std::string reason = refusal(Open(c.host, c.port));
    ASSERT_TRUE(reason.starts_with(std::string(c.code) + ": ")) << reason;
    ASSERT_TRUE(Served());
    // The log line carries the address, the code and the same error text.
    EXPECT_EQ(logs.All(), std::vector<std::string>{fmt::format("tcp {}:{}: {}", c.host, c.port, reason)});
    pair = {};
  }
}

// A lookup that never answers and then reports no time-out of its own:
// only the 30 s connect limit, read on the handler's clock, makes it
// "ETIMEDOUT", and not a moment before.
TEST_F(TcpTest, ConnectLimitEndsAStalledConnectOnTheClock) {
  auto clock = std::make_shared<loop::ManualClock>();
  auto stalled = LocalDialer();
  auto lookupStarted = std::make_shared<base::Signal>();
  stalled.base.lookup = [lookupStarted](const base::Context& ctx, std::string_view,
                                        std::string_view) -> base::Result<std::vector<policy::Addr>> {
    lookupStarted->Close();
    ctx.SleepFor(1h);
    return base::Error::New("lookup stalled");
  };
  Serve(HandlerWithOptions(stalled, logs.Func(), Options{.clock = clock}));
  std::string reason;
  std::jthread opener([&] { reason = refusal(Open("slow.invalid", 80)); });
  ASSERT_EQ(base::WaitAny({lookupStarted->Token()}, std::chrono::steady_clock::now() + 5s), 0);
  clock->Advance(kConnectTimeout - 1ms);
  EXPECT_FALSE(Served(50ms)) << "gave up before the connect limit";
  clock->Advance(1ms);
  ASSERT_TRUE(Served());
  opener.join();
  EXPECT_TRUE(reason.starts_with("ETIMEDOUT: ")) << reason;
  EXPECT_EQ(logs.All(), std::vector<std::string>{"tcp slow.invalid:80: " + reason});
}

TEST_F(TcpTest, StreamEndingDuringConnectAbandonsIt) {
  auto dialer = policy::NewDialer(policy::Local({}));
  base::Signal lookupStarted, lookupEnded;
  dialer.base.lookup = [&](const base::Context& ctx, std::string_view,
                           std::string_view host) -> base::Result<std::vector<policy::Addr>> {
    lookupStarted.Close();
    ctx.SleepFor(1h);
    lookupEnded.Close();
    return base::Wrap(ctx.Err(), fmt::format("lookup {}", host));
  };
  Serve(dialer);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread opener([&, ctx = ctx] {
    auto s = pair.page->Open(ctx, R"({"kind":"tcp","host":"slow.invalid","port":80})");
    EXPECT_FALSE(s.ok());
  });
  ASSERT_EQ(base::WaitAny({lookupStarted.Token()}, std::chrono::steady_clock::now() + 5s), 0);
  cancel.Cancel();  // the page gives up: its stream is reset
  ASSERT_TRUE(Served());
  // The dial stops waiting at once; the lookup, which sees the same
  // context, ends on its worker soon after.
  EXPECT_TRUE(testkit::WaitUntil([&] { return lookupEnded.Closed(); }, "the abandoned lookup to end"));
  auto lines = logs.All();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("tcp slow.invalid:80: ECONNREFUSED: ")) << lines[0];
  EXPECT_NE(lines[0].find("context canceled"), std::string::npos) << lines[0];
}

TEST_F(TcpTest, ServerClosesFirst) {
  std::string serverGot;
  LoopbackServer server("127.0.0.1", [&](int fd) {
    testutil::WriteAll(fd, "hello");
    ::shutdown(fd, SHUT_WR);
    serverGot = testutil::ReadAll(fd);
  });
  Serve();
  auto s = Open("127.0.0.1", server.port());
  ASSERT_TRUE(s.ok()) << s.error();
  auto [got, err] = testutil::ReadAll(**s);
  EXPECT_EQ(got, "hello");
  EXPECT_TRUE(base::Is(err, base::ErrEOF)) << err;
  // The page can still send after the server's end.
  ASSERT_FALSE((*s)->Write(std::string_view("bye")).err);
  ASSERT_FALSE((*s)->CloseWrite());
  ASSERT_TRUE(Served());
  server.Join();
  EXPECT_EQ(serverGot, "bye");
  EXPECT_FALSE((*s)->Err());
}

TEST_F(TcpTest, PageEndsFirst) {
  LoopbackServer server("127.0.0.1", [](int fd) {
    std::string got = testutil::ReadAll(fd);
    testutil::WriteAll(fd, "got " + got);
  });
  Serve();
  auto s = Open("127.0.0.1", server.port());
  ASSERT_TRUE(s.ok()) << s.error();
  ASSERT_FALSE((*s)->Write(std::string_view("ping")).err);
  ASSERT_FALSE((*s)->CloseWrite());
  auto [got, err] = testutil::ReadAll(**s);
  EXPECT_EQ(got, "got ping");
  EXPECT_TRUE(base::Is(err, base::ErrEOF)) << err;
  ASSERT_TRUE(Served());
}

// The page resets while its data waits for a server that does not read:
// the connection is closed at once and the handler ends.
TEST_F(TcpTest, PageResetClosesTheConnection) {
  base::Signal release;
  std::atomic<bool> sawEnd{false};
  LoopbackServer server(
      "127.0.0.1",
      [&](int fd) {
        release.Wait();
        bool ended = false;
        testutil::ReadAll(fd, &ended);  // what was buffered, then the end
        sawEnd = ended;
      },
      /*rcvbuf=*/4096);
  Serve();
  auto s = Open("127.0.0.1", server.port());
  ASSERT_TRUE(s.ok()) << s.error();
  std::jthread writer([s = *s] {
    std::string chunk(64 * 1024, 'x');
    while (!s->Write(chunk).err) {
    }
  });
  // Long enough for the socket buffers to fill and the copy to block.
  EXPECT_FALSE(Served(1s));
  ASSERT_FALSE((*s)->Reset("ECANCELED"));
  EXPECT_TRUE(Served());
  release.Close();
  server.Join();
  EXPECT_TRUE(sawEnd);
  EXPECT_EQ((*s)->Err().Text(), "stream reset (local): ECANCELED");
}

// Both ENDs have passed while the page's last bytes wait for a server that
// has stopped reading: the connection is given up after the linger instead
// of holding the stream's teardown for ever.
TEST_F(TcpTest, FinishedStreamGivesUpOnAServerThatStopsReading) {
  base::Signal release;
  LoopbackServer server(
      "127.0.0.1",
      [&](int fd) {
        ::shutdown(fd, SHUT_WR);
        release.Wait();
      },
      /*rcvbuf=*/4096);
  ASSERT_TRUE(server.ok());
  auto dialer = LocalDialer();
  dialer.base.control = [](std::string_view, std::string_view, int fd) {
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    return base::Error();
  };
  auto clock = std::make_shared<loop::ManualClock>();
  Serve(HandlerWithOptions(dialer, logs.Func(), Options{.linger = 10s, .clock = clock}));
  auto s = Open("127.0.0.1", server.port());
  ASSERT_TRUE(s.ok()) << s.error();
  auto [got, err] = testutil::ReadAll(**s);
  EXPECT_TRUE(base::Is(err, base::ErrEOF)) << err;
  // More than the window and both socket buffers hold: the write stops.
  const std::string data(1 << 20, 'x');
  (*s)->SetWriteDeadline(std::chrono::steady_clock::now() + 500ms);
  auto w = (*s)->Write(data);
  ASSERT_TRUE(base::Is(w.err, base::ErrTimeout)) << w.err;
  ASSERT_FALSE((*s)->CloseWrite());
  // The connect limit's wait stays registered on the clock; the linger's
  // joins it once both ends have passed.
  ASSERT_TRUE(testkit::WaitUntil([&] { return clock->Sleepers() >= 2; }, "the linger to begin"));
  ASSERT_EQ(clock->Sleepers(), 2u);
  clock->Advance(10s - 1ms);
  EXPECT_FALSE(Served(50ms)) << "gave up before the linger";
  clock->Advance(1ms);
  EXPECT_TRUE(Served());
  EXPECT_FALSE((*s)->Err());
  release.Close();
}

// Open streams cost one descriptor each (the connection) and no thread.
TEST_F(TcpTest, OpenStreamsCostOneDescriptorAndNoThread) {
  auto started = testkit::EchoServer::Start();
  ASSERT_TRUE(started.ok()) << started.error();
  testkit::EchoServer& server = **started;
  Serve();
  auto echoed = [&]() -> std::shared_ptr<link::Stream> {
    auto s = Open("127.0.0.1", server.port());
    EXPECT_TRUE(s.ok()) << s.error();
    if (!s.ok()) return nullptr;
    EXPECT_FALSE((*s)->Write(std::string_view("ping")).err);
    uint8_t buf[4];
    size_t got = 0;
    while (got < sizeof buf) {
      auto r = (*s)->Read(std::span<uint8_t>(buf + got, sizeof buf - got));
      got += r.n;
      if (r.err) break;
    }
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got), "ping");
    return *s;
  };
  auto end = [](const std::shared_ptr<link::Stream>& s) {
    EXPECT_FALSE(s->CloseWrite());
    auto [rest, err] = testutil::ReadAll(*s);
    EXPECT_TRUE(base::Is(err, base::ErrEOF)) << err;
    EXPECT_EQ(base::WaitAny({s->Done().Token()}, std::chrono::steady_clock::now() + 5s), 0);
  };
  // One stream first, so that whatever starts once has started.
  auto first = echoed();
  ASSERT_TRUE(first);
  end(first);
  ASSERT_TRUE(Served());

  const int threads = threadCount(), fds = fdCount();
  constexpr int kStreams = 200;
  std::vector<std::shared_ptr<link::Stream>> open;
  for (int i = 0; i < kStreams; ++i) {
    auto s = echoed();
    ASSERT_TRUE(s);
    open.push_back(s);
  }
  EXPECT_LE(threadCount() - threads, 3);
  // Ours and the server's end of each connection; a descriptor still closing
  // when the count before was taken may be gone now.
  int grown = fdCount() - fds;
  EXPECT_GE(grown, 2 * kStreams - 8);
  EXPECT_LE(grown, 2 * kStreams + 8);
  for (const auto& s : open) end(s);
}

}  // namespace
}  // namespace zelk::caps::tcp
