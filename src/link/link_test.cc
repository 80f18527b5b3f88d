#include "link/link.h"

#include <thread>

#include <gtest/gtest.h>

#include "link/limits.h"
#include "link/link_fixture_test.h"
#include "loop/clock.h"
#include "loop/loop.h"
#include "testkit/wait.h"

namespace zelk::link {
namespace {

using LinkTest = NodeLinkTest;

TEST_F(LinkTest, ExchangesHellos) {
  Start();
  EXPECT_EQ(nodeHello, R"({"v":1,"role":"node","name":"zelk on test","caps":[]})");
  EXPECT_TRUE(link->HelloSent().Closed());
  auto h = link->PeerHello();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Role, "page");
  EXPECT_EQ(h->Name, "scripted");
  EXPECT_EQ(h->Raw, testing::ScriptedPeer::HelloJSON());
  EXPECT_TRUE(LogHas(R"(link: HELLO from page "scripted")"));
  EXPECT_FALSE(link->Err());
}

// Faults that end the whole link, each with its exact error.
TEST_F(LinkTest, PeerFaultsFailTheLink) {
  struct Case {
    std::string name;
    bool hello;  // the page sent a good HELLO first
    std::function<void(NodeLinkTest&)> act;
    std::string want;
  };
  auto sendHello = [](std::string json) { return [json](NodeLinkTest& t) { t.peer->SendHello(t.control, json); }; };
  auto frame = [](FrameType type, uint32_t id, std::string payload, bool onControl = true) {
    return [=](NodeLinkTest& t) {
      auto ch = onControl ? t.control : t.peer->OpenChannel();
      t.peer->SendFrame(ch, type, id, payload);
    };
  };
  std::vector<Case> cases = {
      {"version 0", false, sendHello(R"({"v":0,"role":"page"})"), "link: bad HELLO: version 0"},
      {"role", false, sendHello(R"({"v":1,"role":"node"})"), R"(link: bad HELLO: role "node", want "page")"},
      {"not json", false, sendHello("hello there"), ""},
      {"binary first", false, frame(FrameType::kOpen, 1, R"({"kind":"test"})"),
       "link: protocol violation: first control message is not HELLO"},
      {"text after hello", true, sendHello(testing::ScriptedPeer::HelloJSON()),
       "link: protocol violation: text message after HELLO"},
      {"text on a stream channel", true, [](NodeLinkTest& t) { (void)t.peer->OpenChannel()->SendText("hi"); },
       "link: protocol violation: text message on a stream channel"},
      {"wrong parity", true, frame(FrameType::kOpen, 4, R"({"kind":"test"})"),
       "link: protocol violation: OPEN 4 has the wrong parity"},
      {"malformed", true,
       [](NodeLinkTest& t) {
         t.peer->SendRaw(t.control, {1, 0, 0});
       },
       "link: protocol violation: malformed frame: 3 bytes"},
      {"oversized", true, [](NodeLinkTest& t) { t.peer->SendRaw(t.control, std::vector<uint8_t>(65542, 3)); },
       "link: protocol violation: malformed frame: 65542 bytes is over the message size"},
      {"second control channel", true, [](NodeLinkTest& t) { t.peer->OpenChannel("zelk.link.v1"); },
       "link: protocol violation: a second control channel"},
      {"second OPEN on a channel", true,
       [](NodeLinkTest& t) {
         auto ch = t.peer->OpenChannel();
         t.peer->SendFrame(ch, FrameType::kOpen, 1, R"({"kind":"test"})");
         t.peer->SendFrame(ch, FrameType::kOpen, 3, R"({"kind":"test"})");
       },
       "link: protocol violation: a second OPEN on a stream channel"},
      {"OPEN on a channel the node made", true,
       [](NodeLinkTest& t) {
         t.background.push_back(std::async(
             std::launch::async, [l = t.link] { (void)l->Open(base::Context::Background(), R"({"kind":"x"})"); }));
         auto ch = t.peer->NextChannel();
         t.peer->SendFrame(ch, FrameType::kOpen, 1, R"({"kind":"nope"})");
       },
       "link: protocol violation: a second OPEN on a stream channel"},
      {"control channel closes", true, [](NodeLinkTest& t) { t.control->Close(); }, "link: control channel closed"},
      {"connection failed", true, [](NodeLinkTest& t) { t.pcA->InjectState(PeerState::kFailed); },
       "link: connection failed"},
      {"connection closed", true, [](NodeLinkTest& t) { t.pcA->InjectState(PeerState::kClosed); }, "link: closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start(DefaultOptions(), c.hello);
    auto [s, ch] = c.hello ? Established(101) : std::pair<std::shared_ptr<Stream>, std::shared_ptr<DataChannel>>{};
    c.act(*this);
    std::string got = FailText();
    if (c.want.empty()) {
      EXPECT_EQ(got.rfind("link: bad HELLO: ", 0), 0u) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
    if (s) {
      s->Done().Wait();
      EXPECT_EQ(s->Err().Text(), "stream reset (local): ECONNRESET: link closed");
      // Nothing is sent for the streams the link ended.
      while (auto f = peer->NextFrame(ch, 50ms)) EXPECT_NE(f->type, FrameType::kReset);
    }
    EXPECT_TRUE(PeerConnectionClosed());
    TearDown();
  }
}

TEST_F(LinkTest, MalformedFrameWrapsTheSentinel) {
  Start();
  peer->SendRaw(control, {7, 0, 0, 0, 1});
  FailText();
  EXPECT_TRUE(base::Is(link->Err(), ErrMalformedFrame));
}

// Steps `clock` only once a wait is registered on it, so that the step is
// not taken before the timer's deadline is.
void awaitSleeper(loop::ManualClock& clock) {
  ASSERT_TRUE(testkit::WaitUntil([&] { return clock.Sleepers() > 0; }, "a wait on the clock"));
}

TEST_F(LinkTest, HelloTimesOut) {
  auto clock = std::make_shared<loop::ManualClock>();
  Options o = DefaultOptions();
  o.HelloTimeout = 10s;
  o.Clock = clock;
  Start(std::move(o), false);
  awaitSleeper(*clock);
  clock->Advance(10s - 1ms);
  EXPECT_EQ(FailText(20ms), "<still up>");
  clock->Advance(1ms);
  EXPECT_EQ(FailText(), "link: no HELLO from the peer");
  EXPECT_TRUE(base::Is(link->Err(), ErrNoHello));
}

TEST_F(LinkTest, StreamIdsAreAdmittedOnceInAnyOrder) {
  Start();
  for (uint32_t id : {1u, 5u, 3u}) {
    peer->SendFrame(control, FrameType::kOpen, id, R"({"kind":"test"})");
    auto s = handed.Pop();
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->ID(), id);
    EXPECT_TRUE((*s)->Shared());
  }
  EXPECT_FALSE(link->Err());
  peer->SendFrame(control, FrameType::kOpen, 3, R"({"kind":"test"})");
  EXPECT_EQ(FailText(), "link: protocol violation: duplicate stream id 3");
}

TEST_F(LinkTest, ReleasedIdsAreNotReused) {
  Start();
  auto [s, ch] = PeerOpen(1, true);
  ASSERT_FALSE(s->Reset("EBUSY"));
  ASSERT_TRUE(peer->NextFrame(control));
  peer->SendFrame(control, FrameType::kOpen, 1, R"({"kind":"test"})");
  EXPECT_EQ(FailText(), "link: protocol violation: duplicate stream id 1");
}

TEST_F(LinkTest, BadOpensResetTheStream) {
  struct Case {
    std::string payload;
    std::string reason;
  };
  std::vector<Case> cases = {
      {R"({"kind":""})", "EPROTO: bad OPEN"},
      {R"({"kind":7})", "EPROTO: bad OPEN"},
      {R"(["kind"])", "EPROTO: bad OPEN"},
      {"not json", "EPROTO: bad OPEN"},
      {"", "EPROTO: bad OPEN"},
      {R"({"kind":"ssh"})", "EOPNOTSUPP: ssh"},
  };
  Start();
  uint32_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    peer->SendFrame(control, FrameType::kOpen, id, c.payload);
    auto f = peer->NextFrame(control);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type, FrameType::kReset);
    EXPECT_EQ(f->id, id);
    EXPECT_EQ(f->payload, c.reason);
    id += 2;
  }
  EXPECT_FALSE(link->Err());
  EXPECT_EQ(handed.Size(), 0u);
}

