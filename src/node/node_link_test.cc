// The node served over in-process signaling, with a page-role peer on the
// real WebRTC stack (loopback only).
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/signal.h"
#include "link/webrtc/answer.h"
#include "loop/clock.h"
#include "loop/loop.h"
#include "loop/wait.h"
#include "node/node.h"
#include "testpeer/page_peer.h"

namespace zelk::node {
namespace {

using namespace std::chrono_literals;

// Records node events and status lines; waits for a given event.
class Recorder {
 public:
  void Event(const node::Event& e) {
    std::lock_guard lock(mu_);
    kinds_.push_back(e.Kind);
    events_.push_back(e);
    cv_.notify_all();
  }
  void Status(const std::string& line) {
    std::lock_guard lock(mu_);
    status_.push_back(line);
  }
  // Waits for the n-th event of `kind` (1-based) and returns it.
  std::optional<node::Event> Wait(const std::string& kind, int n = 1, std::chrono::seconds d = 20s) {
    std::unique_lock lock(mu_);
    std::optional<node::Event> got;
    cv_.wait_for(lock, d, [&] {
      int seen = 0;
      for (const auto& e : events_) {
        if (e.Kind == kind && ++seen == n) {
          got = e;
          return true;
        }
      }
      return false;
    });
    return got;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
    kinds_.clear();
    status_.clear();
  }
  std::vector<std::string> Kinds() {
    std::lock_guard lock(mu_);
    return kinds_;
  }
  std::vector<std::string> StatusLines() {
    std::lock_guard lock(mu_);
    return status_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<node::Event> events_;
  std::vector<std::string> kinds_;
  std::vector<std::string> status_;
};

// Passes everything through to a MemoryConn until told to break: its next
// Recv then throws or fails.
class BreakingConn final : public signal::Conn {
 public:
  enum Mode { kPass, kThrow, kFail };
  explicit BreakingConn(signal::Conn& inner) : inner_(inner) {}
  void Break(Mode m) { mode_ = m; }
  // Sends of the answer reach the page but report a failure.
  void FailAnswers() { failAnswers_ = true; }
  // Sends of a bye never finish: they wait for their context, whose end
  // they report, as a stalled output would.
  void StallByes() { stallByes_ = true; }
  // Closed once a bye's send has begun to stall.
  base::Signal byeStalled;
  // The error a stalled bye's send ended with.
  base::Error StalledByeErr() {
    std::lock_guard lock(mu_);
    return stalledByeErr_;
  }
  // Whether a stalled bye's context had a deadline on the steady clock.
  bool StalledByeWallDeadline() {
    std::lock_guard lock(mu_);
    return stalledByeWallDeadline_;
  }

  loop::Task<base::Result<signal::Message>> Recv(base::Context ctx) override {
    auto recv = inner_.Recv(std::move(ctx));
    auto m = co_await std::move(recv);
    if (mode_ == kThrow) throw std::runtime_error("recv threw");
    if (mode_ == kFail) co_return base::Error::New("transport broke");
    co_return m;
  }
  loop::Task<base::Error> Send(base::Context ctx, signal::Message m) override {
    if (stallByes_ && m.t == "bye") {
      {
        std::lock_guard lock(mu_);
        stalledByeWallDeadline_ = ctx.Deadline().has_value();
      }
      byeStalled.Close();
      auto ended = loop::WaitAny({ctx.StopToken()});
      co_await std::move(ended);
      std::lock_guard lock(mu_);
      stalledByeErr_ = ctx.Err();
      co_return ctx.Err();
    }
    bool fail = failAnswers_ && m.t == "answer";
    auto send = inner_.Send(std::move(ctx), std::move(m));
    auto err = co_await std::move(send);
    if (fail) co_return base::Error::New("send failed");
    co_return err;
  }
  base::Error Close() override { return inner_.Close(); }

