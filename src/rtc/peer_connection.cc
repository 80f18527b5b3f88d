#include "rtc/peer_connection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <nice/agent.h>
#include <nice/interfaces.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <usrsctp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <shared_mutex>

#include "loop/pool.h"
#include "rtc/data_channel_impl.h"
#include "rtc/dtls.h"
#include "rtc/mdns.h"
#include "rtc/runtime.h"
#include "rtc/sack_pacer.h"
#include "rtc/sctp_runtime.h"
#include "rtc/sdp.h"
#include "rtc/turn_tls.h"

namespace zelk::rtc {

using internal::Batch;
using internal::Dtls;
using internal::Level;

namespace {

// Largest message we accept from a peer, and announce in our descriptions.
constexpr std::size_t kOwnMaxMessage = 262144;
// Largest message we send to a peer that names no limit.
constexpr std::size_t kSendCap = 2 * 1024 * 1024;
constexpr std::uint16_t kSctpPort = 5000;
constexpr std::uint16_t kStreams = 1024;
constexpr int kSendBuffer = 4 * 1024 * 1024;
// Largest message handed to the network thread while it is busy (stream
// answers and small frames, not bulk data).
constexpr std::size_t kHandOffMax = 1024;
// Flushes of handed-over messages in one turn of the network thread.
constexpr int kHandOffRounds = 4;
constexpr int kUdpBuffer = 4 * 1024 * 1024;
// SCTP packets larger than this are dropped by some peers on the way.
constexpr std::uint32_t kPathMtu = 1200;
constexpr auto kWatchInterval = std::chrono::milliseconds(200);
constexpr auto kMdnsTimeout = std::chrono::milliseconds(3000);
// Longest gathering waits for server names to resolve; a server whose
// lookup takes longer is left out rather than holding up every candidate.
constexpr auto kLookupWait = std::chrono::milliseconds(3000);
// libnice's limit (NICE_CANDIDATE_MAX_TURN_SERVERS).
constexpr std::size_t kMaxRelays = 8;

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct IceServerEntry {
  std::string url;
  bool relay = false;
  bool tls = false;      // "turns:": carried through a TlsTunnel
  bool usable = false;   // resolved (and its tunnel started): given to libnice
  bool pending = false;  // being looked up
  std::string host;      // as the URL names it
  std::string address;   // numeric, once resolved
  std::uint16_t port = 0;
  NiceRelayType type = NICE_RELAY_TYPE_TURN_UDP;
  std::string username;
  std::string credential;
};

// Blocks: runs on the worker pool.
base::Result<std::string> ResolveHost(const std::string& host, int family) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || res == nullptr) return base::Errorf("resolve {}: {}", host, gai_strerror(rc));
  char text[INET6_ADDRSTRLEN] = {};
  const void* addr = res->ai_family == AF_INET
                         ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr)
                         : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr);
  inet_ntop(res->ai_family, addr, text, sizeof text);
  freeaddrinfo(res);
  return std::string(text);
}

base::Result<IceServerEntry> ParseIceUrl(const std::string& url, const IceServer& server) {
  IceServerEntry e;
  std::string_view rest = url;
  std::string_view scheme = rest.substr(0, rest.find(':'));
  if (scheme.size() == rest.size()) return base::Errorf("ice server {:?}: no scheme", url);
  rest.remove_prefix(scheme.size() + 1);
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::uint16_t port = 3478;
  if (scheme == "stun") {
    e.relay = false;
  } else if (scheme == "turn") {
    e.relay = true;
    e.type = query == "transport=tcp" ? NICE_RELAY_TYPE_TURN_TCP : NICE_RELAY_TYPE_TURN_UDP;
    if (!query.empty() && query != "transport=tcp" && query != "transport=udp") {
      return base::Errorf("ice server {:?}: bad transport", url);
    }
  } else if (scheme == "turns") {
    e.relay = true;
    e.tls = true;
    e.type = NICE_RELAY_TYPE_TURN_TCP;
    port = 5349;
    if (!query.empty() && query != "transport=tcp") return base::Errorf("ice server {:?}: bad transport", url);
  } else {
    return base::Errorf("ice server {:?}: unknown scheme", url);
  }
  std::string host;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return base::Errorf("ice server {:?}: bad host", url);
    host = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (!rest.empty() && rest.front() != ':') return base::Errorf("ice server {:?}: bad host", url);
    if (!rest.empty()) rest.remove_prefix(1);
    else rest = {};
    if (!rest.empty()) {
      int p = std::atoi(std::string(rest).c_str());
      if (p <= 0 || p > 65535) return base::Errorf("ice server {:?}: bad port", url);
      port = static_cast<std::uint16_t>(p);
    }
  } else {
    auto colon = rest.rfind(':');
    host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) {
      int p = std::atoi(std::string(rest.substr(colon + 1)).c_str());
      if (p <= 0 || p > 65535) return base::Errorf("ice server {:?}: bad port", url);
      port = static_cast<std::uint16_t>(p);
    }
  }
  if (host.empty()) return base::Errorf("ice server {:?}: no host", url);
  e.url = url;
  e.host = host;
  e.port = port;
  e.username = server.username;
  e.credential = server.credential;
  return e;
}

bool IsLoopbackLiteral(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::string RandomSessionId() {
  std::uint64_t n = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&n), sizeof n);
  return std::to_string(n >> 2);
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

template <class F>
std::shared_ptr<F> Share(F&& f) {
  if (!f) return nullptr;
  return std::make_shared<F>(std::move(f));
}

}  // namespace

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
  return "unknown";
}

struct PeerConnection::Impl : internal::SctpEndpoint, std::enable_shared_from_this<PeerConnection::Impl> {
  using ChannelPtr = std::shared_ptr<DataChannel::Impl>;

  std::shared_ptr<API::Impl> api;
  std::shared_ptr<internal::SctpRuntime> sctpRuntime;
  internal::Logger logPc, logIce, logDtls, logSctp;
  std::optional<Certificate> certificate;
  std::vector<IceServerEntry> servers;  // network thread, once New has returned
  std::shared_ptr<internal::TlsTrust> tlsTrust;  // for "turns:" servers
  std::vector<std::unique_ptr<internal::TlsTunnel>> tunnels;  // network thread
  // Server names looked up on the worker pool; gathering waits for them.
  std::size_t pendingLookups = 0;  // network thread
  bool serversReady = false;       // network thread
  bool gatherWanted = false;       // network thread: the local description came first
  std::uint64_t closerId = 0;

  // Handlers.
  std::mutex handlerMu;
  std::shared_ptr<std::function<void(std::optional<IceCandidateInit>)>> onCandidate;
  std::shared_ptr<std::function<void(PeerConnectionState)>> onState;
  std::shared_ptr<std::function<void(std::shared_ptr<DataChannel>)>> onDataChannel;
  std::vector<std::shared_ptr<DataChannel>> heldChannels;

  // Guards the fields below.
  mutable std::mutex mu;
  PeerConnectionState state = PeerConnectionState::kNew;
  bool closed = false;
  std::optional<SessionDescription> local;
  std::optional<SessionDescription> remote;
  std::optional<sdp::Description> remoteInfo;
  std::optional<SessionDescription> created;  // last CreateOffer/CreateAnswer
  bool dtlsClient = false;
  std::string mid = "0";
  std::uint16_t mlineIndex = 0;
  std::size_t peerMaxMessage = 65536;
  bool assocUp = false;
  std::uint16_t outStreams = kStreams;
  std::map<std::uint16_t, ChannelPtr> channels;  // by stream id
  std::vector<ChannelPtr> unassigned;             // own channels waiting for the association
  std::set<std::uint16_t> pendingResets;
  std::atomic<int> queuedChannels{0};
  std::set<ChannelPtr> queued;

  // ICE. The agent is made and torn down on the network thread; netMu keeps
  // senders on other threads off a destroyed agent.
  std::shared_mutex netMu;
  NiceAgent* agent = nullptr;
  guint streamId = 0;
  std::string localUfrag, localPwd;
  bool iceConnected = false;  // network thread
  std::size_t relayedGathered = 0;  // network thread
  std::string relayProblem;         // network thread: why checks may have had no relay
  std::optional<sctp_assoc_t> assocId;  // network thread, once the association is up
  sockaddr_conn sctpPeer{};              // network thread: the peer's SCTP address

  // DTLS.
  std::unique_ptr<Dtls> dtls;
  std::atomic<bool> dtlsReady{false};  // handshake done and the peer verified
  bool dtlsDead = false;               // network thread

  // SCTP. sockMu keeps users of the socket off a closed one.
  std::shared_mutex sockMu;
  struct socket* sock = nullptr;
  std::uintptr_t sctpId = 0;
  std::atomic<bool> drainScheduled{false};
  internal::SackPacer sackPacer;
  // Reading stopped for the callback queue to go down; it resumes itself.
  std::atomic<bool> drainParked{false};
  bool inInput = false;  // network thread
  // The network thread is feeding SCTP what arrived and reading it out:
  // usrsctp's locks are taken there packet after packet, and a send from
  // another thread meanwhile waits for them and wakes it back, once per
  // message. Small messages sent then are handed to the network thread
  // instead (see SendOrQueue), which sends them after its input, in one go.
  std::atomic<bool> netBusy{false};
  // A FlushHandedOff is queued on the network thread, or running.
  std::atomic<bool> handoffPosted{false};
  std::atomic<std::uint64_t> handedOff{0};  // messages handed over so far
  const GSource* recvSource = nullptr;  // network thread: last seen delivering datagrams
  std::map<std::uint16_t, std::vector<std::uint8_t>> partial;  // network thread
  std::set<std::uint16_t> oversized;                            // network thread

