#include "signal/stdio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "loop/clock.h"
#include "loop/loop.h"
#include "testkit/wait.h"

namespace zelk::signal {
namespace {

using namespace std::chrono_literals;

// Two pipes: the test writes what the transport reads and reads what it writes.
class StdioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(::pipe2(toConn_, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(fromConn_, O_CLOEXEC), 0);
  }
  void TearDown() override {
    conn_.reset();
    for (int* fd : {&toConn_[0], &toConn_[1], &fromConn_[0], &fromConn_[1]}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }
  void Start() {
    auto s = NewStdio(toConn_[0], fromConn_[1]);
    ASSERT_TRUE(s.ok()) << s.error();
    conn_ = std::move(*s);
  }
  void Feed(const std::string& text) {
    ASSERT_EQ(::write(toConn_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void EndInput() {
    ::close(toConn_[1]);
    toConn_[1] = -1;
  }
  // One line the transport wrote, without its newline.
  std::string ReadLine() {
    std::string line;
    char c;
    while (::read(fromConn_[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  base::Result<Message> RecvWithin(std::chrono::milliseconds d) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), d);
    return loop::BlockOn(conn_->Recv(ctx));
  }
  base::Error Send(Message m, std::chrono::milliseconds d = 10s) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), d);
    return loop::BlockOn(conn_->Send(ctx, std::move(m)));
  }

  // Sends `m` under a deadline `d` away on a hand-stepped clock: the send
  // still waits just before it and gives up with ErrDeadlineExceeded at it.
  void SendGivesUpAtItsDeadline(Message m, std::chrono::milliseconds d) {
    auto clock = std::make_shared<loop::ManualClock>();
    auto [ctx, cancel] = loop::WithDeadline(base::Context::Background(), clock->Now() + d, clock);
    const std::string t = m.t;
    auto sent = std::async(std::launch::async,
                           [this, ctx = ctx, m = std::move(m)] { return loop::BlockOn(conn_->Send(ctx, m)); });
    // The output must be stalled before time moves: a line the writer has
    // not begun when its deadline passes is simply never written.
    WaitOutputFull();
    clock->Advance(d - 1ms);
    EXPECT_EQ(sent.wait_for(50ms), std::future_status::timeout) << t << " gave up before its deadline";
    clock->Advance(1ms);
    base::Error err = sent.get();
    EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded)) << t << ": " << err;
  }

  // Waits (at most 10 s) until the unread output fills its pipe.
  void WaitOutputFull() {
    const int capacity = ::fcntl(fromConn_[0], F_GETPIPE_SZ);
    EXPECT_TRUE(testkit::WaitUntil(
        [&] {
          int queued = 0;
          return ::ioctl(fromConn_[0], FIONREAD, &queued) == 0 && queued >= capacity;
        },
        "the output to fill its pipe"));
  }

  int toConn_[2] = {-1, -1};
  int fromConn_[2] = {-1, -1};
  std::unique_ptr<Stdio> conn_;
};

TEST_F(StdioTest, SaysHelloFirstAndAgainOnTheOtherSidesHello) {
  Start();
  auto first = Parse(ReadLine());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->t, "hello");
  EXPECT_EQ(first->v, 1);
  EXPECT_EQ(first->nonce, conn_->Nonce());
  EXPECT_EQ(first->node, ProcessNodeID());

  std::string oldNonce = first->nonce;
  Feed(R"({"t":"hello"})"
       "\n");
  auto second = Parse(ReadLine());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->t, "hello");
  EXPECT_NE(second->nonce, oldNonce);

  // The old exchange's messages are stale now; the new one's pass.
  Feed(R"({"t":"offer","nonce":")" + oldNonce +
       R"(","sdp":"old"})"
       "\n");
  Feed("\n\r\nnot json\n{\"nonce\":\"x\"}\n");
  Feed(R"({"t":"offer","nonce":")" + second->nonce +
       R"(","sdp":"new"})"
       "\r\n");
  auto m = RecvWithin(5s);
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->sdp, "new");
}

TEST_F(StdioTest, SendChecksNonceAndType) {
  Start();
  std::string nonce = Parse(ReadLine())->nonce;
  EXPECT_FALSE(Send(Message{.t = "answer", .nonce = "stale"}));
  EXPECT_EQ(Send(Message{.t = "offer", .nonce = nonce}).Text(), "signal: the node does not send \"offer\"");
  ASSERT_FALSE(Send(Message{.t = "candidate", .nonce = nonce}));
  // Only the candidate was written: the stale answer left nothing behind.
  auto line = Parse(ReadLine());
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(line->t, "candidate");
}

TEST_F(StdioTest, QueuedMessagesSurviveTheEndOfInput) {
  Start();
  std::string nonce = Parse(ReadLine())->nonce;
  Feed(R"({"t":"candidate","nonce":")" + nonce +
       R"(","candidate":null})"
       "\n");
  // A last line without a newline still counts.
  Feed(R"({"t":"bye","nonce":")" + nonce + R"(","reason":"done"})");
  EndInput();
  auto a = RecvWithin(5s);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->t, "candidate");
  auto b = RecvWithin(5s);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->reason, "done");
  auto end = RecvWithin(5s);
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(base::Is(end.error(), base::ErrEOF));
}

