/*
 * Runs PeerConn end to end with a scripted node on its own thread while the test thread blocks on
 * Offer. Node receives one offer, records it, and sends each scripted reply under that offer's
 * nonce. The tests cover the merged answer, each way an offer fails, and the candidate limit.
 */
#include "signal/loopback/peer_conn.h"

#include <gtest/gtest.h>

#include <thread>

#include "loop/loop.h"
#include "signal/message.h"

namespace zelk::signal::loopback {
namespace {

using namespace std::chrono_literals;

const std::string kAnswer = "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\n";

// What the node does with one offer: the answer, candidates, their end.
loop::Task<void> Node(PeerConn& conn, std::vector<Message> replies, Message* got) {
  auto m = co_await conn.Recv(base::Context::Background());
  // A failed Recv, such as ErrEOF after Close, ends the node without replying.
  if (!m.ok()) co_return;
  *got = *m;
  for (auto& r : replies) {
    // Copying the received nonce is what routes each reply to the waiting offer.
    r.nonce = m->nonce;
    auto sent = conn.Send(base::Context::Background(), r);
    (void)co_await std::move(sent);
  }
}

TEST(PeerConnTest, TheAnswerComesBackWithItsCandidates) {
  PeerConn conn;
  Message got;
  // The script shows that a candidate sent before the answer is kept, that "bye" is dropped, and
  // that the trailing empty candidate finishes the offer.
  std::vector<Message> replies{
      {.t = "candidate", .candidate = Candidate{"candidate:early", "0", 0, {}}},  // kept: same offer
      {.t = "answer", .sdp = kAnswer},
      {.t = "candidate", .candidate = Candidate{"candidate:1 1 udp 1 127.0.0.1 9 typ host", "0", 0, {}}},
      {.t = "bye", .reason = "ignored"},
      {.t = "candidate"},
  };
  std::jthread node([&] { loop::BlockOn(Node(conn, replies, &got)); });
  auto answer = loop::BlockOn(conn.Offer(base::Context::Background(), "https://w.example", "offer-sdp", 10s));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(got.t, "offer");
  EXPECT_EQ(got.sdp, "offer-sdp");
  EXPECT_EQ(got.origin, "https://w.example");
  EXPECT_EQ(got.nonce.size(), 22u);
  // Both candidates land in the media section tagged mid "0", after its two lines. The end marker
  // follows, all with kAnswer's CRLF endings.
  EXPECT_EQ(*answer, kAnswer +
                         "a=candidate:early\r\na=candidate:1 1 udp 1 127.0.0.1 9 typ host\r\n"
                         "a=end-of-candidates\r\n");
}

TEST(PeerConnTest, AnOfferFailsOnTimeCancelAndClose) {
  {
    SCOPED_TRACE("nobody takes the offer");
    PeerConn conn;
    // Nothing calls Recv, so the 50ms deadline passes.
    auto r = loop::BlockOn(conn.Offer(base::Context::Background(), "o", "sdp", 50ms));
    EXPECT_EQ(r.error(), ErrNoAnswer);
  }
  {
    SCOPED_TRACE("the end of candidates before any answer leaves it waiting");
    PeerConn conn;
    Message got;
    // An empty candidate with no answer before it is ignored, so the offer runs out its time.
    std::jthread node([&] { loop::BlockOn(Node(conn, {{.t = "candidate"}}, &got)); });
    auto r = loop::BlockOn(conn.Offer(base::Context::Background(), "o", "sdp", 300ms));
    EXPECT_EQ(r.error(), ErrNoAnswer);
  }
  {
    SCOPED_TRACE("the request goes away");
    PeerConn conn;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // The cancel may land before or during the wait; either way the offer must end cancelled.
    std::jthread canceller([&] { cancel.Cancel(); });
    auto r = loop::BlockOn(conn.Offer(ctx, "o", "sdp", 30s));
    EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error();
  }
  {
    SCOPED_TRACE("the connection closes while the offer waits");
    PeerConn conn;
    Message got;
    // The node takes the offer, sends nothing and closes, so the offer must end long before its
    // 30s limit.
    std::jthread node([&] {
      loop::BlockOn(Node(conn, {}, &got));
      (void)conn.Close();
    });
    auto start = std::chrono::steady_clock::now();
    auto r = loop::BlockOn(conn.Offer(base::Context::Background(), "o", "sdp", 30s));
    EXPECT_EQ(r.error(), ErrSignalClosed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    // The node's serving ends too.
    auto m = loop::BlockOn(conn.Recv(base::Context::Background()));
    EXPECT_EQ(m.error(), base::ErrEOF);
    // After Close, a new offer fails at once instead of being queued.
    EXPECT_EQ(loop::BlockOn(conn.Offer(base::Context::Background(), "o", "sdp", 30s)).error(), ErrSignalClosed);
  }
}

TEST(PeerConnTest, CandidatesOfOneOfferAreBounded) {
  PeerConn conn;
  Message got;
  std::vector<Message> replies{{.t = "answer", .sdp = kAnswer}};
  // 74 candidates are sent after the answer; only the first 64 may appear.
  for (std::size_t i = 0; i < PeerConn::kMaxCandidates + 10; ++i) {
    replies.push_back({.t = "candidate", .candidate = Candidate{"candidate:" + std::to_string(i), "0", 0, {}}});
  }
  replies.push_back({.t = "candidate"});
  std::jthread node([&] { loop::BlockOn(Node(conn, replies, &got)); });
  auto answer = loop::BlockOn(conn.Offer(base::Context::Background(), "o", "sdp", 10s));
  ASSERT_TRUE(answer.ok()) << answer.error();
  std::size_t lines = 0;
  // Counts non-overlapping occurrences of the candidate line prefix.
  for (std::size_t at = 0; (at = answer->find("a=candidate:", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, PeerConn::kMaxCandidates);
}

}  // namespace
}  // namespace zelk::signal::loopback
