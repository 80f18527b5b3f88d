/*
 * Tests drive a Stream through the NodeLinkTest fixture: a scripted peer sends raw frames on the
 * stream's data channel and reads back what the stream sends, while the test calls the Stream API
 * directly or from a std::async thread when a call blocks. The cases cover the accept handshake,
 * frames that break the protocol and reset one stream, credit-based flow control for writes, reads
 * that return credit, deadlines on the real and on a manual clock, local and remote resets, the
 * shared allocation budget, Conn close with its linger, and Done callbacks. credit and creditOf
 * build and parse the four-byte CREDIT payload that every flow-control check relies on.
 */
#include "link/stream.h"

#include <gtest/gtest.h>

#include <stop_token>

#include "link/conn.h"
#include "link/link_fixture_test.h"
#include "loop/clock.h"
#include "loop/loop.h"

namespace zelk::link {
namespace {

// Encodes n most significant byte first, so credit(262144) yields the bytes 00 04 00 00.
std::string credit(uint32_t n) { return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)}; }

uint32_t creditOf(const RawFrame& f) {
  // Only the first four payload bytes are decoded, so the frame must be a CREDIT carrying at least
  // four bytes.
  return CreditAmount(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(f.payload.data()), 4));
}

using StreamTest = NodeLinkTest;

// The peer opens stream 1 with kind "test"; the stream must reply with exactly one OPENED and
// refuse any later answer.
TEST_F(StreamTest, AcceptSendsOpenedOnce) {
  Start();
  // PeerOpen leaves the stream unanswered and remote, so Local() is false.
  auto [s, ch] = PeerOpen(1);
  EXPECT_EQ(s->Kind(), "test");
  EXPECT_FALSE(s->Local());
  EXPECT_EQ(s->OpenPayload(), R"({"kind":"test"})");
  // Until Accept succeeds no OPENED payload has been recorded.
  EXPECT_EQ(s->OpenedPayload(), "");
  // Invalid JSON is refused before anything is sent.
  EXPECT_TRUE(s->Accept("{nope"));
  // With no argument Accept answers with "{}", as the next frame and OpenedPayload show.
  ASSERT_FALSE(s->Accept());
  auto f = peer->NextFrame(ch);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, FrameType::kOpened);
  EXPECT_EQ(f->id, 1u);
  EXPECT_EQ(f->payload, "{}");
  EXPECT_EQ(s->OpenedPayload(), "{}");
  // Once answered, both a plain Accept and one with a payload fail with ErrAnswered.
  EXPECT_EQ(s->Accept().Text(), "link: stream already answered");
  EXPECT_TRUE(base::Is(s->Accept(R"({"a":1})"), ErrAnswered));
  // A 50 ms quiet period shows the refused calls put nothing on the channel.
  EXPECT_FALSE(peer->Next(ch, 50ms));
}

// Every write-side call before Accept fails with ErrNotAccepted, sends no frame and leaves the
// stream's own error unset.
TEST_F(StreamTest, MisuseBeforeAcceptReturnsNamedErrors) {
  Start();
  auto [s, ch] = PeerOpen(1);
  EXPECT_TRUE(base::Is(s->Write(std::string_view("x")).err, ErrNotAccepted));
  EXPECT_TRUE(base::Is(s->TryWrite(std::vector<uint8_t>{1}).error(), ErrNotAccepted));
  EXPECT_TRUE(base::Is(s->CloseWrite(), ErrNotAccepted));
  EXPECT_TRUE(base::Is(s->WaitWritable(base::Context::Background(), 1), ErrNotAccepted));
  EXPECT_FALSE(peer->Next(ch, 50ms));
  EXPECT_FALSE(s->Err());
}