TEST_F(LinkTest, FramesBeforeHelloWaitForIt) {
  Start(DefaultOptions(), false);
  auto ch = peer->OpenChannel();
  peer->SendFrame(ch, FrameType::kOpen, 1, R"({"kind":"test"})");
  peer->SendFrame(ch, FrameType::kReset, 1, "EIO: gone");
  pcA->Drain();
  EXPECT_EQ(handed.Size(), 0u);
  peer->SendHello(control, testing::ScriptedPeer::HelloJSON());
  auto s = handed.Pop();
  ASSERT_TRUE(s);
  (*s)->Done().Wait();
  EXPECT_EQ((*s)->Err().Text(), "stream reset (remote): EIO: gone");
}

TEST_F(LinkTest, FramesForUnknownStreamsAreDropped) {
  Start();
  auto [s, ch] = Established(1);
  peer->SendFrame(control, FrameType::kData, 99, "x");
  peer->SendFrame(control, FrameType::kCredit, 7, std::string("\0\0\0\1", 4));
  // A frame naming a stream that rides another channel is dropped too.
  peer->SendFrame(control, FrameType::kReset, 1, "EIO");
  peer->SendFrame(ch, FrameType::kData, 1, "ok");
  std::vector<uint8_t> buf(8);
  auto r = s->Read(buf);
  EXPECT_EQ(str({buf.data(), r.n}), "ok");
  EXPECT_FALSE(s->Err());
  EXPECT_FALSE(link->Err());
}

