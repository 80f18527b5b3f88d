// The state of one data channel, shared by the public handle, the peer
// connection that carries it and the callback thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/data_channel.h"
#include "rtc/peer_connection.h"

namespace zelk::rtc {

// Payload protocol identifiers of RFC 8831/8832.
namespace ppid {
constexpr std::uint32_t kDcep = 50;
constexpr std::uint32_t kString = 51;
constexpr std::uint32_t kBinary = 53;
constexpr std::uint32_t kStringEmpty = 56;
constexpr std::uint32_t kBinaryEmpty = 57;
}  // namespace ppid

struct DataChannel::Impl : std::enable_shared_from_this<DataChannel::Impl> {
  struct Pending {
    std::uint32_t ppid;
    std::vector<std::uint8_t> data;
    std::size_t counted;  // bytes counted in bufferedAmount
  };

  std::weak_ptr<PeerConnection::Impl> pc;
  std::shared_ptr<API::Impl> api;
  std::string label;
  std::string protocol;
  bool own = false;
  // DCEP channel type and reliability parameter.
  std::uint8_t channelType = 0;
  std::uint32_t reliability = 0;

  std::atomic<int> sid{-1};
  std::atomic<DataChannelState> state{DataChannelState::kConnecting};
  std::atomic<std::size_t> maxMessage{65536};

  // Send side: queue of messages SCTP could not take yet.
  std::mutex sendMu;
  std::deque<Pending> queue;
  std::atomic<std::size_t> buffered{0};
  std::size_t lowThreshold = 0;
  bool closeRequested = false;  // reset once the queue drains
  bool resetIssued = false;     // our outgoing stream reset was asked for
  bool resetDone = false;       // and completed
  bool remoteReset = false;     // the peer reset its outgoing stream
  bool closedFired = false;

  // Handlers; called on the callback thread without any lock held.
  std::mutex handlerMu;
  std::shared_ptr<std::function<void()>> onOpen;
  std::shared_ptr<std::function<void(Message)>> onMessage;
  std::shared_ptr<std::function<void()>> onClose;
  std::shared_ptr<std::function<void(base::Error)>> onError;
  std::shared_ptr<std::function<void()>> onLow;
  // Messages that arrived while no OnMessage handler was installed.
  std::deque<Message> held;
  // Open and close events that happened while no handler was installed;
  // they are reported once one is.
  bool openUnreported = false;
  bool closeUnreported = false;
  // The close came while messages were held: it follows the last of them.
  bool closeAfterHeld = false;

  // Held messages stop counting against the callback queue.
  ~Impl();

  // Callback thread: the OnMessage handler for `message`, or none after
  // moving it to the held messages (behind others held, or no handler).
  std::shared_ptr<std::function<void(Message)>> HandlerOrHold(Message& message);
  void FlushHeld();
  // Under handlerMu: the close handler, or none after noting the close as
  // unreported.
  std::shared_ptr<std::function<void()>> CloseHandlerLocked();

  void FireOpen();
  void FireClose();
  void FireError(base::Error error);
  void FireLow();
};

}  // namespace zelk::rtc
