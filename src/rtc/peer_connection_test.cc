#include "rtc/peer_connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtc/api.h"

namespace zelk::rtc {
namespace {

using namespace std::chrono_literals;

// A thread-safe record of what callbacks saw, with waits.
template <class T>
class Inbox {
 public:
  void Push(T v) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(v));
    cv_.notify_all();
  }
  // Waits for the n-th item (1-based) and returns a copy of all.
  bool WaitFor(std::size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return items_.size() >= n; });
  }
  template <class Pred>
  bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      for (const auto& v : items_) {
        if (pred(v)) return true;
      }
      return false;
    });
  }
  std::vector<T> Items() {
    std::lock_guard lock(mu_);
    return {items_.begin(), items_.end()};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
};

Settings TestSettings() {
  Settings s;
  s.loopbackOnly = true;
  if (std::getenv("ZELK_RTC_DEBUG") != nullptr) {
    s.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  }
  return s;
}

// One side of a connection with everything its callbacks report.
struct Side {
  std::shared_ptr<API> api = NewAPI(TestSettings());
  std::shared_ptr<PeerConnection> pc;
  Inbox<std::optional<IceCandidateInit>> candidates;
  Inbox<PeerConnectionState> states;
  Inbox<std::shared_ptr<DataChannel>> channels;

  Side() {
    PeerConnectionCallbacks cb;
    cb.onIceCandidate = [this](std::optional<IceCandidateInit> c) { candidates.Push(std::move(c)); };
    cb.onConnectionStateChange = [this](PeerConnectionState s) { states.Push(s); };
    cb.onDataChannel = [this](std::shared_ptr<DataChannel> ch) { channels.Push(std::move(ch)); };
    auto r = PeerConnection::New(*api, {}, std::move(cb));
    EXPECT_TRUE(r.ok()) << r.error();
    pc = *r;
  }
  ~Side() {
    pc->Close();
  }
  bool WaitState(PeerConnectionState want, std::chrono::milliseconds timeout = 10s) {
    return states.WaitUntil([&](PeerConnectionState s) { return s == want; }, timeout);
  }
};

// Channel events seen by a test.
struct Watch {
  Inbox<Message> messages;
  Inbox<int> opens;
  Inbox<int> closes;
  Inbox<base::Error> errors;
  Inbox<int> lows;

  void Attach(DataChannel& ch) {
    ch.OnMessage([this](Message m) { messages.Push(std::move(m)); });
    ch.OnOpen([this] { opens.Push(1); });
    ch.OnClose([this] { closes.Push(1); });
    ch.OnError([this](base::Error e) { errors.Push(e); });
    ch.OnBufferedAmountLow([this] { lows.Push(1); });
  }
};

// Forwards every candidate of `from` to `to` (on the callback thread).
void Trickle(Side& from, Side& to) {
  from.pc->OnIceCandidate([&from, &to](std::optional<IceCandidateInit> c) {
    from.candidates.Push(c);
    // A signaling channel delivers the description before the candidates.
    for (int i = 0; i < 500 && !to.pc->remoteDescription(); ++i) std::this_thread::sleep_for(10ms);
    if (c) {
      EXPECT_FALSE(to.pc->AddIceCandidate(*c)) << c->candidate;
    } else {
      EXPECT_FALSE(to.pc->AddIceCandidate({}));
    }
  });
}

// Runs offer/answer between the two sides; `editOffer` may change the offer
// on its way.
void Negotiate(Side& offerer, Side& answerer, const std::function<void(std::string&)>& editOffer = {}) {
  Trickle(offerer, answerer);
  Trickle(answerer, offerer);
  auto offer = offerer.pc->CreateOffer();
  ASSERT_TRUE(offer.ok()) << offer.error();
  SessionDescription sent = *offer;
  if (editOffer) editOffer(sent.sdp);
  ASSERT_FALSE(answerer.pc->SetRemoteDescription(sent));
  auto answer = answerer.pc->CreateAnswer();
  ASSERT_TRUE(answer.ok()) << answer.error();
  ASSERT_FALSE(answerer.pc->SetLocalDescription(*answer));
  ASSERT_FALSE(offerer.pc->SetLocalDescription(*offer));
  ASSERT_FALSE(offerer.pc->SetRemoteDescription(*answer));
}

std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
  return v;
}

class PeerConnectionTest : public ::testing::Test {
 protected:
  // Connects the pair with one offerer-made channel "ctl" open on both sides.
  void Connect() {
    auto ch = offerer.pc->CreateDataChannel("ctl", {"proto-1"});
    ASSERT_TRUE(ch.ok()) << ch.error();
    offererCtl = *ch;
    offererWatch.Attach(*offererCtl);
    Negotiate(offerer, answerer);
    ASSERT_TRUE(offerer.WaitState(PeerConnectionState::kConnected));
    ASSERT_TRUE(answerer.WaitState(PeerConnectionState::kConnected));
    ASSERT_TRUE(offererWatch.opens.WaitFor(1));
    ASSERT_TRUE(answerer.channels.WaitFor(1));
    answererCtl = answerer.channels.Items()[0];
    answererWatch.Attach(*answererCtl);
  }

  Side offerer;
  Side answerer;
  std::shared_ptr<DataChannel> offererCtl, answererCtl;
  Watch offererWatch, answererWatch;
};

TEST_F(PeerConnectionTest, OffererChannelArrivesWithLabelAndProtocol) {
  Connect();
  EXPECT_EQ(answererCtl->label(), "ctl");
  EXPECT_EQ(answererCtl->protocol(), "proto-1");
  EXPECT_EQ(answererCtl->readyState(), DataChannelState::kOpen);
  EXPECT_EQ(offererCtl->readyState(), DataChannelState::kOpen);
  EXPECT_EQ(offererCtl->id(), answererCtl->id());
  // The answerer is the DTLS client and the offerer's channel is odd.
  EXPECT_EQ(*offererCtl->id() % 2, 1);
  EXPECT_EQ(offererCtl->maxMessageSize(), 262144u);
}

}  // namespace
}  // namespace zelk::rtc
