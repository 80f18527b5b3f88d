// The small slice of a WebRTC stack the link rides on. The link is written
// against these interfaces only, so that it runs over the real stack (see
// link/webrtc/rtc_transport.h) and over an in-memory pair in tests (link/testing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace zelk::link {

enum class ChannelState { kConnecting, kOpen, kClosing, kClosed };

// One received data-channel message. The link takes ownership of the bytes,
// so a DATA payload can stay in the buffer it arrived in.
struct ChannelMessage {
  bool binary = true;
  std::vector<uint8_t> data;
};

// Event handlers of one data channel. The stack calls them on its own
// threads; the messages of one channel arrive in order, one at a time.
struct ChannelEvents {
  std::function<void()> onOpen = [] {};
  std::function<void()> onClose = [] {};
  std::function<void(ChannelMessage)> onMessage = [](ChannelMessage) {};
  // The bytes queued for sending fell to the low threshold.
  std::function<void()> onBufferedLow = [] {};
};

// One data channel (ordered, reliable).
// Thread-safety: every operation is safe from any thread; none blocks.
class DataChannel {
 public:
  virtual ~DataChannel() = default;
  virtual std::string Label() const = 0;
  virtual ChannelState State() const = 0;
  // Installs the handlers. Events that happen before are not lost: messages
  // and state changes are delivered once handlers are set.
  virtual void SetEvents(ChannelEvents events) = 0;
  virtual base::Error Send(std::span<const uint8_t> data) = 0;
  virtual base::Error SendText(std::string_view text) = 0;
  // Bytes queued for sending and not yet handed to the network.
  virtual size_t BufferedAmount() const = 0;
  virtual void SetBufferedAmountLowThreshold(size_t bytes) = 0;
  // Closes the channel; both sides see their close event. Idempotent.
  virtual void Close() = 0;
};

enum class PeerState { kNew, kConnecting, kConnected, kDisconnected, kFailed, kClosed };

// Event handlers of a peer connection, called on the stack's threads.
struct PeerEvents {
  std::function<void(PeerState)> onStateChange = [](PeerState) {};
  // A channel the peer created.
  std::function<void(std::shared_ptr<DataChannel>)> onDataChannel = [](std::shared_ptr<DataChannel>) {};
};

// Thread-safety: every operation is safe from any thread.
class PeerConnection {
 public:
  virtual ~PeerConnection() = default;
  // Installs the handlers; channels the peer opened before are delivered then.
  virtual void SetEvents(PeerEvents events) = 0;
  // A new channel with the stack's default options; it opens later.
  virtual base::Result<std::shared_ptr<DataChannel>> CreateDataChannel(const std::string& label) = 0;
  // Closes every channel and the connection, or starts to: it never waits
  // for the stack's threads. Idempotent.
  virtual base::Error Close() = 0;
};

}  // namespace zelk::link
