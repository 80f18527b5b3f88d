// How the callback thread delivers what a peer sends: a receiver that falls
// behind holds the sender back instead of buffering without bound, a flood
// on one channel does not hold up another, and a channel's close follows its
// last message.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtc/api.h"
#include "rtc/data_channel.h"
#include "rtc/peer_connection.h"
#include "rtc/peer_pair_test.h"
#include "testkit/wait.h"

namespace zelk::rtc {
namespace {

using namespace std::chrono_literals;

// Limits small enough for a test to reach quickly.
constexpr std::size_t kQueueMessages = 256;
constexpr std::size_t kQueueBytes = 64 * 1024;

Settings SmallQueueSettings() {
  Settings s;
  s.loopbackOnly = true;
  s.callbackQueueMessages = kQueueMessages;
  s.callbackQueueBytes = kQueueBytes;
  s.sctpReceiveBuffer = 256 * 1024;
  if (std::getenv("ZELK_RTC_DEBUG") != nullptr) {
    s.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  }
  return s;
}

// `s` with room to take all a test sends without holding the sender back.
Settings RoomySettings(Settings s) {
  s.callbackQueueMessages = 16384;
  s.callbackQueueBytes = 64 * 1024 * 1024;
  s.sctpReceiveBuffer = 4 * 1024 * 1024;
  return s;
}

// What one side's callbacks saw, in the order they ran; shared with the
// callbacks, which may outlive the test's variables.
struct Log {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> entries;
  std::vector<std::shared_ptr<DataChannel>> channels;

  void Add(std::string entry) {
    std::lock_guard lock(mu);
    entries.push_back(std::move(entry));
    cv.notify_all();
  }
  template <class Pred>
  bool Wait(Pred pred, std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return pred(); });
  }
  std::vector<std::string> Entries() {
    std::lock_guard lock(mu);
    return entries;
  }
};