  // Liveness (network thread).
  std::atomic<std::int64_t> lastReceived{0};
  GSource* watchTimer = nullptr;
  GSource* dtlsTimer = nullptr;
  GSource* lookupTimer = nullptr;  // bounds how long gathering waits for lookups

  ~Impl() override = default;

  // --- state and events --------------------------------------------------

  void SetState(PeerConnectionState next) {
    {
      std::lock_guard lock(mu);
      if (state == next || state == PeerConnectionState::kClosed) return;
      if (state == PeerConnectionState::kFailed && next != PeerConnectionState::kClosed) return;
      state = next;
    }
    logPc.Logf(Level::kInfo, "connection state {}", ToString(next));
    api->PostAfterAll([self = shared_from_this(), next] {
      std::shared_ptr<std::function<void(PeerConnectionState)>> h;
      {
        std::lock_guard lock(self->handlerMu);
        h = self->onState;
      }
      if (h) (*h)(next);
    });
  }

  void Fail(std::string_view why) {
    logPc.Logf(Level::kError, "{}", why);
    CloseChannels();
    SetState(PeerConnectionState::kFailed);
  }

  void PostCandidate(std::optional<IceCandidateInit> candidate) {
    api->Post([self = shared_from_this(), candidate = std::move(candidate)] {
      std::shared_ptr<std::function<void(std::optional<IceCandidateInit>)>> h;
      {
        std::lock_guard lock(self->handlerMu);
        h = self->onCandidate;
      }
      if (h) (*h)(candidate);
    });
  }

  void PostDataChannel(const ChannelPtr& channel) {
    auto handle = std::make_shared<DataChannel>(channel);
    // In the channel's lane: announced before its first message.
    api->PostTo(channel, [self = shared_from_this(), handle] {
      std::shared_ptr<std::function<void(std::shared_ptr<DataChannel>)>> h;
      {
        std::lock_guard lock(self->handlerMu);
        h = self->onDataChannel;
        if (!h) {
          self->heldChannels.push_back(handle);
          return;
        }
      }
      (*h)(handle);
    });
  }

  // --- ICE ---------------------------------------------------------------

