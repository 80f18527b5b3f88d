/*
 * Implements the public PeerConnection on top of an Impl that owns the transport stack, and drives
 * the offer and answer exchange. Descriptions are checked and stored under mu. Work on the
 * transports is then run on the network loop through RunOnLoop, while user handlers are copied
 * under handlerMu and called from posted work. The DTLS role is fixed when the remote description
 * is applied. DTLS is prepared once the answer is known on either side and started once ICE has
 * also connected, and SCTP starts after DTLS connects. State moves through SetState, which keeps
 * closed final and lets failed lead only to closed.
 */
#include "rtc/peer_connection.h"

#include <openssl/rand.h>

#include <utility>

#include "base/mutex.h"
#include "base/text.h"
#include "base/thread_annotations.h"
#include "rtc/channel_table.h"
#include "rtc/data_channel_impl.h"
#include "rtc/dtls_transport.h"
#include "rtc/ice_servers.h"
#include "rtc/ice_transport.h"
#include "rtc/runtime.h"
#include "rtc/sctp_association.h"
#include "rtc/sdp.h"
#include "rtc/turn_tls.h"

namespace zelk::rtc {

using internal::kNetworkThread;
using internal::Level;

namespace {

// Largest message we send to a peer that names no limit.
constexpr std::size_t kSendCap = 2 * 1024 * 1024;

// Shifting the eight random bytes right by two keeps the decimal number below 2^62.
std::string RandomSessionId() {
  std::uint64_t n = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&n), sizeof n);
  return std::to_string(n >> 2);
}

}  // namespace

// Any type other than kOffer reads as "answer".
std::string_view ToString(SdpType type) { return type == SdpType::kOffer ? "offer" : "answer"; }

std::string_view ToString(PeerConnectionState state) {
  switch (state) {
    case PeerConnectionState::kNew:
      return "new";
    case PeerConnectionState::kConnecting:
      return "connecting";
    case PeerConnectionState::kConnected:
      return "connected";
    case PeerConnectionState::kDisconnected:
      return "disconnected";
    case PeerConnectionState::kFailed:
      return "failed";
    case PeerConnectionState::kClosed:
      return "closed";
  }
  // Reached only for a value outside the listed enumerators.
  return "unknown";
}

// A connection is four parts, bottom up: the ICE transport
// (ice_transport.h) carries datagrams, the DTLS transport (dtls_transport.h)
// secures them, the SCTP association (sctp_association.h) carries messages
// on streams over DTLS, and the channel table (channel_table.h) maps the
// streams to data channels. Each part calls the one below it directly; what
// it reports upwards goes through the events wired here, where the
// connection's state, its descriptions and the handlers of its user live.
// Each part's header says which thread owns which of its fields; Clang checks
// it (tools/thread-safety).
struct PeerConnection::Impl : std::enable_shared_from_this<PeerConnection::Impl> {
  using ChannelPtr = std::shared_ptr<DataChannel::Impl>;

  Impl(std::shared_ptr<API::Impl> api, std::vector<internal::IceServerEntry> servers,
       std::shared_ptr<internal::TlsTrust> trust, Certificate certificate, PeerConnectionCallbacks callbacks);

  // Lets work the parts leave for later find the connection, while it lives.
  void Own();

  // --- state and events ----------------------------------------------------

  void SetState(PeerConnectionState next) ZELK_EXCLUDES(mu);
  // Posts the change instead of calling the handler here, so the handler never runs on the network
  // thread or under a lock.
  void NotifyState(PeerConnectionState state);
  void Fail(std::string_view why) ZELK_EXCLUDES(mu);
  // Maps ICE liveness reports onto the connection state; it does nothing once the connection has
  // failed or closed.
  void OnLiveness(const internal::Liveness& liveness) ZELK_REQUIRES(kNetworkThread) ZELK_EXCLUDES(mu);
  void OnLocalCandidate(std::string line) ZELK_EXCLUDES(mu);
  // An empty candidate tells the user that gathering is done.
  void PostCandidate(std::optional<IceCandidateInit> candidate);
  void PostDataChannel(const ChannelPtr& channel);

  // --- the parts' start ----------------------------------------------------