// Each hostile frame on an established stream resets that stream with
// "EPROTO: <text>" and leaves the link up.
TEST_F(StreamTest, OutOfOrderFramesResetTheStream) {
  // name labels the SCOPED_TRACE, send injects the offending frames, and reason is the RESET
  // payload the stream must send back.
  struct Case {
    std::string name;
    std::function<void(testing::ScriptedPeer&, const std::shared_ptr<DataChannel>&, Stream&)> send;
    std::string reason;
  };
  // Four frames of 65536 bytes fill the 262144-byte receive window exactly.
  const std::string full(65536, 'd');
  std::vector<Case> cases = {
      {"credit 0", [](auto& p, auto& ch, Stream&) { p.SendFrame(ch, FrameType::kCredit, 1, credit(0)); },
       "EPROTO: CREDIT past what was sent"},
      {"credit beyond sent",
       [](auto& p, auto& ch, Stream& s) {
         // Three bytes go out, so a credit of four returns more than is outstanding.
         ASSERT_FALSE(s.Write(std::string_view("abc")).err);
         ASSERT_TRUE(p.NextFrame(ch));  // the DATA
         p.SendFrame(ch, FrameType::kCredit, 1, credit(4));
       },
       "EPROTO: CREDIT past what was sent"},
      {"empty data", [](auto& p, auto& ch, Stream&) { p.SendFrame(ch, FrameType::kData, 1, ""); },
       "EPROTO: empty DATA"},
      {"data after end",
       [](auto& p, auto& ch, Stream&) {
         p.SendFrame(ch, FrameType::kEnd, 1);
         p.SendFrame(ch, FrameType::kData, 1, "x");
       },
       "EPROTO: DATA after END"},
      {"end after end",
       [](auto& p, auto& ch, Stream&) {
         p.SendFrame(ch, FrameType::kEnd, 1);
         p.SendFrame(ch, FrameType::kEnd, 1);
       },
       "EPROTO: END after END"},
      {"data past the window",
       [&full](auto& p, auto& ch, Stream&) {
         // 4 × 65536 = 262144 bytes fill the window; the one extra byte is the violation.
         for (int i = 0; i < 4; ++i) p.SendFrame(ch, FrameType::kData, 1, full);
         p.SendFrame(ch, FrameType::kData, 1, "x");
       },
       "EPROTO: DATA past the window"},
      {"opened on a peer stream", [](auto& p, auto& ch, Stream&) { p.SendFrame(ch, FrameType::kOpened, 1, "{}"); },
       "EPROTO: unexpected OPENED"},
  };
  // Each case runs on a fresh link, so Start and TearDown bracket every iteration.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    // Established gives an accepted stream whose data channel the peer already holds.
    auto [s, ch] = Established(1);
    c.send(*peer, ch, *s);
    auto f = peer->NextFrame(ch);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type, FrameType::kReset);
    EXPECT_EQ(f->payload, c.reason);
    s->Done().Wait();  // the RESET leaves just before the stream records it
    // The stream's error is the same reason tagged as a local reset.
    EXPECT_EQ(s->Err().Text(), "stream reset (local): " + c.reason);
    EXPECT_TRUE(peer->WaitClosed(ch)) << "the released stream's channel closes";
    // substr(8) drops the eight-character "EPROTO: " prefix, since the log line carries only the
    // text.
    EXPECT_TRUE(LogHas("link: stream 1: " + c.reason.substr(8)));
    // The violation stays on the stream: the link itself has no error.
    EXPECT_FALSE(link->Err());
    TearDown();
  }
}

TEST_F(StreamTest, DataBeforeAcceptIsAViolation) {
  Start();
  auto [s, ch] = PeerOpen(1);
  // DATA on a stream that has not been answered is a violation even though the peer opened it.
  peer->SendFrame(ch, FrameType::kData, 1, "early");
  auto f = peer->NextFrame(ch);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, FrameType::kReset);
  EXPECT_EQ(f->payload, "EPROTO: DATA before OPENED");
  // After the reset, Accept fails with the very error the stream recorded.
  EXPECT_TRUE(base::Is(s->Accept(), s->Err()));
}

TEST_F(StreamTest, WriteFillsTheWindowThenWaitsForCredit) {
  Start();
  auto [s, ch] = Established(1);
  std::vector<uint8_t> data(1000000, 7);
  // The write runs on its own thread because it blocks once the 262144-byte send window is used
  // up.
  auto result = std::async(std::launch::async, [&, s = s] { return s->Write(data); });
  // The first 262144 bytes leave as four full 65536-byte DATA frames.
  for (int i = 0; i < 4; ++i) {
    auto f = peer->NextFrame(ch);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type, FrameType::kData);
    EXPECT_EQ(f->payload.size(), 65536u);
  }
  EXPECT_FALSE(peer->Next(ch, 100ms)) << "nothing past the window";
  // The write is still waiting for credit, so its future is not ready.
  EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);
  // Returning credit lets the rest flow; keep returning it until all is sent.
  size_t got = 262144;
  peer->SendFrame(ch, FrameType::kCredit, 1, credit(262144));
  // Credit is returned frame by frame: the remaining 737856 bytes arrive as eleven full frames and
  // one of 16960 bytes.
  while (got < data.size()) {
    auto f = peer->NextFrame(ch);
    ASSERT_TRUE(f);
    got += f->payload.size();
    peer->SendFrame(ch, FrameType::kCredit, 1, credit(f->payload.size()));
  }
  auto r = result.get();
  EXPECT_FALSE(r.err);
  // The blocking Write reports the full 1000000 bytes once it returns.
  EXPECT_EQ(r.n, data.size());
  EXPECT_EQ(got, data.size());
}