  base::Error SetUpAgent() {
    const Settings& settings = api->settings;
    agent = nice_agent_new_full(api->context, NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_ICE_TRICKLE);
    if (agent == nullptr) return base::Error::New("ice: new agent");
    g_object_set(agent, "ice-tcp", FALSE, "upnp", FALSE, nullptr);
    if (settings.loopbackOnly) {
      NiceAddress addr;
      nice_address_init(&addr);
      nice_address_set_from_string(&addr, "127.0.0.1");
      nice_agent_add_local_address(agent, &addr);
    } else {
      GList* ips = nice_interfaces_get_local_ips(settings.includeLoopback ? TRUE : FALSE);
      for (GList* i = ips; i != nullptr; i = i->next) {
        NiceAddress addr;
        nice_address_init(&addr);
        if (nice_address_set_from_string(&addr, static_cast<const char*>(i->data))) {
          nice_agent_add_local_address(agent, &addr);
        }
      }
      g_list_free_full(ips, g_free);
      if (settings.includeLoopback) {
        // Some systems do not list loopback among the interfaces.
        NiceAddress addr;
        nice_address_init(&addr);
        nice_address_set_from_string(&addr, "127.0.0.1");
        nice_agent_add_local_address(agent, &addr);
      }
    }
    streamId = nice_agent_add_stream(agent, 1);
    if (streamId == 0) return base::Error::New("ice: add stream");
    gchar* ufrag = nullptr;
    gchar* pwd = nullptr;
    if (!nice_agent_get_local_credentials(agent, streamId, &ufrag, &pwd)) {
      return base::Error::New("ice: local credentials");
    }
    localUfrag = ufrag;
    localPwd = pwd;
    g_free(ufrag);
    g_free(pwd);
    g_signal_connect(agent, "new-candidate-full", G_CALLBACK(+[](NiceAgent* a, NiceCandidate* c, gpointer p) {
                       static_cast<Impl*>(p)->OnLocalCandidate(a, c);
                     }),
                     this);
    g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(+[](NiceAgent*, guint, gpointer p) {
                       static_cast<Impl*>(p)->OnGatheringDone();
                     }),
                     this);
    g_signal_connect(agent, "new-selected-pair-full",
                     G_CALLBACK(+[](NiceAgent*, guint, guint, NiceCandidate*, NiceCandidate*, gpointer p) {
                       auto* self = static_cast<Impl*>(p);
                       self->EnlargeSocketBuffers();
                       if (self->assocId) self->TuneForPath(*self->assocId);
                     }),
                     this);
    g_signal_connect(agent, "component-state-changed",
                     G_CALLBACK(+[](NiceAgent*, guint, guint, guint s, gpointer p) {
                       static_cast<Impl*>(p)->OnComponentState(s);
                     }),
                     this);
    nice_agent_attach_recv(
        agent, streamId, 1, api->context,
        +[](NiceAgent*, guint, guint, guint len, gchar* buf, gpointer p) {
          static_cast<Impl*>(p)->OnDatagram({reinterpret_cast<const std::uint8_t*>(buf), len});
        },
        this);
    LookUpServers();
    return {};
  }

  // Network thread. Names are looked up in the program's own lookup lane
  // (never behind the page's lookups), so that neither
  // the caller of New nor this thread waits for a resolver.
  void LookUpServers() {
    const bool loopbackOnly = api->settings.loopbackOnly;
    for (std::size_t i = 0; i < servers.size(); ++i) {
      IceServerEntry& s = servers[i];
      if (internal::IsAddressLiteral(s.host)) {
        s.address = s.host;
        s.usable = true;
        continue;
      }
      ++pendingLookups;
      s.pending = true;
      std::weak_ptr<Impl> weak = weak_from_this();
      std::weak_ptr<API::Impl> weakApi = api;
      // Gathering on 127.0.0.1 alone has no use for another family.
      int family = loopbackOnly ? AF_INET : AF_UNSPEC;
      bool queued = loop::LookupLane().TryPost([weak, weakApi, i, host = s.host, family] {
        auto address = ResolveHost(host, family);
        if (auto api = weakApi.lock()) {
          api->PostToLoop([weak, i, address = std::move(address)] {
            if (auto self = weak.lock()) self->OnLookedUp(i, address);
          });
        }
      });
      if (!queued) {
        --pendingLookups;
        s.pending = false;
        logIce.Logf(Level::kWarn, "ice server {:?} skipped: resolve {}: {}", s.url, s.host, loop::ErrPoolFull);
      }
    }
    if (pendingLookups == 0) UseServers();
  }

  void OnLookedUp(std::size_t i, const base::Result<std::string>& address) {
    // Closed meanwhile, or gathering went ahead without it.
    if (agent == nullptr || serversReady || i >= servers.size()) return;
    IceServerEntry& s = servers[i];
    s.pending = false;
    // A server whose name does not resolve (an offline machine) costs only
    // its candidates, not the connection.
    if (address.ok() && api->settings.loopbackOnly && !IsLoopbackLiteral(*address)) {
      // Only "localhost" is looked up then; an answer elsewhere would take
      // the connection off this machine.
      logIce.Logf(Level::kWarn, "ice server {:?} skipped: {} resolved to {}, not this machine", s.url, s.host,
                  *address);
    } else if (address.ok()) {
      s.address = *address;
      s.usable = true;
    } else {
      logIce.Logf(Level::kWarn, "ice server {:?} skipped: {}", s.url, address.error());
    }
    if (--pendingLookups == 0) UseServers();
  }

  // Network thread: gathering was asked for; lookups still out after
  // kLookupWait are given up.
  void WaitForLookups() {
    if (serversReady || lookupTimer != nullptr) return;
    lookupTimer = g_timeout_source_new(static_cast<guint>(kLookupWait.count()));
    g_source_set_callback(
        lookupTimer,
        [](gpointer p) -> gboolean {
          auto* self = static_cast<Impl*>(p);
          g_source_unref(self->lookupTimer);
          self->lookupTimer = nullptr;
          self->GiveUpLookups();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(lookupTimer, api->context);
  }

  void GiveUpLookups() {
    if (serversReady || agent == nullptr) return;
    for (auto& s : servers) {
      if (!s.pending) continue;
      s.pending = false;
      logIce.Logf(Level::kWarn, "ice server {:?} skipped: resolve {}: no answer within {} ms", s.url, s.host,
                  kLookupWait.count());
    }
    pendingLookups = 0;
    UseServers();
  }

  // Network thread, once every name is known: hands the servers to libnice
  // and gathers if the local description already asked for it.
  void UseServers() {
    if (lookupTimer != nullptr) {
      g_source_destroy(lookupTimer);
      g_source_unref(lookupTimer);
      lookupTimer = nullptr;
    }
    for (auto& s : servers) {
      if (!s.usable || !s.tls) continue;
      auto tunnel = internal::TlsTunnel::Start({.context = api->context,
                                                .trust = tlsTrust,
                                                .address = s.address,
                                                .port = s.port,
                                                .host = s.host,
                                                .log = logIce});
      if (!tunnel.ok()) {
        s.usable = false;
        logIce.Logf(Level::kError, "ice server {:?} skipped: {}", s.url, tunnel.error());
        continue;
      }
      s.address = "127.0.0.1";
      s.port = (*tunnel)->localPort();
      tunnels.push_back(std::move(*tunnel));
    }
    for (const auto& s : servers) {
      if (s.usable && !s.relay) {
        g_object_set(agent, "stun-server", s.address.c_str(), "stun-server-port", static_cast<guint>(s.port),
                     nullptr);
        break;
      }
    }
    for (const auto& s : servers) {
      if (s.usable && s.relay) {
        nice_agent_set_relay_info(agent, streamId, 1, s.address.c_str(), s.port, s.username.c_str(),
                                  s.credential.c_str(), s.type);
      }
    }
    serversReady = true;
    if (gatherWanted && !nice_agent_gather_candidates(agent, streamId)) {
      Fail("rtc: local description: cannot gather candidates");
    }
  }

  void OnGatheringDone() {
    std::size_t relays =
        std::count_if(servers.begin(), servers.end(), [](const auto& s) { return s.relay && s.usable; });
    // libnice makes an allocation per server and local address and tells
    // neither which server a relayed candidate came from nor why one failed,
    // so only the case of none at all is named, with the reasons it can have.
    if (relays > 0 && relayedGathered == 0) {
      relayProblem = fmt::format(
          "; no relayed address from {} TURN server{} (credentials refused, server unreachable or TLS failed)",
          relays, relays == 1 ? "" : "s");
      logIce.Logf(Level::kError, "turn:{}", relayProblem.substr(1));
    }
    PostCandidate(std::nullopt);
  }

  void OnLocalCandidate(NiceAgent* a, NiceCandidate* c) {
    if (c->type == NICE_CANDIDATE_TYPE_RELAYED) relayedGathered++;
    gchar* text = nice_agent_generate_local_candidate_sdp(a, c);
    if (text == nullptr) return;
    std::string line = text;
    g_free(text);
    if (line.rfind("a=", 0) == 0) line.erase(0, 2);
    IceCandidateInit init;
    init.candidate = std::move(line);
    {
      std::lock_guard lock(mu);
      init.sdpMid = mid;
      init.sdpMLineIndex = mlineIndex;
    }
    init.usernameFragment = localUfrag;
    PostCandidate(std::move(init));
  }

  void OnComponentState(guint s) {
    switch (s) {
      case NICE_COMPONENT_STATE_CONNECTING:
        // libnice goes back to checking when the selected pair's socket
        // closes (a TURN server ending a TCP or TLS allocation); once up,
        // only silence decides "disconnected" and "failed".
        if (!iceConnected) SetState(PeerConnectionState::kConnecting);
        break;
      case NICE_COMPONENT_STATE_CONNECTED:
      case NICE_COMPONENT_STATE_READY:
        EnlargeSocketBuffers();
        if (!iceConnected) {
          iceConnected = true;
          logIce.Log(Level::kInfo, "connected");
          lastReceived = NowMs();
          StartWatch();
          StartDtls();
        }
        break;
      case NICE_COMPONENT_STATE_FAILED:
        Fail("ice: connectivity checks failed");
        break;
      default:
        break;
    }
  }

  // Bursts of SCTP packets overflow the default UDP receive buffer; every
  // drop costs SCTP a retransmission and a smaller congestion window.
  void EnlargeSocketBuffers() {
    if (agent == nullptr) return;
    GSocket* socket = nice_agent_get_selected_socket(agent, streamId, 1);
    if (socket == nullptr) return;
    int fd = g_socket_get_fd(socket);
    int size = kUdpBuffer;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    int got = 0;
    socklen_t len = sizeof got;
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len);
    logIce.Logf(Level::kDebug, "socket {} receive buffer {}", fd, got);
    g_object_unref(socket);
  }

  void SendDatagrams(const Batch& batch) {
    std::shared_lock lock(netMu);
    if (agent == nullptr) return;
    for (std::size_t i = 0; i < batch.count; ++i) {
      const auto& d = batch.items[i];
      nice_agent_send(agent, streamId, 1, static_cast<guint>(d.size()), reinterpret_cast<const gchar*>(d.data()));
    }
  }

  // Applies one remote candidate line on the network thread.
  void AddRemoteCandidate(const std::string& line) {
    if (agent == nullptr) return;
    std::string text = line.rfind("a=", 0) == 0 ? line : "a=" + line;
    NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(agent, streamId, text.c_str());
    if (c == nullptr) {
      logIce.Logf(Level::kWarn, "cannot use remote candidate {:?}", line);
      return;
    }
    GSList* list = g_slist_append(nullptr, c);
    nice_agent_set_remote_candidates(agent, streamId, 1, list);
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  }

  // The address field of a candidate line, when it is a ".local" name.
  static std::optional<std::string> MdnsName(const std::string& line) {
    std::size_t pos = 0;
    for (int field = 0; field < 4; ++field) {
      pos = line.find(' ', pos);
      if (pos == std::string::npos) return std::nullopt;
      ++pos;
    }
    std::size_t end = line.find(' ', pos);
    std::string address = line.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (address.size() > 6 && EqualFold(address.substr(address.size() - 6), ".local")) return address;
    return std::nullopt;
  }

  void ResolveAndAdd(const std::string& line, const std::string& name) {
    const Settings& settings = api->settings;
    if (settings.loopbackOnly && settings.mdnsQueryAddress.empty()) {
      logIce.Logf(Level::kInfo, "skipping mDNS candidate {}", name);
      return;
    }
    std::weak_ptr<Impl> weak = shared_from_this();
    internal::ResolveMdns(api->context, settings.mdnsQueryAddress, name, kMdnsTimeout,
                          [weak, line, name](std::string address) {
                            auto self = weak.lock();
                            if (!self) return;
                            if (address.empty()) {
                              self->logIce.Logf(Level::kInfo, "could not resolve {}", name);
                              return;
                            }
                            std::string resolved = line;
                            resolved.replace(resolved.find(name), name.size(), address);
                            self->AddRemoteCandidate(resolved);
                          });
  }

  void AddCandidateLine(const std::string& line) {
    if (auto name = MdnsName(line)) {
      ResolveAndAdd(line, *name);
    } else {
      AddRemoteCandidate(line);
    }
  }

  // --- DTLS --------------------------------------------------------------

  void StartDtls() {
    if (!dtls || dtlsDead) return;
    thread_local Batch out;
    out.Clear();
    if (dtlsClient) {
      if (auto err = dtls->Start(out)) {
        dtlsDead = true;
        Fail(err.Text());
        return;
      }
      SendDatagrams(out);
    }
    ArmDtlsTimer();
  }

  void ArmDtlsTimer() {
    if (dtlsTimer != nullptr) return;
    dtlsTimer = g_timeout_source_new(50);
    g_source_set_callback(
        dtlsTimer,
        [](gpointer p) -> gboolean {
          auto* self = static_cast<Impl*>(p);
          if (self->dtlsReady || self->dtlsDead) {
            g_source_unref(self->dtlsTimer);
            self->dtlsTimer = nullptr;
            return G_SOURCE_REMOVE;
          }
          thread_local Batch out;
          out.Clear();
          self->dtls->HandleTimeout(out);
          self->SendDatagrams(out);
          return G_SOURCE_CONTINUE;
        },
        this, nullptr);
    g_source_attach(dtlsTimer, api->context);
  }

  bool VerifyPeer() {
    std::vector<Fingerprint> expected;
    {
      std::lock_guard lock(mu);
      if (remoteInfo) expected = remoteInfo->fingerprints;
    }
    for (const auto& fp : expected) {
      std::string digest = dtls->PeerDigest(fp.algorithm);
      if (!digest.empty() && EqualFold(digest, fp.value)) return true;
    }
    return false;
  }

  void OnDatagram(std::span<const std::uint8_t> datagram) {
    if (datagram.empty()) return;
    // Around every dispatch GLib takes the source's descriptor out of the
    // poll set and puts it back, waking the loop's own descriptor both
    // times: two writes, a read and one more poll for each burst of
    // datagrams. The socket source that delivers them never runs the loop
    // from inside, so it is allowed to skip that.
    if (GSource* source = g_main_current_source(); source != nullptr && source != recvSource) {
      recvSource = source;
      g_source_set_can_recurse(source, TRUE);
    }
    lastReceived.store(NowMs(), std::memory_order_relaxed);
    // RFC 7983: DTLS records start with 20..63.
    if (datagram[0] < 20 || datagram[0] > 63) return;
    if (!dtls || dtlsDead) return;
    thread_local Batch out;
    thread_local Batch plain;
    out.Clear();
    plain.Clear();
    base::Error error;
    bool wasReady = dtlsReady;
    Dtls::State s = dtls->Receive(datagram, out, plain, error);
    if (out.count > 0) SendDatagrams(out);
    if (s == Dtls::State::kFailed) {
      dtlsDead = true;
      Fail(error ? error.Text() : "dtls: handshake failed");
      return;
    }
    if (!wasReady && s == Dtls::State::kConnected) {
      if (!VerifyPeer()) {
        dtlsDead = true;
        Fail("dtls: the peer's certificate does not match the fingerprint of its description");
        return;
      }
      logDtls.Log(Level::kInfo, "connected, peer verified");
      dtlsReady = true;
      SetState(PeerConnectionState::kConnected);
      StartSctp();
    }
    if (dtlsReady && plain.count > 0 && sctpId != 0) {
      inInput = true;
      netBusy.store(true, std::memory_order_relaxed);
      for (std::size_t i = 0; i < plain.count; ++i) {
        sackPacer.OnIncoming(plain.items[i]);
        usrsctp_conninput(reinterpret_cast<void*>(sctpId), plain.items[i].data(), plain.items[i].size(), 0);
      }
      inInput = false;
      if (drainScheduled.exchange(false)) Drain();
      netBusy.store(false, std::memory_order_relaxed);
    }
    if (s == Dtls::State::kClosed) {
      dtlsDead = true;
      logDtls.Log(Level::kInfo, "the peer closed the connection");
      CloseChannels();
      SetState(PeerConnectionState::kFailed);
    }
  }

  // --- SCTP --------------------------------------------------------------

  void SctpOutput(const void* data, std::size_t length) override {
    if (!dtlsReady) return;
    std::span<const std::uint8_t> packet(static_cast<const std::uint8_t*>(data), length);
    if (!sackPacer.OnOutgoing(packet, internal::SctpRuntime::OnTimerThread())) return;
    SendSctpPacket(packet);
  }

  void SctpTick() override {
    if (!dtlsReady) return;
    std::vector<std::uint8_t> held = sackPacer.TakeHeld();
    if (!held.empty()) SendSctpPacket(held);
  }

  void SendSctpPacket(std::span<const std::uint8_t> packet) {
    thread_local Batch out;
    out.Clear();
    if (dtls->Send(packet, out)) return;
    SendDatagrams(out);
  }

  void SctpUpcall() override {
    if (drainScheduled.exchange(true)) return;
    if (api->OnLoopThread() && inInput) return;  // drained after the input
    std::weak_ptr<Impl> weak = shared_from_this();
    api->PostToLoop([weak] {
      if (auto self = weak.lock()) {
        if (self->drainScheduled.exchange(false)) self->Drain();
      }
    });
  }

  void StartSctp() {
    std::uint16_t remotePort = kSctpPort;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      if (remoteInfo) remotePort = remoteInfo->sctpPort;
    }
    sctpId = sctpRuntime->Register(std::static_pointer_cast<internal::SctpEndpoint>(shared_from_this()));
    void* cookie = reinterpret_cast<void*>(sctpId);
    usrsctp_register_address(cookie);
    struct socket* s = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
    if (s == nullptr) {
      Fail(fmt::format("sctp: socket: {}", std::strerror(errno)));
      return;
    }
    usrsctp_set_upcall(s, internal::SctpRuntime::Upcall, cookie);
    usrsctp_set_non_blocking(s, 1);
    linger lingerOpt{1, 0};
    usrsctp_setsockopt(s, SOL_SOCKET, SO_LINGER, &lingerOpt, sizeof lingerOpt);
    int one = 1;
    usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_RECVRCVINFO, &one, sizeof one);
    usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_NODELAY, &one, sizeof one);
    int rcvbuf = static_cast<int>(api->settings.sctpReceiveBuffer);
    int sndbuf = kSendBuffer;
    usrsctp_setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    usrsctp_setsockopt(s, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    sctp_assoc_value reset{};
    reset.assoc_id = SCTP_FUTURE_ASSOC;
    reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
    usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &reset, sizeof reset);
    for (std::uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SEND_FAILED_EVENT,
                               SCTP_PARTIAL_DELIVERY_EVENT, SCTP_SENDER_DRY_EVENT}) {
      sctp_event event{};
      event.se_assoc_id = SCTP_FUTURE_ASSOC;
      event.se_type = type;
      event.se_on = 1;
      usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_EVENT, &event, sizeof event);
    }
    sctp_initmsg init{};
    init.sinit_num_ostreams = kStreams;
    init.sinit_max_instreams = kStreams;
    usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init);
    sctp_paddrparams params{};
    params.spp_assoc_id = SCTP_FUTURE_ASSOC;
    params.spp_flags = SPP_PMTUD_DISABLE | SPP_HB_ENABLE;
    // usrsctp only lowers an association's MTU later, so a larger one is
    // set before it exists.
    params.spp_pathmtu = PathMtu();
    params.spp_hbinterval = static_cast<uint32_t>(api->settings.iceKeepaliveInterval.count());
    usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &params, sizeof params);
    sockaddr_conn local{};
    local.sconn_family = AF_CONN;
    local.sconn_port = htons(kSctpPort);
    local.sconn_addr = cookie;
    if (usrsctp_bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
      usrsctp_close(s);
      Fail(fmt::format("sctp: bind: {}", std::strerror(errno)));
      return;
    }
    {
      std::unique_lock lock(sockMu);
      sock = s;
    }
    sockaddr_conn peer = local;
    peer.sconn_port = htons(remotePort);
    sctpPeer = peer;
    int rc = usrsctp_connect(s, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    if (rc < 0 && errno != EINPROGRESS) {
      Fail(fmt::format("sctp: connect: {}", std::strerror(errno)));
    }
  }

  // Reads what SCTP has for us while the callback queue has room (network
  // thread). Unread data stays in the socket and closes SCTP's receive
  // window, which stops the peer.
  void Drain() {
    thread_local std::vector<std::uint8_t> buf(65536);
    for (;;) {
      if (!RoomToRead()) break;
      sctp_rcvinfo info{};
      socklen_t infoLen = sizeof info;
      unsigned int infoType = 0;
      int flags = 0;
      sockaddr_conn from{};
      socklen_t fromLen = sizeof from;
      ssize_t n;
      {
        std::shared_lock lock(sockMu);
        if (sock == nullptr) return;
        // usrsctp signals after nearly every packet, while a message is
        // usually still being reassembled; asking whether anything can be
        // read costs far less than a read that finds nothing.
        int events = usrsctp_get_events(sock);
        if (events < 0 || (events & SCTP_EVENT_READ) == 0) break;
        n = usrsctp_recvv(sock, buf.data(), buf.size(), reinterpret_cast<sockaddr*>(&from), &fromLen, &info,
                          &infoLen, &infoType, &flags);
      }
      if (n < 0) break;
      if (n == 0 && flags == 0) break;
      std::span<const std::uint8_t> data(buf.data(), static_cast<std::size_t>(n));
      if (flags & MSG_NOTIFICATION) {
        OnNotification(data);
        continue;
      }
      OnPiece(info.rcv_sid, ntohl(info.rcv_ppid), data, (flags & MSG_EOR) != 0);
    }
    if (queuedChannels.load() > 0) Flush();
  }

  bool RoomToRead() {
    if (drainParked.load()) return false;
    if (api->HasRoom()) return true;
    drainParked = true;
    std::weak_ptr<Impl> weak = shared_from_this();
    bool parked = api->WaitForRoom([weak] {
      if (auto self = weak.lock()) {
        self->drainParked = false;
        self->SctpUpcall();
      }
    });
    if (!parked) drainParked = false;
    return !parked;
  }

  void OnPiece(std::uint16_t sid, std::uint32_t ppid, std::span<const std::uint8_t> data, bool end) {
    // The rest of a message already refused as too large is dropped.
    if (oversized.count(sid)) {
      if (end) oversized.erase(sid);
      return;
    }
    auto it = partial.find(sid);
    if (it == partial.end() && end) {
      OnMessage(sid, ppid, std::vector<std::uint8_t>(data.begin(), data.end()));
      return;
    }
    auto& acc = partial[sid];
    if (acc.size() + data.size() > kOwnMaxMessage) {
      partial.erase(sid);
      if (!end) oversized.insert(sid);
      if (auto ch = FindChannel(sid)) {
        logSctp.Logf(Level::kWarn, "channel {:?}: message above {} bytes", ch->label, kOwnMaxMessage);
        ch->FireError(base::Errorf("rtc: received a message above {} bytes", kOwnMaxMessage));
        CloseChannel(ch);
      }
      return;
    }
    acc.insert(acc.end(), data.begin(), data.end());
    if (end) {
      std::vector<std::uint8_t> whole = std::move(acc);
      partial.erase(sid);
      OnMessage(sid, ppid, std::move(whole));
    }
  }

  ChannelPtr FindChannel(std::uint16_t sid) {
    std::lock_guard lock(mu);
    auto it = channels.find(sid);
    return it == channels.end() ? nullptr : it->second;
  }

  void OnMessage(std::uint16_t sid, std::uint32_t ppid, std::vector<std::uint8_t> data) {
    if (ppid == ppid::kDcep) {
      OnDcep(sid, data);
      return;
    }
    ChannelPtr ch = FindChannel(sid);
    if (!ch) {
      logSctp.Logf(Level::kWarn, "message on unknown stream {}", sid);
      return;
    }
    if (ch->state.load() == DataChannelState::kClosed) return;
    Message m;
    switch (ppid) {
      case ppid::kString:
        m.binary = false;
        m.data = std::move(data);
        break;
      case ppid::kStringEmpty:
        m.binary = false;
        break;
      case ppid::kBinary:
        m.data = std::move(data);
        break;
      case ppid::kBinaryEmpty:
        break;
      default:
        logSctp.Logf(Level::kWarn, "channel {:?}: unknown payload protocol {}", ch->label, ppid);
        return;
    }
    api->PostMessage(ch, std::move(m));
  }

  void OnDcep(std::uint16_t sid, const std::vector<std::uint8_t>& d) {
    if (d.empty()) return;
    if (d[0] == 0x02) return;  // ACK: our channel is already open
    if (d[0] != 0x03 || d.size() < 12) {
      logSctp.Logf(Level::kWarn, "bad channel control message on stream {}", sid);
      return;
    }
    std::size_t labelLen = (d[8] << 8) | d[9];
    std::size_t protocolLen = (d[10] << 8) | d[11];
    if (12 + labelLen + protocolLen > d.size()) {
      logSctp.Logf(Level::kWarn, "bad channel open message on stream {}", sid);
      return;
    }
    auto ch = std::make_shared<DataChannel::Impl>();
    ch->pc = weak_from_this();
    ch->api = api;
    ch->own = false;
    ch->channelType = d[1];
    ch->reliability = (std::uint32_t(d[4]) << 24) | (d[5] << 16) | (d[6] << 8) | d[7];
    ch->label.assign(reinterpret_cast<const char*>(&d[12]), labelLen);
    ch->protocol.assign(reinterpret_cast<const char*>(&d[12 + labelLen]), protocolLen);
    ch->sid = sid;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      if (channels.count(sid)) {
        logSctp.Logf(Level::kWarn, "channel open on stream {} already in use", sid);
        return;
      }
      ch->maxMessage = peerMaxMessage;
      channels[sid] = ch;
    }
    ch->state = DataChannelState::kOpen;
    std::vector<std::uint8_t> ack = {0x02};
    {
      std::lock_guard lock(ch->sendMu);
      if (auto err = SendOrQueue(*ch, ppid::kDcep, ack, 0)) {
        // The association is failing; its own teardown closes the channel.
        logSctp.Logf(Level::kWarn, "acknowledge channel on stream {}: {}", sid, err);
      }
    }
    logSctp.Logf(Level::kInfo, "peer opened channel {:?} on stream {}", ch->label, sid);
    PostDataChannel(ch);
  }

  void OnNotification(std::span<const std::uint8_t> data) {
    if (data.size() < 8) return;
    const auto* n = reinterpret_cast<const sctp_notification*>(data.data());
    switch (n->sn_header.sn_type) {
      case SCTP_ASSOC_CHANGE:
        OnAssocChange(n->sn_assoc_change);
        break;
      case SCTP_STREAM_RESET_EVENT:
        OnStreamReset(n->sn_strreset_event);
        break;
      case SCTP_SENDER_DRY_EVENT:
        if (queuedChannels.load() > 0) Flush();
        break;
      case SCTP_SEND_FAILED_EVENT:
        logSctp.Log(Level::kWarn, "send failed");
        break;
      case SCTP_PARTIAL_DELIVERY_EVENT:
        partial.erase(static_cast<std::uint16_t>(n->sn_pdapi_event.pdapi_stream));
        break;
      default:
        break;
    }
  }

  void OnAssocChange(const sctp_assoc_change& c) {
    switch (c.sac_state) {
      case SCTP_COMM_UP: {
        logSctp.Log(Level::kInfo, "association up");
        TuneForPath(c.sac_assoc_id);
        std::vector<ChannelPtr> waiting;
        {
          std::lock_guard lock(mu);
          assocUp = true;
          outStreams = std::min<std::uint16_t>(c.sac_outbound_streams, kStreams);
          waiting.swap(unassigned);
        }
        for (auto& ch : waiting) OpenOwn(ch);
        break;
      }
      case SCTP_COMM_LOST:
      case SCTP_SHUTDOWN_COMP:
      case SCTP_CANT_STR_ASSOC:
        logSctp.Log(Level::kInfo, "association ended");
        CloseChannels();
        SetState(PeerConnectionState::kFailed);
        break;
      default:
        break;
    }
  }

  // Whether the selected pair sends to an address of this machine; with
  // `relayed`, whether either end of it is a TURN relay (network thread).
  bool PeerOnThisMachine(bool* relayed = nullptr) {
    if (agent == nullptr) return false;
    NiceCandidate* local = nullptr;
    NiceCandidate* remote = nullptr;
    if (!nice_agent_get_selected_pair(agent, streamId, 1, &local, &remote) || remote == nullptr) return false;
    if (relayed != nullptr) {
      *relayed = remote->type == NICE_CANDIDATE_TYPE_RELAYED ||
                 (local != nullptr && local->type == NICE_CANDIDATE_TYPE_RELAYED);
    }
    const sockaddr* sa = &remote->addr.s.addr;
    if (sa->sa_family == AF_INET) {
      if ((ntohl(remote->addr.s.ip4.sin_addr.s_addr) >> 24) == 127) return true;
    } else if (sa->sa_family == AF_INET6) {
      if (IN6_IS_ADDR_LOOPBACK(&remote->addr.s.ip6.sin6_addr)) return true;
    }
    char text[NICE_ADDRESS_STRING_LEN] = {};
    nice_address_to_string(&remote->addr, text);
    bool found = false;
    GList* ips = nice_interfaces_get_local_ips(TRUE);
    for (GList* i = ips; i != nullptr && !found; i = i->next) found = std::strcmp(static_cast<const char*>(i->data), text) == 0;
    g_list_free_full(ips, g_free);
    return found;
  }

  // A peer on this machine receives our bursts at memory speed: whatever
  // its socket buffer cannot hold is lost, and each loss stalls the
  // association. Keeping the window below that buffer paces the sending to
  // the rate the peer reads at. No network lies between us either, so
  // packets may be as large as the peer reads, which saves it work per
  // byte. Applied when the association comes up and again whenever ICE
  // selects another pair (network thread).
  std::uint32_t PathMtu() {
    const Settings& settings = api->settings;
    bool relayed = false;
    bool local = PeerOnThisMachine(&relayed);
    // TURN wraps what it relays: larger packets could outgrow what the
    // browser reads once wrapped.
    if (!local || relayed || settings.sctpLocalPathMtu <= kPathMtu) return kPathMtu;
    return static_cast<std::uint32_t>(std::min<std::size_t>(settings.sctpLocalPathMtu, 65000));
  }

  void TuneForPath(sctp_assoc_t id) {
    assocId = id;
    const Settings& settings = api->settings;
    bool local = PeerOnThisMachine();
    sctp_assoc_value window{};
    window.assoc_id = id;
    // 0 lifts the limit.
    window.assoc_value =
        local ? static_cast<std::uint32_t>(std::min<std::size_t>(settings.sctpLocalMaxInFlight, UINT32_MAX)) : 0;
    sctp_paddrparams params{};
    params.spp_assoc_id = id;
    std::memcpy(&params.spp_address, &sctpPeer, sizeof sctpPeer);
    params.spp_flags = SPP_PMTUD_DISABLE | SPP_HB_ENABLE;
    params.spp_pathmtu = PathMtu();
    params.spp_hbinterval = static_cast<uint32_t>(settings.iceKeepaliveInterval.count());
    std::shared_lock lock(sockMu);
    if (sock == nullptr) return;
    if (usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_MAX_CWND, &window, sizeof window) != 0) {
      logSctp.Logf(Level::kWarn, "cannot limit the congestion window: {}", std::strerror(errno));
    }
    if (usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &params, sizeof params) != 0) {
      logSctp.Logf(Level::kWarn, "cannot set the path MTU: {}", std::strerror(errno));
    }
  }

  void OnStreamReset(const sctp_stream_reset_event& e) {
    std::size_t count = (e.strreset_length - sizeof(sctp_stream_reset_event)) / sizeof(std::uint16_t);
    for (std::size_t i = 0; i < count; ++i) {
      std::uint16_t sid = e.strreset_stream_list[i];
      ChannelPtr ch = FindChannel(sid);
      if (!ch) continue;
      if (e.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) {
        std::lock_guard lock(ch->sendMu);
        if (ch->resetIssued && !ch->resetDone) {
          std::lock_guard pcLock(mu);
          pendingResets.insert(sid);
        }
        continue;
      }
      bool closedNow = false;
      {
        std::lock_guard lock(ch->sendMu);
        if (e.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) {
          ch->remoteReset = true;
          if (!ch->resetIssued) {
            // The peer closed: our side follows at once; queued messages
            // have nowhere to go.
            DropQueue(*ch);
            ch->state = DataChannelState::kClosing;
            IssueReset(*ch);
          }
        }
        if (e.strreset_flags & SCTP_STREAM_RESET_OUTGOING_SSN) ch->resetDone = true;
        closedNow = ch->remoteReset && ch->resetDone && !ch->closedFired;
        if (closedNow) {
          ch->closedFired = true;
          ch->state = DataChannelState::kClosed;
        }
      }
      if (closedNow) {
        {
          std::lock_guard lock(mu);
          auto it = channels.find(sid);
          if (it != channels.end() && it->second == ch) channels.erase(it);
        }
        ch->FireClose();
      }
    }
    FlushResets();
  }

  // --- sending -----------------------------------------------------------

  enum class SendResult { kSent, kWouldBlock, kError };

  SendResult SctpSend(const DataChannel::Impl& ch, std::uint32_t ppid, std::span<const std::uint8_t> data) {
    sctp_sendv_spa spa{};
    spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
    spa.sendv_sndinfo.snd_sid = static_cast<std::uint16_t>(ch.sid.load());
    spa.sendv_sndinfo.snd_ppid = htonl(ppid);
    spa.sendv_sndinfo.snd_flags = SCTP_EOR;
    if (ppid != ppid::kDcep) {
      std::uint8_t type = ch.channelType & 0x7f;
      if (ch.channelType & 0x80) spa.sendv_sndinfo.snd_flags |= SCTP_UNORDERED;
      if (type == 0x01) {
        spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
        spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
        spa.sendv_prinfo.pr_value = ch.reliability;
      } else if (type == 0x02) {
        spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
        spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
        spa.sendv_prinfo.pr_value = ch.reliability;
      }
    }
    static const std::uint8_t zero = 0;
    if (data.empty()) data = {&zero, 1};
    std::shared_lock lock(sockMu);
    if (sock == nullptr) return SendResult::kError;
    ssize_t n = usrsctp_sendv(sock, data.data(), data.size(), nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
    if (n >= 0) return SendResult::kSent;
    if (errno == EWOULDBLOCK || errno == EAGAIN || errno == ENOBUFS) return SendResult::kWouldBlock;
    return SendResult::kError;
  }

  // Under ch.sendMu.
  base::Error SendOrQueue(DataChannel::Impl& ch, std::uint32_t ppid, std::span<const std::uint8_t> data,
                          std::size_t counted) {
    if (ch.queue.empty() && HandOff(data.size())) {
      // Queued like a message SCTP refused, so order, bufferedAmount and
      // closing work alike; the network thread's Flush sends it.
      {
        std::lock_guard lock(mu);
        if (queued.insert(ch.shared_from_this()).second) queuedChannels++;
      }
      ch.queue.push_back({ppid, std::vector<std::uint8_t>(data.begin(), data.end()), counted});
      ch.buffered += counted;
      handedOff.fetch_add(1);
      // Once the flag is seen set, FlushHandedOff has yet to look at the
      // count again, and sees this message.
      if (!handoffPosted.exchange(true)) {
        std::weak_ptr<Impl> weak = weak_from_this();
        api->PostToLoop([weak] {
          if (auto self = weak.lock()) self->FlushHandedOff();
        });
      }
      return {};
    }
    if (ch.queue.empty()) {
      switch (SctpSend(ch, ppid, data)) {
        case SendResult::kSent:
          return {};
        case SendResult::kError:
          return base::Errorf("rtc: send on channel {:?}: {}", ch.label, std::strerror(errno));
        case SendResult::kWouldBlock:
          break;
      }
      if (api->settings.afterSendRefused) api->settings.afterSendRefused();
      {
        std::lock_guard lock(mu);
        if (queued.insert(ch.shared_from_this()).second) queuedChannels++;
      }
      // SCTP may have freed its buffer on the network thread between the
      // refusal and the line above, and a Flush then did not know of this
      // channel: with nothing more in flight, no later event would send
      // the message. Once registered, any later freeing flushes it.
      SendResult again = SctpSend(ch, ppid, data);
      if (again != SendResult::kWouldBlock) {
        int err = errno;
        {
          std::lock_guard lock(mu);
          if (queued.erase(ch.shared_from_this())) queuedChannels--;
        }
        if (again == SendResult::kSent) return {};
        return base::Errorf("rtc: send on channel {:?}: {}", ch.label, std::strerror(err));
      }
    }
    ch.queue.push_back({ppid, std::vector<std::uint8_t>(data.begin(), data.end()), counted});
    ch.buffered += counted;
    return {};
  }

  // Network thread. Messages handed over while it flushes are sent in the
  // same go: the flag stays set meanwhile, so they are batched rather than
  // each sent on its own thread.
  void FlushHandedOff() {
    for (int round = 0;; ++round) {
      std::uint64_t seen = handedOff.load();
      if (queuedChannels.load() > 0) Flush();
      if (round == kHandOffRounds) {
        // Senders that never pause would keep this thread from its input:
        // the rest goes in a later turn of its loop.
        std::weak_ptr<Impl> weak = weak_from_this();
        api->PostToLoop([weak] {
          if (auto self = weak.lock()) self->FlushHandedOff();
        });
        return;
      }
      handoffPosted.store(false);
      if (handedOff.load() == seen) return;
      // More came; unless a sender has queued another Flush already.
      if (handoffPosted.exchange(true)) return;
    }
  }

  // Whether a message of `size` bytes sent on this thread now goes to the
  // network thread rather than to SCTP directly: small ones only, as a
  // large one is worth its lock hand-off and would slow the network
  // thread's own reading.
  bool HandOff(std::size_t size) const {
    if (size > kHandOffMax || api->OnLoopThread()) return false;
    return netBusy.load(std::memory_order_relaxed) || handoffPosted.load(std::memory_order_relaxed);
  }

  // Under ch.sendMu.
  void DropQueue(DataChannel::Impl& ch) {
    ch.queue.clear();
    ch.buffered = 0;
  }

  // Under ch.sendMu.
  void IssueReset(DataChannel::Impl& ch) {
    if (ch.resetIssued || ch.sid.load() < 0) return;
    ch.resetIssued = true;
    std::lock_guard lock(mu);
    pendingResets.insert(static_cast<std::uint16_t>(ch.sid.load()));
  }

  // Asks SCTP to reset the streams waiting for it; one request may be
  // outstanding at a time, so refusals are retried later.
  void FlushResets() {
    std::vector<std::uint16_t> sids;
    {
      std::lock_guard lock(mu);
      if (pendingResets.empty()) return;
      sids.assign(pendingResets.begin(), pendingResets.end());
      pendingResets.clear();
    }
    std::size_t size = sizeof(sctp_reset_streams) + sids.size() * sizeof(std::uint16_t);
    std::vector<std::uint8_t> buf(size);
    auto* req = reinterpret_cast<sctp_reset_streams*>(buf.data());
    req->srs_assoc_id = SCTP_ALL_ASSOC;
    req->srs_flags = SCTP_STREAM_RESET_OUTGOING;
    req->srs_number_streams = static_cast<std::uint16_t>(sids.size());
    std::memcpy(req->srs_stream_list, sids.data(), sids.size() * sizeof(std::uint16_t));
    int rc;
    {
      std::shared_lock lock(sockMu);
      if (sock == nullptr) return;
      rc = usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_RESET_STREAMS, req, static_cast<socklen_t>(size));
    }
    if (rc < 0) {
      std::lock_guard lock(mu);
      pendingResets.insert(sids.begin(), sids.end());
    }
  }

  // Hands queued messages to SCTP while it takes them (network thread).
  // Sent one by one, each small message would leave in a packet of its
  // own; SCTP is asked to hold them back (Nagle) until the last one, whose
  // send takes them all out together, as many to a packet as fit.
  void Flush() {
    std::vector<ChannelPtr> list;
    {
      std::lock_guard lock(mu);
      list.assign(queued.begin(), queued.end());
    }
    // The last channel with something to send, and whether there is more
    // than one message in all.
    std::size_t lastIndex = list.size();
    std::size_t messages = 0;
    for (std::size_t i = list.size(); i-- > 0 && messages < 2;) {
      std::lock_guard lock(list[i]->sendMu);
      if (list[i]->queue.empty()) continue;
      if (lastIndex == list.size()) lastIndex = i;
      messages += list[i]->queue.size();
    }
    bool held = false;
    bool resets = false;
    for (std::size_t i = 0; i < list.size(); ++i) {
      auto& ch = list[i];
      bool low = false;
      bool blocked = false;
      {
        std::lock_guard lock(ch->sendMu);
        std::size_t before = ch->buffered;
        while (!ch->queue.empty()) {
          bool last = i == lastIndex && ch->queue.size() == 1;
          if (!held && !last && messages > 1) held = SetNoDelay(false);
          if (held && last) held = !SetNoDelay(true);
          auto& front = ch->queue.front();
          SendResult r = SctpSend(*ch, front.ppid, front.data);
          if (r == SendResult::kWouldBlock) {
            blocked = true;
            break;
          }
          ch->buffered -= front.counted;
          ch->queue.pop_front();
        }
        std::size_t after = ch->buffered;
        low = before > ch->lowThreshold && after <= ch->lowThreshold;
        if (ch->queue.empty()) {
          std::lock_guard pcLock(mu);
          if (queued.erase(ch)) queuedChannels--;
          if (ch->closeRequested && !ch->resetIssued) {
            IssueResetLocked(*ch);
            resets = true;
          }
        }
      }
      if (low) ch->FireLow();
      if (blocked) break;
    }
    // Left held only when the sending stopped early (SCTP's buffer is full,
    // or a channel was emptied meanwhile): with data in flight, as Nagle
    // needs to hold anything back, the next acknowledgement sends the rest.
    if (held) SetNoDelay(true);
    if (resets) FlushResets();
  }

  // Whether SCTP sends small messages at once; true when set.
  bool SetNoDelay(bool on) {
    int value = on ? 1 : 0;
    std::shared_lock lock(sockMu);
    if (sock == nullptr) return false;
    return usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_NODELAY, &value, sizeof value) == 0;
  }

  // Under ch.sendMu and mu.
  void IssueResetLocked(DataChannel::Impl& ch) {
    if (ch.resetIssued || ch.sid.load() < 0) return;
    ch.resetIssued = true;
    pendingResets.insert(static_cast<std::uint16_t>(ch.sid.load()));
  }

  // --- channels ----------------------------------------------------------

  // Picks a stream id of our parity (even for the DTLS client). Under mu.
  int AllocateSid() {
    for (int sid = dtlsClient ? 0 : 1; sid < outStreams; sid += 2) {
      if (!channels.count(static_cast<std::uint16_t>(sid))) return sid;
    }
    return -1;
  }

  // Sends OPEN for an own channel once the association is up.
  void OpenOwn(const ChannelPtr& ch) {
    {
      std::lock_guard lock(mu);
      if (closed || ch->state.load() != DataChannelState::kConnecting) return;
      int sid = AllocateSid();
      if (sid < 0) {
        ch->state = DataChannelState::kClosed;
        ch->FireError(base::Error::New("rtc: no stream id left"));
        ch->FireClose();
        return;
      }
      ch->sid = sid;
      ch->maxMessage = peerMaxMessage;
      channels[static_cast<std::uint16_t>(sid)] = ch;
    }
    std::vector<std::uint8_t> open = {0x03, 0x00, 0, 0, 0, 0, 0, 0};
    open.push_back(static_cast<std::uint8_t>(ch->label.size() >> 8));
    open.push_back(static_cast<std::uint8_t>(ch->label.size()));
    open.push_back(static_cast<std::uint8_t>(ch->protocol.size() >> 8));
    open.push_back(static_cast<std::uint8_t>(ch->protocol.size()));
    open.insert(open.end(), ch->label.begin(), ch->label.end());
    open.insert(open.end(), ch->protocol.begin(), ch->protocol.end());
    base::Error err;
    {
      std::lock_guard lock(ch->sendMu);
      err = SendOrQueue(*ch, ppid::kDcep, open, 0);
      // Ordered delivery puts our messages behind the OPEN, so the channel
      // is usable at once.
      if (!err) ch->state = DataChannelState::kOpen;
    }
    if (err) {
      ch->FireError(err);
      CloseChannel(ch);
      return;
    }
    logSctp.Logf(Level::kInfo, "opened channel {:?} on stream {}", ch->label, ch->sid.load());
    ch->FireOpen();
  }

  void CloseChannel(const ChannelPtr& ch) {
    bool fire = false;
    bool flush = false;
    {
      std::lock_guard lock(ch->sendMu);
      DataChannelState s = ch->state.load();
      if (s == DataChannelState::kClosed || s == DataChannelState::kClosing) return;
      if (ch->sid.load() < 0) {
        ch->state = DataChannelState::kClosed;
        ch->closedFired = true;
        fire = true;
        std::lock_guard pcLock(mu);
        std::erase(unassigned, ch);
      } else {
        ch->state = DataChannelState::kClosing;
        ch->closeRequested = true;
        if (ch->queue.empty()) {
          IssueReset(*ch);
          flush = true;
        }
      }
    }
    if (fire) ch->FireClose();
    if (flush) FlushResets();
  }

  // Every channel is closed at once (the association ended or the
  // connection closed).
  void CloseChannels() {
    std::vector<ChannelPtr> all;
    {
      std::lock_guard lock(mu);
      for (auto& [sid, ch] : channels) all.push_back(ch);
      all.insert(all.end(), unassigned.begin(), unassigned.end());
      channels.clear();
      unassigned.clear();
      queued.clear();
      queuedChannels = 0;
      pendingResets.clear();
    }
    for (auto& ch : all) {
      bool fire = false;
      {
        std::lock_guard lock(ch->sendMu);
        DropQueue(*ch);
        ch->state = DataChannelState::kClosed;
        if (!ch->closedFired) {
          ch->closedFired = true;
          fire = true;
        }
      }
      if (fire) ch->FireClose();
    }
  }

  // --- liveness ----------------------------------------------------------

  // Network thread: once both descriptions are applied, checks that never
  // succeed end the connection too.
  void WatchChecks() {
    {
      std::lock_guard lock(mu);
      if (!local || !remote) return;
    }
    if (iceConnected || watchTimer != nullptr) return;
    lastReceived = NowMs();
    StartWatch();
  }

  void StartWatch() {
    if (watchTimer != nullptr) return;
    watchTimer = g_timeout_source_new(static_cast<guint>(kWatchInterval.count()));
    g_source_set_callback(
        watchTimer,
        [](gpointer p) -> gboolean {
          static_cast<Impl*>(p)->Watch();
          return G_SOURCE_CONTINUE;
        },
        this, nullptr);
    g_source_attach(watchTimer, api->context);
  }

  void Watch() {
    const Settings& settings = api->settings;
    std::int64_t silent = NowMs() - lastReceived.load(std::memory_order_relaxed);
    PeerConnectionState current;
    {
      std::lock_guard lock(mu);
      current = state;
    }
    if (current == PeerConnectionState::kFailed || current == PeerConnectionState::kClosed) return;
    if (!iceConnected) {
      if (silent >= settings.iceFailedTimeout.count()) {
        Fail(fmt::format("ice: no connection after {} ms of checks{}", silent, relayProblem));
      }
      return;
    }
    if (silent >= settings.iceFailedTimeout.count()) {
      Fail(fmt::format("ice: nothing received for {} ms", silent));
    } else if (silent >= settings.iceDisconnectedTimeout.count()) {
      SetState(PeerConnectionState::kDisconnected);
    } else if (current == PeerConnectionState::kDisconnected) {
      SetState(dtlsReady ? PeerConnectionState::kConnected : PeerConnectionState::kConnecting);
    }
    FlushResets();
  }

  // --- descriptions ------------------------------------------------------

  // Both descriptions are known: the DTLS role is fixed.
  base::Error PrepareDtls() {
    base::Error err;
    // The network thread reads `dtls`, so it is set there.
    bool ran = api->RunOnLoop([&] {
      if (dtls) return;
      auto d = Dtls::New(*certificate, dtlsClient);
      if (!d.ok()) {
        err = d.error();
        return;
      }
      dtls = std::move(*d);
      if (iceConnected) StartDtls();
    });
    if (!ran) return ErrPeerConnectionClosed;
    return err;
  }

  void Close() {
    {
      std::lock_guard lock(mu);
      if (closed) return;
      closed = true;
    }
    api->RemoveCloser(closerId);
    auto teardown = [this] {
      {
        std::unique_lock lock(sockMu);
        if (sock != nullptr) {
          usrsctp_close(sock);  // SO_LINGER {1, 0}: sends ABORT
          sock = nullptr;
        }
      }
      if (sctpId != 0) {
        usrsctp_deregister_address(reinterpret_cast<void*>(sctpId));
        sctpRuntime->Unregister(sctpId);
      }
      if (dtls) {
        Batch out;
        dtls->Shutdown(out);
        SendDatagrams(out);
      }
      dtlsDead = true;
      for (GSource** source : {&watchTimer, &dtlsTimer, &lookupTimer}) {
        if (*source != nullptr) {
          g_source_destroy(*source);
          g_source_unref(*source);
          *source = nullptr;
        }
      }
      std::unique_lock lock(netMu);
      if (agent != nullptr) {
        g_signal_handlers_disconnect_matched(agent, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
        nice_agent_attach_recv(agent, streamId, 1, api->context, nullptr, nullptr);
        nice_agent_remove_stream(agent, streamId);
        // Releases TURN allocations on the servers instead of leaving them
        // to expire; the task holds the agent until that is done.
        nice_agent_close_async(agent, nullptr, nullptr);
        g_object_unref(agent);
        agent = nullptr;
      }
      tunnels.clear();
    };
    if (!api->RunOnLoop(teardown)) teardown();
    CloseChannels();
    // The last state change; SetState ignores anything after "closed".
    PeerConnectionState previous;
    {
      std::lock_guard lock(mu);
      previous = state;
      state = PeerConnectionState::kClosed;
    }
    if (previous != PeerConnectionState::kClosed) {
      logPc.Log(Level::kInfo, "connection state closed");
      api->PostAfterAll([self = shared_from_this()] {
        std::shared_ptr<std::function<void(PeerConnectionState)>> h;
        {
          std::lock_guard lock(self->handlerMu);
          h = self->onState;
        }
        if (h) (*h)(PeerConnectionState::kClosed);
      });
    }
  }

};

