// Pipe between a node-side stream and a scripted connection, with a scripted
// page that sees every frame the node sends.
#include "caps/tcp/pipe.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "loop/clock.h"
#include "loop/loop.h"
#include "loop/wait.h"

#include "link/link_fixture_test.h"
#include "testkit/wait.h"

namespace zelk::caps::tcp {
namespace {

using namespace std::chrono_literals;
using link::FrameType;

// What a scripted connection saw and what it answers; shared with the test
// because Pipe destroys the connection. The test thread changes it while
// Pipe's task waits on it.
struct Script {
  std::mutex mu;
  std::vector<std::shared_ptr<loop::Waker>> waiters;
  // Each read takes the next entry; with none, reads wait.
  std::deque<std::pair<std::string, base::Error>> reads;
  bool canCloseWrite = true;
  base::Error writeErr;
  bool blockWrites = false;
  std::chrono::milliseconds writeDelay{0};

  std::string written;
  bool closedWrite = false;
  bool closed = false;

  void Read(std::string bytes, base::Error err = {}) {
    std::lock_guard lock(mu);
    reads.emplace_back(std::move(bytes), std::move(err));
    loop::WakeAll(waiters);
  }
  std::string Written() {
    std::lock_guard lock(mu);
    return written;
  }
  bool Closed() {
    std::lock_guard lock(mu);
    return closed;
  }
  bool ClosedWrite() {
    std::lock_guard lock(mu);
    return closedWrite;
  }
  void Close() {
    std::lock_guard lock(mu);
    closed = true;
    loop::WakeAll(waiters);
  }
  // Waits until pred() holds (true) or `until` passes (false); pred runs
  // under the lock.
  template <class Pred>
  loop::Task<bool> Until(Pred pred, std::optional<loop::TimePoint> until = std::nullopt) {
    for (;;) {
      auto w = std::make_shared<loop::Waker>();
      {
        std::lock_guard lock(mu);
        if (pred()) co_return true;
        if (until && std::chrono::steady_clock::now() >= *until) co_return false;
        waiters.push_back(w);
      }
      co_await w->Wait(until);
    }
  }
};

class ScriptedConnection : public Connection {
 public:
  explicit ScriptedConnection(std::shared_ptr<Script> s) : s_(std::move(s)) {}

  loop::Task<link::IOResult> Read(std::span<uint8_t> buffer) override {
    co_await s_->Until([this] { return s_->closed || !s_->reads.empty(); });
    std::lock_guard lock(s_->mu);
    if (s_->closed) co_return link::IOResult{0, base::ErrNetClosed};
    auto [bytes, err] = std::move(s_->reads.front());
    s_->reads.pop_front();
    EXPECT_LE(bytes.size(), buffer.size());
    std::copy(bytes.begin(), bytes.end(), buffer.begin());
    co_return link::IOResult{bytes.size(), err};
  }
  loop::Task<base::Error> Write(std::span<const uint8_t> data) override {
    if (s_->writeDelay > 0ms)
      co_await s_->Until([this] { return s_->closed; }, std::chrono::steady_clock::now() + s_->writeDelay);
    co_await s_->Until([this] { return s_->closed || !s_->blockWrites; });
    std::lock_guard lock(s_->mu);
    if (s_->closed) co_return base::ErrNetClosed;
    if (s_->writeErr) co_return s_->writeErr;
    s_->written.append(data.begin(), data.end());
    co_return base::Error();
  }
  bool CanCloseWrite() const override { return s_->canCloseWrite; }
  base::Error CloseWrite() override {
    std::lock_guard lock(s_->mu);
    s_->closedWrite = true;
    return {};
  }
  base::Error Close() override {
    s_->Close();
    return {};
  }