// A write in two parts goes out as one buffer would: full frames cut across
// the parts, in order, nothing lost or repeated at the seam.
TEST_F(StreamTest, AsyncWriteOfTwoPartsFramesThemAsOne) {
  Start();
  struct Case {
    size_t head, body;
  };
  // Cases put the seam inside a frame, one byte past a frame, at an empty head, at an empty body
  // and exactly on a frame boundary; for {65537, 10} the frames are 65536 and then 11 bytes, one
  // of head and ten of body.
  const Case cases[] = {{4, 300000}, {65537, 10}, {0, 5}, {3, 0}, {65536, 65536}};
  uint32_t id = 1;
  for (const Case& tc : cases) {
    // Each case uses a new stream; ids go 1, 3, 5 and so on because id advances by two.
    auto [s, ch] = Established(id);
    std::vector<uint8_t> head(tc.head), body(tc.body);
    // Head and body get different byte patterns so a byte dropped, repeated or moved at the seam
    // makes got differ from want.
    for (size_t i = 0; i < head.size(); ++i) head[i] = static_cast<uint8_t>(i * 7 + 1);
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 13 + 5);
    auto result = std::async(std::launch::async, [&, s = s] { return loop::BlockOn(s->AsyncWrite(head, body)); });
    std::vector<uint8_t> want = head;
    want.insert(want.end(), body.begin(), body.end());
    std::vector<uint8_t> got;
    while (got.size() < want.size()) {
      auto f = peer->NextFrame(ch);
      ASSERT_TRUE(f) << tc.head << "+" << tc.body;
      EXPECT_EQ(f->type, FrameType::kData);
      size_t left = want.size() - got.size();
      // Every frame is full except the last, which carries whatever remains.
      EXPECT_EQ(f->payload.size(), std::min<size_t>(left, 65536)) << tc.head << "+" << tc.body;
      got.insert(got.end(), f->payload.begin(), f->payload.end());
      // Returning each frame's size as credit keeps the window open for the parts beyond the first
      // 262144 bytes.
      peer->SendFrame(ch, FrameType::kCredit, id, credit(static_cast<uint32_t>(f->payload.size())));
    }
    auto r = result.get();
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.n, want.size());
    EXPECT_TRUE(got == want) << tc.head << "+" << tc.body;
    id += 2;
  }
}

// The deadline is a time point, so the clock may be stepped before or after
// the write starts waiting.
TEST_F(StreamTest, WriteDeadlineStopsAWaitingWrite) {
  // A ManualClock makes the deadline pass only when the test advances it.
  auto clock = std::make_shared<loop::ManualClock>();
  Options o = DefaultOptions();
  o.Clock = clock;
  Start(std::move(o));
  auto [s, ch] = Established(1);
  s->SetWriteDeadline(clock->Now() + 10s);
  // 300000 bytes are more than the window, so after 262144 bytes the write waits for credit.
  auto writing = std::async(std::launch::async, [s = s] { return s->Write(std::vector<uint8_t>(300000, 1)); });
  // One millisecond short of the deadline the write must still be waiting.
  clock->Advance(10s - 1ms);
  EXPECT_EQ(writing.wait_for(20ms), std::future_status::timeout);
  clock->Advance(1ms);
  auto r = writing.get();
  // The timed-out write reports the 262144 bytes that fit in the window.
  EXPECT_EQ(r.n, 262144u);
  EXPECT_TRUE(base::IsTimeout(r.err));
  EXPECT_EQ(r.err.Text(), "i/o timeout");
  // The stream stays usable: clearing the deadline lets a write proceed.
  s->SetWriteDeadline({});
  // Ten bytes of credit give room for exactly the ten-byte write below; the loop then drains the
  // four frames from the timed-out write.
  peer->SendFrame(ch, FrameType::kCredit, 1, credit(10));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(peer->NextFrame(ch));
  r = s->Write(std::string_view("0123456789"));
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.n, 10u);
}

TEST_F(StreamTest, TryWriteIsAllOrNothing) {
  Start();
  auto [s, ch] = Established(1);
  // 300000 bytes exceed the window, so TryWrite sends nothing and reports false without an error.
  auto r = s->TryWrite(std::vector<uint8_t>(300000, 1));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_FALSE(peer->Next(ch, 50ms));
  // Exactly the window fits and goes out as four full frames.
  r = s->TryWrite(std::vector<uint8_t>(262144, 1));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  for (int i = 0; i < 4; ++i) {
    auto f = peer->NextFrame(ch);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload.size(), 65536u);
  }
  // With the window used up, even a single byte is refused.
  r = s->TryWrite(std::vector<uint8_t>(1, 1));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  // An empty write succeeds even with no room.
  auto empty = s->TryWrite({});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(*empty);
}