// --- PeerConnection ------------------------------------------------------

base::Result<std::shared_ptr<PeerConnection>> PeerConnection::New(API& api, Configuration configuration,
                                                                  PeerConnectionCallbacks callbacks) {
  auto impl = std::make_shared<Impl>();
  impl->api = api.impl();
  impl->logPc = impl->api->Logger("pc");
  impl->logIce = impl->api->Logger("ice");
  impl->logDtls = impl->api->Logger("dtls");
  impl->logSctp = impl->api->Logger("sctp");
  std::size_t relays = 0;
  for (const auto& server : configuration.iceServers) {
    for (const auto& url : server.urls) {
      auto entry = ParseIceUrl(url, server);
      if (!entry.ok()) return base::Wrap(entry.error(), "rtc: configuration");
      // Gathering on loopback alone has no use for servers elsewhere, and
      // looking their names up would already leave the machine; servers on
      // this machine (a loopback address, or "localhost", which the hosts
      // file answers) are still used.
      if (impl->api->settings.loopbackOnly && !IsLoopbackLiteral(entry->host) &&
          !EqualFold(entry->host, "localhost")) {
        continue;
      }
      if (entry->relay && ++relays > kMaxRelays) {
        return base::Errorf("rtc: configuration: more than {} TURN server URLs", kMaxRelays);
      }
      if (entry->tls && !impl->tlsTrust) {
        auto trust = impl->api->TurnTrust();
        if (!trust.ok()) return base::Wrapf(trust.error(), "rtc: configuration: ice server {:?}", url);
        impl->tlsTrust = std::move(*trust);
      }
      impl->servers.push_back(std::move(*entry));
    }
  }
  if (!configuration.certificates.empty()) {
    impl->certificate = configuration.certificates.front();
  } else {
    auto cert = Certificate::Generate();
    if (!cert.ok()) return base::Wrap(cert.error(), "rtc: certificate");
    impl->certificate.emplace(std::move(*cert));
  }
  impl->onCandidate = Share(std::move(callbacks.onIceCandidate));
  impl->onState = Share(std::move(callbacks.onConnectionStateChange));
  impl->onDataChannel = Share(std::move(callbacks.onDataChannel));
  impl->sctpRuntime = internal::SctpRuntime::Acquire();
  base::Error err;
  if (!impl->api->RunOnLoop([&] { err = impl->SetUpAgent(); })) {
    return ErrPeerConnectionClosed;
  }
  if (err) {
    impl->Close();
    return base::Wrap(err, "rtc: new peer connection");
  }
  std::weak_ptr<Impl> weak = impl;
  impl->closerId = impl->api->AddCloser([weak] {
    if (auto self = weak.lock()) self->Close();
  });
  return std::make_shared<PeerConnection>(std::move(impl));
}

