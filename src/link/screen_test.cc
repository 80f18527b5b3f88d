// Screen-mode bounds of a link, driven by a scripted page over the in-memory
// pair with a hand-stepped clock, so that rates and timers are exact.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "link/link.h"
#include "link/link_fixture_test.h"
#include "loop/clock.h"
#include "testkit/wait.h"

namespace zelk::link {
namespace {

class ScreenTest : public NodeLinkTest {
 public:
  std::shared_ptr<loop::ManualClock> clock;
  std::atomic<int> limits{0};
  std::string role;

  Options ScreenOptions(bool screen = true) {
    Options o = DefaultOptions();
    if (screen) o.Hello.Screen = R"({"displays":1})";
    clock = std::make_shared<loop::ManualClock>();
    o.Clock = clock;
    for (const char* kind : {"screen", "screen-stop", "tcp"}) o.Handlers[kind] = o.Handlers["test"];
    return o;
  }

  // A ready link in `r` facing the scripted peer, its limit callback
  // counted in `limits`.
  void StartScreen(const std::string& r = "node", bool screen = true) {
    role = r;
    limits = 0;
    if (role == "node") {
      Start(ScreenOptions(screen));
    } else {
      auto [a, b] = testing::NewMemoryPair();
      pcA = a;
      pcB = b;
      peer = std::make_unique<testing::ScriptedPeer>(pcB);
      auto l = Link::New(pcA, "page", ScreenOptions(screen));
      ASSERT_TRUE(l.ok()) << l.error();
      link = *l;
      control = peer->Control();
      ASSERT_TRUE(control);
      auto own = peer->Next(control);
      ASSERT_TRUE(own && !own->binary);
      peer->SendHello(control, testing::ScriptedPeer::HelloJSON("node"));
      link->Ready().Wait();
    }
    link->OnScreenLimit([this] { ++limits; });
  }

  // The i-th stream id the peer may use (from 0).
  uint32_t PeerID(int i) const { return role == "node" ? 2 * i + 1 : 2 * i + 2; }

  // The peer opens a stream on `ch`; the node's handler receives it.
  std::shared_ptr<Stream> OpenAdmitted(const std::shared_ptr<DataChannel>& ch, uint32_t id,
                                       const std::string& kind = "test") {
    peer->SendFrame(ch, FrameType::kOpen, id, "{\"kind\":\"" + kind + "\"}");
    auto s = handed.Pop();
    EXPECT_TRUE(s) << "stream " << id << " was not admitted";
    return s ? *s : nullptr;
  }

  // The reason of the next RESET for `id` on `ch`, skipping other frames.
  std::string ResetFor(const std::shared_ptr<DataChannel>& ch, uint32_t id, std::chrono::milliseconds timeout = 5s) {
    while (auto f = peer->NextFrame(ch, timeout)) {
      if (f->type == FrameType::kReset && f->id == id) return f->payload;
    }
    return "<no RESET>";
  }

  std::string OpenRefused(const std::shared_ptr<DataChannel>& ch, uint32_t id, const std::string& kind = "test") {
    peer->SendFrame(ch, FrameType::kOpen, id, "{\"kind\":\"" + kind + "\"}");
    return ResetFor(ch, id);
  }