  // Both descriptions are known: the DTLS role is fixed.
  base::Error PrepareDtls() ZELK_EXCLUDES(mu);
  void StartSctp() ZELK_REQUIRES(kNetworkThread) ZELK_EXCLUDES(mu);
  // Once both descriptions are applied, checks that never succeed end the
  // connection too.
  void WatchChecks() ZELK_REQUIRES(kNetworkThread) ZELK_EXCLUDES(mu);

  void Close() ZELK_EXCLUDES(mu);

  internal::IceTransport::Events IceEvents();
  internal::DtlsTransport::Events DtlsEvents();
  internal::SctpAssociation::Events SctpEvents();

  const std::shared_ptr<API::Impl> api;
  const internal::Logger log;
  const Certificate certificate;
  std::uint64_t closerId = 0;  // set by New before the connection is handed out

  // The user's handlers; called on the callback thread without a lock held.
  base::Mutex handlerMu;
  std::shared_ptr<std::function<void(std::optional<IceCandidateInit>)>> onCandidate ZELK_GUARDED_BY(handlerMu);
  std::shared_ptr<std::function<void(PeerConnectionState)>> onState ZELK_GUARDED_BY(handlerMu);
  std::shared_ptr<std::function<void(std::shared_ptr<DataChannel>)>> onDataChannel ZELK_GUARDED_BY(handlerMu);
  // Peer channels that arrived while no data channel handler was set; OnDataChannel hands them
  // over later, in arrival order.
  std::vector<std::shared_ptr<DataChannel>> heldChannels ZELK_GUARDED_BY(handlerMu);

  // The connection's state and descriptions.
  mutable base::Mutex mu;
  PeerConnectionState state ZELK_GUARDED_BY(mu) = PeerConnectionState::kNew;
  bool closed ZELK_GUARDED_BY(mu) = false;
  std::optional<SessionDescription> local ZELK_GUARDED_BY(mu);
  std::optional<SessionDescription> remote ZELK_GUARDED_BY(mu);
  std::optional<sdp::Description> remoteInfo ZELK_GUARDED_BY(mu);
  std::optional<SessionDescription> created ZELK_GUARDED_BY(mu);  // last CreateOffer/CreateAnswer
  // Set by SetRemoteDescription from the remote setup attribute; read by PrepareDtls and by
  // CreateAnswer.
  bool dtlsClient ZELK_GUARDED_BY(mu) = false;
  // Copied from the remote offer's data section and stamped on every local candidate; they stay at
  // "0" and 0 for the offerer.
  std::string mid ZELK_GUARDED_BY(mu) = "0";
  std::uint16_t mlineIndex ZELK_GUARDED_BY(mu) = 0;

  // Declared bottom up, so they are built in that order. The dtls lambda reaches ice, sctp reaches
  // dtls, and channels holds sctp; destruction runs in reverse.
  internal::IceTransport ice;
  internal::DtlsTransport dtls;
  internal::SctpAssociation sctp;
  internal::ChannelTable channels;
};

// The lambdas here capture this, so events from the parts may only arrive while this Impl lives;
// Own gives the parts a weak owner for work they defer.
PeerConnection::Impl::Impl(std::shared_ptr<API::Impl> apiImpl, std::vector<internal::IceServerEntry> servers,
                           std::shared_ptr<internal::TlsTrust> trust, Certificate cert,
                           PeerConnectionCallbacks callbacks)
    : api(std::move(apiImpl)),
      log(api->Logger("pc")),
      certificate(std::move(cert)),
      ice(api, std::move(servers), std::move(trust), IceEvents()),
      dtls(
          api, [this](const internal::Batch& datagrams) { ice.Send(datagrams); }, DtlsEvents()),
      sctp(
          api, [this](const internal::Batch& packets, std::size_t datagramSize) { dtls.Send(packets, datagramSize); },
          [this] {
            api->OnNetworkThread();
            return ice.Path();
          },
          SctpEvents()),
      channels(api, sctp, {.onPeerChannel = [this](const ChannelPtr& channel) { PostDataChannel(channel); }}) {
  // Handlers are kept as shared pointers, so a caller can copy one under handlerMu and run it
  // after releasing the lock.
  onCandidate = internal::Share(std::move(callbacks.onIceCandidate));
  onState = internal::Share(std::move(callbacks.onConnectionStateChange));
  onDataChannel = internal::Share(std::move(callbacks.onDataChannel));
}

