#include "rtc/ice_transport.h"

#include <arpa/inet.h>
#include <gio/gio.h>
#include <nice/agent.h>
#include <nice/interfaces.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/text.h"
#include "loop/pool.h"
#include "rtc/mdns.h"

namespace zelk::rtc::internal {
namespace {

constexpr int kUdpBuffer = 4 * 1024 * 1024;
// How often liveness is looked at: a fifth of the disconnected timeout,
// within these bounds. A linked, idle connection then wakes the network
// thread once a second (with the default 5 s) rather than five times, and
// "disconnected" comes at most a fifth of its timeout late.
constexpr auto kWatchMin = std::chrono::milliseconds(200);
constexpr auto kWatchMax = std::chrono::milliseconds(1000);
constexpr auto kMdnsTimeout = std::chrono::milliseconds(3000);
// Longest gathering waits for server names to resolve; a server whose
// lookup takes longer is left out rather than holding up every candidate.
constexpr auto kLookupWait = std::chrono::milliseconds(3000);

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The functions of GLib's socket sources, read from one made for the
// purpose; none when no socket could be made for it.
const GSourceFuncs* SocketSourceFuncs() {
  static const GSourceFuncs* funcs = []() -> const GSourceFuncs* {
    GSocket* socket = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, nullptr);
    if (socket == nullptr) return nullptr;
    GSource* probe = g_socket_create_source(socket, G_IO_IN, nullptr);
    const GSourceFuncs* found = probe->source_funcs;
    g_source_unref(probe);
    g_object_unref(socket);
    return found;
  }();
  return funcs;
}

}  // namespace

bool AllowSocketSourceRecursion(GSource* source) {
  const GSourceFuncs* funcs = SocketSourceFuncs();
  if (source == nullptr || funcs == nullptr || source->source_funcs != funcs) return false;
  g_source_set_can_recurse(source, TRUE);
  return true;
}

IceTransport::IceTransport(std::shared_ptr<API::Impl> api, std::vector<IceServerEntry> servers,
                           std::shared_ptr<TlsTrust> trust, Events events)
    : api_(std::move(api)),
      log_(api_->Logger("ice")),
      events_(std::move(events)),
      trust_(std::move(trust)),
      servers_(std::move(servers)) {}

base::Error IceTransport::Start() {
  const Settings& settings = api_->settings;
  agent_ = nice_agent_new_full(api_->context, NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_ICE_TRICKLE);
  if (agent_ == nullptr) return base::Error::New("ice: new agent");
  g_object_set(agent_, "ice-tcp", FALSE, "upnp", FALSE, nullptr);
  auto addLocal = [this](const char* text) ZELK_REQUIRES(kNetworkThread) {
    NiceAddress addr;
    nice_address_init(&addr);
    if (nice_address_set_from_string(&addr, text)) nice_agent_add_local_address(agent_, &addr);
  };
  if (settings.loopbackOnly) {
    addLocal("127.0.0.1");
  } else {
    GList* ips = nice_interfaces_get_local_ips(settings.includeLoopback ? TRUE : FALSE);
    for (GList* i = ips; i != nullptr; i = i->next) addLocal(static_cast<const char*>(i->data));
    g_list_free_full(ips, g_free);
    // Some systems do not list loopback among the interfaces.
    if (settings.includeLoopback) addLocal("127.0.0.1");
  }
  streamId_ = nice_agent_add_stream(agent_, 1);
  if (streamId_ == 0) return base::Error::New("ice: add stream");
  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  if (!nice_agent_get_local_credentials(agent_, streamId_, &ufrag, &pwd)) {
    return base::Error::New("ice: local credentials");
  }
  localUfrag_ = ufrag;
  localPwd_ = pwd;
  g_free(ufrag);
  g_free(pwd);
  g_signal_connect(agent_, "new-candidate-full", G_CALLBACK(+[](NiceAgent*, NiceCandidate* c, gpointer p) {
                     auto* self = static_cast<IceTransport*>(p);
                     self->api_->OnNetworkThread();
                     self->OnLocalCandidate(c);
                   }),
                   this);
  g_signal_connect(agent_, "candidate-gathering-done", G_CALLBACK(+[](NiceAgent*, guint, gpointer p) {
                     auto* self = static_cast<IceTransport*>(p);
                     self->api_->OnNetworkThread();
                     self->OnGatheringDone();
                   }),
                   this);
  g_signal_connect(agent_, "new-selected-pair-full",
                   G_CALLBACK(+[](NiceAgent*, guint, guint, NiceCandidate*, NiceCandidate*, gpointer p) {
                     auto* self = static_cast<IceTransport*>(p);
                     self->api_->OnNetworkThread();
                     self->EnlargeSocketBuffers();
                     self->events_.onPathChanged();
                   }),
                   this);
  g_signal_connect(agent_, "component-state-changed", G_CALLBACK(+[](NiceAgent*, guint, guint, guint s, gpointer p) {
                     auto* self = static_cast<IceTransport*>(p);
                     self->api_->OnNetworkThread();
                     self->OnComponentState(s);
                   }),
                   this);
  nice_agent_attach_recv(
      agent_, streamId_, 1, api_->context,
      +[](NiceAgent*, guint, guint, guint len, gchar* buf, gpointer p) {
        auto* self = static_cast<IceTransport*>(p);
        self->api_->OnNetworkThread();
        self->OnDatagram({reinterpret_cast<const std::uint8_t*>(buf), len});
      },
      this);
  {
    base::WriterLock lock(senderMu_);
    sender_ = agent_;
    senderStream_ = streamId_;
  }
  LookUpServers();
  return {};
}