TEST_F(StreamTest, WaitWritableWaitsForRoomOrTheContext) {
  Start();
  auto [s, ch] = Established(1);
  // Using up the whole window leaves WaitWritable with nothing to return until credit arrives.
  ASSERT_TRUE(*s->TryWrite(std::vector<uint8_t>(262144, 1)));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 100ms);
  // The context's 100 ms timeout ends the wait with ErrDeadlineExceeded.
  EXPECT_TRUE(base::Is(s->WaitWritable(ctx, 1), base::ErrDeadlineExceeded));
  auto waiter = std::async(std::launch::async, [s = s] { return s->WaitWritable(base::Context::Background(), 1000); });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  // A credit of 1000 frees exactly the room the waiter asked for, so it returns with no error.
  peer->SendFrame(ch, FrameType::kCredit, 1, credit(1000));
  EXPECT_FALSE(waiter.get());
  // After CloseWrite both waiting and writing fail with ErrWriteAfterEnd.
  ASSERT_FALSE(s->CloseWrite());
  EXPECT_TRUE(base::Is(s->WaitWritable(base::Context::Background(), 1), ErrWriteAfterEnd));
  EXPECT_TRUE(base::Is(s->Write(std::string_view("x")).err, ErrWriteAfterEnd));
}

TEST_F(StreamTest, AsyncWaitWritableWaitsWithoutAThread) {
  Start();
  auto [s, ch] = Established(1);
  ASSERT_TRUE(*s->TryWrite(std::vector<uint8_t>(262144, 1)));
  // Asking for zero bytes returns at once even with the window used up.
  EXPECT_FALSE(loop::BlockOn(s->AsyncWaitWritable(0, {}))) << "nothing to wait for";
  auto soon = std::chrono::steady_clock::now() + 50ms;
  // A steady_clock time point as deadline ends the wait with ErrTimeout.
  EXPECT_TRUE(base::Is(loop::BlockOn(s->AsyncWaitWritable(1, soon)), base::ErrTimeout));
  std::stop_source stop;
  auto stopped = std::async(std::launch::async,
                            [s = s, t = stop.get_token()] { return loop::BlockOn(s->AsyncWaitWritable(1, {}, t)); });
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);
  // Requesting stop on the token ends the wait with ErrCanceled.
  stop.request_stop();
  EXPECT_TRUE(base::Is(stopped.get(), base::ErrCanceled));
  auto waiter = std::async(std::launch::async, [s = s] { return loop::BlockOn(s->AsyncWaitWritable(1000, {})); });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  // 999 of the 1000 bytes needed; the next credit of 1 completes it.
  peer->SendFrame(ch, FrameType::kCredit, 1, credit(999));
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout) << "999 bytes of room are not enough";
  peer->SendFrame(ch, FrameType::kCredit, 1, credit(1));
  EXPECT_FALSE(waiter.get());
  // The window has only 1000 bytes free, so a wait for 262144 blocks until the reset below ends
  // it.
  auto ended = std::async(std::launch::async, [s = s] { return loop::BlockOn(s->AsyncWaitWritable(262144, {})); });
  EXPECT_EQ(ended.wait_for(50ms), std::future_status::timeout);
  ASSERT_FALSE(s->Reset("ECONNRESET"));
  EXPECT_TRUE(ended.get()) << "a reset ends the wait with its error";
}

TEST_F(StreamTest, ReadReturnsCreditAndHonoursTheDeadline) {
  Start();
  auto [s, ch] = Established(1);
  std::vector<uint8_t> buf(4);
  // A deadline already past with nothing buffered makes Read return at once with zero bytes and a
  // timeout.
  s->SetReadDeadline(std::chrono::steady_clock::now() - 1ms);
  auto r = s->Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err.Text(), "i/o timeout");
  // With data buffered a passed deadline does not matter.
  peer->SendFrame(ch, FrameType::kData, 1, "hello");
  pcA->Drain();
  r = s->Read(buf);
  ASSERT_FALSE(r.err);
  // A four-byte buffer takes "hell" of the five buffered bytes.
  EXPECT_EQ(str({buf.data(), r.n}), "hell");
  auto f = peer->NextFrame(ch);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, FrameType::kCredit);
  // The credit returned equals the bytes consumed, not the size of the DATA frame.
  EXPECT_EQ(creditOf(*f), 4u);
  // A partly read chunk keeps its rest at the front.
  r = s->Read(buf);
  // The next read takes the remaining "o".
  EXPECT_EQ(str({buf.data(), r.n}), "o");
  s->SetReadDeadline({});
  // With no deadline and nothing buffered the read blocks; setting a deadline from another thread
  // ends it.
  auto blocked = std::async(std::launch::async, [&, s = s] { return s->Read(buf); });
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  s->SetReadDeadline(std::chrono::steady_clock::now() + 20ms);
  EXPECT_TRUE(base::IsTimeout(blocked.get().err));
}