// shared_from_this needs an owning shared_ptr, so this cannot run in the constructor; New calls it
// right after make_shared and before any loop work.
void PeerConnection::Impl::Own() {
  std::weak_ptr<void> self = shared_from_this();
  ice.SetOwner(self);
  sctp.SetOwner(self);
  channels.SetOwner(self);
}

internal::IceTransport::Events PeerConnection::Impl::IceEvents() {
  return {
      .onCandidate = [this](std::string line) { OnLocalCandidate(std::move(line)); },
      .onGatheringDone = [this] { PostCandidate(std::nullopt); },
      .onChecking = [this] { SetState(PeerConnectionState::kConnecting); },
      .onConnected =
          [this] {
            api->OnNetworkThread();
            // ICE may connect before or after the descriptions allow DTLS to be prepared;
            // PrepareDtls starts DTLS itself when ICE is already connected, so both orders lead to
            // a start.
            dtls.Start();
          },
      .onFailed = [this](std::string why) { Fail(why); },
      .onPathChanged =
          [this] {
            api->OnNetworkThread();
            // A new path can change the packet size SCTP uses; SCTP reads the path back through
            // the getter passed in the constructor.
            sctp.Retune();
          },
      .onDatagram =
          [this](std::span<const std::uint8_t> datagram) {
            api->OnNetworkThread();
            dtls.Receive(datagram);
          },
      .onLiveness =
          [this](const internal::Liveness& liveness) {
            api->OnNetworkThread();
            OnLiveness(liveness);
          },
  };
}

internal::DtlsTransport::Events PeerConnection::Impl::DtlsEvents() {
  return {
      .onConnected =
          [this] {
            api->OnNetworkThread();
            // The state becomes connected before SCTP starts, so a failing SCTP start still moves
            // it to failed afterwards.
            SetState(PeerConnectionState::kConnected);
            StartSctp();
          },
      .onFailed = [this](std::string why) { Fail(why); },
      .onClosed =
          [this] {
            // The channels close before the state change, as in Fail.
            channels.CloseAll();
            SetState(PeerConnectionState::kFailed);
          },
      .onRecords =
          [this](const internal::Batch& records) {
            api->OnNetworkThread();
            sctp.Input(records);
          },
  };
}

internal::SctpAssociation::Events PeerConnection::Impl::SctpEvents() {
  return {
      .onUp =
          [this](std::uint16_t outStreams) {
            api->OnNetworkThread();
            // The channel table receives the number of outgoing streams the association
            // negotiated.
            channels.OnAssociationUp(outStreams);
          },
      .onEnded =
          [this] {
            channels.CloseAll();
            SetState(PeerConnectionState::kFailed);
          },
      .onMessage =
          [this](std::uint16_t sid, std::uint32_t ppid, std::vector<std::uint8_t> data) {
            api->OnNetworkThread();
            channels.OnMessage(sid, ppid, std::move(data));
          },
      .onMessageTooLarge =
          [this](std::uint16_t sid) {
            api->OnNetworkThread();
            channels.OnMessageTooLarge(sid);
          },
      .onStreamReset =
          [this](std::span<const std::uint16_t> sids, internal::SctpAssociation::StreamReset reset) {
            api->OnNetworkThread();
            channels.OnStreamReset(sids, reset);
          },
      .onSendable =
          [this] {
            api->OnNetworkThread();
            channels.OnSendable();
          },
  };
}

// --- state and events --------------------------------------------------------

void PeerConnection::Impl::SetState(PeerConnectionState next) {
  {
    base::MutexLock lock(mu);
    // Same-state changes are dropped, closed is final, and failed only leads to closed. For
    // example, after kFailed a later onChecking asking for kConnecting is ignored.
    if (state == next || state == PeerConnectionState::kClosed) return;
    if (state == PeerConnectionState::kFailed && next != PeerConnectionState::kClosed) return;
    state = next;
  }
  // Logging and notification happen after the lock is released.
  log.Logf(Level::kInfo, "connection state {}", ToString(next));
  NotifyState(next);
}