  bool Up() { return !link->Err(); }
};

TEST_F(ScreenTest, IncomingChannelsAreRateLimitedBeforeTheirLabel) {
  StartScreen();
  // The control channel was the first of 512 allowed within the second.
  for (int i = 0; i < 511; ++i) ASSERT_TRUE(peer->WaitClosed(peer->OpenChannel("other")));
  EXPECT_TRUE(link->ScreenAllowed());
  EXPECT_EQ(limits, 0);

  auto ch = peer->OpenChannel();
  EXPECT_TRUE(peer->WaitClosed(ch)) << "the 513th channel within a second is closed";
  EXPECT_FALSE(link->ScreenAllowed());
  EXPECT_EQ(limits, 1);
  {
    std::lock_guard lock(logMu);
    EXPECT_EQ(std::count(logs.begin(), logs.end(), "link: closing unknown data channel"), 511);
  }

  // More bounds exceeded: the callback does not run again.
  EXPECT_TRUE(peer->WaitClosed(peer->OpenChannel()));
  pcA->InjectState(PeerState::kDisconnected);
  pcA->Drain();
  EXPECT_EQ(limits, 1);

  // The bucket refills with time.
  clock->Advance(1s);
  auto s = OpenAdmitted(peer->OpenChannel(), 1);
  EXPECT_TRUE(Up());
}

TEST_F(ScreenTest, PeerStreamChannelsAreCapped) {
  struct Case {
    std::string role;
    int cap;
  };
  for (const auto& c : std::vector<Case>{{"node", 260}, {"page", 16}}) {
    SCOPED_TRACE(c.role);
    StartScreen(c.role);
    std::vector<std::shared_ptr<DataChannel>> chans;
    for (int i = 0; i < c.cap; ++i) chans.push_back(peer->OpenChannel());
    pcA->Drain();
    EXPECT_TRUE(link->ScreenAllowed());
    auto over = peer->OpenChannel();
    EXPECT_TRUE(peer->WaitClosed(over));
    EXPECT_FALSE(link->ScreenAllowed());
    EXPECT_EQ(limits, 1);
    // A channel that goes frees its place once.
    chans[0]->Close();
    pcA->Drain();
    EXPECT_TRUE(OpenAdmitted(peer->OpenChannel(), PeerID(0)));
    EXPECT_TRUE(peer->WaitClosed(peer->OpenChannel())) << "only one place was freed";
    EXPECT_TRUE(Up());
    TearDown();
  }
}

TEST_F(ScreenTest, IdleStreamChannelIsClosedAfterThreeSeconds) {
  StartScreen();
  auto idle = peer->OpenChannel();
  auto claimed = peer->OpenChannel();
  pcA->Drain();
  clock->Advance(2s);
  auto s = OpenAdmitted(claimed, 1);
  ASSERT_TRUE(s);
  EXPECT_TRUE(link->ScreenAllowed());
  clock->Advance(1s);
  EXPECT_TRUE(peer->WaitClosed(idle));
  EXPECT_FALSE(link->ScreenAllowed());
  EXPECT_EQ(limits, 1);
  // The claimed channel stays and carries its stream.
  clock->Advance(10s);
  ASSERT_FALSE(s->Accept());
  auto f = peer->NextFrame(claimed);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, FrameType::kOpened);
  EXPECT_TRUE(Up());
}

TEST_F(ScreenTest, FramesHeldBeforeHello) {
  struct Case {
    std::string name;
    std::vector<std::vector<uint8_t>> frames;
    bool fails;
  };
  auto frame = [](FrameType t, uint32_t id, std::string_view p) { return EncodeFrame(t, id, p); };
  std::vector<Case> cases = {
      {"two wait for the HELLO",
       {frame(FrameType::kOpen, 1, R"({"kind":"test"})"), frame(FrameType::kReset, 1, "EIO")},
       false},
      {"a third is too many",
       {frame(FrameType::kReset, 1, "EIO"), frame(FrameType::kReset, 1, "EIO"), frame(FrameType::kReset, 1, "EIO")},
       true},
      {"one of 65,542 bytes is too large", {std::vector<uint8_t>(65542, 3)}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start(ScreenOptions(), false);
    auto ch = peer->OpenChannel();
    for (const auto& f : c.frames) peer->SendRaw(ch, f);
    if (c.fails) {
      EXPECT_EQ(FailText(), "link: protocol violation: pre-HELLO data limit");
    } else {
      pcA->Drain();
      EXPECT_TRUE(Up());
      peer->SendHello(control, testing::ScriptedPeer::HelloJSON());
      auto s = handed.Pop();
      ASSERT_TRUE(s);
      (*s)->Done().Wait();
      EXPECT_EQ((*s)->Err().Text(), "stream reset (remote): EIO");
      EXPECT_TRUE(Up());
    }
    TearDown();
  }
}

// The page's streams: how many may wait for an answer, how many may be open
// and how fast they may come; a page-role link holds the node to the
// smaller numbers.
TEST_F(ScreenTest, PeerOpensAreBounded) {
  struct Case {
    std::string role;
    int unanswered, total, rate;
  };
  for (const auto& c : std::vector<Case>{{"node", 32, 256, 512}, {"page", 8, 16, 32}}) {
    SCOPED_TRACE(c.role);
    StartScreen(c.role);
    int next = 0;
    std::vector<std::shared_ptr<Stream>> held;
    for (int i = 0; i < c.unanswered; ++i) {
      held.push_back(OpenAdmitted(control, PeerID(next++)));
      ASSERT_TRUE(held.back());
    }
    ASSERT_TRUE(link->ScreenAllowed());

    // One more waiting stream is refused, and its channel goes with it.
    auto ch = peer->OpenChannel();
    EXPECT_EQ(OpenRefused(ch, PeerID(next++)), "EBUSY");
    EXPECT_TRUE(peer->WaitClosed(ch));
    EXPECT_FALSE(link->ScreenAllowed());
    EXPECT_EQ(limits, 1);

    // Answering one lets the next in.
    ASSERT_FALSE(held[0]->Accept());
    held.push_back(OpenAdmitted(control, PeerID(next++)));
    ASSERT_TRUE(held.back());
    for (auto& s : held) (void)s->Accept();
    while (static_cast<int>(held.size()) < c.total) {
      held.push_back(OpenAdmitted(control, PeerID(next++)));
      ASSERT_TRUE(held.back());
      ASSERT_FALSE(held.back()->Accept());
    }
    EXPECT_EQ(OpenRefused(control, PeerID(next++)), "EBUSY") << "more than " << c.total << " streams at once";

    // With the table empty and a full second's tokens, the rate is what
    // refuses.
    for (auto& s : held) peer->SendFrame(control, FrameType::kReset, s->ID(), "ECONNRESET");
    for (auto& s : held) s->Done().Wait();
    pcA->Drain();
    clock->Advance(1s);
    for (int i = 0; i < c.rate; ++i) ASSERT_EQ(OpenRefused(control, PeerID(next++), "none"), "EOPNOTSUPP") << i;
    EXPECT_EQ(OpenRefused(control, PeerID(next++), "none"), "EBUSY");
    EXPECT_TRUE(Up());
    EXPECT_EQ(limits, 1);
    TearDown();
  }
}

TEST_F(ScreenTest, UnansweredStreamsTimeOut) {
  struct Case {
    std::string kind;
    std::chrono::milliseconds wait;
  };
  for (const auto& c : std::vector<Case>{{"screen", 3s}, {"screen-stop", 3s}, {"tcp", 30s}}) {
    SCOPED_TRACE(c.kind);
    StartScreen();
    auto answered = OpenAdmitted(control, 1, c.kind);
    auto late = OpenAdmitted(control, 3, c.kind);
    ASSERT_TRUE(answered && late);
    clock->Advance(c.wait - 1ms);
    EXPECT_FALSE(answered->Accept()) << "answered in time";
    clock->Advance(1ms);
    ASSERT_EQ(ResetFor(control, 3), "ETIMEDOUT");
    EXPECT_EQ(late->Err().Text(), "stream reset (local): ETIMEDOUT");
    clock->Advance(1min);
    pcA->Drain();
    EXPECT_FALSE(answered->Err()) << "an answered stream keeps going";
    EXPECT_TRUE(Up());
    TearDown();
  }
}

TEST_F(ScreenTest, RefusalStormFailsTheLink) {
  struct Case {
    std::string name;
    std::vector<int> perSecond;
    int failsAfter;  // refusals until the link fails; 0: it stays up
  };
  std::vector<Case> cases = {
      {"40 a second for three seconds", {40, 40, 40}, 40 + 40 + 33},
      {"a quiet second restarts the run", {40, 0, 40, 40}, 0},
      {"32 a second is allowed", {32, 32, 32, 32}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartScreen();
    int next = 0;
    std::vector<std::shared_ptr<Stream>> held;
    for (int i = 0; i < 32; ++i) {
      held.push_back(OpenAdmitted(control, PeerID(next++)));
      ASSERT_TRUE(held.back());
    }
    int refusals = 0;
    for (size_t sec = 0; sec < c.perSecond.size() && Up(); ++sec) {
      for (int i = 0; i < c.perSecond[sec] && Up(); ++i) {
        ASSERT_EQ(OpenRefused(control, PeerID(next++)), "EBUSY");
        ++refusals;
        pcA->Drain();
        clock->Advance(20ms);
      }
      clock->Advance(1s - 20ms * c.perSecond[sec]);
    }
    if (c.failsAfter) {
      EXPECT_EQ(FailText(), "wendle opened streams faster than zelk allows; closed the link");
      EXPECT_EQ(refusals, c.failsAfter);
    } else {
      EXPECT_TRUE(Up()) << link->Err();
    }
    TearDown();
  }
}

TEST_F(ScreenTest, FrameRatesHitTheLimitButFramesAreHandled) {
  struct Case {
    FrameType type;
    std::string payload;
    int count;
    bool hit;
  };
  std::string credit("\0\0\0\1", 4);
  std::vector<Case> cases = {
      {FrameType::kEnd, "", 1024, false},        {FrameType::kEnd, "", 1025, true},
      {FrameType::kReset, "EIO", 1025, true},    {FrameType::kOpened, "{}", 1025, true},
      {FrameType::kCredit, credit, 8192, false}, {FrameType::kCredit, credit, 8193, true},
      {FrameType::kData, "x", 10000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.type)) + " x" + std::to_string(c.count));
    StartScreen();
    for (int i = 0; i < c.count; ++i) peer->SendFrame(control, c.type, 99, c.payload);
    pcA->Drain();
    EXPECT_EQ(link->ScreenAllowed(), !c.hit);
    EXPECT_TRUE(Up());
    TearDown();
  }

  // Past the bound each frame still does what it always does.
  StartScreen();
  auto s = OpenAdmitted(control, 1);
  ASSERT_FALSE(s->Accept());
  for (int i = 0; i < 2000; ++i) peer->SendFrame(control, FrameType::kEnd, 99);
  peer->SendFrame(control, FrameType::kEnd, 1);
  peer->SendFrame(control, FrameType::kReset, 1, "EPIPE: gone");
  s->Done().Wait();
  EXPECT_EQ(s->Err().Text(), "stream reset (remote): EPIPE: gone");
  EXPECT_FALSE(link->ScreenAllowed());
  EXPECT_EQ(limits, 1);
  EXPECT_TRUE(Up());
}

TEST_F(ScreenTest, OwnOpensAreBounded) {
  StartScreen();
  auto open = [&] {
    return std::async(std::launch::async,
                      [l = link] { return l->Open(base::Context::Background(), R"({"kind":"view"})", true); });
  };
  auto isBusy = [](const base::Result<std::shared_ptr<Stream>>& r) {
    if (r.ok()) return false;
    auto* reset = base::As<ResetError>(r.error());
    return reset && reset->Code() == "EBUSY" && reset->Message().empty() && !reset->Remote();
  };
  // Answers the next OPEN with `type`; returns its id.
  auto answer = [&](FrameType type, std::string_view payload) {
    auto f = peer->NextFrame(control);
    EXPECT_TRUE(f && f->type == FrameType::kOpen);
    if (!f) return 0u;
    peer->SendFrame(control, type, f->id, payload);
    return f->id;
  };

  // Sixteen registered at once.
  std::vector<std::shared_ptr<Stream>> streams;
  for (int i = 0; i < 16; ++i) {
    auto r = open();
    answer(FrameType::kOpened, "{}");
    auto s = r.get();
    ASSERT_TRUE(s.ok()) << s.error();
    streams.push_back(*s);
  }
  EXPECT_TRUE(isBusy(open().get()));
  EXPECT_FALSE(link->ScreenAllowed());
  EXPECT_EQ(limits, 1);
  for (auto& s : streams) peer->SendFrame(control, FrameType::kReset, s->ID(), "ECONNRESET");
  for (auto& s : streams) s->Done().Wait();
  pcA->Drain();

  // Eight in progress at once.
  std::vector<std::future<base::Result<std::shared_ptr<Stream>>>> pending;
  std::vector<uint32_t> ids;
  for (int i = 0; i < 8; ++i) {
    pending.push_back(open());
    auto f = peer->NextFrame(control);
    ASSERT_TRUE(f && f->type == FrameType::kOpen);
    ids.push_back(f->id);
  }
  EXPECT_TRUE(isBusy(open().get()));
  for (auto id : ids) peer->SendFrame(control, FrameType::kReset, id, "EOPNOTSUPP");
  for (auto& p : pending) {
    auto r = p.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "stream reset (remote): EOPNOTSUPP");
  }
  pcA->Drain();