TEST_F(StreamTest, ReadDeadlineOnTheLinkClockStopsAnAsyncRead) {
  auto clock = std::make_shared<loop::ManualClock>();
  Options o = DefaultOptions();
  o.Clock = clock;
  Start(std::move(o));
  auto [s, ch] = Established(1);
  // The read deadline is measured on the link's ManualClock, not on steady_clock.
  s->SetReadDeadline(clock->Now() + 10s);
  std::vector<uint8_t> buf(4);
  // AsyncRead runs under BlockOn on a thread, so the clock can be advanced while it waits.
  auto reading = std::async(std::launch::async, [&, s = s] { return loop::BlockOn(s->AsyncRead(buf)); });
  clock->Advance(10s - 1ms);
  EXPECT_EQ(reading.wait_for(20ms), std::future_status::timeout);
  clock->Advance(1ms);
  auto r = reading.get();
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err.Text(), "i/o timeout");
}

// Data the peer sent before its END is still delivered, but the stream returns no credit for it.
TEST_F(StreamTest, DataAfterPeerEndIsReadWithoutCredit) {
  Start();
  auto [s, ch] = Established(1);
  peer->SendFrame(ch, FrameType::kData, 1, "tail");
  peer->SendFrame(ch, FrameType::kEnd, 1);
  pcA->Drain();
  std::vector<uint8_t> buf(16);
  auto r = s->Read(buf);
  EXPECT_EQ(str({buf.data(), r.n}), "tail");
  r = s->Read(buf);
  EXPECT_EQ(r.n, 0u);
  // After the buffered tail is read, the peer's END shows as ErrEOF.
  EXPECT_TRUE(base::Is(r.err, base::ErrEOF));
  EXPECT_FALSE(peer->Next(ch, 50ms)) << "no CREDIT after END";
  // Our END after theirs finishes and releases the stream.
  EXPECT_FALSE(s->CloseWrite());
  // A second CloseWrite reports no error and, as the end of the test shows, sends no second END.
  EXPECT_FALSE(s->CloseWrite());
  auto f = peer->NextFrame(ch);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, FrameType::kEnd);
  // Both directions ended, so the stream is done with no error and its channel closes.
  EXPECT_TRUE(s->Done().Closed());
  EXPECT_FALSE(s->Err());
  EXPECT_TRUE(peer->WaitClosed(ch));
  EXPECT_FALSE(peer->Next(ch, 50ms)) << "one END only";
}

TEST_F(StreamTest, WriteToHandsWholeChunksAndReturnsCreditPerChunk) {
  Start();
  auto [s, ch] = Established(1);
  std::vector<size_t> sizes;
  std::string all;
  auto copy = std::async(std::launch::async, [&, s = s] {
    // WriteTo hands each buffered chunk to the callback and returns credit equal to that chunk's
    // size.
    return s->WriteTo([&](std::span<const uint8_t> chunk) {
      sizes.push_back(chunk.size());
      all += str(chunk);
      return base::Error();
    });
  });
  peer->SendFrame(ch, FrameType::kData, 1, std::string(65536, 'a'));
  peer->SendFrame(ch, FrameType::kData, 1, "bc");
  for (uint32_t want : {65536u, 2u}) {
    auto f = peer->NextFrame(ch);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type, FrameType::kCredit);
    EXPECT_EQ(creditOf(*f), want);
  }
  // The peer's END finishes WriteTo without an error after 65536 + 2 = 65538 bytes.
  peer->SendFrame(ch, FrameType::kEnd, 1);
  auto r = copy.get();
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.n, 65538u);
  EXPECT_EQ(sizes, (std::vector<size_t>{65536, 2}));
  // The last two 'a' bytes followed by "bc" show the chunks were handed over in order.
  EXPECT_EQ(all.substr(65534), "aabc");
}

// A page that cuts its bytes into one-byte DATA frames fills the window
// with as many frames as bytes: what the stream holds stays close to the
// window, the bytes read back unchanged, and another stream is still
// answered while they wait.
TEST_F(StreamTest, TinyFramesHoldAboutTheWindow) {
  Start();
  auto [s, ch] = Established(1);
  // kWindow bytes, each sent in its own one-byte DATA frame, so the frame count equals the byte
  // count.
  std::string sent(kWindow, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);
  for (char c : sent) peer->SendFrame(ch, FrameType::kData, 1, std::string_view(&c, 1));
  // A quarter of a million frames take a while under the sanitizers; the
  // next stream's OPEN queues behind them.
  ASSERT_TRUE(testkit::WaitUntil([&] { return s->BufferedMemory() >= kWindow; }, "the tiny frames to arrive"));
  // Stream 3 is opened and answered while stream 1 holds its backlog, so other streams keep being
  // served.
  auto [other, och] = PeerOpen(3);
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->Accept());
  auto opened = peer->NextFrame(och);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->type, FrameType::kOpened);
  pcA->Drain();
  // BufferedMemory may exceed the bytes by at most a quarter of the window, whatever the per-frame
  // overhead.
  EXPECT_LE(s->BufferedMemory(), kWindow + kWindow / 4);
  EXPECT_GE(s->BufferedMemory(), kWindow);
  std::string got;
  std::vector<uint8_t> buf(100000);
  // Reading in steps of up to 100000 bytes until all kWindow bytes have come back.
  while (got.size() < sent.size()) {
    auto r = s->Read(buf);
    ASSERT_FALSE(r.err) << r.err;
    got += str({buf.data(), r.n});
  }
  EXPECT_EQ(got, sent);
  // Everything read leaves nothing counted as buffered.
  EXPECT_EQ(s->BufferedMemory(), 0u);
  EXPECT_FALSE(link->Err());
}

