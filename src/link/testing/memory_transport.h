// An in-memory pair of peer connections for tests: what one side sends, the
// other receives, in order, on a delivery thread of the receiving side (as a
// WebRTC stack calls from its own threads). Fast and deterministic; no
// network.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "link/transport.h"

namespace zelk::link::testing {

// One side's delivery thread: runs posted events in order.
class EventLoop {
 public:
  EventLoop();
  ~EventLoop();
  void Post(std::function<void()> fn);
  // Waits until every event posted so far has run. Not from the loop itself.
  void Drain();

 private:
  // Shared with the thread, which may outlive the loop when the last owner
  // goes away inside an event.
  struct State {
    base::Mutex mu;
    base::CondVar work;     // the thread waits for events
    base::CondVar drained;  // Drain waits for the thread
    std::deque<std::function<void()>> queue ZELK_GUARDED_BY(mu);
    uint64_t posted ZELK_GUARDED_BY(mu) = 0;
    uint64_t ran ZELK_GUARDED_BY(mu) = 0;
    bool stop ZELK_GUARDED_BY(mu) = false;
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
  std::jthread thread_;
};

class MemoryPeerConnection;

class MemoryDataChannel : public DataChannel, public std::enable_shared_from_this<MemoryDataChannel> {
 public:
  MemoryDataChannel(std::string label, std::shared_ptr<EventLoop> loop, ChannelState state);

  std::string Label() const override { return label_; }
  ChannelState State() const override { return state_.load(); }
  void SetEvents(ChannelEvents events) override;
  base::Error Send(std::span<const uint8_t> data) override;
  base::Error SendText(std::string_view text) override;
  size_t BufferedAmount() const override { return buffered_.load(); }
  void SetBufferedAmountLowThreshold(size_t bytes) override { lowThreshold_ = bytes; }
  void Close() override;

  // Makes every later send fail (fault injection).
  void FailSends(bool fail) { failSends_ = fail; }
  // Messages this side has sent so far.
  uint64_t SentCount() const { return sent_.load(); }

 private:
  friend class MemoryPeerConnection;
  base::Error sendMessage(ChannelMessage msg);
  void deliver(ChannelMessage msg);  // on this side's loop
  // Runs the inbox's events, letting go of mu_ around each.
  void drainLocked() ZELK_REQUIRES(mu_);
  void markClosed();  // on this side's loop

  const std::string label_;
  const std::shared_ptr<EventLoop> loop_;
  std::atomic<ChannelState> state_;
  std::weak_ptr<MemoryDataChannel> peer_;
  std::atomic<bool> failSends_{false};
  std::atomic<size_t> buffered_{0};
  std::atomic<size_t> lowThreshold_{0};
  std::atomic<uint64_t> sent_{0};

  base::Mutex mu_;
  bool hasEvents_ ZELK_GUARDED_BY(mu_) = false;
  ChannelEvents events_ ZELK_GUARDED_BY(mu_);
  // Events that happened before handlers were installed, and those being
  // delivered: run in order on the loop.
  std::deque<std::function<void(ChannelEvents&)>> inbox_ ZELK_GUARDED_BY(mu_);
  bool draining_ ZELK_GUARDED_BY(mu_) = false;
};

class MemoryPeerConnection : public PeerConnection, public std::enable_shared_from_this<MemoryPeerConnection> {
 public:
  explicit MemoryPeerConnection(std::shared_ptr<EventLoop> loop) : loop_(std::move(loop)) {}
  ~MemoryPeerConnection() override;

  void SetEvents(PeerEvents events) override;
  base::Result<std::shared_ptr<DataChannel>> CreateDataChannel(const std::string& label) override;
  base::Error Close() override;

  // Delivers a connection-state change to this side's handler.
  void InjectState(PeerState state);
  // Waits until both sides have delivered everything sent so far.
  void Drain();
  bool Closed() const { return closed_.load(); }
  // Channels created by either side, as seen from this side.
  std::vector<std::shared_ptr<MemoryDataChannel>> Channels();

 private:
  friend std::pair<std::shared_ptr<MemoryPeerConnection>, std::shared_ptr<MemoryPeerConnection>> NewMemoryPair();
  void deliverChannel(std::shared_ptr<DataChannel> dc);  // on this side's loop

  const std::shared_ptr<EventLoop> loop_;
  std::weak_ptr<MemoryPeerConnection> peer_;
  std::atomic<bool> closed_{false};
  base::Mutex mu_;
  bool hasEvents_ ZELK_GUARDED_BY(mu_) = false;
  PeerEvents events_ ZELK_GUARDED_BY(mu_);
  std::deque<std::function<void(PeerEvents&)>> inbox_ ZELK_GUARDED_BY(mu_);
  std::vector<std::weak_ptr<MemoryDataChannel>> channels_ ZELK_GUARDED_BY(mu_);
};

// Two connected in-memory peer connections.
std::pair<std::shared_ptr<MemoryPeerConnection>, std::shared_ptr<MemoryPeerConnection>> NewMemoryPair();

}  // namespace zelk::link::testing
