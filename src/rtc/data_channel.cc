/*
 * Implements the public data channel handle over the shared Impl, and the Impl's delivery of
 * events on the callback thread. Sends check the state and size under sendMu, then hand the
 * message to the channel table. Handlers are shared_ptrs under handlerMu, copied out and called
 * with no lock held. Messages, opens and closes that arrive before their handler exists are kept
 * and replayed once it is installed, a close always after the held messages.
 */
#include "rtc/data_channel.h"

#include "rtc/channel_table.h"
#include "rtc/data_channel_impl.h"
#include "rtc/runtime.h"

namespace zelk::rtc {

std::string_view ToString(DataChannelState state) {
  switch (state) {
    case DataChannelState::kConnecting:
      return "connecting";
    case DataChannelState::kOpen:
      return "open";
    case DataChannelState::kClosing:
      return "closing";
    case DataChannelState::kClosed:
      return "closed";
  }
  // Reached only for a value outside the four enumerators.
  return "unknown";
}

DataChannel::DataChannel(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

DataChannel::~DataChannel() = default;

const std::string& DataChannel::label() const { return impl_->label; }

const std::string& DataChannel::protocol() const { return impl_->protocol; }

std::optional<std::uint16_t> DataChannel::id() const {
  int sid = impl_->sid.load();
  // -1 means no stream is assigned yet; an int holds it beside the 0 to 65535 range of stream ids.
  if (sid < 0) return std::nullopt;
  return static_cast<std::uint16_t>(sid);
}

DataChannelState DataChannel::readyState() const { return impl_->state.load(); }

std::size_t DataChannel::bufferedAmount() const { return impl_->buffered.load(); }

void DataChannel::SetBufferedAmountLowThreshold(std::size_t threshold) {
  base::MutexLock lock(impl_->sendMu);
  impl_->lowThreshold = threshold;
}

std::size_t DataChannel::bufferedAmountLowThreshold() const {
  base::MutexLock lock(impl_->sendMu);
  return impl_->lowThreshold;
}

std::size_t DataChannel::maxMessageSize() const { return impl_->maxMessage.load(); }

base::Error DataChannel::SendText(std::string_view text) {
  return SendMessage(false, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

base::Error DataChannel::Send(std::span<const std::uint8_t> data) { return SendMessage(true, data); }

base::Error DataChannel::SendMessage(bool binary, std::span<const std::uint8_t> data) {
  // The table is held weakly; once it is gone, sending reports the channel as not open.
  auto table = impl_->table.lock();
  if (!table) return ErrChannelNotOpen;
  // Empty messages get their own payload protocol ids.
  std::uint32_t ppid = binary ? (data.empty() ? ppid::kBinaryEmpty : ppid::kBinary)
                              : (data.empty() ? ppid::kStringEmpty : ppid::kString);
  // ChannelTable::Send requires sendMu, so the lock is held across the checks and that call.
  base::MutexLock lock(impl_->sendMu);
  if (impl_->state.load() != DataChannelState::kOpen) return ErrChannelNotOpen;
  if (data.size() > impl_->maxMessage.load()) return ErrMessageTooLarge;
  return table->Send(*impl_, ppid, data, data.size());
}

void DataChannel::Close() {
  // Does nothing once the table is gone.
  if (auto table = impl_->table.lock()) table->Close(impl_);
}

using internal::Share;

void DataChannel::OnOpen(std::function<void()> handler) {
  base::MutexLock lock(impl_->handlerMu);
  impl_->onOpen = Share(std::move(handler));
  // The flag is cleared before firing, so an open missed earlier is reported once; FireOpen posts,
  // so the handler runs on the callback thread, not under handlerMu.
  if (impl_->onOpen && impl_->openUnreported) {
    impl_->openUnreported = false;
    impl_->FireOpen();
  }
}

void DataChannel::OnMessage(std::function<void(Message)> handler) {
  base::MutexLock lock(impl_->handlerMu);
  impl_->onMessage = Share(std::move(handler));
  // Delivery of held messages is posted, so it runs on the callback thread rather than here under
  // handlerMu.
  if (impl_->onMessage && !impl_->held.empty()) {
    impl_->api->PostTo(impl_, [impl = impl_] { impl->FlushHeld(); });
  }
}

void DataChannel::OnClose(std::function<void()> handler) {
  base::MutexLock lock(impl_->handlerMu);
  impl_->onClose = Share(std::move(handler));
  if (impl_->onClose && impl_->closeUnreported) {
    impl_->closeUnreported = false;
    impl_->FireClose();
  }
}

void DataChannel::OnError(std::function<void(base::Error)> handler) {
  base::MutexLock lock(impl_->handlerMu);
  impl_->onError = Share(std::move(handler));
}

void DataChannel::OnBufferedAmountLow(std::function<void()> handler) {
  base::MutexLock lock(impl_->handlerMu);
  impl_->onLow = Share(std::move(handler));
}

DataChannel::Impl::~Impl() {
  // Held messages still count against the API's callback queue limits until released.
  if (held.empty() || !api) return;
  std::size_t bytes = 0;
  for (const auto& m : held) bytes += m.data.size();
  api->Release(held.size(), bytes);
}

std::shared_ptr<std::function<void(Message)>> DataChannel::Impl::HandlerOrHold(Message& message) {
  base::MutexLock lock(handlerMu);
  // While any are held, a new message goes behind them even when a handler exists, so order is
  // kept until FlushHeld drains them.
  if (!onMessage || !held.empty()) {
    held.push_back(std::move(message));
    return nullptr;
  }
  return onMessage;
}

void DataChannel::Impl::FlushHeld() {
  // One message per pass is taken under the lock and handled outside it; the loop stops when
  // nothing is held or the handler was removed, and a deferred close runs only once held is empty.
  for (;;) {
    std::shared_ptr<std::function<void(Message)>> handler;
    std::shared_ptr<std::function<void()>> close;
    Message message;
    {
      base::MutexLock lock(handlerMu);
      if (held.empty() && closeAfterHeld) {
        closeAfterHeld = false;
        close = CloseHandlerLocked();
      } else {
        if (held.empty() || !onMessage) return;
        message = std::move(held.front());
        held.pop_front();
        handler = onMessage;
      }
    }
    if (close) {
      (*close)();
      return;
    }
    if (!handler) return;
    // The message stops counting against the API's limits as it is delivered.
    api->Release(1, message.data.size());
    (*handler)(std::move(message));
  }
}

void DataChannel::Impl::DropQueue() {
  queue.clear();
  buffered = 0;
  // The counter tells a flush under way that the messages it took were dropped.
  ++queueDrops;
}

std::shared_ptr<std::function<void()>> DataChannel::Impl::CloseHandlerLocked() {
  // With no handler, the close is noted so OnClose reports it once installed.
  if (!onClose) closeUnreported = true;
  return onClose;
}

void DataChannel::Impl::FireOpen() {
  api->PostTo(shared_from_this(), [self = shared_from_this()] {
    std::shared_ptr<std::function<void()>> h;
    {
      base::MutexLock lock(self->handlerMu);
      h = self->onOpen;
      // Checked when the posted task runs, so OnOpen installed before then gets the event
      // directly.
      if (!h) self->openUnreported = true;
    }
    if (h) (*h)();
  });
}

void DataChannel::Impl::FireClose() {
  api->PostTo(shared_from_this(), [self = shared_from_this()] {
    std::shared_ptr<std::function<void()>> h;
    {
      base::MutexLock lock(self->handlerMu);
      if (!self->held.empty()) {
        // The close waits for the held messages; FlushHeld fires it after the last.
        self->closeAfterHeld = true;
        return;
      }
      h = self->CloseHandlerLocked();
    }
    if (h) (*h)();
  });
}

void DataChannel::Impl::FireError(base::Error error) {
  api->PostTo(shared_from_this(), [self = shared_from_this(), error] {
    std::shared_ptr<std::function<void(base::Error)>> h;
    {
      base::MutexLock lock(self->handlerMu);
      h = self->onError;
    }
    // An error with no handler is dropped; unlike open and close, it is not replayed.
    if (h) (*h)(error);
  });
}

void DataChannel::Impl::FireLow() {
  api->PostTo(shared_from_this(), [self = shared_from_this()] {
    std::shared_ptr<std::function<void()>> h;
    {
      base::MutexLock lock(self->handlerMu);
      h = self->onLow;
    }
    if (h) (*h)();
  });
}

}  // namespace zelk::rtc
