// The state of one data channel, shared by the public handle, the channel
// table of the connection that carries it and the callback thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "rtc/api.h"
#include "rtc/data_channel.h"

namespace zelk::rtc {

namespace internal {
class ChannelTable;
}  // namespace internal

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

  // Fixed once the channel is made.
  std::weak_ptr<internal::ChannelTable> table;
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

  // Send side: messages SCTP could not take yet, or handed to the network
  // thread. Taken before the connection's own locks (ChannelTable::mu_,
  // then the association's).
  base::Mutex sendMu;
  std::deque<Pending> queue ZELK_GUARDED_BY(sendMu);
  // The network thread has taken the queue's messages and is handing them
  // to SCTP without the lock: until it is done, later messages queue behind
  // them rather than overtake them.
  bool flushing ZELK_GUARDED_BY(sendMu) = false;
  // Counts the times the queue was dropped, so that a flush under way knows
  // its messages have gone with it.
  std::uint64_t queueDrops ZELK_GUARDED_BY(sendMu) = 0;
  std::atomic<std::size_t> buffered{0};  // written under sendMu
  std::size_t lowThreshold ZELK_GUARDED_BY(sendMu) = 0;
  bool closeRequested ZELK_GUARDED_BY(sendMu) = false;  // reset once the queue drains
  bool resetIssued ZELK_GUARDED_BY(sendMu) = false;     // our outgoing stream reset was asked for
  bool resetDone ZELK_GUARDED_BY(sendMu) = false;       // and completed
  bool remoteReset ZELK_GUARDED_BY(sendMu) = false;     // the peer reset its outgoing stream
  bool closedFired ZELK_GUARDED_BY(sendMu) = false;

  // Handlers; called on the callback thread without any lock held.
  base::Mutex handlerMu;
  std::shared_ptr<std::function<void()>> onOpen ZELK_GUARDED_BY(handlerMu);
  std::shared_ptr<std::function<void(Message)>> onMessage ZELK_GUARDED_BY(handlerMu);
  std::shared_ptr<std::function<void()>> onClose ZELK_GUARDED_BY(handlerMu);
  std::shared_ptr<std::function<void(base::Error)>> onError ZELK_GUARDED_BY(handlerMu);
  std::shared_ptr<std::function<void()>> onLow ZELK_GUARDED_BY(handlerMu);
  // Messages that arrived while no OnMessage handler was installed.
  std::deque<Message> held ZELK_GUARDED_BY(handlerMu);
  // Open and close events that happened while no handler was installed;
  // they are reported once one is.
  bool openUnreported ZELK_GUARDED_BY(handlerMu) = false;
  bool closeUnreported ZELK_GUARDED_BY(handlerMu) = false;
  // The close came while messages were held: it follows the last of them.
  bool closeAfterHeld ZELK_GUARDED_BY(handlerMu) = false;

  // Held messages stop counting against the callback queue.
  ~Impl();

  // Callback thread: the OnMessage handler for `message`, or none after
  // moving it to the held messages (behind others held, or no handler).
  std::shared_ptr<std::function<void(Message)>> HandlerOrHold(Message& message) ZELK_EXCLUDES(handlerMu);
  void FlushHeld() ZELK_EXCLUDES(handlerMu);
  // The close handler, or none after noting the close as unreported.
  std::shared_ptr<std::function<void()>> CloseHandlerLocked() ZELK_REQUIRES(handlerMu);

  // Nothing queued to send is left: the queue is empty and no flush holds
  // any of its messages.
  bool SendIdle() const ZELK_REQUIRES(sendMu) { return queue.empty() && !flushing; }
  // Forgets what waits to be sent (the stream is going away).
  void DropQueue() ZELK_REQUIRES(sendMu);

  void FireOpen();
  void FireClose();
  void FireError(base::Error error);
  void FireLow();
};

}  // namespace zelk::rtc