void PeerConnection::Impl::NotifyState(PeerConnectionState next) {
  // Holding a shared pointer to self keeps the Impl alive until the posted work runs. The handler
  // is copied under handlerMu and called without it, so it may itself replace handlers.
  api->PostAfterAll([self = shared_from_this(), next] {
    std::shared_ptr<std::function<void(PeerConnectionState)>> h;
    {
      base::MutexLock lock(self->handlerMu);
      h = self->onState;
    }
    if (h) (*h)(next);
  });
}

void PeerConnection::Impl::Fail(std::string_view why) {
  log.Logf(Level::kError, "{}", why);
  // Channels are closed before the state changes, so users see their channels closed no later than
  // the failure.
  channels.CloseAll();
  SetState(PeerConnectionState::kFailed);
}

void PeerConnection::Impl::OnLiveness(const internal::Liveness& liveness) {
  using State = internal::Liveness::State;
  PeerConnectionState current;
  {
    // The state is copied under the lock and acted on without it, because SetState and Fail take
    // the lock themselves.
    base::MutexLock lock(mu);
    current = state;
  }
  if (current == PeerConnectionState::kFailed || current == PeerConnectionState::kClosed) return;
  // Before the path is connected, only a lost report matters; silence and hearing again change
  // nothing.
  if (!liveness.connected) {
    if (liveness.state == State::kLost) Fail(liveness.why);
    return;
  }
  switch (liveness.state) {
    case State::kLost:
      Fail(liveness.why);
      break;
    case State::kSilent:
      SetState(PeerConnectionState::kDisconnected);
      break;
    case State::kHeard:
      // Hearing the peer again after silence returns to connected if DTLS is ready, otherwise to
      // connecting. For example, silence during the handshake leads back to kConnecting, not to
      // kConnected.
      if (current == PeerConnectionState::kDisconnected) {
        SetState(dtls.ready() ? PeerConnectionState::kConnected : PeerConnectionState::kConnecting);
      }
      break;
  }
  // Resets SCTP refused while another was outstanding are asked again.
  sctp.FlushResets();
}

void PeerConnection::Impl::OnLocalCandidate(std::string line) {
  IceCandidateInit init;
  init.candidate = std::move(line);
  {
    base::MutexLock lock(mu);
    init.sdpMid = mid;
    init.sdpMLineIndex = mlineIndex;
  }
  // The local username fragment goes with each candidate, so the peer can match it to this
  // session.
  init.usernameFragment = ice.localUfrag();
  PostCandidate(std::move(init));
}

void PeerConnection::Impl::PostCandidate(std::optional<IceCandidateInit> candidate) {
  api->Post([self = shared_from_this(), candidate = std::move(candidate)] {
    std::shared_ptr<std::function<void(std::optional<IceCandidateInit>)>> h;
    {
      base::MutexLock lock(self->handlerMu);
      h = self->onCandidate;
    }
    if (h) (*h)(candidate);
  });
}

void PeerConnection::Impl::PostDataChannel(const ChannelPtr& channel) {
  // The public handle is made here, so the same handle goes either to the handler or into
  // heldChannels.
  auto handle = std::make_shared<DataChannel>(channel);
  // In the channel's lane: announced before its first message.
  api->PostTo(channel, [self = shared_from_this(), handle] {
    std::shared_ptr<std::function<void(std::shared_ptr<DataChannel>)>> h;
    {
      base::MutexLock lock(self->handlerMu);
      h = self->onDataChannel;
      // With no handler set, the channel is held under handlerMu; OnDataChannel checks the same
      // list under the same lock, so no channel is lost between the two.
      if (!h) {
        self->heldChannels.push_back(handle);
        return;
      }
    }
    (*h)(handle);
  });
}

// --- the parts' start --------------------------------------------------------

