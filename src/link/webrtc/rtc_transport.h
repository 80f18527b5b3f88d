// The link's transport over the program's WebRTC stack (zelk::rtc). Only
// this file and its source include the stack's headers.
#pragma once

#include <memory>

#include "link/transport.h"
#include "rtc/data_channel.h"
#include "rtc/peer_connection.h"

namespace zelk::link {

// The link's view of an rtc peer connection. Installing events through it
// replaces the connection's state and data-channel handlers; the ICE
// candidate handler stays with the caller (signaling).
std::shared_ptr<PeerConnection> WrapPeerConnection(std::shared_ptr<rtc::PeerConnection> pc);

// The rtc connection behind a view made by WrapPeerConnection; null for any
// other transport.
std::shared_ptr<rtc::PeerConnection> UnwrapPeerConnection(const std::shared_ptr<PeerConnection>& pc);

// The link's view of one rtc data channel.
std::shared_ptr<DataChannel> WrapDataChannel(std::shared_ptr<rtc::DataChannel> dc);

}  // namespace zelk::link