void IceTransport::Close() {
  DestroySource(watchTimer_);
  DestroySource(lookupTimer_);
  {
    base::WriterLock lock(senderMu_);
    sender_ = nullptr;
  }
  if (agent_ != nullptr) {
    g_signal_handlers_disconnect_matched(agent_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    nice_agent_attach_recv(agent_, streamId_, 1, api_->context, nullptr, nullptr);
    nice_agent_remove_stream(agent_, streamId_);
    // Releases TURN allocations on the servers instead of leaving them to
    // expire; the task holds the agent until that is done.
    nice_agent_close_async(agent_, nullptr, nullptr);
    g_object_unref(agent_);
    agent_ = nullptr;
  }
  tunnels_.clear();
}

// --- servers ---------------------------------------------------------------

// A server's URL and name are the configuration's, which a hub may fill with
// text as long as its reply: the lines quote them, and the lookup errors
// that name them, cut short, with the secrets of the parts above hidden
// before the cut.

// Names are looked up in the program's own lookup lane (never behind the
// page's lookups), so that neither the caller of New nor this thread waits
// for a resolver.
void IceTransport::LookUpServers() {
  const bool loopbackOnly = api_->settings.loopbackOnly;
  const base::Redaction& redact = api_->settings.redact;
  for (std::size_t i = 0; i < servers_.size(); ++i) {
    IceServerEntry& s = servers_[i];
    if (IsAddressLiteral(s.host)) {
      s.address = s.host;
      s.usable = true;
      continue;
    }
    ++pendingLookups_;
    s.pending = true;
    auto answer = WhileOwned([this, i](const base::Result<std::string>& address) {
      api_->OnNetworkThread();
      OnLookedUp(i, address);
    });
    std::weak_ptr<API::Impl> weakApi = api_;
    // Gathering on 127.0.0.1 alone has no use for another family.
    int family = loopbackOnly ? AF_INET : AF_UNSPEC;
    bool queued = loop::LookupLane().TryPost([weakApi, answer, host = s.host, family] {
      auto address = ResolveHost(host, family);
      if (auto api = weakApi.lock()) {
        api->PostToLoop([answer, address = std::move(address)] { answer(address); });
      }
    });
    if (!queued) {
      --pendingLookups_;
      s.pending = false;
      log_.Logf(Level::kWarn, "ice server {} skipped: resolve {}: {}", base::QuoteBounded(s.url, redact),
                base::CutText(s.host, redact), loop::ErrPoolFull);
    }
  }
  if (pendingLookups_ == 0) UseServers();
}

void IceTransport::OnLookedUp(std::size_t i, const base::Result<std::string>& address) {
  // Closed meanwhile, or gathering went ahead without it.
  if (agent_ == nullptr || serversReady_ || i >= servers_.size()) return;
  IceServerEntry& s = servers_[i];
  s.pending = false;
  const base::Redaction& redact = api_->settings.redact;
  // A server whose name does not resolve (an offline machine) costs only
  // its candidates, not the connection.
  if (address.ok() && api_->settings.loopbackOnly && !IsLoopbackLiteral(*address)) {
    // Only "localhost" is looked up then; an answer elsewhere would take
    // the connection off this machine.
    log_.Logf(Level::kWarn, "ice server {} skipped: {} resolved to {}, not this machine",
              base::QuoteBounded(s.url, redact), base::CutText(s.host, redact), *address);
  } else if (address.ok()) {
    s.address = *address;
    s.usable = true;
  } else {
    log_.Logf(Level::kWarn, "ice server {} skipped: {}", base::QuoteBounded(s.url, redact),
              base::CutText(address.error().Text(), redact));
  }
  if (--pendingLookups_ == 0) UseServers();
}

// Gathering was asked for; lookups still out after kLookupWait are given up.
void IceTransport::WaitForLookups() {
  if (serversReady_ || lookupTimer_ != nullptr) return;
  lookupTimer_ = g_timeout_source_new(static_cast<guint>(kLookupWait.count()));
  g_source_set_callback(
      lookupTimer_,
      [](gpointer p) -> gboolean {
        auto* self = static_cast<IceTransport*>(p);
        self->api_->OnNetworkThread();
        g_source_unref(self->lookupTimer_);
        self->lookupTimer_ = nullptr;
        self->GiveUpLookups();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_source_attach(lookupTimer_, api_->context);
}

void IceTransport::GiveUpLookups() {
  if (serversReady_ || agent_ == nullptr) return;
  for (auto& s : servers_) {
    if (!s.pending) continue;
    s.pending = false;
    log_.Logf(Level::kWarn, "ice server {} skipped: resolve {}: no answer within {} ms",
              base::QuoteBounded(s.url, api_->settings.redact), base::CutText(s.host, api_->settings.redact),
              kLookupWait.count());
  }
  pendingLookups_ = 0;
  UseServers();
}

// Once every name is known: hands the servers to libnice and gathers if the
// local description already asked for it.
void IceTransport::UseServers() {
  DestroySource(lookupTimer_);
  for (auto& s : servers_) {
    if (!s.usable || !s.tls) continue;
    auto tunnel = TlsTunnel::Start(
        {.context = api_->context, .trust = trust_, .address = s.address, .port = s.port, .host = s.host, .log = log_});
    if (!tunnel.ok()) {
      s.usable = false;
      log_.Logf(Level::kError, "ice server {} skipped: {}", base::QuoteBounded(s.url, api_->settings.redact),
                tunnel.error());
      continue;
    }
    s.address = "127.0.0.1";
    s.port = (*tunnel)->localPort();
    tunnels_.push_back(std::move(*tunnel));
  }
  for (const auto& s : servers_) {
    if (s.usable && !s.relay) {
      g_object_set(agent_, "stun-server", s.address.c_str(), "stun-server-port", static_cast<guint>(s.port), nullptr);
      break;
    }
  }
  for (const auto& s : servers_) {
    if (s.usable && s.relay) {
      nice_agent_set_relay_info(agent_, streamId_, 1, s.address.c_str(), s.port, s.username.c_str(),
                                s.credential.c_str(), s.type);
    }
  }
  serversReady_ = true;
  if (gatherWanted_ && !nice_agent_gather_candidates(agent_, streamId_)) {
    events_.onFailed("rtc: local description: cannot gather candidates");
  }
}

base::Error IceTransport::Gather() {
  if (agent_ == nullptr) return {};
  if (!serversReady_) {
    gatherWanted_ = true;  // once the server names are looked up
    WaitForLookups();
    return {};
  }
  if (!nice_agent_gather_candidates(agent_, streamId_)) {
    return base::Error::New("rtc: local description: cannot gather candidates");
  }
  return {};
}

// --- local candidates ------------------------------------------------------

void IceTransport::OnGatheringDone() {
  std::size_t relays =
      std::count_if(servers_.begin(), servers_.end(), [](const auto& s) { return s.relay && s.usable; });
  // libnice makes an allocation per server and local address and tells
  // neither which server a relayed candidate came from nor why one failed,
  // so only the case of none at all is named, with the reasons it can have.
  if (relays > 0 && relayedGathered_ == 0) {
    relayProblem_ = fmt::format(
        "; no relayed address from {} TURN server{} (credentials refused, server unreachable or TLS failed)", relays,
        relays == 1 ? "" : "s");
    log_.Logf(Level::kError, "turn:{}", relayProblem_.substr(1));
  }
  events_.onGatheringDone();
}

void IceTransport::OnLocalCandidate(NiceCandidate* c) {
  if (c->type == NICE_CANDIDATE_TYPE_RELAYED) relayedGathered_++;
  gchar* text = nice_agent_generate_local_candidate_sdp(agent_, c);
  if (text == nullptr) return;
  std::string line = text;
  g_free(text);
  if (line.rfind("a=", 0) == 0) line.erase(0, 2);
  events_.onCandidate(std::move(line));
}

// --- connectivity ----------------------------------------------------------

void IceTransport::OnComponentState(guint s) {
  switch (s) {
    case NICE_COMPONENT_STATE_CONNECTING:
      // libnice goes back to checking when the selected pair's socket
      // closes (a TURN server ending a TCP or TLS allocation); once up,
      // only silence decides "disconnected" and "failed".
      if (!connected_) events_.onChecking();
      break;
    case NICE_COMPONENT_STATE_CONNECTED:
    case NICE_COMPONENT_STATE_READY:
      EnlargeSocketBuffers();
      if (!connected_) {
        connected_ = true;
        log_.Log(Level::kInfo, "connected");
        lastReceived_ = NowMs();
        StartWatch();
        events_.onConnected();
      }
      break;
    case NICE_COMPONENT_STATE_FAILED:
      events_.onFailed("ice: connectivity checks failed");
      break;
    default:
      break;
  }
}

// Bursts of SCTP packets overflow the default UDP receive buffer; every drop
// costs SCTP a retransmission and a smaller congestion window.
void IceTransport::EnlargeSocketBuffers() {
  if (agent_ == nullptr) return;
  GSocket* socket = nice_agent_get_selected_socket(agent_, streamId_, 1);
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
  log_.Logf(Level::kDebug, "socket {} receive buffer {}", fd, got);
  g_object_unref(socket);
}

IcePath IceTransport::Path() {
  IcePath path;
  if (agent_ == nullptr) return path;
  NiceCandidate* local = nullptr;
  NiceCandidate* remote = nullptr;
  if (!nice_agent_get_selected_pair(agent_, streamId_, 1, &local, &remote) || remote == nullptr) return path;
  path.relayed =
      remote->type == NICE_CANDIDATE_TYPE_RELAYED || (local != nullptr && local->type == NICE_CANDIDATE_TYPE_RELAYED);
  const sockaddr* sa = &remote->addr.s.addr;
  if (sa->sa_family == AF_INET && (ntohl(remote->addr.s.ip4.sin_addr.s_addr) >> 24) == 127) {
    path.local = true;
    return path;
  }
  if (sa->sa_family == AF_INET6 && IN6_IS_ADDR_LOOPBACK(&remote->addr.s.ip6.sin6_addr)) {
    path.local = true;
    return path;
  }
  char text[NICE_ADDRESS_STRING_LEN] = {};
  nice_address_to_string(&remote->addr, text);
  GList* ips = nice_interfaces_get_local_ips(TRUE);
  for (GList* i = ips; i != nullptr && !path.local; i = i->next) {
    path.local = std::strcmp(static_cast<const char*>(i->data), text) == 0;
  }
  g_list_free_full(ips, g_free);
  return path;
}

void IceTransport::OnDatagram(std::span<const std::uint8_t> datagram) {
  if (datagram.empty()) return;
  // Around every dispatch GLib takes the source's descriptor out of the poll
  // set and puts it back, waking the loop's own descriptor both times: two
  // writes, a read and one more poll for each burst of datagrams. The
  // socket source libnice reads them from never runs the loop from inside,
  // so it is allowed to skip that; a source of another kind (libnice's own
  // idle hand-over, say) is not ours to change.
  if (GSource* source = g_main_current_source(); source != nullptr && source != recvSource_) {
    recvSource_ = source;
    AllowSocketSourceRecursion(source);
  }
  lastReceived_ = NowMs();
  events_.onDatagram(datagram);
}

void IceTransport::Send(const Batch& batch) {
  base::ReaderLock lock(senderMu_);
  if (sender_ == nullptr) return;
  const auto& drop = api_->settings.dropOutgoing;
  for (std::size_t i = 0; i < batch.count; ++i) {
    const auto& d = batch.items[i];
    if (drop && drop(d)) continue;
    nice_agent_send(sender_, senderStream_, 1, static_cast<guint>(d.size()), reinterpret_cast<const gchar*>(d.data()));
  }
}

// --- remote candidates -----------------------------------------------------

void IceTransport::SetControlling(bool controlling) {
  if (agent_ != nullptr) g_object_set(agent_, "controlling-mode", controlling ? TRUE : FALSE, nullptr);
}

void IceTransport::SetRemote(const std::string& ufrag, const std::string& pwd,
                             const std::vector<std::string>& candidates, bool endOfCandidates) {
  if (agent_ == nullptr) return;
  nice_agent_set_remote_credentials(agent_, streamId_, ufrag.c_str(), pwd.c_str());
  for (const auto& line : candidates) {
    if (!AddRemoteCandidate(line)) {
      log_.Logf(Level::kWarn, "cannot use remote candidate {}", base::QuoteBounded(line, api_->settings.redact));
    }
  }
  if (endOfCandidates) EndOfRemoteCandidates();
}

bool IceTransport::AddRemoteCandidate(const std::string& line) {
  if (agent_ == nullptr) return true;
  if (auto name = MdnsName(line)) {
    ResolveAndAdd(line, *name);
    return true;
  }
  return ApplyCandidate(line);
}

void IceTransport::EndOfRemoteCandidates() {
  if (agent_ != nullptr) nice_agent_peer_candidate_gathering_done(agent_, streamId_);
}

bool IceTransport::ApplyCandidate(const std::string& line) {
  if (agent_ == nullptr) return true;
  std::string text = line.rfind("a=", 0) == 0 ? line : "a=" + line;
  NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(agent_, streamId_, text.c_str());
  if (c == nullptr) return false;
  GSList* list = g_slist_append(nullptr, c);
  nice_agent_set_remote_candidates(agent_, streamId_, 1, list);
  g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  return true;
}

std::optional<std::string> IceTransport::MdnsName(const std::string& line) {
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

void IceTransport::ResolveAndAdd(const std::string& line, const std::string& name) {
  const Settings& settings = api_->settings;
  if (settings.loopbackOnly && settings.mdnsQueryAddress.empty()) {
    log_.Logf(Level::kInfo, "skipping mDNS candidate {}", base::CutText(name, settings.redact));
    return;
  }
  ResolveMdns(api_->context, settings.mdnsQueryAddress, name, kMdnsTimeout,
              WhileOwned([this, line, name](const std::string& address) {
                api_->OnNetworkThread();
                const base::Redaction& redact = api_->settings.redact;
                if (address.empty()) {
                  log_.Logf(Level::kInfo, "could not resolve {}", base::CutText(name, redact));
                  return;
                }
                std::string resolved = line;
                resolved.replace(resolved.find(name), name.size(), address);
                if (!ApplyCandidate(resolved)) {
                  log_.Logf(Level::kWarn, "cannot use remote candidate {}", base::QuoteBounded(resolved, redact));
                }
              }));
}

// --- liveness --------------------------------------------------------------

void IceTransport::WatchChecks() {
  if (agent_ == nullptr || connected_ || watchTimer_ != nullptr) return;
  lastReceived_ = NowMs();
  StartWatch();
}

void IceTransport::StartWatch() {
  if (watchTimer_ != nullptr) return;
  auto interval =
      std::clamp<std::chrono::milliseconds>(api_->settings.iceDisconnectedTimeout / 5, kWatchMin, kWatchMax);
  watchTimer_ = g_timeout_source_new(static_cast<guint>(interval.count()));
  g_source_set_callback(
      watchTimer_,
      [](gpointer p) -> gboolean {
        auto* self = static_cast<IceTransport*>(p);
        self->api_->OnNetworkThread();
        self->Watch();
        return G_SOURCE_CONTINUE;
      },
      this, nullptr);
  g_source_attach(watchTimer_, api_->context);
}

void IceTransport::Watch() {
  const Settings& settings = api_->settings;
  std::int64_t silent = NowMs() - lastReceived_;
  Liveness liveness;
  liveness.connected = connected_;
  if (silent >= settings.iceFailedTimeout.count()) {
    liveness.state = Liveness::State::kLost;
    liveness.why = connected_ ? fmt::format("ice: nothing received for {} ms", silent)
                              : fmt::format("ice: no connection after {} ms of checks{}", silent, relayProblem_);
  } else if (silent >= settings.iceDisconnectedTimeout.count()) {
    liveness.state = Liveness::State::kSilent;
  }
  events_.onLiveness(liveness);
}

}  // namespace zelk::rtc::internal