base::Error PeerConnection::Impl::PrepareDtls() {
  base::Error err;
  // The DTLS transport is the network thread's, so it is prepared there.
  bool ran = api->RunOnLoop([&] {
    api->OnNetworkThread();
    // Only the first call prepares; a later call returns at once.
    if (dtls.prepared()) return;
    std::vector<Fingerprint> expected;
    bool client;
    {
      base::MutexLock lock(mu);
      // The peer's certificate must match one of the fingerprints from its description; with no
      // remote description the list stays empty.
      if (remoteInfo) expected = remoteInfo->fingerprints;
      client = dtlsClient;
    }
    err = dtls.Prepare(certificate, client, std::move(expected));
    if (!err && ice.connected()) dtls.Start();
  });
  if (!ran) return ErrPeerConnectionClosed;
  return err;
}

void PeerConnection::Impl::StartSctp() {
  std::uint16_t remotePort = internal::kSctpPort;
  {
    base::MutexLock lock(mu);
    // A connection closed while DTLS was connecting does not start SCTP.
    if (closed) return;
    // Without a remote description the default SCTP port is used.
    if (remoteInfo) remotePort = remoteInfo->sctpPort;
  }
  if (auto err = sctp.Start(remotePort)) Fail(err.Text());
}

void PeerConnection::Impl::WatchChecks() {
  {
    base::MutexLock lock(mu);
    // Both descriptions must be applied; SetLocalDescription and SetRemoteDescription each call
    // this, so only the later of the two starts the watch.
    if (!local || !remote) return;
  }
  ice.WatchChecks();
}

void PeerConnection::Impl::Close() {
  {
    base::MutexLock lock(mu);
    // A second Close does nothing; the flag also makes every public method return
    // ErrPeerConnectionClosed from here on.
    if (closed) return;
    closed = true;
  }
  channels.Shutdown();
  // Deregisters from the API's closers, so API shutdown does not close this connection a second
  // time.
  api->RemoveCloser(closerId);
  // Top down, so that each part's last words still find the one below.
  auto teardown = [this] {
    api->OnNetworkThread();
    sctp.Close();
    dtls.Close();
    ice.Close();
  };
  // When the loop no longer runs, the teardown runs on this thread instead.
  if (!api->RunOnLoop(teardown)) teardown();
  channels.CloseAll();
  // The last state change; SetState ignores anything after "closed".
  PeerConnectionState previous;
  {
    base::MutexLock lock(mu);
    previous = state;
    // The state is set directly instead of through SetState, and the closed notice is sent only if
    // the state was not already closed.
    state = PeerConnectionState::kClosed;
  }
  if (previous != PeerConnectionState::kClosed) {
    log.Log(Level::kInfo, "connection state closed");
    NotifyState(PeerConnectionState::kClosed);
  }
}

// --- PeerConnection ----------------------------------------------------------