 private:
  signal::Conn& inner_;
  std::atomic<Mode> mode_{kPass};
  std::atomic<bool> failAnswers_{false};
  std::atomic<bool> stallByes_{false};
  std::mutex mu_;
  base::Error stalledByeErr_;
  bool stalledByeWallDeadline_ = false;
};

class NodeLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zelk::link::SetLoopbackOnly(true);
    node_ = std::make_unique<Node>(
        Config{.Name = "test node", .Status = [this](const std::string& l) { rec_.Status(l); }, .Clock = clock_});
    node_->Handle("echo", "echo", [](base::Context, std::shared_ptr<link::Stream> s) -> loop::Task<void> {
      if (s->Accept()) co_return;
      uint8_t buf[4096];
      for (;;) {
        auto r = co_await s->AsyncRead(buf);
        if (r.n > 0) (void)co_await s->AsyncWrite(std::span<const uint8_t>(buf, r.n));
        if (r.err) break;
      }
      (void)s->CloseWrite();  // the page's reader sees END or the reset either way
    });
    unsubscribe_ = node_->Subscribe([this](const Event& e) { rec_.Event(e); });
    conn_ = std::make_unique<testpeer::MemoryConn>([this](const signal::Message& m) {
      std::lock_guard lock(toPageMu_);
      toPage_.push_back(m);
      if (m.t == "bye") byes_.push_back(m);
      if (page_) (void)page_->Deliver(m);
    });
    link::Options pageOpts;
    pageOpts.Hello.Name = "wendle test page";
    auto page = testpeer::PagePeer::New(pageOpts, [this](const signal::Message& m) { conn_->Push(m); });
    ASSERT_TRUE(page.ok()) << page.error();
    page_ = std::move(*page);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = std::move(cancel);
    breaking_ = std::make_unique<BreakingConn>(*conn_);
    served_ = std::make_unique<base::Signal>();
    server_ = std::jthread([this] {
      serveErr_ = loop::BlockOn(node_->Serve(ctx_, *breaking_));
      served_->Close();
    });
  }
  void TearDown() override {
    cancel_.Cancel();
    if (server_.joinable()) server_.join();
    unsubscribe_();
    { std::lock_guard lock(toPageMu_); }
    page_.reset();
    node_.reset();
    breaking_.reset();
    conn_.reset();
    // Fresh records for a case that sets up again.
    rec_.Clear();
    std::lock_guard lock(toPageMu_);
    toPage_.clear();
    byes_.clear();
  }
  std::vector<signal::Message> Byes() {
    std::lock_guard lock(toPageMu_);
    return byes_;
  }

  Recorder rec_;
  std::unique_ptr<Node> node_;
  std::function<void()> unsubscribe_;
  std::unique_ptr<testpeer::MemoryConn> conn_;
  std::unique_ptr<BreakingConn> breaking_;
  std::mutex toPageMu_;
  std::vector<signal::Message> toPage_, byes_;
  std::unique_ptr<testpeer::PagePeer> page_;
  base::Context ctx_;
  base::Canceler cancel_;
  base::Error serveErr_;
  std::unique_ptr<base::Signal> served_;  // closed when Serve has returned
  std::jthread server_;
  // The node's clock; set before SetUp, null for the steady clock.
  std::shared_ptr<loop::Clock> clock_;
};

TEST_F(NodeLinkTest, LinksServesAStreamAndSaysByeOnExit) {
  ASSERT_FALSE(page_->Offer("nonce-1"));
  auto l = page_->WaitLinked(20s);
  ASSERT_TRUE(l.ok()) << l.error();
  auto linked = rec_.Wait("linked");
  ASSERT_TRUE(linked.has_value());
  ASSERT_TRUE(linked->Peer.has_value());
  EXPECT_EQ(linked->Peer->Name, "wendle test page");
  EXPECT_EQ((*l)->PeerHello()->Name, "test node");
  {
    std::lock_guard lock(toPageMu_);
    ASSERT_FALSE(toPage_.empty());
    EXPECT_EQ(toPage_.front().t, "answer");  // the answer leaves first
  }

  base::Context bg;
  auto s = (*l)->Open(bg, R"({"kind":"echo"})");
  ASSERT_TRUE(s.ok()) << s.error();
  ASSERT_FALSE((*s)->Write(std::string_view("ping")).err);
  ASSERT_FALSE((*s)->CloseWrite());
  std::string got;
  uint8_t buf[64];
  for (;;) {
    auto r = (*s)->Read(buf);
    got.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err) break;
  }
  EXPECT_EQ(got, "ping");
  EXPECT_TRUE(rec_.Wait("stream-close").has_value());