TEST_F(LinkTest, HandlerExceptionResetsWithInternalError) {
  Options o = DefaultOptions();
  o.Handlers["boom"] = testing::Inline([](std::shared_ptr<Stream>) { throw std::runtime_error("kaboom"); });
  Start(std::move(o));
  peer->SendFrame(control, FrameType::kOpen, 1, R"({"kind":"boom"})");
  auto f = peer->NextFrame(control);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, "EIO: internal error");
  EXPECT_TRUE(LogHas("link: boom handler panicked: kaboom"));
  EXPECT_FALSE(link->Err());
}

TEST_F(LinkTest, StreamChannelCloseAbortsItsStream) {
  Start();
  auto [s, ch] = Established(1);
  ch->Close();
  s->Done().Wait();
  EXPECT_EQ(s->Err().Text(), "stream reset (local): ECONNRESET: stream channel closed");
  EXPECT_FALSE(link->Err());
}

TEST_F(LinkTest, UnknownChannelLabelIsClosed) {
  Start();
  auto ch = peer->OpenChannel("other");
  EXPECT_TRUE(peer->WaitClosed(ch));
  EXPECT_TRUE(LogHas(R"(link: closing data channel with unknown label "other")"));
  EXPECT_FALSE(link->Err());
}

// Answers the next OPEN the node sends on `ch` with `reply`.
RawFrame answerOpen(testing::ScriptedPeer& p, const std::shared_ptr<DataChannel>& ch, FrameType reply,
                    std::string payload) {
  auto f = p.NextFrame(ch);
  EXPECT_TRUE(f && f->type == FrameType::kOpen);
  if (!f) return {};
  p.SendFrame(ch, reply, f->id, payload);
  return *f;
}