  // Thirty-two a second: a fresh second, then one token's worth of time.
  clock->Advance(1s);
  for (int i = 0; i < 32; ++i) {
    auto r = open();
    answer(FrameType::kReset, "EOPNOTSUPP");
    ASSERT_FALSE(isBusy(r.get())) << i;
  }
  EXPECT_TRUE(isBusy(open().get()));
  clock->Advance(31250us);  // one token at 32 a second
  auto r = open();
  answer(FrameType::kOpened, "{}");
  EXPECT_TRUE(r.get().ok());
  EXPECT_TRUE(Up());
}

TEST_F(ScreenTest, IdTableIsCappedAboveTheFloor) {
  StartScreen();
  // Id 1 never comes, so the floor stays put and every id is remembered.
  uint32_t id = 3;
  for (int batch = 0; batch < 65536 / 512; ++batch) {
    for (int i = 0; i < 512; ++i, id += 2) peer->SendFrame(control, FrameType::kOpen, id, R"({"kind":"none"})");
    ASSERT_EQ(ResetFor(control, id - 2), "EOPNOTSUPP") << id - 2;
    clock->Advance(1s);
  }
  ASSERT_TRUE(link->ScreenAllowed());
  // Past the cap new ids are refused and not remembered; old ones are still
  // caught as repeats.
  EXPECT_EQ(OpenRefused(control, id), "EBUSY");
  EXPECT_FALSE(link->ScreenAllowed());
  EXPECT_EQ(OpenRefused(control, 1), "EBUSY");
  EXPECT_EQ(OpenRefused(control, 1), "EBUSY") << "a refused id is not remembered";
  auto ch = peer->OpenChannel();
  ASSERT_TRUE(ch);
  EXPECT_EQ(OpenRefused(ch, id + 2), "EBUSY");
  EXPECT_TRUE(peer->WaitClosed(ch));
  EXPECT_EQ(limits, 1);
  EXPECT_TRUE(Up());
  peer->SendFrame(control, FrameType::kOpen, 3, R"({"kind":"none"})");
  EXPECT_EQ(FailText(), "link: protocol violation: duplicate stream id 3");
}