  cancel_.Cancel(MakeBye("zelk is relinking"));
  server_.join();
  EXPECT_FALSE(serveErr_);
  auto down = rec_.Wait("link-down");
  ASSERT_TRUE(down.has_value());
  EXPECT_EQ(down->Reason, "zelk is relinking");
  auto byes = Byes();
  ASSERT_EQ(byes.size(), 1u);
  EXPECT_EQ(byes[0].reason, "zelk is relinking");
  EXPECT_EQ(byes[0].nonce, "nonce-1");
}

TEST_F(NodeLinkTest, ASecondOfferReplacesTheLinkWithoutABye) {
  ASSERT_FALSE(page_->Offer("first"));
  ASSERT_TRUE(page_->WaitLinked(20s).ok());
  ASSERT_FALSE(page_->Offer("second"));
  ASSERT_TRUE(page_->WaitLinked(20s).ok());
  auto down = rec_.Wait("link-down");
  ASSERT_TRUE(down.has_value());
  EXPECT_EQ(down->Reason, "replaced by a new offer");
  ASSERT_TRUE(rec_.Wait("connecting", 2).has_value());
  auto kinds = rec_.Kinds();
  // The old link's link-down comes before the new link's connecting.
  auto downAt = std::find(kinds.begin(), kinds.end(), "link-down");
  auto secondConnecting = std::find(std::find(kinds.begin(), kinds.end(), "connecting") + 1, kinds.end(), "connecting");
  EXPECT_LT(downAt, secondConnecting);
  EXPECT_TRUE(Byes().empty());
}

TEST_F(NodeLinkTest, PageByeEndsTheLinkAndEndOfInputEndsServing) {
  ASSERT_FALSE(page_->Offer("n"));
  ASSERT_TRUE(page_->WaitLinked(20s).ok());
  // A bye of another exchange is ignored.
  conn_->Push(signal::Message{.t = "bye", .nonce = "other", .reason = "x"});
  page_->Bye("tab closed");
  auto down = rec_.Wait("link-down");
  ASSERT_TRUE(down.has_value());
  EXPECT_EQ(down->Reason, "tab closed");
  auto status = rec_.StatusLines();
  EXPECT_NE(std::find(status.begin(), status.end(), "link closed by wendle: tab closed"), status.end());
  conn_->EndInput();
  server_.join();
  EXPECT_FALSE(serveErr_);
  EXPECT_TRUE(Byes().empty());  // the page's bye is not answered
}

// The page writes the reason: printed as it is, it could forge lines of the
// user's terminal, so its control characters come out escaped.
TEST_F(NodeLinkTest, PageByeReasonCannotForgeStatusLines) {
  ASSERT_FALSE(page_->Offer("n"));
  ASSERT_TRUE(page_->WaitLinked(20s).ok());
  page_->Bye("tab closed\nzelk: forged line\r\x1b[2K");
  auto down = rec_.Wait("link-down");
  ASSERT_TRUE(down.has_value());
  EXPECT_EQ(down->Reason, "tab closed\nzelk: forged line\r\x1b[2K");
  auto status = rec_.StatusLines();
  EXPECT_NE(std::find(status.begin(), status.end(), R"(link closed by wendle: tab closed\nzelk: forged line\r\x1b[2K)"),
            status.end())
      << ::testing::PrintToString(status);
  conn_->EndInput();
  server_.join();
}