PeerConnection::PeerConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

PeerConnection::~PeerConnection() { impl_->Close(); }

base::Error PeerConnection::SetRemoteDescription(const SessionDescription& description) {
  auto parsed = sdp::Parse(description.sdp);
  if (!parsed.ok()) return base::Wrap(parsed.error(), "rtc: remote description");
  sdp::Description info = std::move(*parsed);
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return ErrPeerConnectionClosed;
    if (impl_->remote) return base::Error::New("rtc: remote description: renegotiation is not supported");
    if (description.type == SdpType::kOffer) {
      if (impl_->local) return base::Error::New("rtc: remote description: an offer after our own offer");
      // The answerer takes the DTLS client role unless the offer insists
      // on being the client.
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
      impl_->dtlsClient = info.setup == "passive";
    }
    if (!info.maxMessageSize) {
      impl_->peerMaxMessage = 65536;
    } else if (*info.maxMessageSize == 0 || *info.maxMessageSize > kSendCap) {
      impl_->peerMaxMessage = kSendCap;
    } else {
      impl_->peerMaxMessage = static_cast<std::size_t>(*info.maxMessageSize);
    }
    impl_->remote = description;
    impl_->remoteInfo = info;
  }
  if (description.type == SdpType::kAnswer) {
    if (auto err = impl_->PrepareDtls()) return base::Wrap(err, "rtc: remote description");
  }
  impl_->api->RunOnLoop([&] {
    auto& self = *impl_;
    if (self.agent == nullptr) return;
    if (description.type == SdpType::kOffer) g_object_set(self.agent, "controlling-mode", FALSE, nullptr);
    nice_agent_set_remote_credentials(self.agent, self.streamId, info.iceUfrag.c_str(), info.icePwd.c_str());
    for (const auto& line : info.candidates) self.AddCandidateLine(line);
    if (info.endOfCandidates) nice_agent_peer_candidate_gathering_done(self.agent, self.streamId);
    self.WatchChecks();
  });
  return {};
}

