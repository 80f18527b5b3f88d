#include "signal/stdio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>

namespace zelk::signal {
namespace {

using namespace std::chrono_literals;

// Two pipes: the test writes what the transport reads and reads what it writes.
class StdioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe2(toConn_, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(fromConn_, O_CLOEXEC), 0);
  }
  void TearDown() override {
    conn_.reset();
    for (int fd : {toConn_[0], toConn_[1], fromConn_[0], fromConn_[1]}) {
      if (fd >= 0) ::close(fd);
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
    return conn_->Recv(ctx);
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
  Feed(R"({"t":"hello"})" "\n");
  auto second = Parse(ReadLine());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->t, "hello");
  EXPECT_NE(second->nonce, oldNonce);

  // The old exchange's messages are stale now; the new one's pass.
  Feed(R"({"t":"offer","nonce":")" + oldNonce + R"(","sdp":"old"})" "\n");
  Feed("\n\r\nnot json\n{\"nonce\":\"x\"}\n");
  Feed(R"({"t":"offer","nonce":")" + second->nonce + R"(","sdp":"new"})" "\r\n");
  auto m = RecvWithin(5s);
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->sdp, "new");
}

TEST_F(StdioTest, SendChecksNonceAndType) {
  Start();
  std::string nonce = Parse(ReadLine())->nonce;
  base::Context ctx;
  EXPECT_FALSE(conn_->Send(ctx, Message{.t = "answer", .nonce = "stale"}));
  EXPECT_EQ(conn_->Send(ctx, Message{.t = "offer", .nonce = nonce}).Text(),
            "signal: the node does not send \"offer\"");
  ASSERT_FALSE(conn_->Send(ctx, Message{.t = "candidate", .nonce = nonce}));
  // Only the candidate was written: the stale answer left nothing behind.
  auto line = Parse(ReadLine());
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(line->t, "candidate");
}

TEST_F(StdioTest, QueuedMessagesSurviveTheEndOfInput) {
  Start();
  std::string nonce = Parse(ReadLine())->nonce;
  Feed(R"({"t":"candidate","nonce":")" + nonce + R"(","candidate":null})" "\n");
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

TEST_F(StdioTest, TooLongALineEndsTheTransport) {
  Start();
  (void)ReadLine();
  std::thread writer([this] {
    std::string big(Stdio::kMaxLineBuffer + 10, 'x');
    (void)!::write(toConn_[1], big.data(), big.size());
  });
  auto r = RecvWithin(10s);
  writer.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), ErrLineTooLong));
}

TEST_F(StdioTest, AFailedHelloStartsNothing) {
  ::close(fromConn_[0]);
  fromConn_[0] = -1;
  ::signal(SIGPIPE, SIG_IGN);
  auto s = NewStdio(toConn_[0], fromConn_[1]);
  EXPECT_FALSE(s.ok());
}

}  // namespace
}  // namespace zelk::signal