 private:
  std::shared_ptr<Script> s_;
};

class PipeTest : public link::NodeLinkTest {
 public:
  // Opens stream 1 from the page, accepts it and starts Pipe over `script`.
  void Run(PipeOptions opts = {}) {
    Start();
    std::tie(stream, ch) = Established(1);
    ASSERT_TRUE(stream);
    loop::Spawn(Pipe(stream, std::make_unique<ScriptedConnection>(script), opts),
                [r = returned](base::Error) { r->Close(); });
  }
  void TearDown() override {
    if (stream && !Returned()) {
      ADD_FAILURE() << "Pipe still running";
      script->Close();
      (void)stream->Reset("ECONNRESET");
      EXPECT_TRUE(Returned());
    }
    NodeLinkTest::TearDown();
  }
  bool Returned(std::chrono::milliseconds timeout = 5s) {
    return base::WaitAny({returned->Token()}, std::chrono::steady_clock::now() + timeout) == 0;
  }
  void Expect(FrameType type, std::string_view payload) {
    auto f = peer->NextFrame(ch);
    ASSERT_TRUE(f) << "no frame, want type " << int(type) << " " << payload;
    EXPECT_EQ(f->type, type) << f->payload;
    EXPECT_EQ(f->payload, payload);
  }
  void Credit(uint32_t n) {
    auto f = peer->NextFrame(ch);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type, FrameType::kCredit);
    ASSERT_EQ(f->payload.size(), 4u);
    uint32_t got = 0;
    for (unsigned char c : f->payload) got = got << 8 | c;
    EXPECT_EQ(got, n);
  }

  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::shared_ptr<link::Stream> stream;
  std::shared_ptr<link::DataChannel> ch;
  std::shared_ptr<base::Signal> returned = std::make_shared<base::Signal>();
};

TEST_F(PipeTest, BytesReadWithTheEndReachThePageBeforeEnd) {
  script->Read("hel");
  script->Read("lo", base::ErrEOF);
  Run();
  Expect(FrameType::kData, "hel");
  Expect(FrameType::kData, "lo");
  Expect(FrameType::kEnd, "");
  // The page may still send; its END then half-closes the connection and
  // finishes the stream.
  peer->SendFrame(ch, FrameType::kData, 1, "late");
  peer->SendFrame(ch, FrameType::kEnd, 1);
  ASSERT_TRUE(Returned());
  EXPECT_EQ(script->Written(), "late");
  EXPECT_TRUE(script->ClosedWrite());
  EXPECT_TRUE(script->Closed());
  EXPECT_FALSE(stream->Err());
}

TEST_F(PipeTest, BytesReadWithAnErrorReachThePageBeforeTheReset) {
  script->Read("partial", base::Wrap(base::FromErrno(ECONNRESET), "read tcp 127.0.0.1:80"));
  Run();
  Expect(FrameType::kData, "partial");
  Expect(FrameType::kReset, "ECONNRESET: read tcp 127.0.0.1:80: connection reset by peer");
  ASSERT_TRUE(Returned());
  EXPECT_TRUE(script->Closed());
}

TEST_F(PipeTest, PageDataIsWrittenAndCreditedAndItsEndHalfCloses) {
  Run();
  peer->SendFrame(ch, FrameType::kData, 1, "abc");
  Credit(3);
  peer->SendFrame(ch, FrameType::kData, 1, "defgh");
  Credit(5);
  peer->SendFrame(ch, FrameType::kEnd, 1);
  EXPECT_TRUE(testkit::WaitUntil([&] { return script->ClosedWrite(); }, "the server's side to be closed"));
  EXPECT_EQ(script->Written(), "abcdefgh");
  // The server can still answer until it closes.
  EXPECT_FALSE(script->Closed());
  script->Read("answer", base::ErrEOF);
  Expect(FrameType::kData, "answer");
  Expect(FrameType::kEnd, "");
  ASSERT_TRUE(Returned());
  EXPECT_TRUE(script->Closed());
}

TEST_F(PipeTest, ConnectionWithoutHalfCloseStaysOpenAfterThePagesEnd) {
  script->canCloseWrite = false;
  Run();
  peer->SendFrame(ch, FrameType::kData, 1, "q");
  Credit(1);
  peer->SendFrame(ch, FrameType::kEnd, 1);
  EXPECT_FALSE(Returned(200ms));
  EXPECT_FALSE(script->Closed());
  EXPECT_FALSE(script->ClosedWrite());
  script->Read("a", base::ErrEOF);
  Expect(FrameType::kData, "a");
  Expect(FrameType::kEnd, "");
  ASSERT_TRUE(Returned());
}

TEST_F(PipeTest, FailedConnectionWriteResetsTheStream) {
  script->writeErr = base::Wrap(base::FromErrno(EPIPE), "write tcp 127.0.0.1:80");
  Run();
  peer->SendFrame(ch, FrameType::kData, 1, "x");
  // The chunk's credit is returned before the reset.
  Credit(1);
  Expect(FrameType::kReset, "ECONNRESET: write tcp 127.0.0.1:80: broken pipe");
  ASSERT_TRUE(Returned());
  EXPECT_TRUE(script->Closed());
}

// A page that finishes the stream right after its last bytes still gets
// them delivered, although the connection takes its time with each write.
TEST_F(PipeTest, NormalFinishDeliversThePagesLastBytes) {
  script->writeDelay = 50ms;
  script->Read("", base::ErrEOF);
  Run();
  Expect(FrameType::kEnd, "");
  for (const char* part : {"one ", "two ", "three"}) peer->SendFrame(ch, FrameType::kData, 1, part);
  peer->SendFrame(ch, FrameType::kEnd, 1);
  ASSERT_TRUE(Returned());
  EXPECT_EQ(script->Written(), "one two three");
  EXPECT_TRUE(script->ClosedWrite());
  EXPECT_TRUE(script->Closed());
  EXPECT_FALSE(stream->Err());
}

// Both ENDs have passed, but the connection stopped taking the page's last
// bytes: after the linger Pipe closes it and returns.
TEST_F(PipeTest, NormalFinishGivesUpAfterTheLinger) {
  auto clock = std::make_shared<loop::ManualClock>();
  script->blockWrites = true;
  script->Read("", base::ErrEOF);
  Run({.linger = 10s, .clock = clock});
  Expect(FrameType::kEnd, "");
  peer->SendFrame(ch, FrameType::kData, 1, "never taken");
  peer->SendFrame(ch, FrameType::kEnd, 1);
  ASSERT_TRUE(testkit::WaitUntil([&] { return clock->Sleepers() > 0; }, "the linger to begin"));
  ASSERT_EQ(clock->Sleepers(), 1u);
  clock->Advance(10s - 1ms);
  EXPECT_FALSE(Returned(20ms)) << "gave up before the linger";
  clock->Advance(1ms);
  ASSERT_TRUE(Returned());
  EXPECT_TRUE(script->Closed());
  EXPECT_EQ(script->Written(), "");
  EXPECT_FALSE(stream->Err());
}

// The stream ends while both directions wait on a connection that neither
// sends nor reads: Pipe closes it and returns, sending nothing back.
TEST_F(PipeTest, StreamEndStopsBothDirections) {
  struct Case {
    const char* name;
    std::function<void(PipeTest&)> end;
    const char* reset;  // the stream's reset
  };
  const Case cases[] = {
      {"page reset", [](PipeTest& t) { t.peer->SendFrame(t.ch, FrameType::kReset, 1, "ECANCELED: gone"); },
       "stream reset (remote): ECANCELED: gone"},
      {"link closed", [](PipeTest& t) { (void)t.link->Close(); }, "stream reset (local): ECONNRESET: link closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script = std::make_shared<Script>();
    returned = std::make_shared<base::Signal>();
    script->blockWrites = true;
    Run();
    peer->SendFrame(ch, FrameType::kData, 1, "stuck");
    EXPECT_FALSE(Returned(100ms));
    c.end(*this);
    ASSERT_TRUE(Returned());
    EXPECT_TRUE(script->Closed());
    EXPECT_EQ(script->Written(), "");
    EXPECT_EQ(stream->Err().Text(), c.reset);
    // Nothing follows: neither credit for the unwritten chunk nor a reset.
    EXPECT_FALSE(peer->NextFrame(ch, 100ms));
    NodeLinkTest::TearDown();
  }
}
}  // namespace
}  // namespace zelk::caps::tcp
