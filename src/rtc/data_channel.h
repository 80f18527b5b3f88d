// A WebRTC data channel: ordered, reliable messages on one SCTP stream,
// opened by either side with the data channel establishment protocol.
//
// Threading (see api.h): the callbacks run on the API's callback thread;
// every operation may be called from any thread, callbacks included.
//
// Messages that arrive before OnMessage is installed are held and delivered,
// in order, as soon as it is; a channel the peer opens therefore loses
// nothing between its arrival (PeerConnection's OnDataChannel) and the moment
// its owner installs the handler. Held messages count towards the API's
// callback queue limits (api.h) until they are delivered or the channel is
// destroyed, so a channel that is kept but never read stops the reading of
// every connection of its API. Likewise an open or close that happens before
// OnOpen or OnClose is installed is reported once it is; a close always
// follows the channel's last message, held ones included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zelk::rtc {

// Sending on a channel that is not open.
inline const base::Error ErrChannelNotOpen = base::Error::New("rtc: data channel is not open");
// A message above the peer's maximum message size.
inline const base::Error ErrMessageTooLarge = base::Error::New("rtc: message too large");

enum class DataChannelState { kConnecting, kOpen, kClosing, kClosed };

// "connecting", "open", "closing", "closed".
std::string_view ToString(DataChannelState state);

struct Message {
  bool binary = true;
  std::vector<std::uint8_t> data;

  std::string_view text() const { return {reinterpret_cast<const char*>(data.data()), data.size()}; }
};

// Options of a channel this side creates; it is always ordered and reliable.
struct DataChannelInit {
  std::string protocol;
};

class DataChannel {
 public:
  struct Impl;

  explicit DataChannel(std::shared_ptr<Impl> impl);
  ~DataChannel();
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  const std::string& label() const;
  const std::string& protocol() const;
  // The SCTP stream id; none until the association is up.
  std::optional<std::uint16_t> id() const;
  DataChannelState readyState() const;

  // Queues a message. Fails with ErrChannelNotOpen unless the channel is open
  // and with ErrMessageTooLarge above maxMessageSize(). Empty messages are
  // allowed. The bytes are copied before the call returns.
  base::Error Send(std::span<const std::uint8_t> data);
  base::Error SendText(std::string_view text);

  // Bytes queued by Send and not yet handed to SCTP.
  std::size_t bufferedAmount() const;
  // OnBufferedAmountLow fires when bufferedAmount falls to this value or
  // below from above it. Default 0.
  void SetBufferedAmountLowThreshold(std::size_t threshold);
  std::size_t bufferedAmountLowThreshold() const;

  // The largest message the peer accepts: its a=max-message-size, 65536
  // when it names none; a peer without a limit (0) gets this stack's own
  // limit of 2 MiB.
  std::size_t maxMessageSize() const;

  // Starts the closing handshake: queued messages are still sent, then the
  // outgoing stream is reset. OnClose follows once the peer has reset its
  // side too. Safe to call more than once.
  void Close();

  // Installing a handler replaces the previous one; an empty function
  // removes it.
  void OnOpen(std::function<void()> handler);
  void OnMessage(std::function<void(Message message)> handler);
  void OnClose(std::function<void()> handler);
  void OnError(std::function<void(base::Error error)> handler);
  void OnBufferedAmountLow(std::function<void()> handler);

  // For this package's own use.
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  base::Error SendMessage(bool binary, std::span<const std::uint8_t> data);

  std::shared_ptr<Impl> impl_;
};

}  // namespace zelk::rtc