// Blocks the callback thread until opened.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;

  void Pass() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  }
  // As Pass, for at most `timeout`; whether the gate opened.
  bool PassWithin(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return open; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

struct Side {
  std::shared_ptr<API> api;
  std::shared_ptr<PeerConnection> pc;
  std::shared_ptr<Log> log = std::make_shared<Log>();

  explicit Side(Settings settings) : api(NewAPI(std::move(settings))) {
    PeerConnectionCallbacks cb;
    cb.onConnectionStateChange = [log = log](PeerConnectionState s) {
      if (s == PeerConnectionState::kConnected) log->Add("connected");
    };
    cb.onDataChannel = [log = log](std::shared_ptr<DataChannel> ch) {
      std::lock_guard lock(log->mu);
      log->channels.push_back(std::move(ch));
      log->cv.notify_all();
    };
    auto r = PeerConnection::New(*api, {}, std::move(cb));
    EXPECT_TRUE(r.ok()) << r.error();
    pc = *r;
  }
  ~Side() {
    pc->Close();
    pc.reset();
    api.reset();
  }
  std::shared_ptr<DataChannel> WaitChannel(std::size_t n) {
    log->Wait([&] { return log->channels.size() >= n; });
    std::lock_guard lock(log->mu);
    return log->channels.size() >= n ? log->channels[n - 1] : nullptr;
  }
};

// Offer/answer with candidates passed straight across.
void Connect(Side& offerer, Side& answerer) {
  for (auto [from, to] : {std::pair{&offerer, &answerer}, std::pair{&answerer, &offerer}}) {
    std::weak_ptr<PeerConnection> weak = to->pc;
    from->pc->OnIceCandidate([weak](std::optional<IceCandidateInit> c) {
      auto peer = weak.lock();
      if (!peer) return;
      // A signaling channel delivers the description before the candidates.
      EXPECT_TRUE(
          testkit::WaitUntil([&] { return static_cast<bool>(peer->remoteDescription()); }, "the remote description"));
      (void)peer->AddIceCandidate(c ? *c : IceCandidateInit{});
    });
  }
  testing::ExchangeDescriptions(*offerer.pc, *answerer.pc);
  ASSERT_TRUE(answerer.log->Wait([&] {
    for (const auto& e : answerer.log->entries) {
      if (e == "connected") return true;
    }
    return false;
  }));
}

std::vector<std::uint8_t> Numbered(std::uint32_t i, std::size_t size) {
  std::vector<std::uint8_t> v(std::max<std::size_t>(size, 4), static_cast<std::uint8_t>(i));
  std::memcpy(v.data(), &i, 4);
  return v;
}

std::uint32_t NumberOf(const Message& m) {
  std::uint32_t i = 0;
  if (m.data.size() >= 4) std::memcpy(&i, m.data.data(), 4);
  return i;
}

// A receiver stuck in its handler stops reading: its queue stays within the
// limits, the sender is held back, and nothing is lost or reordered. The
// close comes after the last message.
TEST(Delivery, StuckReceiverHoldsTheSenderBack) {
  Side offerer(SmallQueueSettings());
  Side answerer(SmallQueueSettings());
  auto sent = offerer.pc->CreateDataChannel("a");
  ASSERT_TRUE(sent.ok());
  auto gate = std::make_shared<Gate>();
  Connect(offerer, answerer);
  auto received = answerer.WaitChannel(1);
  ASSERT_TRUE(received);
  auto log = std::make_shared<Log>();
  received->OnMessage([log, gate](Message m) {
    if (NumberOf(m) == 0) gate->Pass();
    log->Add(std::to_string(NumberOf(m)));
  });
  received->OnClose([log] { log->Add("close"); });
  ASSERT_TRUE(
      testkit::WaitUntil([&] { return (*sent)->readyState() == DataChannelState::kOpen; }, "the channel to open"));

  // Far more than the receiver's queue, its SCTP buffer and our own SCTP
  // send buffer together.
  constexpr std::uint32_t kCount = 8000;
  constexpr std::size_t kSize = 1000;
  for (std::uint32_t i = 0; i < kCount; ++i) ASSERT_FALSE((*sent)->Send(Numbered(i, kSize)));
  (*sent)->Close();

  ASSERT_TRUE(
      testkit::WaitUntil([&] { return answerer.api->callbackQueue().bytes >= kQueueBytes; }, "a full callback queue"));
  // Give a receiver without back-pressure time to overrun its limits.
  std::size_t buffered = 0;
  ASSERT_TRUE(testkit::WaitUntil(
      [&] {
        std::size_t before = (*sent)->bufferedAmount();
        std::this_thread::sleep_for(200ms);
        buffered = (*sent)->bufferedAmount();
        return buffered == before;
      },
      "the sender to stand still"));
  API::QueueStats stats = answerer.api->callbackQueue();
  EXPECT_LE(stats.peakBytes, kQueueBytes + kSize);
  EXPECT_LE(stats.peakMessages, kQueueMessages + 1);
  EXPECT_GT(buffered, 0u) << "the sender was not held back";

  gate->Open();
  ASSERT_TRUE(log->Wait([&] { return log->entries.size() >= kCount + 1; }, 60s));
  auto entries = log->Entries();
  ASSERT_EQ(entries.size(), kCount + 1);
  for (std::uint32_t i = 0; i < kCount; ++i) ASSERT_EQ(entries[i], std::to_string(i));
  EXPECT_EQ(entries.back(), "close");
  // What the callbacks took leaves the queue's count once they return.
  EXPECT_TRUE(testkit::WaitUntil([&] { return answerer.api->callbackQueue().messages == 0; }, "an empty queue"))
      << answerer.api->callbackQueue().messages;
}

// A message on one channel is not held up behind a flood queued on another.
TEST(Delivery, FloodOnOneChannelDoesNotHoldUpAnother) {
  // Room for the whole flood, so that it is all queued before b's message.
  constexpr std::uint32_t kFlood = 2000;
  Settings settings = SmallQueueSettings();
  settings.callbackQueueMessages = 2 * kFlood;
  Side offerer(settings);
  Side answerer(settings);
  auto a = offerer.pc->CreateDataChannel("a");
  auto b = offerer.pc->CreateDataChannel("b");
  ASSERT_TRUE(a.ok() && b.ok());
  Connect(offerer, answerer);
  auto first = answerer.WaitChannel(1);
  auto second = answerer.WaitChannel(2);
  ASSERT_TRUE(first && second);
  auto log = std::make_shared<Log>();
  auto gate = std::make_shared<Gate>();
  for (const auto& ch : {first, second}) {
    std::string label = ch->label();
    ch->OnMessage([log, gate, label](Message m) {
      if (label == "a" && NumberOf(m) == 0) gate->Pass();
      log->Add(label + std::to_string(NumberOf(m)));
    });
  }
  ASSERT_TRUE(testkit::WaitUntil(
      [&] { return (*a)->readyState() == DataChannelState::kOpen && (*b)->readyState() == DataChannelState::kOpen; },
      "both channels to open"));

  for (std::uint32_t i = 0; i < kFlood; ++i) ASSERT_FALSE((*a)->Send(Numbered(i, 8)));
  ASSERT_TRUE(
      testkit::WaitUntil([&] { return answerer.api->callbackQueue().messages == kFlood; }, "the flood to be queued"));
  ASSERT_FALSE((*b)->Send(Numbered(7, 8)));
  ASSERT_TRUE(testkit::WaitUntil([&] { return answerer.api->callbackQueue().messages == kFlood + 1; },
                                 "the other channel's message to be queued"));
  gate->Open();

  ASSERT_TRUE(log->Wait([&] { return log->entries.size() >= kFlood + 1; }, 60s));
  auto entries = log->Entries();
  auto it = std::find(entries.begin(), entries.end(), "b7");
  ASSERT_NE(it, entries.end());
  std::size_t floodBefore = static_cast<std::size_t>(it - entries.begin());
  EXPECT_LT(floodBefore, kFlood / 2) << "b's message waited behind the flood on a";
  std::uint32_t next = 0;
  for (const auto& e : entries) {
    if (e == "b7") continue;
    ASSERT_EQ(e, "a" + std::to_string(next++));
  }
  EXPECT_EQ(next, kFlood);
}

// Messages held for a handler installed late come before the channel's
// close, however late the handler comes.
TEST(Delivery, CloseFollowsMessagesHeldForALateHandler) {
  Side offerer(SmallQueueSettings());
  Side answerer(SmallQueueSettings());
  auto sent = offerer.pc->CreateDataChannel("c");
  ASSERT_TRUE(sent.ok());
  Connect(offerer, answerer);
  auto received = answerer.WaitChannel(1);
  ASSERT_TRUE(received);
  auto log = std::make_shared<Log>();
  received->OnClose([log] { log->Add("close"); });
  ASSERT_TRUE(
      testkit::WaitUntil([&] { return (*sent)->readyState() == DataChannelState::kOpen; }, "the channel to open"));
  for (std::uint32_t i = 0; i < 3; ++i) ASSERT_FALSE((*sent)->Send(Numbered(i, 16)));
  (*sent)->Close();
  ASSERT_TRUE(
      testkit::WaitUntil([&] { return (*sent)->readyState() == DataChannelState::kClosed; }, "the channel to close"));
  EXPECT_EQ(answerer.api->callbackQueue().messages, 3u);
  received->OnMessage([log](Message m) { log->Add(std::to_string(NumberOf(m))); });
  ASSERT_TRUE(log->Wait([&] { return log->entries.size() >= 4; }));
  auto entries = log->Entries();
  EXPECT_EQ(entries, (std::vector<std::string>{"0", "1", "2", "close"}));
  EXPECT_TRUE(testkit::WaitUntil([&] { return answerer.api->callbackQueue().messages == 0; }, "an empty queue"))
      << answerer.api->callbackQueue().messages;
}

// An answerer that sends every message straight back from its handler
// while the offerer is still sending: both directions are busy at once,
// each side's acknowledgements are held back while its own data waits, and
// every byte still comes back in order, through receive queues far smaller
// than what is in flight.
TEST(Delivery, EchoFromTheHandlerReturnsEverythingBothWaysBusy) {
  Side offerer(SmallQueueSettings());
  Side answerer(SmallQueueSettings());
  auto sent = offerer.pc->CreateDataChannel("echo");
  ASSERT_TRUE(sent.ok());
  Connect(offerer, answerer);
  auto received = answerer.WaitChannel(1);
  ASSERT_TRUE(received);
  std::weak_ptr<DataChannel> weak = received;
  auto failures = std::make_shared<std::atomic<int>>(0);
  received->OnMessage([weak, failures](Message m) {
    if (auto ch = weak.lock()) {
      if (ch->Send(m.data)) ++*failures;
    }
  });
  auto log = std::make_shared<Log>();
  (*sent)->OnMessage([log](Message m) { log->Add(std::to_string(NumberOf(m)) + "/" + std::to_string(m.data.size())); });
  ASSERT_TRUE(
      testkit::WaitUntil([&] { return (*sent)->readyState() == DataChannelState::kOpen; }, "the channel to open"));

  constexpr std::uint32_t kCount = 512;
  constexpr std::size_t kSize = 16 * 1024;
  for (std::uint32_t i = 0; i < kCount; ++i) ASSERT_FALSE((*sent)->Send(Numbered(i, kSize)));
  ASSERT_TRUE(log->Wait([&] { return log->entries.size() >= kCount; }, 120s))
      << log->Entries().size() << " of " << kCount << " came back";
  auto entries = log->Entries();
  for (std::uint32_t i = 0; i < kCount; ++i) ASSERT_EQ(entries[i], std::to_string(i) + "/" + std::to_string(kSize));
  EXPECT_EQ(failures->load(), 0);
  EXPECT_EQ((*sent)->bufferedAmount(), 0u);
}

// Small answers sent from the handler while the network thread is busy
// reading take another way out than large ones; on every channel they still
// come back complete, in order with the large ones, and before a close
// asked for right after them.
struct EchoCase {
  const char* name;
  bool closeAfterLast;
};

class SmallEchoTest : public ::testing::TestWithParam<EchoCase> {};

TEST_P(SmallEchoTest, ComeBackInOrderOnEveryChannel) {
  constexpr std::uint32_t kCount = 3000;
  // Around the sizes up to which messages are handed over (while the
  // network thread feeds SCTP, and to a peer on this machine), and above.
  constexpr std::size_t kSizes[] = {4, 100, 1024, 1025, 4096, 4097, 5000};
  const bool closeAfterLast = GetParam().closeAfterLast;
  Side offerer(SmallQueueSettings());
  Side answerer(SmallQueueSettings());
  auto a = offerer.pc->CreateDataChannel("a");
  auto b = offerer.pc->CreateDataChannel("b");
  ASSERT_TRUE(a.ok() && b.ok());
  Connect(offerer, answerer);
  std::vector<std::shared_ptr<DataChannel>> echoing = {answerer.WaitChannel(1), answerer.WaitChannel(2)};
  ASSERT_TRUE(echoing[0] && echoing[1]);
  auto failures = std::make_shared<std::atomic<int>>(0);
  for (const auto& ch : echoing) {
    std::weak_ptr<DataChannel> weak = ch;
    ch->OnMessage([weak, failures, closeAfterLast](Message m) {
      auto self = weak.lock();
      if (!self) return;
      if (self->Send(m.data)) ++*failures;
      if (closeAfterLast && NumberOf(m) == kCount - 1) self->Close();
    });
  }
  auto log = std::make_shared<Log>();
  for (auto* ch : {&*a, &*b}) {
    std::string label = (*ch)->label();
    (*ch)->OnMessage([log, label](Message m) {
      log->Add(label + std::to_string(NumberOf(m)) + "/" + std::to_string(m.data.size()));
    });
    (*ch)->OnClose([log, label] { log->Add(label + " close"); });
  }
  ASSERT_TRUE(testkit::WaitUntil(
      [&] { return (*a)->readyState() == DataChannelState::kOpen && (*b)->readyState() == DataChannelState::kOpen; },
      "both channels to open"));

  for (std::uint32_t i = 0; i < kCount; ++i) {
    std::size_t size = kSizes[i % std::size(kSizes)];
    ASSERT_FALSE((*a)->Send(Numbered(i, size)));
    ASSERT_FALSE((*b)->Send(Numbered(i, size)));
  }
  const std::size_t expected = 2 * kCount + (closeAfterLast ? 2 : 0);
  ASSERT_TRUE(log->Wait([&] { return log->entries.size() >= expected; }, 60s))
      << log->Entries().size() << " of " << expected << " came back";
  std::map<std::string, std::vector<std::string>> byChannel;
  for (const auto& e : log->Entries()) byChannel[e.substr(0, 1)].push_back(e);
  for (const std::string label : {"a", "b"}) {
    const auto& got = byChannel[label];
    ASSERT_EQ(got.size(), kCount + (closeAfterLast ? 1 : 0)) << label;
    for (std::uint32_t i = 0; i < kCount; ++i) {
      ASSERT_EQ(got[i], label + std::to_string(i) + "/" + std::to_string(kSizes[i % std::size(kSizes)]));
    }
    if (closeAfterLast) {
      EXPECT_EQ(got.back(), label + " close");
    }
  }
  EXPECT_EQ(failures->load(), 0);
  for (const auto& ch : echoing) EXPECT_EQ(ch->bufferedAmount(), 0u) << ch->label();
}

INSTANTIATE_TEST_SUITE_P(Delivery, SmallEchoTest,
                         ::testing::Values(EchoCase{"Open", false}, EchoCase{"CloseAfterLast", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A message SCTP refuses while its buffer is full still goes when the
// buffer then empties before the message is queued: nothing else in flight
// would wake the sender again.
TEST(Delivery, MessageRefusedJustBeforeTheBufferEmptiesStillGoes) {
  // Nothing but the sender itself may wake it in time: no heartbeat, and
  // a quiet link stays up.
  auto quiet = [](Settings s) {
    s.iceKeepaliveInterval = 60s;
    s.iceDisconnectedTimeout = 60s;
    s.iceFailedTimeout = 120s;
    return s;
  };
  Settings settings = quiet(SmallQueueSettings());
  auto refusals = std::make_shared<std::atomic<int>>(0);
  settings.afterSendRefused = [refusals] {
    // Long enough for the peer to take and acknowledge all that was sent.
    if (refusals->fetch_add(1) == 0) std::this_thread::sleep_for(1s);
  };
  Side offerer(settings);
  Side answerer(RoomySettings(quiet(SmallQueueSettings())));
  auto sent = offerer.pc->CreateDataChannel("r");
  ASSERT_TRUE(sent.ok());
  Connect(offerer, answerer);
  auto received = answerer.WaitChannel(1);
  ASSERT_TRUE(received);
  auto count = std::make_shared<std::atomic<std::uint32_t>>(0);
  received->OnMessage([count](Message) { ++*count; });
  ASSERT_TRUE(
      testkit::WaitUntil([&] { return (*sent)->readyState() == DataChannelState::kOpen; }, "the channel to open"));

  // Our SCTP send buffer holds 4 MiB: the first refusal comes within it.
  constexpr std::size_t kSize = 64 * 1024;
  std::uint32_t n = 0;
  while (refusals->load() == 0 && n < 1000) ASSERT_FALSE((*sent)->Send(Numbered(n++, kSize)));
  ASSERT_GT(refusals->load(), 0) << "SCTP never refused a message";
  EXPECT_TRUE(testkit::WaitUntil([&] { return count->load() == n; }, "every message to arrive"))
      << count->load() << " of " << n << " arrived";
  EXPECT_EQ((*sent)->bufferedAmount(), 0u);
}

// The network thread sends a channel's queued messages without the
// channel's lock: a sender on another thread (a task of the program's event
// loop) never waits for it, and what it sends meanwhile goes after them.
TEST(Delivery, ASenderDoesNotWaitWhileTheNetworkThreadSendsItsQueue) {
  auto gate = std::make_shared<Gate>();
  auto sending = std::make_shared<std::atomic<bool>>(false);  // the network thread, at the gate
  auto armed = std::make_shared<std::atomic<bool>>(true);
  Settings settings = SmallQueueSettings();
  settings.beforeQueuedSend = [gate, sending, armed] {
    if (!armed->exchange(false)) return;
    *sending = true;
    gate->PassWithin(60s);
  };
  Side offerer(settings);
  Side answerer(RoomySettings(SmallQueueSettings()));
  auto sent = offerer.pc->CreateDataChannel("q");
  ASSERT_TRUE(sent.ok());
  Connect(offerer, answerer);
  auto received = answerer.WaitChannel(1);
  ASSERT_TRUE(received);
  auto log = std::make_shared<Log>();
  received->OnMessage([log](Message m) { log->Add(std::to_string(NumberOf(m))); });
  ASSERT_TRUE(
      testkit::WaitUntil([&] { return (*sent)->readyState() == DataChannelState::kOpen; }, "the channel to open"));

  // More than SCTP's send buffer takes, until some of it waits in the
  // channel's queue and the network thread stops at the gate sending it;
  // then one more message.
  std::atomic<std::uint32_t> count{0};
  std::atomic<bool> lastSent{false};
  std::thread sender([&] {
    constexpr std::size_t kSize = 64 * 1024;
    std::uint32_t n = 0;
    while (!*sending && n < 4000) {
      if ((*sent)->Send(Numbered(n, kSize))) return;
      ++n;
    }
    if ((*sent)->Send(Numbered(n, 16))) return;
    count = n + 1;
    lastSent = true;
  });
  EXPECT_TRUE(testkit::WaitUntil([&] { return sending->load(); }, "the network thread to reach the gate"));
  EXPECT_TRUE(testkit::WaitUntil([&] { return lastSent.load(); }, "the last message to be queued"))
      << "the sender waited for the network thread";
  gate->Open();
  sender.join();
  ASSERT_TRUE(lastSent);
  ASSERT_TRUE(log->Wait([&] { return log->entries.size() >= count; }, 60s));
  auto entries = log->Entries();
  ASSERT_EQ(entries.size(), count.load());
  for (std::uint32_t i = 0; i < count; ++i) ASSERT_EQ(entries[i], std::to_string(i));
  EXPECT_TRUE(testkit::WaitUntil([&] { return (*sent)->bufferedAmount() == 0; }, "the channel's queue to drain"));
}

}  // namespace
}  // namespace zelk::rtc