TEST_F(StdioTest, RecvHonoursTheContextAndClose) {
  Start();
  auto timedOut = RecvWithin(50ms);
  ASSERT_FALSE(timedOut.ok());
  EXPECT_TRUE(base::Is(timedOut.error(), base::ErrDeadlineExceeded));
  EXPECT_FALSE(conn_->Close());
  EXPECT_FALSE(conn_->Close());
  auto closed = RecvWithin(5s);
  ASSERT_FALSE(closed.ok());
  EXPECT_TRUE(base::Is(closed.error(), ErrSignalClosed));
  EXPECT_EQ(closed.error().Text(), "signal: closed");
}

// Each line is judged by its own length, whether it comes first or after a
// short line (reads then fall at other places within it).
TEST_F(StdioTest, LineLimitIsEachLinesOwn) {
  struct Case {
    std::string before;
    std::size_t length;  // without the newline
    bool fits;
  };
  const std::size_t max = Stdio::kMaxLineBuffer;
  const Case cases[] = {
      {"", max - 1, true},    {"x\n", max - 1, true},    {"", max, false},          {"x\n", max, false},
      {"", 4'194'403, false}, {"x\n", 4'194'403, false}, {"\n\n\n", max - 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "before " << c.before.size() << " bytes, length " << c.length);
    TearDown();
    SetUp();
    Start();
    std::string nonce = Parse(ReadLine())->nonce;
    std::string text = c.before + std::string(c.length, 'x') + "\n" + R"({"t":"bye","nonce":")" + nonce +
                       R"("})"
                       "\n";
    std::thread writer([fd = toConn_[1], text] { (void)!::write(fd, text.data(), text.size()); });
    auto r = RecvWithin(20s);
    if (c.fits) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->t, "bye");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(base::Is(r.error(), ErrLineTooLong)) << r.error();
    }
    // A refused line leaves the writer blocked: its reader goes away.
    conn_.reset();
    ::close(toConn_[0]);
    toConn_[0] = -1;
    writer.join();
  }
}

// The reader stops at Close, also within input it has already read: a hello
// there is not answered and a message there is not queued.
TEST_F(StdioTest, CloseStopsTheReaderWithinItsBuffer) {
  Start();
  std::string nonce = Parse(ReadLine())->nonce;
  std::string text;
  for (std::size_t i = 0; i <= Stdio::kQueueCapacity; ++i) {
    text += R"({"t":"candidate","nonce":")" + nonce +
            R"(","candidate":null})"
            "\n";
  }
  text += R"({"t":"hello"})"
          "\n";
  Feed(text);
  // The reader now waits for room for the last candidate, the hello behind it.
  ASSERT_TRUE(testkit::WaitUntil([&] { return conn_->Queued() >= Stdio::kQueueCapacity; }, "a full queue"));
  EXPECT_FALSE(conn_->Close());
  for (std::size_t i = 0; i < Stdio::kQueueCapacity; ++i) ASSERT_TRUE(RecvWithin(5s).ok());
  auto end = RecvWithin(5s);
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(base::Is(end.error(), ErrSignalClosed)) << end.error();
  conn_.reset();
  ::close(fromConn_[1]);
  fromConn_[1] = -1;
  // The transport's copy of the output closes after it is gone; nothing more
  // was written.
  std::string rest;
  char buf[256];
  for (ssize_t n; (n = ::read(fromConn_[0], buf, sizeof buf)) > 0;) rest.append(buf, n);
  EXPECT_EQ(rest, "");
}

