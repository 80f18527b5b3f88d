#include "link/webrtc/rtc_transport.h"

namespace zelk::link {

namespace {

ChannelState stateOf(rtc::DataChannelState s) {
  switch (s) {
    case rtc::DataChannelState::kConnecting:
      return ChannelState::kConnecting;
    case rtc::DataChannelState::kOpen:
      return ChannelState::kOpen;
    case rtc::DataChannelState::kClosing:
      return ChannelState::kClosing;
    case rtc::DataChannelState::kClosed:
      break;
  }
  return ChannelState::kClosed;
}

PeerState stateOf(rtc::PeerConnectionState s) {
  switch (s) {
    case rtc::PeerConnectionState::kNew:
      return PeerState::kNew;
    case rtc::PeerConnectionState::kConnecting:
      return PeerState::kConnecting;
    case rtc::PeerConnectionState::kConnected:
      return PeerState::kConnected;
    case rtc::PeerConnectionState::kDisconnected:
      return PeerState::kDisconnected;
    case rtc::PeerConnectionState::kFailed:
      return PeerState::kFailed;
    case rtc::PeerConnectionState::kClosed:
      break;
  }
  return PeerState::kClosed;
}

class RTCDataChannel : public DataChannel {
 public:
  explicit RTCDataChannel(std::shared_ptr<rtc::DataChannel> dc) : dc_(std::move(dc)) {}

  std::string Label() const override { return dc_->label(); }
  ChannelState State() const override { return stateOf(dc_->readyState()); }

  void SetEvents(ChannelEvents ev) override {
    dc_->OnOpen(ev.onOpen);
    dc_->OnClose(ev.onClose);
    dc_->OnBufferedAmountLow(ev.onBufferedLow);
    // The stack hands over the received buffer; it moves on into the link.
    dc_->OnMessage([fn = ev.onMessage](rtc::Message m) { fn(ChannelMessage{m.binary, std::move(m.data)}); });
    // A channel that closed before its handlers were installed reports it now;
    // the link's close handling is idempotent.
    if (dc_->readyState() == rtc::DataChannelState::kClosed) ev.onClose();
  }

  base::Error Send(std::span<const uint8_t> data) override { return dc_->Send(data); }
  base::Error SendText(std::string_view text) override { return dc_->SendText(text); }
  size_t BufferedAmount() const override { return dc_->bufferedAmount(); }
  void SetBufferedAmountLowThreshold(size_t bytes) override { dc_->SetBufferedAmountLowThreshold(bytes); }
  void Close() override { dc_->Close(); }

 private:
  std::shared_ptr<rtc::DataChannel> dc_;
};

class RTCPeerConnection : public PeerConnection {
 public:
  explicit RTCPeerConnection(std::shared_ptr<rtc::PeerConnection> pc) : pc_(std::move(pc)) {}

  const std::shared_ptr<rtc::PeerConnection>& rtc() const { return pc_; }

  void SetEvents(PeerEvents ev) override {
    pc_->OnConnectionStateChange([fn = ev.onStateChange](rtc::PeerConnectionState s) { fn(stateOf(s)); });
    pc_->OnDataChannel(
        [fn = ev.onDataChannel](std::shared_ptr<rtc::DataChannel> dc) { fn(WrapDataChannel(std::move(dc))); });
  }

  base::Result<std::shared_ptr<DataChannel>> CreateDataChannel(const std::string& label) override {
    auto dc = pc_->CreateDataChannel(label);
    if (!dc.ok()) return dc.error();
    return WrapDataChannel(std::move(*dc));
  }

  // Starts the close on the network thread and returns: a link closes from
  // loop threads, which never wait for it (link/webrtc/answer.h Close waits
  // for the end as a task). The rtc connection closes itself directly once
  // that thread has stopped.
  base::Error Close() override {
    if (!pc_->Post([pc = pc_] { pc->Close(); })) pc_->Close();
    return {};
  }

 private:
  std::shared_ptr<rtc::PeerConnection> pc_;
};

}  // namespace

std::shared_ptr<PeerConnection> WrapPeerConnection(std::shared_ptr<rtc::PeerConnection> pc) {
  return std::make_shared<RTCPeerConnection>(std::move(pc));
}

std::shared_ptr<rtc::PeerConnection> UnwrapPeerConnection(const std::shared_ptr<PeerConnection>& pc) {
  auto* wrapped = dynamic_cast<RTCPeerConnection*>(pc.get());
  return wrapped ? wrapped->rtc() : nullptr;
}

std::shared_ptr<DataChannel> WrapDataChannel(std::shared_ptr<rtc::DataChannel> dc) {
  return std::make_shared<RTCDataChannel>(std::move(dc));
}

}  // namespace zelk::link