TEST_F(StreamTest, ResetsLocalAndRemote) {
  Start();
  auto [s, ch] = Established(1);
  // The blocked reader shows that a local reset wakes pending reads with the stream's error.
  auto reader = std::async(std::launch::async, [s = s] {
    std::vector<uint8_t> buf(8);
    return s->Read(buf);
  });
  // Reset sends the given reason as the RESET payload and records it as a local reset.
  EXPECT_FALSE(s->Reset("EBUSY"));
  auto f = peer->NextFrame(ch);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, FrameType::kReset);
  EXPECT_EQ(f->payload, "EBUSY");
  EXPECT_EQ(s->Err().Text(), "stream reset (local): EBUSY");
  EXPECT_EQ(reader.get().err, s->Err());
  EXPECT_EQ(s->Write(std::string_view("x")).err, s->Err());
  // A finished stream sends nothing more.
  EXPECT_FALSE(s->Reset("EIO"));
  EXPECT_EQ(s->Err().Text(), "stream reset (local): EBUSY");
  EXPECT_TRUE(peer->WaitClosed(ch));

  auto [s2, ch2] = Established(3);
  // A RESET from the peer becomes a remote reset whose text carries the peer's reason.
  peer->SendFrame(ch2, FrameType::kReset, 3, "ECONNREFUSED: connection refused");
  s2->Done().Wait();
  EXPECT_EQ(s2->Err().Text(), "stream reset (remote): ECONNREFUSED: connection refused");
  EXPECT_TRUE(base::As<ResetError>(s2->Err())->Remote());
  EXPECT_TRUE(peer->WaitClosed(ch2));

  // An empty reason goes out as ECONNRESET.
  auto [s3, ch3] = Established(5);
  // An empty reason is replaced by ECONNRESET in the RESET frame.
  ASSERT_FALSE(s3->Reset(""));
  f = peer->NextFrame(ch3);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, "ECONNRESET");
}

TEST_F(StreamTest, FailedDataSendResetsTheStream) {
  Start();
  auto [s, ch] = Established(1);
  // With every channel failing its sends, the DATA send fails and the stream resets itself with
  // ECONNRESET and the transport's message.
  for (auto& c : pcA->Channels()) c->FailSends(true);
  auto r = s->Write(std::string_view("x"));
  EXPECT_EQ(r.n, 0u);
  const auto* reset = base::As<ResetError>(r.err);
  ASSERT_NE(reset, nullptr);
  EXPECT_EQ(reset->Code(), "ECONNRESET");
  EXPECT_EQ(reset->Message(), "memory transport: send failed");
  EXPECT_TRUE(s->Done().Closed());
}