// Output waiting on every channel that carries screen frames counts against
// one budget; a page that stops reading makes the next frame wait.
TEST_F(ScreenTest, ScreenBufferRoomCountsWhatOtherChannelsHold) {
  StartScreen();
  auto x = peer->OpenChannel();
  auto y = peer->OpenChannel();
  auto sx = OpenAdmitted(x, 1);
  auto sy = OpenAdmitted(y, 3);
  ASSERT_TRUE(sx && sy);
  ASSERT_FALSE(sx->Accept());
  ASSERT_FALSE(sy->Accept());
  ASSERT_TRUE(peer->NextFrame(x));
  ASSERT_TRUE(peer->NextFrame(y));
  // The OPENED frames leave the send buffers only once their delivery has
  // returned, a moment after the page saw them.
  EXPECT_TRUE(testkit::WaitUntil([&] { return sx->ScreenBufferRoom(1 << 20) && sy->ScreenBufferRoom(1 << 20); },
                                 "the deliveries to return"));

  // The page stops reading x: what the node sends there stays buffered.
  std::promise<void> resume;
  std::shared_future<void> gate = resume.get_future().share();
  struct Resume {
    std::promise<void>& p;
    ~Resume() { p.set_value(); }
  } resumeAtEnd{resume};
  ChannelEvents stuck;
  stuck.onMessage = [gate](ChannelMessage) { gate.wait(); };
  x->SetEvents(std::move(stuck));

  EXPECT_TRUE(sx->ScreenBufferRoom(0));
  ASSERT_EQ(sx->Write(std::string(kWindow, 's')).n, kWindow);
  size_t held = kWindow / kMaxPayload * kMaxFrameSize;
  EXPECT_TRUE(sy->ScreenBufferRoom((1 << 20) - held));
  EXPECT_FALSE(sy->ScreenBufferRoom((1 << 20) - held + 1));
  EXPECT_TRUE(Up());
}