base::Result<SessionDescription> PeerConnection::CreateAnswer() {
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return ErrPeerConnectionClosed;
  if (!impl_->remote || impl_->remote->type != SdpType::kOffer) {
    return base::Error::New("rtc: create answer: no remote offer");
  }
  sdp::LocalParams p;
  p.sessionId = RandomSessionId();
  p.iceUfrag = impl_->localUfrag;
  p.icePwd = impl_->localPwd;
  p.fingerprint = impl_->certificate->fingerprint();
  p.setup = impl_->dtlsClient ? "active" : "passive";
  p.sctpPort = kSctpPort;
  p.maxMessageSize = kOwnMaxMessage;
  p.media = impl_->remoteInfo->media;
  p.dataIndex = impl_->remoteInfo->dataIndex;
  SessionDescription d{SdpType::kAnswer, sdp::Build(p)};
  impl_->created = d;
  return d;
}

base::Result<SessionDescription> PeerConnection::CreateOffer() {
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return ErrPeerConnectionClosed;
  if (impl_->remote) return base::Error::New("rtc: create offer: renegotiation is not supported");
  sdp::LocalParams p;
  p.sessionId = RandomSessionId();
  p.iceUfrag = impl_->localUfrag;
  p.icePwd = impl_->localPwd;
  p.fingerprint = impl_->certificate->fingerprint();
  p.setup = "actpass";
  p.sctpPort = kSctpPort;
  p.maxMessageSize = kOwnMaxMessage;
  SessionDescription d{SdpType::kOffer, sdp::Build(p)};
  impl_->created = d;
  return d;
}