TEST_F(StreamTest, ReservationsShareTheBudget) {
  Options o = DefaultOptions();
  // One budget of 1000 bytes is shared by every reservation made on the link.
  o.AllocationBudget = NewAllocationBudget(1000);
  Start(std::move(o));
  auto [s, ch] = Established(1);
  auto first = s->ReserveAllocation(600, false);
  ASSERT_TRUE(first);
  // 600 held plus 500 more would exceed 1000, and with no waiting the request fails at once.
  EXPECT_FALSE(s->ReserveAllocation(500, false)) << "does not fit";
  // More than the whole budget can never fit, so it fails even when waiting is allowed.
  EXPECT_FALSE(s->ReserveAllocation(1001, true)) << "above the limit never waits";
  // A negative size is refused.
  EXPECT_FALSE(s->ReserveAllocation(-1, true));
  auto waiting = std::async(std::launch::async, [s = s] { return s->ReserveAllocation(500, true); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  first->Release();
  // Releasing twice frees the 600 only once: Used reads 500 after the waiting reservation gets its
  // share.
  first->Release();
  auto second = waiting.get();
  ASSERT_TRUE(second);
  EXPECT_EQ(link->options().AllocationBudget->Used(), 500);
  // A waiting reservation gives up when the stream finishes.
  auto stuck = std::async(std::launch::async, [s = s] { return s->ReserveAllocation(600, true); });
  EXPECT_EQ(stuck.wait_for(50ms), std::future_status::timeout);
  // Resetting the stream ends the pending 600-byte wait with no reservation.
  ASSERT_FALSE(s->Reset("ENOBUFS"));
  EXPECT_FALSE(stuck.get());
  // Once finished, the stream refuses even a one-byte reservation.
  EXPECT_FALSE(s->ReserveAllocation(1, false)) << "a finished stream reserves nothing";
  second->Release();
  // Releasing the last reservation brings the budget back to zero.
  EXPECT_EQ(link->options().AllocationBudget->Used(), 0);
}

TEST_F(StreamTest, AsyncReservationsWaitWithoutAThread) {
  Options o = DefaultOptions();
  o.AllocationBudget = NewAllocationBudget(1000);
  Start(std::move(o));
  auto [s, ch] = Established(1);
  auto first = s->ReserveAllocation(600, false);
  ASSERT_TRUE(first);
  // Same limits as the blocking form: above 1000 or negative fails at once without waiting.
  EXPECT_FALSE(loop::BlockOn(s->AsyncReserveAllocation(1001))) << "above the limit never waits";
  EXPECT_FALSE(loop::BlockOn(s->AsyncReserveAllocation(-1)));
  // The async reservation waits for the 600 to be released, run under BlockOn on its own thread.
  auto waiting = std::async(std::launch::async, [s = s] { return loop::BlockOn(s->AsyncReserveAllocation(500)); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  first->Release();
  auto second = waiting.get();
  ASSERT_TRUE(second);
  EXPECT_EQ(link->options().AllocationBudget->Used(), 500);
  auto stuck = std::async(std::launch::async, [s = s] { return loop::BlockOn(s->AsyncReserveAllocation(600)); });
  EXPECT_EQ(stuck.wait_for(50ms), std::future_status::timeout);
  ASSERT_FALSE(s->Reset("ENOBUFS"));
  EXPECT_FALSE(stuck.get()) << "a waiting reservation gives up when the stream finishes";
  second->Release();
  EXPECT_EQ(link->options().AllocationBudget->Used(), 0);
}

// Memory held in pieces (a decoder's window) counts against the same
// budget as reservations: a piece that does not fit is refused, a piece
// given back wakes a waiting reservation, and what is still held returns
// with the counter.
TEST_F(StreamTest, HeldBytesShareTheBudget) {
  Options o = DefaultOptions();
  o.AllocationBudget = NewAllocationBudget(1000);
  Start(std::move(o));
  auto [s, ch] = Established(1);
  const auto& budget = link->options().AllocationBudget;
  // HoldBytes gives a counter whose Take and Give draw on the same 1000-byte budget.
  auto held = s->HoldBytes();
  ASSERT_TRUE(held->Take(300));
  ASSERT_TRUE(held->Take(300));
  // 600 held plus 401 would be 1001, one over the budget.
  EXPECT_FALSE(held->Take(401)) << "does not fit";
  EXPECT_FALSE(held->Take(-1));
  EXPECT_EQ(held->Held(), 600);
  EXPECT_EQ(budget->Used(), 600);
  auto waiting = std::async(std::launch::async, [s = s] { return s->ReserveAllocation(500, true); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  // Giving back 300 leaves 300 held, so the waiting 500 fits and Used becomes 800.
  held->Give(300);
  auto reserved = waiting.get();
  ASSERT_TRUE(reserved);
  EXPECT_EQ(budget->Used(), 800);
  // Dropping the counter returns its remaining 300, leaving only the 500 reservation.
  held.reset();
  EXPECT_EQ(budget->Used(), 500);
  reserved->Release();
}

TEST_F(StreamTest, ConnCloseOnUnacceptedStreamResets) {
  Start();
  auto [s, ch] = PeerOpen(1);
  auto conn = s->Conn();
  // Closing the Conn of an unanswered stream resets it with "ECONNRESET: closed" instead of ending
  // it.
  EXPECT_FALSE(conn->Close());
  auto f = peer->NextFrame(ch);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, FrameType::kReset);
  EXPECT_EQ(f->payload, "ECONNRESET: closed");
  std::vector<uint8_t> buf(4);
  // After Close the Conn reports the closed-connection error on both read and write.
  EXPECT_EQ(conn->Read(buf).err.Text(), "use of closed network connection");
  EXPECT_TRUE(base::Is(conn->Write(buf).err, base::ErrNetClosed));
}

// The linger runs on the link's clock: the stream is reset when the clock
// gets to its end, and not a moment before.
TEST_F(StreamTest, ConnCloseLingersForThePeersEnd) {
  // The linger is timed on a ManualClock so the test controls when it runs out.
  auto clock = std::make_shared<loop::ManualClock>();
  Options o = DefaultOptions();
  o.Clock = clock;
  Start(std::move(o));
  // The peer never ends: after the linger time the stream is reset.
  auto [s, ch] = Established(1);
  auto conn = s->Conn();
  // Close on an accepted stream sends END and lingers; closing again reports no error.
  EXPECT_FALSE(conn->Close());
  EXPECT_FALSE(conn->Close());
  auto f = peer->NextFrame(ch);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, FrameType::kEnd);
  // Data still arriving is drained (and credited) while lingering.
  peer->SendFrame(ch, FrameType::kData, 1, "late");
  f = peer->NextFrame(ch);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, FrameType::kCredit);
  // Just under the ten-second linger no RESET may appear.
  clock->Advance(10s - 1ms);
  EXPECT_FALSE(peer->NextFrame(ch, 50ms)) << "reset before the linger's end";
  // The last millisecond ends the linger and the stream is reset.
  clock->Advance(1ms);
  f = peer->NextFrame(ch);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, FrameType::kReset);
  EXPECT_EQ(f->payload, "ECONNRESET: closed");

  // The peer ends in time: the stream finishes cleanly.
  auto [s2, ch2] = Established(3);
  auto conn2 = s2->Conn();
  ASSERT_FALSE(conn2->Close());
  ASSERT_TRUE(peer->NextFrame(ch2));  // END
  // The peer's END arrives while lingering, so the stream finishes without a reset.
  peer->SendFrame(ch2, FrameType::kEnd, 3);
  s2->Done().Wait();
  EXPECT_FALSE(s2->Err());
  // Running the clock past the linger time afterwards sends nothing.
  clock->Advance(10s);
  EXPECT_FALSE(peer->Next(ch2, 50ms)) << "no RESET after a clean end";
}

TEST(AddrTest, Strings) {
  // The third field picks "node" when true and "page" when false, followed by the kind and the
  // number.
  EXPECT_EQ((Addr{"ssh", 6, true}).String(), "node/ssh/6");
  EXPECT_EQ((Addr{"tcp", 7, false}).String(), "page/tcp/7");
  EXPECT_EQ((Addr{"tcp", 7, false}).Network(), "zelk-link");
}

}  // namespace
}  // namespace zelk::link

