// Two peer connections of ours wired to each other, with what their
// callbacks report, for the package's tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rtc/api.h"
#include "rtc/data_channel.h"
#include "rtc/peer_connection.h"
#include "testkit/wait.h"

namespace zelk::rtc::testing {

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
  bool WaitFor(std::size_t n, std::chrono::milliseconds timeout = testkit::kWait) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return items_.size() >= n; });
  }
  template <class Pred>
  bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = testkit::kWait) {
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

inline Settings TestSettings() {
  Settings s;
  s.loopbackOnly = true;
  if (std::getenv("ZELK_RTC_DEBUG") != nullptr) {
    s.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  }
  return s;
}

// One side of a connection with everything its callbacks report.
struct Side {
  std::shared_ptr<API> api;
  std::shared_ptr<PeerConnection> pc;
  Inbox<std::optional<IceCandidateInit>> candidates;
  Inbox<PeerConnectionState> states;
  Inbox<std::shared_ptr<DataChannel>> channels;

  explicit Side(Settings settings = TestSettings(), Configuration configuration = {})
      : api(NewAPI(std::move(settings))) {
    PeerConnectionCallbacks cb;
    cb.onIceCandidate = [this](std::optional<IceCandidateInit> c) { candidates.Push(std::move(c)); };
    cb.onConnectionStateChange = [this](PeerConnectionState s) { states.Push(s); };
    cb.onDataChannel = [this](std::shared_ptr<DataChannel> ch) { channels.Push(std::move(ch)); };
    auto r = PeerConnection::New(*api, std::move(configuration), std::move(cb));
    EXPECT_TRUE(r.ok()) << r.error();
    pc = *r;
  }
  ~Side() {
    pc->Close();
    pc.reset();
    api.reset();  // runs what is left of the callbacks, then joins
  }
  bool WaitState(PeerConnectionState want, std::chrono::milliseconds timeout = testkit::kWait) {
    return states.WaitUntil([&](PeerConnectionState s) { return s == want; }, timeout);
  }
};

// Channel events seen by a test; shared with the callbacks, which may run
// after the test's own variables are gone.
struct WatchState {
  Inbox<Message> messages;
  Inbox<int> opens;
  Inbox<int> closes;
  Inbox<base::Error> errors;
  Inbox<int> lows;
};

struct Watch {
  std::shared_ptr<WatchState> state = std::make_shared<WatchState>();
  Inbox<Message>& messages = state->messages;
  Inbox<int>& opens = state->opens;
  Inbox<int>& closes = state->closes;
  Inbox<base::Error>& errors = state->errors;
  Inbox<int>& lows = state->lows;

  void Attach(DataChannel& ch) {
    ch.OnMessage([s = state](Message m) { s->messages.Push(std::move(m)); });
    ch.OnOpen([s = state] { s->opens.Push(1); });
    ch.OnClose([s = state] { s->closes.Push(1); });
    ch.OnError([s = state](base::Error e) { s->errors.Push(e); });
    ch.OnBufferedAmountLow([s = state] { s->lows.Push(1); });
  }
};

// Forwards every candidate of `from` to `to` (on the callback thread).
inline void Trickle(Side& from, Side& to) {
  std::weak_ptr<PeerConnection> weak = to.pc;
  from.pc->OnIceCandidate([&from, weak](std::optional<IceCandidateInit> c) {
    from.candidates.Push(c);
    auto to = weak.lock();
    if (!to) return;
    // A signaling channel delivers the description before the candidates.
    EXPECT_TRUE(
        testkit::WaitUntil([&] { return static_cast<bool>(to->remoteDescription()); }, "the remote description"));
    base::Error err = to->AddIceCandidate(c ? *c : IceCandidateInit{});
    EXPECT_TRUE(!err || base::Is(err, ErrPeerConnectionClosed)) << err;
  });
}

// Offer and answer between two peer connections, each description set on
// both; `editOffer` and `editAnswer` may change them on their way.
inline void ExchangeDescriptions(PeerConnection& offerer, PeerConnection& answerer,
                                 const std::function<void(std::string&)>& editOffer = {},
                                 const std::function<void(std::string&)>& editAnswer = {}) {
  auto offer = offerer.CreateOffer();
  ASSERT_TRUE(offer.ok()) << offer.error();
  SessionDescription sent = *offer;
  if (editOffer) editOffer(sent.sdp);
  ASSERT_FALSE(answerer.SetRemoteDescription(sent));
  auto answer = answerer.CreateAnswer();
  ASSERT_TRUE(answer.ok()) << answer.error();
  ASSERT_FALSE(answerer.SetLocalDescription(*answer));
  ASSERT_FALSE(offerer.SetLocalDescription(*offer));
  SessionDescription received = *answer;
  if (editAnswer) editAnswer(received.sdp);
  ASSERT_FALSE(offerer.SetRemoteDescription(received));
}

// Runs offer/answer between the two sides, their candidates passed across;
// `editOffer` may change the offer on its way.
inline void Negotiate(Side& offerer, Side& answerer, const std::function<void(std::string&)>& editOffer = {},
                      const std::function<void(std::string&)>& editAnswer = {}) {
  Trickle(offerer, answerer);
  Trickle(answerer, offerer);
  ExchangeDescriptions(*offerer.pc, *answerer.pc, editOffer, editAnswer);
}

inline std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
  return v;
}

}  // namespace zelk::rtc::testing