TEST_F(LinkTest, OpenGetsAChannelAndEvenIds) {
  Start();
  for (uint32_t want : {2u, 4u}) {
    auto opening = std::async(std::launch::async,
                              [&] { return link->Open(base::Context::Background(), R"({"kind":"ssh","user":"u"})"); });
    auto ch = peer->NextChannel();
    ASSERT_TRUE(ch);
    EXPECT_EQ(ch->Label(), "zelk.link.v1.stream");
    auto open = answerOpen(*peer, ch, FrameType::kOpened, R"({"ok":true})");
    EXPECT_EQ(open.id, want);
    EXPECT_EQ(open.payload, R"({"kind":"ssh","user":"u"})");
    auto s = opening.get();
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ((*s)->ID(), want);
    EXPECT_TRUE((*s)->Local());
    EXPECT_FALSE((*s)->Shared());
    EXPECT_EQ((*s)->OpenedPayload(), R"({"ok":true})");
    EXPECT_EQ((*s)->Link(), link);
  }
}

TEST_F(LinkTest, OpenErrors) {
  Start();
  auto r = link->Open(base::Context::Background(), R"({"user":"u"})");
  EXPECT_EQ(r.error().Text(), "link: OPEN needs a kind");
  EXPECT_FALSE(link->Open(base::Context::Background(), "{").ok());
  // A payload no frame carries is refused here: sent, it would make the
  // peer fail the link. One that fills a frame exactly goes.
  const std::string over = R"({"kind":"x","since":")" + std::string(kMaxPayload - 22, 'i') + R"("})";
  ASSERT_EQ(over.size(), kMaxPayload + 1);
  {
    auto [limited, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    r = link->Open(limited, over);
  }
  EXPECT_EQ(r.error().Text(), "link: OPEN payload of 65537 bytes is over the 65536-byte limit");
  EXPECT_FALSE(peer->NextChannel(50ms)) << "nothing was sent";
  EXPECT_FALSE(link->Err());
  const std::string full = over.substr(0, 21) + over.substr(22);
  auto filling = std::async(std::launch::async, [&] { return link->Open(base::Context::Background(), full, true); });
  EXPECT_EQ(answerOpen(*peer, control, FrameType::kOpened, "{}").payload.size(), kMaxPayload);
  EXPECT_TRUE(filling.get().ok());

  // Refused by the peer.
  auto opening = std::async(std::launch::async,
                            [&] { return link->Open(base::Context::Background(), R"({"kind":"ssh"})", true); });
  answerOpen(*peer, control, FrameType::kReset, "EOPNOTSUPP");
  r = opening.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "stream reset (remote): EOPNOTSUPP");

  // Cancelled while waiting for the answer.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  opening = std::async(std::launch::async, [&, ctx = ctx] { return link->Open(ctx, R"({"kind":"ssh"})", true); });
  auto open = peer->NextFrame(control);
  ASSERT_TRUE(open);
  cancel.Cancel();
  r = opening.get();
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled));
  auto f = peer->NextFrame(control);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, FrameType::kReset);
  EXPECT_EQ(f->id, open->id);
  EXPECT_EQ(f->payload, "ECANCELED");
}

TEST_F(LinkTest, AFrameTooLargeForItsStreamEndsThatStreamNotTheLink) {
  Start();
  // An answer to an open of ours larger than a frame may be (a page's big
  // first snapshot).
  auto opening =
      std::async(std::launch::async, [&] { return link->Open(base::Context::Background(), R"({"kind":"x"})"); });
  auto ch = peer->NextChannel();
  ASSERT_TRUE(ch);
  auto open = peer->NextFrame(ch);
  ASSERT_TRUE(open);
  peer->SendFrame(ch, FrameType::kOpened, open->id, std::string(230000, ' ') + "{}");
  auto r = opening.get();
  ASSERT_FALSE(r.ok());
  const std::string reason = "EMSGSIZE: OPENED of 230002 bytes is over the 65536-byte limit";
  EXPECT_EQ(r.error().Text(), "stream reset (local): " + reason);
  auto f = peer->NextFrame(ch);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, FrameType::kReset);
  EXPECT_EQ(f->payload, reason);

  // Oversized DATA on a stream of the page's ends that stream the same way.
  auto [s, sch] = Established(1);
  peer->SendFrame(sch, FrameType::kData, 1, std::string(65537, 'd'));
  s->Done().Wait();
  EXPECT_EQ(s->Err().Text(), "stream reset (local): EMSGSIZE: DATA of 65537 bytes is over the 65536-byte limit");

  // The link goes on: frames after them are read, and new streams open.
  EXPECT_FALSE(link->Err());
  opening = std::async(std::launch::async, [&] { return link->Open(base::Context::Background(), R"({"kind":"x"})"); });
  ch = peer->NextChannel();
  ASSERT_TRUE(ch);
  answerOpen(*peer, ch, FrameType::kOpened, "{}");
  EXPECT_TRUE(opening.get().ok());
}