namespace zelk::link {
namespace {

// Whoever ends a stream or a link, their Done callbacks run with no lock of
// theirs held, so a callback may ask the stream or the link about itself.
TEST_F(StreamTest, DoneCallbacksMayUseWhatEnded) {
  // Each case ends the stream a different way; end runs on another thread while the test waits on
  // the Done callbacks.
  struct Case {
    const char* name;
    std::function<void(StreamTest&, Stream&)> end;
  };
  const Case cases[] = {
      {"own reset", [](StreamTest&, Stream& s) { (void)s.Reset("ECANCELED"); }},
      {"page reset", [](StreamTest& t, Stream& s) { t.peer->SendFrame(t.control, FrameType::kReset, s.ID(), "EIO"); }},
      {"link closed", [](StreamTest& t, Stream&) { (void)t.link->Close(); }},
  };
  // Stream ids go 1, 3, 5 across the cases.
  uint32_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only a case that closed the link needs a new one; the others reuse it.
    if (!link) Start();
    // onControl makes the peer open the stream on the control channel.
    auto [s, ch] = PeerOpen(id, /*onControl=*/true);
    id += 2;
    ASSERT_TRUE(s);
    std::promise<std::string> seen;
    // The callback fires when Done's token stops and calls Err, so running it while the stream's
    // lock is held would keep the promise from being set within five seconds.
    std::stop_callback onDone(s->Done().Token(), [&seen, s = s.get()] { seen.set_value(s->Err().Text()); });
    std::promise<std::string> linkSeen;
    std::stop_callback onLinkDone(link->Done().Token(),
                                  [&linkSeen, l = link.get()] { linkSeen.set_value(l->Err().Text()); });
    // Ending the stream on a separate thread lets a deadlock show as a timeout rather than a hung
    // test.
    auto ended = std::async(std::launch::async, [&, s = s] { c.end(*this, *s); });
    auto got = seen.get_future();
    ASSERT_EQ(got.wait_for(5s), std::future_status::ready) << "a Done callback ran under the stream's lock";
    EXPECT_FALSE(got.get().empty());
    ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
    // Only the "link closed" case ends the link; its callback is checked and the link is torn down
    // and dropped.
    if (link->Done().Closed()) {
      auto l = linkSeen.get_future();
      ASSERT_EQ(l.wait_for(5s), std::future_status::ready) << "a Done callback ran under the link's lock";
      EXPECT_EQ(l.get(), "link: closed");
      TearDown();
      link.reset();
    }
  }
}

}  // namespace
}  // namespace zelk::link