// Nobody reads the output: sends give up at their context's end, the
// reader goes on (a hello it owes waits its turn) and the owner can still
// close and destroy the transport.
TEST_F(StdioTest, AStalledOutputHoldsUpNeitherSendersNorTheReader) {
  Start();
  std::string nonce = Parse(ReadLine())->nonce;
  Message big{.t = "candidate", .nonce = nonce, .candidate = Candidate{.candidate = std::string(1 << 20, 'c')}};
  SendGivesUpAtItsDeadline(big, 1s);
  SendGivesUpAtItsDeadline(Message{.t = "bye", .nonce = nonce}, 2s);
  std::string hellos;
  for (int i = 0; i < 1000; ++i)
    hellos += R"({"t":"hello"})"
              "\n";
  Feed(hellos);
  EndInput();
  auto end = RecvWithin(10s);
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(base::Is(end.error(), base::ErrEOF)) << end.error();
  EXPECT_FALSE(conn_->Close());

  // Once the output moves again, one hello follows, with the last nonce:
  // the hellos owed meanwhile took each other's place.
  const std::string last = conn_->Nonce();
  std::string written;
  char buf[65536];
  while (written.find(last) == std::string::npos) {
    ssize_t n = ::read(fromConn_[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    written.append(buf, n);
  }
  conn_.reset();
  ::close(fromConn_[1]);
  fromConn_[1] = -1;
  for (ssize_t n; (n = ::read(fromConn_[0], buf, sizeof buf)) > 0;) written.append(buf, n);
  std::size_t count = 0;
  for (std::size_t at = 0; (at = written.find(R"("t":"hello")", at)) != std::string::npos; ++at) ++count;
  EXPECT_EQ(count, 1u);
}

// A regular file can be neither input nor output of epoll: both are served
// on the worker pool.
TEST_F(StdioTest, RegularFilesAsInputAndOutput) {
  std::FILE* in = std::tmpfile();
  std::FILE* out = std::tmpfile();
  ASSERT_TRUE(in && out);
  std::string text =
      "not json\n"
      R"({"t":"hello"})";
  ASSERT_EQ(::write(::fileno(in), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ASSERT_EQ(::lseek(::fileno(in), 0, SEEK_SET), 0);
  auto s = NewStdio(::fileno(in), ::fileno(out));
  ASSERT_TRUE(s.ok()) << s.error();
  conn_ = std::move(*s);
  auto end = RecvWithin(10s);
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(base::Is(end.error(), base::ErrEOF)) << end.error();
  std::string nonce = conn_->Nonce();
  ASSERT_FALSE(Send(Message{.t = "bye", .nonce = nonce, .reason = "done"}));
  conn_.reset();

  std::string written;
  char buf[4096];
  ASSERT_EQ(::lseek(::fileno(out), 0, SEEK_SET), 0);
  for (ssize_t n; (n = ::read(::fileno(out), buf, sizeof buf)) > 0;) written.append(buf, n);
  std::vector<Message> lines;
  for (std::size_t start = 0, nl; (nl = written.find('\n', start)) != std::string::npos; start = nl + 1) {
    auto m = Parse(std::string_view(written).substr(start, nl - start));
    ASSERT_TRUE(m.ok()) << m.error();
    lines.push_back(*m);
  }
  ASSERT_EQ(lines.size(), 3u) << written;
  EXPECT_EQ(lines[0].t, "hello");
  EXPECT_EQ(lines[1].t, "hello");
  EXPECT_NE(lines[1].nonce, lines[0].nonce);
  EXPECT_EQ(lines[2].t, "bye");
  EXPECT_EQ(lines[2].nonce, lines[1].nonce);
  std::fclose(in);
  std::fclose(out);
}

// The first hello is written as later lines are: a failed write ends the
// transport with its error, also when the other side's hello asked for
// another meanwhile.
TEST_F(StdioTest, AFailedHelloEndsTheTransport) {
  ::close(fromConn_[0]);
  fromConn_[0] = -1;
  Feed(R"({"t":"hello"})"
       "\n");
  Start();
  auto end = RecvWithin(10s);
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(end.error().Text().starts_with("signal: write: ")) << end.error();
  EXPECT_EQ(conn_->Queued(), 0u);
}

// An output nobody reads holds up neither the start nor the input: the
// hello waits for the writer while messages come in, and leaves first once
// the output moves.
TEST_F(StdioTest, AStalledOutputDoesNotHoldUpTheStart) {
  ASSERT_EQ(::fcntl(fromConn_[1], F_SETFL, O_NONBLOCK), 0);
  std::size_t stuffed = 0;
  for (char junk[4096]; ::write(fromConn_[1], junk, sizeof junk) > 0;) stuffed += sizeof junk;
  ASSERT_EQ(errno, EAGAIN);
  auto started = std::async(std::launch::async, [this] { return NewStdio(toConn_[0], fromConn_[1]); });
  if (started.wait_for(10s) != std::future_status::ready) {
    // Let a start that waits for the output go, so the test can fail.
    char buf[65536];
    while (::read(fromConn_[0], buf, sizeof buf) == sizeof buf) {
    }
    FAIL() << "the start waited for the output";
  }
  auto s = started.get();
  ASSERT_TRUE(s.ok()) << s.error();
  conn_ = std::move(*s);
  const std::string nonce = conn_->Nonce();
  Feed(R"({"t":"offer","nonce":")" + nonce +
       R"(","sdp":"v=0"})"
       "\n");
  auto offer = RecvWithin(10s);
  ASSERT_TRUE(offer.ok()) << offer.error();
  EXPECT_EQ(offer->t, "offer");

  std::string drained(stuffed, '\0');
  std::size_t got = 0;
  while (got < stuffed) {
    ssize_t n = ::read(fromConn_[0], drained.data() + got, stuffed - got);
    ASSERT_GT(n, 0);
    got += static_cast<std::size_t>(n);
  }
  auto hello = Parse(ReadLine());
  ASSERT_TRUE(hello.ok()) << hello.error();
  EXPECT_EQ(hello->t, "hello");
  EXPECT_EQ(hello->nonce, nonce);
}

}  // namespace
}  // namespace zelk::signal
