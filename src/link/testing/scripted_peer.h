// A scripted peer for tests: speaks the link protocol by hand over one side
// of an in-memory pair, so that tests can send any frame (also hostile ones)
// and look at every message the link under test sends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "link/frame.h"
#include "link/testing/memory_transport.h"

namespace zelk::link::testing {

struct RawFrame {
  FrameType type;
  uint32_t id;
  std::string payload;
};

class ScriptedPeer {
 public:
  // Takes over `pc`'s events.
  explicit ScriptedPeer(std::shared_ptr<MemoryPeerConnection> pc);
  ~ScriptedPeer();

  // Creates the control channel and waits until it is open.
  std::shared_ptr<DataChannel> OpenControl();
  // Creates a "zelk.link.v1.stream" channel (or another label) and waits
  // until it is open (or was closed at once).
  std::shared_ptr<DataChannel> OpenChannel(const std::string& label = "zelk.link.v1.stream");
  // The next channel the other side created, within the time-out.
  std::shared_ptr<DataChannel> NextChannel(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The control channel, whichever side made it.
  std::shared_ptr<DataChannel> Control(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // A page HELLO with the given role ("page" unless said otherwise).
  static std::string HelloJSON(const std::string& role = "page", int v = 1);
  void SendHello(const std::shared_ptr<DataChannel>& ch, const std::string& json);
  void SendFrame(const std::shared_ptr<DataChannel>& ch, FrameType type, uint32_t id, std::string_view payload = {});
  void SendRaw(const std::shared_ptr<DataChannel>& ch, std::vector<uint8_t> bytes);

  // The next message received on `ch`, or none at the time-out.
  std::optional<ChannelMessage> Next(const std::shared_ptr<DataChannel>& ch,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The next message decoded as a frame (a text message fails the test).
  std::optional<RawFrame> NextFrame(const std::shared_ptr<DataChannel>& ch,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Waits until `ch` has closed.
  bool WaitClosed(const std::shared_ptr<DataChannel>& ch, std::chrono::milliseconds timeout = std::chrono::seconds(5));

  const std::shared_ptr<MemoryPeerConnection>& pc() const { return pc_; }

 private:
  struct Inbox {
    std::deque<ChannelMessage> messages;
    bool closed = false;
    bool opened = false;
  };
  Inbox& inbox(DataChannel* ch) ZELK_REQUIRES(mu_);
  void watch(const std::shared_ptr<DataChannel>& ch);

  std::shared_ptr<MemoryPeerConnection> pc_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::map<DataChannel*, Inbox> inboxes_ ZELK_GUARDED_BY(mu_);
  std::deque<std::shared_ptr<DataChannel>> incoming_ ZELK_GUARDED_BY(mu_);
  std::shared_ptr<DataChannel> control_ ZELK_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<DataChannel>> all_ ZELK_GUARDED_BY(mu_);
};

}  // namespace zelk::link::testing