base::Result<std::shared_ptr<PeerConnection>> PeerConnection::New(API& api, Configuration configuration,
                                                                  PeerConnectionCallbacks callbacks) {
  const std::shared_ptr<API::Impl>& apiImpl = api.impl();
  std::vector<internal::IceServerEntry> servers;
  std::shared_ptr<internal::TlsTrust> trust;
  std::size_t relays = 0;
  for (const auto& server : configuration.iceServers) {
    for (const auto& url : server.urls) {
      // Each URL of each server becomes its own entry; the first one that fails to parse fails the
      // whole configuration.
      auto entry = internal::ParseIceUrl(url, server, apiImpl->settings.redact);
      if (!entry.ok()) return base::Wrap(entry.error(), "rtc: configuration");
      // Gathering on loopback alone has no use for servers elsewhere, and
      // looking their names up would already leave the machine; servers on
      // this machine (a loopback address, or "localhost", which the hosts
      // file answers) are still used.
      if (apiImpl->settings.loopbackOnly && !internal::IsLoopbackLiteral(entry->host) &&
          !internal::EqualFold(entry->host, "localhost")) {
        continue;
      }
      // Servers skipped for loopback-only gathering do not count toward the relay limit.
      if (entry->relay && ++relays > internal::kMaxRelays) {
        return base::Errorf("rtc: configuration: more than {} TURN server URLs", internal::kMaxRelays);
      }
      // TLS trust is loaded once, for the first TLS entry, and shared by all later ones.
      if (entry->tls && !trust) {
        auto loaded = apiImpl->TurnTrust();
        if (!loaded.ok())
          return base::Wrapf(loaded.error(), "rtc: configuration: ice server {}",
                             base::QuoteBounded(url, apiImpl->settings.redact));
        trust = std::move(*loaded);
      }
      servers.push_back(std::move(*entry));
    }
  }
  std::optional<Certificate> certificate;
  if (!configuration.certificates.empty()) {
    // Only the first configured certificate is used; otherwise a new one is generated.
    certificate = configuration.certificates.front();
  } else {
    auto generated = Certificate::Generate();
    if (!generated.ok()) return base::Wrap(generated.error(), "rtc: certificate");
    certificate.emplace(std::move(*generated));
  }
  auto impl = std::make_shared<Impl>(apiImpl, std::move(servers), std::move(trust), std::move(*certificate),
                                     std::move(callbacks));
  impl->Own();
  base::Error err;
  // ICE starts on the network loop. If the loop does not run, the connection counts as closed; if
  // ICE fails to start, the half-built Impl is closed before the error is returned.
  if (!apiImpl->RunOnLoop([&] {
        apiImpl->OnNetworkThread();
        err = impl->ice.Start();
      })) {
    return ErrPeerConnectionClosed;
  }
  if (err) {
    impl->Close();
    return base::Wrap(err, "rtc: new peer connection");
  }
  std::weak_ptr<Impl> weak = impl;
  // The closer holds only a weak pointer, so the API's list never keeps a connection alive, and
  // closing the API closes each connection still alive.
  impl->closerId = apiImpl->AddCloser([weak] {
    if (auto self = weak.lock()) self->Close();
  });
  return std::make_shared<PeerConnection>(std::move(impl));
}

PeerConnection::PeerConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Dropping the last handle closes the connection.
PeerConnection::~PeerConnection() { impl_->Close(); }

base::Error PeerConnection::SetRemoteDescription(const SessionDescription& description) {
  // Parsing happens before the lock is taken, so a malformed description changes nothing.
  auto parsed = sdp::Parse(description.sdp, impl_->api->settings.redact);
  if (!parsed.ok()) return base::Wrap(parsed.error(), "rtc: remote description");
  sdp::Description info = std::move(*parsed);
  bool dtlsClient;
  std::size_t peerMaxMessage;
  {
    base::MutexLock lock(impl_->mu);
    if (impl_->closed) return ErrPeerConnectionClosed;
    if (impl_->remote) return base::Error::New("rtc: remote description: renegotiation is not supported");
    if (description.type == SdpType::kOffer) {
      if (impl_->local) return base::Error::New("rtc: remote description: an offer after our own offer");
      // The answerer takes the DTLS client role unless the offer insists on
      // being the client.
      impl_->dtlsClient = info.setup != "active";
      impl_->mid = info.media[info.dataIndex].mid;
      impl_->mlineIndex = static_cast<std::uint16_t>(info.dataIndex);
    } else {
      if (!impl_->local || impl_->local->type != SdpType::kOffer) {
        return base::Error::New("rtc: remote description: an answer without our offer");
      }
      if (info.setup == "actpass") {
        return base::Error::New("rtc: remote description: an answer must choose a DTLS role");
      }
      // In an answer, "passive" makes us the client and "active" the server; "actpass" was
      // rejected just above.
      impl_->dtlsClient = info.setup == "passive";
    }
    // With no limit given, 65536 is assumed. A limit of 0 or above kSendCap becomes kSendCap,
    // 2,097,152. For example, 1,000,000 stays 1,000,000.
    if (!info.maxMessageSize) {
      peerMaxMessage = 65536;
    } else if (*info.maxMessageSize == 0 || *info.maxMessageSize > kSendCap) {
      peerMaxMessage = kSendCap;
    } else {
      peerMaxMessage = static_cast<std::size_t>(*info.maxMessageSize);
    }
    dtlsClient = impl_->dtlsClient;
    impl_->remote = description;
    impl_->remoteInfo = info;
  }
  // The channel table learns our DTLS role and the peer's message limit outside mu.
  impl_->channels.SetPeer(dtlsClient, peerMaxMessage);
  // With an answer, both descriptions are known and the DTLS role is fixed, so DTLS is prepared
  // now.
  if (description.type == SdpType::kAnswer) {
    if (auto err = impl_->PrepareDtls()) return base::Wrap(err, "rtc: remote description");
  }
  impl_->api->RunOnLoop([&] {
    impl_->api->OnNetworkThread();
    // Whoever receives the offer takes the controlled ICE role.
    if (description.type == SdpType::kOffer) impl_->ice.SetControlling(false);
    impl_->ice.SetRemote(info.iceUfrag, info.icePwd, info.candidates, info.endOfCandidates);
    impl_->WatchChecks();
  });
  return {};
}