TEST_F(ScreenTest, ScreenBufferRoomCountsOneMebibyte) {
  struct Case {
    bool screen;
    size_t n;
    bool want;
  };
  std::vector<Case> cases = {
      {true, 1 << 20, true},
      {true, (1 << 20) + 1, false},
      {false, 1 << 20, true},
      {false, (1 << 20) + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + (c.screen ? " in screen mode" : ""));
    StartScreen("node", c.screen);
    auto s = OpenAdmitted(control, 1);
    ASSERT_TRUE(s);
    // Frames sent at set-up count until their delivery has returned.
    bool room = c.want ? static_cast<bool>(
                             testkit::WaitUntil([&] { return s->ScreenBufferRoom(c.n); }, "the deliveries to return"))
                       : s->ScreenBufferRoom(c.n);
    EXPECT_EQ(room, c.want);
    TearDown();
  }
}

TEST_F(ScreenTest, CallbackSetAfterTheLimitIsNeverCalled) {
  Start(ScreenOptions());
  pcA->InjectState(PeerState::kDisconnected);
  pcA->Drain();
  EXPECT_FALSE(link->ScreenAllowed());
  int calls = 0;
  link->OnScreenLimit([&] { ++calls; });
  for (int i = 0; i < 1100; ++i) peer->SendFrame(control, FrameType::kEnd, 99);
  pcA->Drain();
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(link->ScreenAllowed());
  EXPECT_TRUE(Up());
}

TEST_F(ScreenTest, OutsideScreenModeNothingIsBounded) {
  StartScreen("node", false);
  std::vector<std::shared_ptr<Stream>> held;
  for (int i = 0; i < 40; ++i) held.push_back(OpenAdmitted(i % 2 ? control : peer->OpenChannel(), PeerID(i)));
  for (int i = 0; i < 1100; ++i) peer->SendFrame(control, FrameType::kEnd, 99);
  auto idle = peer->OpenChannel();
  pcA->InjectState(PeerState::kDisconnected);
  clock->Advance(1min);
  pcA->Drain();
  for (auto& s : held) EXPECT_FALSE(s->Err());
  EXPECT_TRUE(link->ScreenAllowed());
  EXPECT_EQ(limits, 0);
  ASSERT_FALSE(held[0]->Accept());
  EXPECT_TRUE(Up());
  // The idle channel is still there to carry a stream.
  EXPECT_TRUE(OpenAdmitted(idle, PeerID(40)));
}

}  // namespace
}  // namespace zelk::link