TEST_F(LinkTest, OpenWaitsForTheHello) {
  Start(DefaultOptions(), false);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
  EXPECT_TRUE(base::Is(link->Open(ctx, R"({"kind":"x"})").error(), base::ErrDeadlineExceeded));
  auto opening =
      std::async(std::launch::async, [&] { return link->Open(base::Context::Background(), R"({"kind":"x"})", true); });
  (void)link->Close();  // the peer connection's close is not under test
  EXPECT_TRUE(base::Is(opening.get().error(), ErrClosed));
}

TEST_F(LinkTest, OwnStreamsPastTheChannelLimitRideTheControlChannel) {
  Options o = DefaultOptions();
  o.MaxChannels = 2;
  Start(std::move(o));
  std::vector<std::shared_ptr<Stream>> streams;
  for (int i = 0; i < 3; ++i) {
    auto opening =
        std::async(std::launch::async, [&] { return link->Open(base::Context::Background(), R"({"kind":"x"})"); });
    auto ch = i < 2 ? peer->NextChannel() : control;
    ASSERT_TRUE(ch);
    answerOpen(*peer, ch, FrameType::kOpened, "{}");
    auto s = opening.get();
    ASSERT_TRUE(s.ok());
    EXPECT_EQ((*s)->Shared(), i == 2);
    streams.push_back(*s);
  }
  // Releasing one gives its channel slot back.
  ASSERT_FALSE(streams[0]->Reset("EIO"));
  auto opening =
      std::async(std::launch::async, [&] { return link->Open(base::Context::Background(), R"({"kind":"x"})"); });
  auto ch = peer->NextChannel();
  ASSERT_TRUE(ch);
  answerOpen(*peer, ch, FrameType::kOpened, "{}");
  ASSERT_TRUE(opening.get().ok());
}

TEST_F(LinkTest, CloseEndsEveryStreamLocally) {
  Start();
  auto [s1, ch1] = Established(1);
  auto [s3, ch3] = PeerOpen(3, true);
  EXPECT_FALSE(link->Close());
  EXPECT_EQ(link->Err().Text(), "link: closed");
  EXPECT_TRUE(base::Is(link->Err(), ErrClosed));
  for (const auto& s : {s1, s3}) {
    EXPECT_TRUE(s->Done().Closed());
    EXPECT_EQ(s->Err().Text(), "stream reset (local): ECONNRESET: link closed");
  }
  EXPECT_FALSE(link->Close());
  EXPECT_EQ(link->Err().Text(), "link: closed");
  EXPECT_TRUE(LogHas("link: closing: link: closed"));
  // No RESET went out for either stream.
  while (auto f = peer->NextFrame(ch1, 50ms)) EXPECT_NE(f->type, FrameType::kReset);
  while (auto f = peer->NextFrame(control, 50ms)) EXPECT_NE(f->type, FrameType::kReset);
  // OPENs after the end are ignored.
  EXPECT_EQ(handed.Size(), 0u);
}