base::Result<SessionDescription> PeerConnection::CreateAnswer() {
  base::MutexLock lock(impl_->mu);
  if (impl_->closed) return ErrPeerConnectionClosed;
  if (!impl_->remote || impl_->remote->type != SdpType::kOffer) {
    return base::Error::New("rtc: create answer: no remote offer");
  }
  sdp::LocalParams p;
  p.sessionId = RandomSessionId();
  p.iceUfrag = impl_->ice.localUfrag();
  p.icePwd = impl_->ice.localPwd();
  p.fingerprint = impl_->certificate.fingerprint();
  // The setup attribute tells the offerer the role chosen in SetRemoteDescription: "active" when
  // we are the client.
  p.setup = impl_->dtlsClient ? "active" : "passive";
  p.sctpPort = internal::kSctpPort;
  p.maxMessageSize = internal::kOwnMaxMessage;
  // The answer echoes the offer's media sections and data section index.
  p.media = impl_->remoteInfo->media;
  p.dataIndex = impl_->remoteInfo->dataIndex;
  SessionDescription d{SdpType::kAnswer, sdp::Build(p)};
  impl_->created = d;
  return d;
}

base::Result<SessionDescription> PeerConnection::CreateOffer() {
  base::MutexLock lock(impl_->mu);
  if (impl_->closed) return ErrPeerConnectionClosed;
  if (impl_->remote) return base::Error::New("rtc: create offer: renegotiation is not supported");
  sdp::LocalParams p;
  p.sessionId = RandomSessionId();
  p.iceUfrag = impl_->ice.localUfrag();
  p.icePwd = impl_->ice.localPwd();
  p.fingerprint = impl_->certificate.fingerprint();
  // "actpass" leaves the DTLS role for the answerer to choose.
  p.setup = "actpass";
  p.sctpPort = internal::kSctpPort;
  p.maxMessageSize = internal::kOwnMaxMessage;
  SessionDescription d{SdpType::kOffer, sdp::Build(p)};
  impl_->created = d;
  return d;
}

base::Error PeerConnection::SetLocalDescription(const SessionDescription& description) {
  {
    base::MutexLock lock(impl_->mu);
    if (impl_->closed) return ErrPeerConnectionClosed;
    if (impl_->local) return base::Error::New("rtc: local description: renegotiation is not supported");
    // A description can only be set after Create of the same type; the created one is stored so
    // this check can be made.
    if (!impl_->created || impl_->created->type != description.type) {
      return base::Errorf("rtc: local description: no {} was created", ToString(description.type));
    }
    if (description.type == SdpType::kAnswer && !impl_->remote) {
      return base::Error::New("rtc: local description: an answer without a remote offer");
    }
    impl_->local = description;
  }
  if (description.type == SdpType::kAnswer) {
    if (auto err = impl_->PrepareDtls()) return base::Wrap(err, "rtc: local description");
  }
  base::Error err;
  impl_->api->RunOnLoop([&] {
    impl_->api->OnNetworkThread();
    // The offerer takes the controlling ICE role; gathering starts only once a local description
    // is set.
    if (description.type == SdpType::kOffer) impl_->ice.SetControlling(true);
    err = impl_->ice.Gather();
    impl_->WatchChecks();
  });
  return err;
}

std::optional<SessionDescription> PeerConnection::localDescription() const {
  base::MutexLock lock(impl_->mu);
  return impl_->local;
}

std::optional<SessionDescription> PeerConnection::remoteDescription() const {
  base::MutexLock lock(impl_->mu);
  return impl_->remote;
}

