#include "policy/conn.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "testkit/no_descriptors.h"
#include "testkit/wait.h"

namespace zelk::policy {
namespace {

using namespace std::chrono_literals;

// A connected pair: our Conn and the raw peer socket.
struct Pair {
  Conn conn;
  int peer = -1;
  explicit Pair(std::shared_ptr<loop::Clock> clock = nullptr) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    conn = Conn(fds[0], "tcp", std::move(clock));
    peer = fds[1];
  }
  ~Pair() { ::close(peer); }
};

// Without its wake-ups a blocked Read could never be ended by Close: a Conn
// made while no descriptor is free fails every wait at once and says why.
TEST(ConnTest, WaitsFailWhenWakeUpsCouldNotBeMade) {
  if (!testkit::kDescriptorExhaustionTestable) GTEST_SKIP() << "sanitizer checks need free descriptors";
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  Conn conn;
  {
    testkit::NoNewDescriptors full;
    ASSERT_TRUE(full.ok());
    conn = Conn(fds[0], "tcp");
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
  std::byte buf[8];
  auto r = conn.Read(ctx, buf);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(base::IsTimeout(r.error())) << r.error();
  EXPECT_NE(r.error().Text().find("eventfd: too many open files"), std::string::npos) << r.error();
  EXPECT_EQ(base::ErrnoOf(r.error()), EMFILE);
  // Data already there is still read.
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  auto ok = conn.Read(ctx, buf);
  EXPECT_TRUE(ok.ok()) << ok.error();
  ::close(fds[1]);
}

TEST(ConnTest, ReadDeadlineFailsWithTimeoutAndCanBeCleared) {
  Pair p;
  std::byte buf[8];
  p.conn.SetReadDeadline(std::chrono::steady_clock::now() + 100ms);
  auto start = std::chrono::steady_clock::now();
  auto r = p.conn.Read(buf);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::IsTimeout(r.error())) << r.error();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);

  p.conn.SetReadDeadline({});
  ASSERT_EQ(::write(p.peer, "x", 1), 1);
  auto ok = p.conn.Read(buf);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(*ok, 1u);
}

// Deadlines are read on the Conn's clock: on a hand-stepped one a blocked
// read ends only once the clock is moved past its deadline, a context's
// deadline still being real time.
TEST(ConnTest, DeadlinesAreReadOnTheConnsClock) {
  auto clock = std::make_shared<loop::ManualClock>();
  Pair p(clock);
  p.conn.SetReadDeadline(clock->Now() + 1h);
  std::byte buf[8];
  auto r = std::async(std::launch::async, [&] { return p.conn.Read(buf); });
  EXPECT_EQ(r.wait_for(50ms), std::future_status::timeout);
  clock->Advance(1h);
  ASSERT_EQ(r.wait_for(testkit::kWait), std::future_status::ready);
  auto ended = r.get();
  ASSERT_FALSE(ended.ok());
  EXPECT_TRUE(base::IsTimeout(ended.error())) << ended.error();

  p.conn.SetReadDeadline(clock->Now() + 1h);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
  auto byContext = p.conn.Read(ctx, buf);
  ASSERT_FALSE(byContext.ok());
  EXPECT_TRUE(base::Is(byContext.error(), base::ErrDeadlineExceeded)) << byContext.error();
}

TEST(ConnTest, DeadlineSetWhileBlockedTakesEffect) {
  Pair p;
  std::jthread setter([&] {
    // A late deadline, so the read is blocked when it comes.
    std::this_thread::sleep_for(100ms);
    p.conn.SetReadDeadline(std::chrono::steady_clock::now());
  });
  std::byte buf[8];
  auto r = p.conn.Read(buf);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::IsTimeout(r.error())) << r.error();
}

TEST(ConnTest, CloseFromAnotherThreadFailsBlockedRead) {
  Pair p;
  std::jthread closer([&] {
    // A late close, so the read is blocked when it comes.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(p.conn.Close());
  });
  std::byte buf[8];
  auto r = p.conn.Read(buf);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::ErrNetClosed)) << r.error();
  closer.join();
  EXPECT_TRUE(base::Is(p.conn.Close(), base::ErrNetClosed));
  EXPECT_TRUE(base::Is(p.conn.Write(std::as_bytes(std::span("x", 1))).error(), base::ErrNetClosed));
  EXPECT_EQ(p.conn.fd(), -1);
  // The peer sees the connection end.
  char c;
  EXPECT_EQ(::read(p.peer, &c, 1), 0);
}

TEST(ConnTest, ContextCancelEndsBlockedReadAndWrite) {
  Pair p;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread canceller([&cancel] {
    // A late cancel, so the read is blocked when it comes.
    std::this_thread::sleep_for(100ms);
    cancel.Cancel();
  });
  std::byte buf[8];
  auto r = p.conn.Read(ctx, buf);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error();

  // A write larger than the socket buffers blocks until the context ends.
  auto [wctx, wcancel] = base::WithTimeout(base::Context::Background(), 100ms);
  std::vector<std::byte> big(16 << 20);
  auto w = p.conn.Write(wctx, big);
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(base::IsTimeout(w.error())) << w.error();
}

TEST(ConnTest, PeerCloseIsEndOfInput) {
  Pair p;
  ASSERT_EQ(::write(p.peer, "ab", 2), 2);
  ::shutdown(p.peer, SHUT_WR);
  std::byte buf[8];
  auto r = p.conn.Read(buf);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 2u);
  auto eof = p.conn.Read(buf);
  ASSERT_FALSE(eof.ok());
  EXPECT_EQ(eof.error(), base::ErrEOF);
}

}  // namespace
}  // namespace zelk::policy