// A peer that opens streams as fast as it can: each is answered or refused
// and released; nothing piles up in the link.
TEST_F(LinkTest, OpenStormIsServedAndReleased) {
  Options o = DefaultOptions();
  o.Handlers["echo"] = testing::Inline([](std::shared_ptr<Stream> s) { (void)s->Reset("EBUSY"); });
  Start(std::move(o));
  constexpr uint32_t kOpens = 2000;
  for (uint32_t i = 0; i < kOpens; ++i) {
    peer->SendFrame(control, FrameType::kOpen, 2 * i + 1, i % 2 ? R"({"kind":"echo"})" : R"({"kind":"none"})");
  }
  for (uint32_t i = 0; i < kOpens; ++i) {
    auto f = peer->NextFrame(control);
    ASSERT_TRUE(f) << i;
    EXPECT_EQ(f->type, FrameType::kReset);
  }
  EXPECT_FALSE(link->Err());
  // The ids are all below the floor now, so a repeat is caught without a
  // growing set.
  peer->SendFrame(control, FrameType::kOpen, 1, R"({"kind":"none"})");
  EXPECT_EQ(FailText(), "link: protocol violation: duplicate stream id 1");
}

// Each stream a handler serves makes room for its descriptors on the loop
// before the handler runs, so that the loop's states for them are made in
// batches rather than one between each stream's allocations.
TEST_F(LinkTest, ServedStreamsMakeRoomForTheirDescriptors) {
  Options o = DefaultOptions();
  std::vector<std::shared_ptr<Stream>> held;
  std::mutex heldMu;
  std::vector<size_t> roomSeen;
  o.Handlers["hold"] = testing::Inline([&](std::shared_ptr<Stream> s) {
    std::lock_guard lock(heldMu);
    held.push_back(std::move(s));
    roomSeen.push_back(loop::Default().DescriptorRoom());
  });
  Start(std::move(o));
  constexpr uint32_t kOpens = 1500;
  for (uint32_t i = 0; i < kOpens; ++i) {
    peer->SendFrame(control, FrameType::kOpen, 2 * i + 1, R"({"kind":"hold"})");
  }
  ASSERT_TRUE(testkit::WaitUntil(
      [&] {
        std::lock_guard lock(heldMu);
        return held.size() == kOpens;
      },
      "every stream to be held"));
  std::lock_guard lock(heldMu);
  // Every handler found room for at least the streams served before it.
  for (size_t i = 0; i < roomSeen.size(); ++i) ASSERT_GT(roomSeen[i], i) << i;
}

// Streams the page keeps open are bounded: past the limit an OPEN is refused
// with EBUSY and the link stays up; once one ends, another is admitted.
TEST_F(LinkTest, OpenStreamsAreBounded) {
  Options o = DefaultOptions();
  std::vector<std::shared_ptr<Stream>> held;
  std::mutex heldMu;
  o.Handlers["hold"] = testing::Inline([&](std::shared_ptr<Stream> s) {
    std::lock_guard lock(heldMu);
    held.push_back(std::move(s));
  });
  Start(std::move(o));
  for (uint32_t i = 0; i < kMaxStreams; ++i) {
    peer->SendFrame(control, FrameType::kOpen, 2 * i + 1, R"({"kind":"hold"})");
  }
  uint32_t next = 2 * static_cast<uint32_t>(kMaxStreams) + 1;
  peer->SendFrame(control, FrameType::kOpen, next, R"({"kind":"hold"})");
  auto f = peer->NextFrame(control, 30s);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, FrameType::kReset);
  EXPECT_EQ(f->id, next);
  EXPECT_EQ(f->payload, "EBUSY");
  EXPECT_FALSE(link->Err());
  // The handlers' tasks may still be starting.
  auto heldCount = [&] {
    std::lock_guard lock(heldMu);
    return held.size();
  };
  EXPECT_TRUE(testkit::WaitUntil([&] { return heldCount() >= kMaxStreams; }, "the streams to be held"));
  {
    std::lock_guard lock(heldMu);
    ASSERT_EQ(held.size(), kMaxStreams);
    ASSERT_FALSE(held.front()->Reset("ECANCELED"));
  }
  ASSERT_TRUE(peer->NextFrame(control));  // that RESET
  peer->SendFrame(control, FrameType::kOpen, next + 2, R"({"kind":"hold"})");
  EXPECT_TRUE(testkit::WaitUntil([&] { return heldCount() >= kMaxStreams + 1; }, "the new stream to be held"));
  std::lock_guard lock(heldMu);
  EXPECT_EQ(held.size(), kMaxStreams + 1);
  EXPECT_EQ(held.back()->ID(), next + 2);
}