base::Error PeerConnection::SetLocalDescription(const SessionDescription& description) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return ErrPeerConnectionClosed;
    if (impl_->local) return base::Error::New("rtc: local description: renegotiation is not supported");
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
    auto& self = *impl_;
    if (self.agent == nullptr) return;
    if (description.type == SdpType::kOffer) g_object_set(self.agent, "controlling-mode", TRUE, nullptr);
    if (!self.serversReady) {
      self.gatherWanted = true;  // once the server names are looked up
      self.WaitForLookups();
    } else if (!nice_agent_gather_candidates(self.agent, self.streamId)) {
      err = base::Error::New("rtc: local description: cannot gather candidates");
    }
    self.WatchChecks();
  });
  return err;
}

std::optional<SessionDescription> PeerConnection::localDescription() const {
  std::lock_guard lock(impl_->mu);
  return impl_->local;
}

std::optional<SessionDescription> PeerConnection::remoteDescription() const {
  std::lock_guard lock(impl_->mu);
  return impl_->remote;
}

base::Error PeerConnection::AddIceCandidate(const IceCandidateInit& candidate) {
  std::string ufrag;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return ErrPeerConnectionClosed;
    if (!impl_->remoteInfo) return base::Error::New("rtc: add candidate: no remote description");
    ufrag = impl_->remoteInfo->iceUfrag;
  }
  if (candidate.usernameFragment && !candidate.usernameFragment->empty() && *candidate.usernameFragment != ufrag) {
    return base::Errorf("rtc: add candidate: unknown username fragment {:?}", *candidate.usernameFragment);
  }
  std::string line = candidate.candidate;
  if (line.rfind("a=", 0) == 0) line.erase(0, 2);
  if (line.empty()) {
    impl_->api->RunOnLoop([&] {
      if (impl_->agent != nullptr) nice_agent_peer_candidate_gathering_done(impl_->agent, impl_->streamId);
    });
    return {};
  }
  if (line.rfind("candidate:", 0) != 0) return base::Errorf("rtc: add candidate: bad candidate {:?}", line);
  bool parsed = true;
  impl_->api->RunOnLoop([&] {
    auto& self = *impl_;
    if (self.agent == nullptr) return;
    if (Impl::MdnsName(line)) {
      self.AddCandidateLine(line);
      return;
    }
    NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(self.agent, self.streamId, ("a=" + line).c_str());
    if (c == nullptr) {
      parsed = false;
      return;
    }
    nice_candidate_free(c);
    self.AddRemoteCandidate(line);
  });
  if (!parsed) return base::Errorf("rtc: add candidate: bad candidate {:?}", line);
  return {};
}