base::Error PeerConnection::AddIceCandidate(const IceCandidateInit& candidate) {
  const base::Redaction& redact = impl_->api->settings.redact;
  std::string ufrag;
  {
    base::MutexLock lock(impl_->mu);
    if (impl_->closed) return ErrPeerConnectionClosed;
    if (!impl_->remoteInfo) return base::Error::New("rtc: add candidate: no remote description");
    ufrag = impl_->remoteInfo->iceUfrag;
  }
  // An absent or empty username fragment is accepted; any other must match the remote
  // description's.
  if (candidate.usernameFragment && !candidate.usernameFragment->empty() && *candidate.usernameFragment != ufrag) {
    return base::Errorf("rtc: add candidate: unknown username fragment {}",
                        base::QuoteBounded(*candidate.usernameFragment, redact));
  }
  std::string line = candidate.candidate;
  // Both "a=candidate:..." and "candidate:..." are accepted.
  if (line.rfind("a=", 0) == 0) line.erase(0, 2);
  // An empty candidate marks the end of the remote candidates.
  if (line.empty()) {
    impl_->api->RunOnLoop([&] {
      impl_->api->OnNetworkThread();
      impl_->ice.EndOfRemoteCandidates();
    });
    return {};
  }
  if (line.rfind("candidate:", 0) != 0)
    return base::Errorf("rtc: add candidate: bad candidate {}", base::QuoteBounded(line, redact));
  bool parsed = true;
  impl_->api->RunOnLoop([&] {
    impl_->api->OnNetworkThread();
    parsed = impl_->ice.AddRemoteCandidate(line);
  });
  if (!parsed) return base::Errorf("rtc: add candidate: bad candidate {}", base::QuoteBounded(line, redact));
  return {};
}

base::Result<std::shared_ptr<DataChannel>> PeerConnection::CreateDataChannel(std::string label, DataChannelInit init) {
  // Keeps each length within 16 bits.
  if (label.size() > 65535 || init.protocol.size() > 65535) {
    return base::Error::New("rtc: create data channel: label or protocol too long");
  }
  auto ch = impl_->channels.Create(std::move(label), std::move(init.protocol));
  if (!ch.ok()) return ch.error();
  return std::make_shared<DataChannel>(std::move(*ch));
}

PeerConnectionState PeerConnection::connectionState() const {
  base::MutexLock lock(impl_->mu);
  return impl_->state;
}

void PeerConnection::OnIceCandidate(std::function<void(std::optional<IceCandidateInit>)> handler) {
  base::MutexLock lock(impl_->handlerMu);
  impl_->onCandidate = internal::Share(std::move(handler));
}

void PeerConnection::OnConnectionStateChange(std::function<void(PeerConnectionState)> handler) {
  base::MutexLock lock(impl_->handlerMu);
  impl_->onState = internal::Share(std::move(handler));
}

void PeerConnection::OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> handler) {
  base::MutexLock lock(impl_->handlerMu);
  impl_->onDataChannel = internal::Share(std::move(handler));
  // Channels held while no handler was set are handed over on posted work, one per turn of the
  // loop below. Each is taken under handlerMu and passed to the handler without it, and delivery
  // stops if the handler is cleared meanwhile.
  if (impl_->onDataChannel && !impl_->heldChannels.empty()) {
    impl_->api->Post([impl = impl_] {
      for (;;) {
        std::shared_ptr<DataChannel> ch;
        std::shared_ptr<std::function<void(std::shared_ptr<DataChannel>)>> h;
        {
          base::MutexLock lock(impl->handlerMu);
          if (impl->heldChannels.empty() || !impl->onDataChannel) return;
          ch = impl->heldChannels.front();
          impl->heldChannels.erase(impl->heldChannels.begin());
          h = impl->onDataChannel;
        }
        (*h)(ch);
      }
    });
  }
}

// Runs fn on the network loop; false when the loop no longer accepts work.
bool PeerConnection::Post(std::function<void()> fn) { return impl_->api->PostToLoop(std::move(fn)); }

void PeerConnection::Close() { impl_->Close(); }

}  // namespace zelk::rtc