// Outside screen mode the frames held before the HELLO are bounded over the
// whole link, in number and in bytes.
TEST_F(LinkTest, FramesBeforeHelloAreBoundedOverTheLink) {
  struct Case {
    std::string name;
    size_t frames;
    size_t payload;
  };
  std::vector<Case> cases = {
      {"many small frames", kMaxHeldFrames + 1, 1},
      {"many large frames", kMaxHeldBytes / kMaxPayload + 1, kMaxPayload},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start(DefaultOptions(), false);
    // Spread over channels, as no single channel's count is limited here.
    std::vector<std::shared_ptr<DataChannel>> chans;
    for (int i = 0; i < 4; ++i) chans.push_back(peer->OpenChannel());
    std::string payload(c.payload, 'x');
    for (size_t i = 0; i < c.frames; ++i) peer->SendFrame(chans[i % chans.size()], FrameType::kData, 1, payload);
    EXPECT_EQ(FailText(), "link: protocol violation: pre-HELLO data limit");
    TearDown();
  }
}

// A page that leaves a gap after every id costs one remembered run each;
// past the cap a new gap is refused without ending the link, ids that join
// a run still come in, and repeats are still caught.
TEST_F(LinkTest, StreamIdGapsAreBounded) {
  Start();
  auto resetFor = [&](uint32_t id) -> std::string {
    while (auto f = peer->NextFrame(control)) {
      if (f->type == FrameType::kReset && f->id == id) return f->payload;
    }
    return "<none>";
  };
  uint32_t id = 3;  // id 1 never comes, so the floor stays put
  for (size_t i = 0; i < kMaxIDRuns; ++i, id += 4) {
    peer->SendFrame(control, FrameType::kOpen, id, R"({"kind":"none"})");
  }
  ASSERT_EQ(resetFor(id - 4), "EOPNOTSUPP: none");
  peer->SendFrame(control, FrameType::kOpen, id, R"({"kind":"none"})");
  EXPECT_EQ(resetFor(id), "EBUSY");
  peer->SendFrame(control, FrameType::kOpen, id + 4, R"({"kind":"none"})");
  EXPECT_EQ(resetFor(id + 4), "EBUSY");
  {
    // One line for the whole flood of such refusals.
    std::lock_guard lock(logMu);
    EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                            [](const std::string& l) { return l.find("runs of stream ids remembered") != l.npos; }),
              1);
  }
  // Id 5 joins the runs of 3 and 7 into one, which makes room for a gap.
  peer->SendFrame(control, FrameType::kOpen, 5, R"({"kind":"none"})");
  EXPECT_EQ(resetFor(5), "EOPNOTSUPP: none");
  peer->SendFrame(control, FrameType::kOpen, id, R"({"kind":"none"})");
  EXPECT_EQ(resetFor(id), "EOPNOTSUPP: none");
  // Id 1 raises the floor past the joined run.
  peer->SendFrame(control, FrameType::kOpen, 1, R"({"kind":"none"})");
  EXPECT_EQ(resetFor(1), "EOPNOTSUPP: none");
  EXPECT_FALSE(link->Err());
  peer->SendFrame(control, FrameType::kOpen, 7, R"({"kind":"none"})");
  EXPECT_EQ(FailText(), "link: protocol violation: duplicate stream id 7");
}

}  // namespace
}  // namespace zelk::link