// However serving ends, the page hears a bye for the current link.
TEST_F(NodeLinkTest, ABrokenTransportStillEndsTheLinkWithABye) {
  struct Case {
    BreakingConn::Mode mode;
    std::string err;
  };
  const Case cases[] = {{BreakingConn::kThrow, "node: serving failed: recv threw"},
                        {BreakingConn::kFail, "transport broke"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    TearDown();
    SetUp();
    ASSERT_FALSE(page_->Offer("n"));
    ASSERT_TRUE(page_->WaitLinked(20s).ok());
    breaking_->Break(c.mode);
    conn_->Push(signal::Message{.t = "candidate", .nonce = "other"});
    server_.join();
    EXPECT_EQ(serveErr_.Text(), c.err);
    auto down = rec_.Wait("link-down");
    ASSERT_TRUE(down.has_value());
    EXPECT_EQ(down->Reason, "zelk is exiting");
    auto byes = Byes();
    ASSERT_EQ(byes.size(), 1u);
    EXPECT_EQ(byes[0].reason, "zelk is exiting");
    EXPECT_EQ(byes[0].nonce, "n");
  }
}

// A bye that cannot be written holds up the way out for its 2 s limit, on
// the node's clock, and no longer.
TEST_F(NodeLinkTest, AStalledByeIsGivenUpAfterItsLimit) {
  auto clock = std::make_shared<loop::ManualClock>();
  TearDown();
  clock_ = clock;
  SetUp();
  ASSERT_FALSE(page_->Offer("n"));
  ASSERT_TRUE(page_->WaitLinked(20s).ok());
  breaking_->StallByes();
  cancel_.Cancel();
  ASSERT_EQ(base::WaitAny({breaking_->byeStalled.Token()}, std::chrono::steady_clock::now() + 20s), 0);
  EXPECT_FALSE(breaking_->StalledByeWallDeadline()) << "the bye's limit runs on the steady clock";
  clock->Advance(2s - 1ms);
  EXPECT_EQ(base::WaitAny({served_->Token()}, std::chrono::steady_clock::now() + 100ms), -1)
      << "gave up on the bye early";
  clock->Advance(1ms);
  ASSERT_EQ(base::WaitAny({served_->Token()}, std::chrono::steady_clock::now() + 20s), 0);
  EXPECT_TRUE(base::Is(breaking_->StalledByeErr(), base::ErrDeadlineExceeded)) << breaking_->StalledByeErr();
  EXPECT_FALSE(serveErr_);
  auto down = rec_.Wait("link-down");
  ASSERT_TRUE(down.has_value());
  EXPECT_EQ(down->Reason, "zelk is exiting");
}

// The answer's outbox goes on after a failed send: the candidates behind it
// still leave, and the link comes up.
TEST_F(NodeLinkTest, AFailedAnswerSendStillSendsTheCandidates) {
  breaking_->FailAnswers();
  ASSERT_FALSE(page_->Offer("n"));
  ASSERT_TRUE(page_->WaitLinked(20s).ok());
  std::lock_guard lock(toPageMu_);
  ASSERT_GE(toPage_.size(), 2u);
  EXPECT_EQ(toPage_[0].t, "answer");
  EXPECT_EQ(toPage_[1].t, "candidate");
}

TEST_F(NodeLinkTest, AnUnusableOfferIsReportedAndServingGoesOn) {
  conn_->Push(signal::Message{.t = "candidate", .nonce = "none"});  // before any offer: ignored
  conn_->Push(signal::Message{.t = "offer", .nonce = "bad", .sdp = "not sdp"});
  auto down = rec_.Wait("link-down");
  ASSERT_TRUE(down.has_value());
  EXPECT_EQ(down->Link, nullptr);
  EXPECT_EQ(down->Err.Text().rfind("link: offer: ", 0), 0u) << down->Err;
  ASSERT_FALSE(page_->Offer("good"));
  EXPECT_TRUE(page_->WaitLinked(20s).ok());
}

}  // namespace
}  // namespace zelk::node
