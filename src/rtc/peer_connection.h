// A WebRTC peer connection that carries data channels only: ICE (libnice),
// DTLS 1.2 (OpenSSL) and SCTP (usrsctp).
//
// Both roles are served: the answerer (SetRemoteDescription(offer),
// CreateAnswer, SetLocalDescription) and the offerer (CreateOffer,
// SetLocalDescription, SetRemoteDescription(answer)). The answerer takes the
// DTLS client role. After the DTLS handshake the peer's certificate must
// match a fingerprint of the remote description; otherwise the connection
// fails. A remote description without a fingerprint is refused.
//
// Threading (see api.h): callbacks run on the API's callback thread; each
// channel's events in their order (its announcement first), channels in
// turn, and a state change after every event that happened before it. Every
// operation may be called from any thread, callbacks included. New, the
// description and candidate operations and Close may wait for the network
// thread (and run directly on it): a caller that must not wait runs them
// through Post.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "rtc/api.h"
#include "rtc/certificate.h"
#include "rtc/data_channel.h"

namespace zelk::rtc {

// Operations on a closed peer connection.
inline const base::Error ErrPeerConnectionClosed = base::Error::New("rtc: peer connection closed");

struct IceServer {
  // "stun:host[:port]", "turn:host[:port][?transport=udp|tcp]",
  // "turns:host[:port][?transport=tcp]".
  std::vector<std::string> urls;
  std::string username;
  std::string credential;  // a password credential
};

struct Configuration {
  std::vector<IceServer> iceServers;
  // The first certificate is used; none: one is generated.
  std::vector<Certificate> certificates;
};

enum class SdpType { kOffer, kAnswer };

// "offer", "answer".
std::string_view ToString(SdpType type);

struct SessionDescription {
  SdpType type = SdpType::kOffer;
  std::string sdp;
};

// A candidate in its standard init form. An empty `candidate` given to
// AddIceCandidate marks the end of the peer's candidates.
struct IceCandidateInit {
  std::string candidate;  // "candidate:..." (an "a=" prefix is accepted)
  std::optional<std::string> sdpMid;
  std::optional<std::uint16_t> sdpMLineIndex;
  std::optional<std::string> usernameFragment;
};

enum class PeerConnectionState { kNew, kConnecting, kConnected, kDisconnected, kFailed, kClosed };

// "new", "connecting", "connected", "disconnected", "failed", "closed".
std::string_view ToString(PeerConnectionState state);

struct PeerConnectionCallbacks {
  // Each local candidate; std::nullopt once gathering has ended.
  std::function<void(std::optional<IceCandidateInit>)> onIceCandidate;
  std::function<void(PeerConnectionState)> onConnectionStateChange;
  // A channel the peer opened, already open. Channels that arrive while no
  // handler is installed are held until one is.
  std::function<void(std::shared_ptr<DataChannel>)> onDataChannel;
};

class PeerConnection {
 public:
  struct Impl;

  // A new connection in state "new". A malformed ICE server URL, more than
  // 8 TURN server URLs or an unreadable Settings::turnTlsCaFile is an error.
  // New does not wait for name lookups: they run on the worker pool and
  // gathering (SetLocalDescription) starts once they have ended; a server
  // whose name does not resolve is skipped (and logged). With loopback-only
  // gathering only servers at a loopback address or "localhost" are used;
  // the others are checked but not used.
  //
  // A "turns:" server is reached over TLS and its certificate verified
  // (Settings::turnTlsCaFile, else the system's trust store) against the
  // URL's host. When no TURN server gives a relayed address (refused
  // credentials, unreachable, failed TLS) that is logged as an error once
  // gathering ends and named in the failure of checks that never succeed.
  static base::Result<std::shared_ptr<PeerConnection>> New(API& api, Configuration configuration,
                                                           PeerConnectionCallbacks callbacks = {});

  explicit PeerConnection(std::shared_ptr<Impl> impl);
  // Closes the connection.
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Applies the peer's offer or answer (with any candidates it carries).
  base::Error SetRemoteDescription(const SessionDescription& description);
  // An answer to the applied remote offer.
  base::Result<SessionDescription> CreateAnswer();
  // An offer with one data channel section.
  base::Result<SessionDescription> CreateOffer();
  // Applies a description this side created; starts gathering candidates.
  base::Error SetLocalDescription(const SessionDescription& description);
  std::optional<SessionDescription> localDescription() const;
  std::optional<SessionDescription> remoteDescription() const;

  // Adds one remote candidate; an empty candidate text ends the peer's
  // candidates. Remote ".local" candidates are resolved with a one-shot
  // multicast DNS query first (unresolved ones are dropped).
  base::Error AddIceCandidate(const IceCandidateInit& candidate);

  // A channel this side opens. It opens once the connection is up.
  base::Result<std::shared_ptr<DataChannel>> CreateDataChannel(std::string label, DataChannelInit init = {});

  PeerConnectionState connectionState() const;

  // Installing a handler replaces the one given at New.
  void OnIceCandidate(std::function<void(std::optional<IceCandidateInit>)> handler);
  void OnConnectionStateChange(std::function<void(PeerConnectionState)> handler);
  void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> handler);

  // API::Post for the API this connection was made from.
  bool Post(std::function<void()> fn);

  // Ends the association and the connection: every channel closes (OnClose),
  // then the state becomes "closed". Later operations fail with
  // ErrPeerConnectionClosed. Safe to call more than once.
  void Close();

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zelk::rtc