base::Result<std::shared_ptr<DataChannel>> PeerConnection::CreateDataChannel(std::string label,
                                                                             DataChannelInit init) {
  if (label.size() > 65535 || init.protocol.size() > 65535) {
    return base::Error::New("rtc: create data channel: label or protocol too long");
  }
  auto ch = std::make_shared<DataChannel::Impl>();
  ch->pc = impl_;
  ch->api = impl_->api;
  ch->own = true;
  ch->label = std::move(label);
  ch->protocol = std::move(init.protocol);
  bool now = false;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return ErrPeerConnectionClosed;
    if (impl_->assocUp) {
      now = true;
    } else {
      impl_->unassigned.push_back(ch);
    }
  }
  if (now) impl_->OpenOwn(ch);
  return std::make_shared<DataChannel>(ch);
}

PeerConnectionState PeerConnection::connectionState() const {
  std::lock_guard lock(impl_->mu);
  return impl_->state;
}

void PeerConnection::OnIceCandidate(std::function<void(std::optional<IceCandidateInit>)> handler) {
  std::lock_guard lock(impl_->handlerMu);
  impl_->onCandidate = Share(std::move(handler));
}

void PeerConnection::OnConnectionStateChange(std::function<void(PeerConnectionState)> handler) {
  std::lock_guard lock(impl_->handlerMu);
  impl_->onState = Share(std::move(handler));
}

void PeerConnection::OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> handler) {
  std::lock_guard lock(impl_->handlerMu);
  impl_->onDataChannel = Share(std::move(handler));
  if (impl_->onDataChannel && !impl_->heldChannels.empty()) {
    impl_->api->Post([impl = impl_] {
      for (;;) {
        std::shared_ptr<DataChannel> ch;
        std::shared_ptr<std::function<void(std::shared_ptr<DataChannel>)>> h;
        {
          std::lock_guard lock(impl->handlerMu);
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

void PeerConnection::Close() { impl_->Close(); }

// --- DataChannel operations that need the connection ---------------------

base::Error DataChannel::SendMessage(bool binary, std::span<const std::uint8_t> data) {
  auto pc = impl_->pc.lock();
  if (!pc) return ErrChannelNotOpen;
  std::uint32_t ppid = binary ? (data.empty() ? ppid::kBinaryEmpty : ppid::kBinary)
                              : (data.empty() ? ppid::kStringEmpty : ppid::kString);
  std::lock_guard lock(impl_->sendMu);
  if (impl_->state.load() != DataChannelState::kOpen) return ErrChannelNotOpen;
  if (data.size() > impl_->maxMessage.load()) return ErrMessageTooLarge;
  return pc->SendOrQueue(*impl_, ppid, data, data.size());
}

void DataChannel::Close() {
  auto pc = impl_->pc.lock();
  if (!pc) return;
  pc->CloseChannel(impl_);
}

base::Result<std::shared_ptr<internal::TlsTrust>> API::Impl::TurnTrust() {
  std::lock_guard lock(turnTrustMu);
  if (turnTrust == nullptr) {
    auto loaded = internal::TlsTrust::Load(settings.turnTlsCaFile);
    if (!loaded.ok()) return loaded.error();
    turnTrust = std::move(*loaded);
  }
  return turnTrust;
}

}  // namespace zelk::rtc