namespace zelk::link {
namespace {

Options screenOptions(NodeLinkTest& t) {
  Options o = t.DefaultOptions();
  o.Hello.Screen = R"({"displays":1})";
  o.HelloTimeout = 60s;
  o.MaxChannels = 300;
  return o;
}

TEST_F(LinkTest, ScreenModeTightensTheLink) {
  Start(screenOptions(*this), false);
  EXPECT_EQ(link->options().HelloTimeout, 3s);
  EXPECT_EQ(link->options().MaxChannels, 16);
  EXPECT_NE(nodeHello.find(R"("screen":{"displays":1})"), std::string::npos);
  std::string big = testing::ScriptedPeer::HelloJSON();
  big.insert(big.size() - 1, ",\"pad\":\"" + std::string(65536, 'p') + "\"");
  peer->SendHello(control, big);
  EXPECT_EQ(FailText(), "link: HELLO too large");
}

TEST_F(LinkTest, ScreenModeBoundsFramesHeldBeforeHello) {
  Start(screenOptions(*this), false);
  auto ch = peer->OpenChannel();
  for (uint32_t i = 0; i < 3; ++i) peer->SendFrame(ch, FrameType::kReset, 1, "EIO");
  EXPECT_EQ(FailText(), "link: protocol violation: pre-HELLO data limit");
}

TEST_F(LinkTest, ScreenModeKeepsReasonsAndLabelsShort) {
  int limits = 0;
  Start(screenOptions(*this));
  link->OnScreenLimit([&] { ++limits; });
  peer->SendFrame(control, FrameType::kOpen, 1, R"({"kind":"ssh"})");
  auto f = peer->NextFrame(control);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, "EOPNOTSUPP");
  auto other = peer->OpenChannel("secret-label");
  EXPECT_TRUE(peer->WaitClosed(other));
  EXPECT_TRUE(LogHas("link: closing unknown data channel"));
  EXPECT_TRUE(link->ScreenAllowed());
  pcA->InjectState(PeerState::kDisconnected);
  pcA->InjectState(PeerState::kDisconnected);
  pcA->Drain();
  EXPECT_FALSE(link->ScreenAllowed());
  EXPECT_EQ(limits, 1);
  EXPECT_FALSE(link->Err()) << "a disconnect alone does not end the link";
}

TEST_F(LinkTest, OutsideScreenModeFramesBeforeHelloAreNotCounted) {
  Start(DefaultOptions(), false);
  auto ch = peer->OpenChannel();
  peer->SendFrame(ch, FrameType::kOpen, 1, R"({"kind":"test"})");
  for (int i = 0; i < 10; ++i) peer->SendFrame(ch, FrameType::kCredit, 1, std::string("\0\0\0\1", 4));
  peer->SendHello(control, testing::ScriptedPeer::HelloJSON());
  auto s = handed.Pop();
  ASSERT_TRUE(s);
  // The first CREDIT is out of order (nothing was sent), which resets only
  // the stream.
  auto f = peer->NextFrame(ch);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, "EPROTO: CREDIT past what was sent");
  EXPECT_FALSE(link->Err());
  EXPECT_TRUE(link->ScreenAllowed());
}

}  // namespace
}  // namespace zelk::link

namespace zelk::link {
namespace {

// A page that sends stream frames but never opens the control channel gets
// no HELLO wait of the usual kind (that starts with the control channel);
// its held frames must not wait without end.
TEST(LinkHoldTest, FramesWithoutAControlChannelTimeOut) {
  auto [a, b] = testing::NewMemoryPair();
  testing::ScriptedPeer peer(b);
  auto clock = std::make_shared<loop::ManualClock>();
  Options o;
  o.HelloTimeout = 10s;
  o.Clock = clock;
  auto l = Link::New(a, "node", std::move(o));
  ASSERT_TRUE(l.ok());
  auto ch = peer.OpenChannel();
  for (int i = 0; i < 100; ++i) peer.SendFrame(ch, FrameType::kData, 1, std::string(1000, 'x'));
  awaitSleeper(*clock);
  clock->Advance(10s);
  ASSERT_EQ(base::WaitAny({(*l)->Done().Token()}, std::chrono::steady_clock::now() + 5s), 0);
  EXPECT_EQ((*l)->Err().Text(), "link: no HELLO from the peer");
  EXPECT_TRUE(peer.WaitClosed(ch));
}

}  // namespace
}  // namespace zelk::link
