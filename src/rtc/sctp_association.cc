/*
 * Runs one SCTP association over usrsctp, whose packets travel through the DTLS transport rather
 * than a real socket. Start registers the association with the shared runtime, configures and
 * binds the socket and connects it; Close aborts it and unregisters. Arriving records go through
 * Input into usrsctp with the pacer corked until the loop's dispatch round ends, and each upcall
 * schedules one Drain on the network thread, which reads while the API has room, reassembles
 * pieces in OnPiece and turns notifications into Events. Packets usrsctp makes pass SctpOutput to
 * the pacer and then to Output at the current datagram size, which TuneForPath sets per ICE path
 * along with the congestion window and path MTU; a loss on a large path drops back to the standard
 * size for good.
 */
#include "rtc/sctp_association.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <usrsctp.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "rtc/data_channel_impl.h"

namespace zelk::rtc::internal {
namespace {

// Becomes the socket's SO_SNDBUF in Start; the receive buffer comes from the settings instead.
constexpr int kSendBuffer = 4 * 1024 * 1024;
// SCTP packets larger than this are dropped by some peers on the way.
constexpr std::uint32_t kPathMtu = 1200;
// A packet goes in one DTLS record, which carries at most 16,384 bytes, and
// usrsctp's packets run up to 12 bytes (its common header) over the path MTU
// it is given: a larger packet could not be sent at all.
constexpr std::uint32_t kMaxPathMtu = 16384 - 12;

}  // namespace

// The pacer's sink reads datagramSize_ at each call, so a retune changes how later packets are
// packed without rebuilding out_.
SctpAssociation::SctpAssociation(std::shared_ptr<API::Impl> api, Output output, std::function<IcePath()> path,
                                 Events events)
    : api_(std::move(api)),
      log_(api_->Logger("sctp")),
      path_(std::move(path)),
      events_(std::move(events)),
      runtime_(SctpRuntime::Acquire()),
      output_(std::move(output)),
      out_([this](const Batch& packets) { output_(packets, datagramSize_.load(std::memory_order_relaxed)); }) {}

// The id is registered first because it is the AF_CONN address bound below. An error after that
// point leaves sctpId_ (and, from the bind on, sock_) set, so Close still undoes them.
base::Error SctpAssociation::Start(std::uint16_t remotePort) {
  sctpId_ = runtime_->Register(SharedSelf<SctpEndpoint>(this));
  remotePort_ = remotePort;
  void* cookie = reinterpret_cast<void*>(sctpId_);
  usrsctp_register_address(cookie);
  struct socket* s = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (s == nullptr) return base::Errorf("sctp: socket: {}", std::strerror(errno));
  usrsctp_set_upcall(s, SctpRuntime::Upcall, cookie);
  usrsctp_set_non_blocking(s, 1);
  linger lingerOpt{1, 0};
  usrsctp_setsockopt(s, SOL_SOCKET, SO_LINGER, &lingerOpt, sizeof lingerOpt);
  int one = 1;
  // Makes recvv fill sctp_rcvinfo, whose stream id and ppid Drain passes to OnPiece.
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_RECVRCVINFO, &one, sizeof one);
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_NODELAY, &one, sizeof one);
  int rcvbuf = static_cast<int>(api_->settings.sctpReceiveBuffer);
  int sndbuf = kSendBuffer;
  usrsctp_setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  usrsctp_setsockopt(s, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  // Without this, the SCTP_RESET_STREAMS requests made by FlushResets would not be allowed.
  sctp_assoc_value reset{};
  reset.assoc_id = SCTP_FUTURE_ASSOC;
  reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &reset, sizeof reset);
  // These are exactly the notification types OnNotification handles.
  for (std::uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SEND_FAILED_EVENT,
                             SCTP_PARTIAL_DELIVERY_EVENT, SCTP_SENDER_DRY_EVENT}) {
    sctp_event event{};
    event.se_assoc_id = SCTP_FUTURE_ASSOC;
    event.se_type = type;
    event.se_on = 1;
    usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_EVENT, &event, sizeof event);
  }
  // Both directions ask for kStreams; onUp later clamps the peer's answer to the same limit.
  sctp_initmsg init{};
  init.sinit_num_ostreams = kStreams;
  init.sinit_max_instreams = kStreams;
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init);
  sctp_paddrparams params{};
  params.spp_assoc_id = SCTP_FUTURE_ASSOC;
  // PMTUD is off so the MTU stays the one set here and in TuneForPath; heartbeats run at the ICE
  // keepalive interval in milliseconds.
  params.spp_flags = SPP_PMTUD_DISABLE | SPP_HB_ENABLE;
  // usrsctp only lowers an association's MTU later, so a larger one is set
  // before it exists.
  params.spp_pathmtu = PathMtu(path_());
  params.spp_hbinterval = static_cast<uint32_t>(api_->settings.iceKeepaliveInterval.count());
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &params, sizeof params);
  sockaddr_conn local{};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(kSctpPort);
  local.sconn_addr = cookie;
  // The socket is not yet in sock_, so it must be closed here: Close would not see it.
  if (usrsctp_bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
    int err = errno;
    usrsctp_close(s);
    return base::Errorf("sctp: bind: {}", std::strerror(err));
  }
  {
    // Published before connect, so Close releases the socket even when connect fails below.
    base::WriterLock lock(sockMu_);
    sock_ = s;
  }
  sockaddr_conn peer = local;
  peer.sconn_port = htons(remotePort);
  // A non-blocking connect normally reports EINPROGRESS; the association comes up later with
  // SCTP_COMM_UP in OnAssocChange.
  if (usrsctp_connect(s, reinterpret_cast<sockaddr*>(&peer), sizeof peer) < 0 && errno != EINPROGRESS) {
    return base::Errorf("sctp: connect: {}", std::strerror(errno));
  }
  return {};
}

// The hold is ended before its source goes, leaving the pacer uncorked. Closing under the writer
// lock means every reader-locked user (Send, Drain, TuneForPath, FlushResets) sees a null sock_
// afterwards.
void SctpAssociation::Close() {
  ReleaseHold();
  DestroySource(releaseSource_);
  {
    base::WriterLock lock(sockMu_);
    if (sock_ != nullptr) {
      usrsctp_close(sock_);  // SO_LINGER {1, 0}: sends ABORT
      sock_ = nullptr;
    }
  }
  if (sctpId_ != 0) {
    usrsctp_deregister_address(reinterpret_cast<void*>(sctpId_));
    runtime_->Unregister(sctpId_);
  }
}

// --- the way out -----------------------------------------------------------

void SctpAssociation::SctpOutput(const void* data, std::size_t length) {
  // Records whether usrsctp produced this packet from its timer thread, which OnLoss logs as a
  // time-out rather than a reported gap.
  bool fromTimer = SctpRuntime::OnTimerThread();
  bool again = out_.Outgoing({static_cast<const std::uint8_t*>(data), length}, fromTimer);
  // Only a packet Outgoing reports as sent again while packets are large counts as a loss;
  // lossPosted_ is never cleared, so the fall-back is posted at most once, and it hops to the loop
  // because OnLoss belongs to the network thread.
  if (again && large() && !lossPosted_.exchange(true)) {
    api_->PostToLoop(WhileOwned([this, fromTimer] {
      api_->OnNetworkThread();
      OnLoss(fromTimer);
    }));
  }
}

void SctpAssociation::SctpTick() { out_.Tick(); }

std::chrono::milliseconds SctpAssociation::SctpHeartbeatInterval() { return api_->settings.iceKeepaliveInterval; }

// True also when there is no socket or no association yet: only an established association with
// unacknowledged or pending data is not quiet.
bool SctpAssociation::SctpQuiet() {
  base::ReaderLock lock(sockMu_);
  if (sock_ == nullptr) return true;
  sctp_status status{};
  socklen_t length = sizeof status;
  if (usrsctp_getsockopt(sock_, IPPROTO_SCTP, SCTP_STATUS, &status, &length) != 0) {
    return true;  // no association (yet or any more): nothing of it to time
  }
  return status.sstat_state == SCTP_ESTABLISHED && status.sstat_unackdata == 0 && status.sstat_penddata == 0;
}

// --- reading ---------------------------------------------------------------

void SctpAssociation::Input(const Batch& packets) {
  // Before Start no address is registered with usrsctp, so there is nothing to feed.
  if (sctpId_ == 0) return;
  // Data received arms the delayed SACK.
  for (std::size_t i = 0; i < packets.count; ++i) {
    // One data-carrying packet in the batch is enough to stir the runtime, hence the break.
    if (CarriesData(packets.items[i])) {
      SctpRuntime::Stir();
      break;
    }
  }
  HoldForDispatch();
  // While set, an upcall raised inside usrsctp_conninput on this thread only marks
  // drainScheduled_, and the single drain runs after the whole batch.
  inInput_ = true;
  feeding_.store(true, std::memory_order_relaxed);
  for (std::size_t i = 0; i < packets.count; ++i) {
    out_.Incoming(packets.items[i]);
    usrsctp_conninput(reinterpret_cast<void*>(sctpId_), packets.items[i].data(), packets.items[i].size(), 0);
  }
  inInput_ = false;
  // One drain per batch rather than one per packet.
  if (drainScheduled_.exchange(false)) Drain();
  feeding_.store(false, std::memory_order_relaxed);
}

namespace {

// A source that is ready while its owner holds the way out.
struct ReleaseSource {
  // GSource comes first so the pointer GLib hands out can be cast to ReleaseSource.
  GSource base;
  // Points at the owner's held_, so the source becomes ready and idle as the hold starts and ends,
  // with no other signalling.
  const bool* held;
};

GSourceFuncs kReleaseFuncs = {
    .prepare = [](GSource* s, gint* timeout) -> gboolean {
      *timeout = -1;
      // A timeout of -1 means the source never wakes the loop by itself; it is ready only while
      // held_ is true.
      return *reinterpret_cast<ReleaseSource*>(s)->held;
    },
    .check = [](GSource* s) -> gboolean { return *reinterpret_cast<ReleaseSource*>(s)->held; },
    .dispatch = [](GSource*, GSourceFunc callback, gpointer data) -> gboolean {
      callback(data);
      // The source stays attached for later holds; while held_ is false it is simply never
      // dispatched.
      return G_SOURCE_CONTINUE;
    },
    .finalize = nullptr,
    .closure_callback = nullptr,
    .closure_marshal = nullptr,
};

}  // namespace

// Holding twice would cork twice, so the early return keeps Cork and Uncork paired one to one. The
// source is made once and reused for every hold.
void SctpAssociation::HoldForDispatch() {
  if (held_) return;
  if (releaseSource_ == nullptr) {
    releaseSource_ = g_source_new(&kReleaseFuncs, sizeof(ReleaseSource));
    reinterpret_cast<ReleaseSource*>(releaseSource_)->held = &held_;
    g_source_set_priority(releaseSource_, G_PRIORITY_HIGH);
    g_source_set_callback(
        releaseSource_,
        [](gpointer p) -> gboolean {
          auto* self = static_cast<SctpAssociation*>(p);
          self->api_->OnNetworkThread();
          self->ReleaseHold();
          return G_SOURCE_CONTINUE;
        },
        this, nullptr);
    g_source_attach(releaseSource_, api_->context);
  }
  held_ = true;
  out_.Cork();
}

void SctpAssociation::ReleaseHold() {
  if (!held_) return;
  held_ = false;
  out_.Uncork();
}

// inInput_ means something only on the loop thread; upcalls from the timer or a sender's thread
// get false and post a drain.
bool SctpAssociation::InputUnderWayHere() const {
  if (!api_->OnLoopThread()) return false;
  api_->OnNetworkThread();
  return inInput_;
}

void SctpAssociation::SctpUpcall() {
  // Any number of upcalls before the drain runs queue one drain.
  if (drainScheduled_.exchange(true)) return;
  if (InputUnderWayHere()) return;  // drained after the input
  api_->PostToLoop(WhileOwned([this] {
    api_->OnNetworkThread();
    // A posted drain also holds, so packets it causes leave together once the round is over.
    HoldForDispatch();
    // Checked again because Input may already have drained in the meantime.
    if (drainScheduled_.exchange(false)) Drain();
  }));
}

// Reads what SCTP has for us while the callback queue has room. Unread data
// stays in the socket and closes SCTP's receive window, which stops the
// peer.
void SctpAssociation::Drain() {
  // Messages larger than 64 KiB arrive in several reads without MSG_EOR and are joined by OnPiece.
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
      base::ReaderLock lock(sockMu_);
      if (sock_ == nullptr) return;
      // usrsctp signals after nearly every packet, while a message is
      // usually still being reassembled; asking whether anything can be
      // read costs far less than a read that finds nothing.
      int events = usrsctp_get_events(sock_);
      if (events < 0 || (events & SCTP_EVENT_READ) == 0) break;
      n = usrsctp_recvv(sock_, buf.data(), buf.size(), reinterpret_cast<sockaddr*>(&from), &fromLen, &info, &infoLen,
                        &infoType, &flags);
    }
    // Errors, EWOULDBLOCK included, end the drain; a zero-length read with no flags means nothing
    // more was read.
    if (n < 0) break;
    if (n == 0 && flags == 0) break;
    std::span<const std::uint8_t> data(buf.data(), static_cast<std::size_t>(n));
    if (flags & MSG_NOTIFICATION) {
      OnNotification(data);
      continue;
    }
    OnPiece(info.rcv_sid, ntohl(info.rcv_ppid), data, (flags & MSG_EOR) != 0);
  }
  // Every drain that finds the socket open ends here, whether it stopped for lack of data or of
  // room.
  events_.onSendable();
}

// Returns false while parked. If the API has no room, a waiter is registered that clears the flag
// and raises an upcall to drain again; when WaitForRoom does not park, the flag is cleared and
// reading goes on.
bool SctpAssociation::RoomToRead() {
  if (drainParked_.load()) return false;
  if (api_->HasRoom()) return true;
  drainParked_ = true;
  bool parked = api_->WaitForRoom(WhileOwned([this] {
    drainParked_ = false;
    SctpUpcall();
  }));
  if (!parked) drainParked_ = false;
  return !parked;
}

// With kOwnMaxMessage 262144 and 65536-byte reads, four pieces fill exactly 262144 and are still
// accepted; a fifth exceeds it, and the message is reported once, with its remaining pieces
// dropped through oversized_. A message read whole in one piece skips partial_.
void SctpAssociation::OnPiece(std::uint16_t sid, std::uint32_t ppid, std::span<const std::uint8_t> data, bool end) {
  // The rest of a message already refused as too large is dropped.
  if (oversized_.count(sid)) {
    if (end) oversized_.erase(sid);
    return;
  }
  auto it = partial_.find(sid);
  if (it == partial_.end() && end) {
    events_.onMessage(sid, ppid, std::vector<std::uint8_t>(data.begin(), data.end()));
    return;
  }
  auto& acc = partial_[sid];
  if (acc.size() + data.size() > kOwnMaxMessage) {
    partial_.erase(sid);
    // When the overflowing piece is the last one, nothing is left to drop.
    if (!end) oversized_.insert(sid);
    events_.onMessageTooLarge(sid);
    return;
  }
  acc.insert(acc.end(), data.begin(), data.end());
  if (end) {
    std::vector<std::uint8_t> whole = std::move(acc);
    partial_.erase(sid);
    events_.onMessage(sid, ppid, std::move(whole));
  }
}

void SctpAssociation::OnNotification(std::span<const std::uint8_t> data) {
  // Shorter than the 8-byte notification header (type, flags, length): not read.
  if (data.size() < 8) return;
  const auto* n = reinterpret_cast<const sctp_notification*>(data.data());
  switch (n->sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE:
      OnAssocChange(n->sn_assoc_change);
      break;
    case SCTP_STREAM_RESET_EVENT: {
      const sctp_stream_reset_event& e = n->sn_strreset_event;
      // The stream ids follow the fixed part: a length 4 bytes above sizeof gives 2 streams.
      std::size_t count = (e.strreset_length - sizeof(sctp_stream_reset_event)) / sizeof(std::uint16_t);
      StreamReset reset;
      reset.refused = (e.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) != 0;
      reset.incoming = (e.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) != 0;
      reset.outgoing = (e.strreset_flags & SCTP_STREAM_RESET_OUTGOING_SSN) != 0;
      events_.onStreamReset({e.strreset_stream_list, count}, reset);
      // A reset event ends the outstanding request, so streams queued meanwhile can now go.
      FlushResets();
      break;
    }
    case SCTP_SENDER_DRY_EVENT:
      events_.onSendable();
      break;
    case SCTP_SEND_FAILED_EVENT:
      log_.Log(Level::kWarn, "send failed");
      break;
    case SCTP_PARTIAL_DELIVERY_EVENT:
      // Partial delivery on the stream was aborted, so the bytes gathered for it are dropped.
      partial_.erase(static_cast<std::uint16_t>(n->sn_pdapi_event.pdapi_stream));
      break;
    default:
      break;
  }
}

void SctpAssociation::OnAssocChange(const sctp_assoc_change& c) {
  switch (c.sac_state) {
    case SCTP_COMM_UP:
      log_.Log(Level::kInfo, "association up");
      // Tuning comes before onUp so the window and MTU are in place before channels start sending.
      TuneForPath(c.sac_assoc_id);
      // A peer offering 65535 outbound streams leaves us 1024 for our sending.
      events_.onUp(std::min<std::uint16_t>(c.sac_outbound_streams, kStreams));
      break;
    case SCTP_COMM_LOST:
    case SCTP_SHUTDOWN_COMP:
    case SCTP_CANT_STR_ASSOC:
      log_.Log(Level::kInfo, "association ended");
      events_.onEnded();
      break;
    default:
      break;
  }
}

// --- tuning ----------------------------------------------------------------

// A peer on this machine receives our bursts at memory speed: whatever its
// socket buffer cannot hold is lost, and each loss stalls the association.
// Keeping the window below that buffer paces the sending to the rate the
// peer reads at. No network lies between us either, so packets may be as
// large as the peer reads, and several go in one datagram: what the
// browser's receiving costs most is each datagram, then each packet.
// Applied when the association comes up and again whenever ICE selects
// another pair; a packet lost meanwhile ends it (OnLoss).
bool SctpAssociation::LargePath(const IcePath& path) const {
  // TURN wraps what it relays: larger packets could outgrow what the
  // browser reads once wrapped.
  return path.local && !path.relayed && !lost_;
}

// Settings of 9000 on a local path give 9000 and 20000 give 16372; 1000, a relayed path or a
// non-local one give 1200. Loss is not checked here, only in LargePath.
std::uint32_t SctpAssociation::PathMtu(const IcePath& path) const {
  const Settings& settings = api_->settings;
  if (!path.local || path.relayed || settings.sctpLocalPathMtu <= kPathMtu) return kPathMtu;
  return static_cast<std::uint32_t>(std::min<std::size_t>(settings.sctpLocalPathMtu, kMaxPathMtu));
}

void SctpAssociation::Retune() {
  // No-op until the association is up, since assocId_ is first set by TuneForPath on SCTP_COMM_UP.
  if (assocId_) TuneForPath(*assocId_);
}

void SctpAssociation::OnLoss(bool timedOut) {
  if (lost_) return;
  // Permanent: LargePath is false from now on, so this Retune and every later one use the standard
  // size.
  lost_ = true;
  // A time-out on a busy machine may be a late acknowledgement rather than
  // a loss; the log tells them apart.
  log_.Logf(Level::kInfo, "a packet was lost ({}): back to packets and datagrams of the standard size",
            timedOut ? "sent again after its time-out" : "the peer reported a gap");
  Retune();
}

void SctpAssociation::TuneForPath(std::uint32_t id) {
  assocId_ = id;
  const Settings& settings = api_->settings;
  IcePath path = path_();
  bool large = LargePath(path);
  sctp_assoc_value window{};
  window.assoc_id = id;
  // 0 lifts the limit.
  window.assoc_value =
      path.local ? static_cast<std::uint32_t>(std::min<std::size_t>(settings.sctpLocalMaxInFlight, UINT32_MAX)) : 0;
  sctp_paddrparams params{};
  params.spp_assoc_id = id;
  sockaddr_conn peer{};
  peer.sconn_family = AF_CONN;
  peer.sconn_port = htons(remotePort_);
  peer.sconn_addr = reinterpret_cast<void*>(sctpId_);
  // The parameters name this association's peer address, so they apply to that path.
  std::memcpy(&params.spp_address, &peer, sizeof peer);
  params.spp_flags = SPP_PMTUD_DISABLE | SPP_HB_ENABLE;
  params.spp_pathmtu = large ? PathMtu(path) : kPathMtu;
  params.spp_hbinterval = static_cast<uint32_t>(settings.iceKeepaliveInterval.count());
  {
    base::ReaderLock lock(sockMu_);
    if (sock_ == nullptr) return;
    if (usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_MAX_CWND, &window, sizeof window) != 0) {
      log_.Logf(Level::kWarn, "cannot limit the congestion window: {}", std::strerror(errno));
    }
    if (usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &params, sizeof params) != 0) {
      log_.Logf(Level::kWarn, "cannot set the path MTU: {}", std::strerror(errno));
    }
  }
  // Set only after both options were applied; with the socket gone the earlier return leaves both
  // as they were.
  large_.store(large, std::memory_order_relaxed);
  datagramSize_.store(large ? settings.localDatagramSize : 0, std::memory_order_relaxed);
}

// --- sending ---------------------------------------------------------------

SctpAssociation::SendResult SctpAssociation::Send(std::uint16_t sid, std::uint32_t ppid, std::uint8_t channelType,
                                                  std::uint32_t reliability, std::span<const std::uint8_t> data) {
  sctp_sendv_spa spa{};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = sid;
  spa.sendv_sndinfo.snd_ppid = htonl(ppid);
  spa.sendv_sndinfo.snd_flags = SCTP_EOR;
  // DCEP messages always go reliable and ordered. For data, bit 0x80 makes the message unordered,
  // and the low bits choose a retransmission limit (0x01), a lifetime (0x02) or full reliability
  // (any other).
  if (ppid != ppid::kDcep) {
    std::uint8_t type = channelType & 0x7f;
    if (channelType & 0x80) spa.sendv_sndinfo.snd_flags |= SCTP_UNORDERED;
    if (type == 0x01) {
      spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
      spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
      spa.sendv_prinfo.pr_value = reliability;
    } else if (type == 0x02) {
      spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
      spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
      spa.sendv_prinfo.pr_value = reliability;
    }
  }
  // Static, so the one-byte span stays valid for the call.
  static const std::uint8_t zero = 0;
  if (data.empty()) data = {&zero, 1};
  // Constructed before the lock, so it is destroyed after the lock is released and the packets
  // sendv makes leave without sockMu_ held.
  Batching batching(*this);
  base::ReaderLock lock(sockMu_);
  if (sock_ == nullptr) return SendResult::kError;
  ssize_t n = usrsctp_sendv(sock_, data.data(), data.size(), nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
  if (n >= 0) return SendResult::kSent;
  if (errno == EWOULDBLOCK || errno == EAGAIN || errno == ENOBUFS) return SendResult::kWouldBlock;
  return SendResult::kError;
}

bool SctpAssociation::SetNoDelay(bool on) {
  int value = on ? 1 : 0;
  base::ReaderLock lock(sockMu_);
  if (sock_ == nullptr) return false;
  // False also when the socket is already closed.
  return usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_NODELAY, &value, sizeof value) == 0;
}

void SctpAssociation::QueueReset(std::uint16_t sid) {
  base::MutexLock lock(resetMu_);
  pendingResets_.insert(sid);
}

void SctpAssociation::DropResets() {
  base::MutexLock lock(resetMu_);
  pendingResets_.clear();
}

// The ids are moved out under resetMu_ so the setsockopt runs without it. On failure they go back
// into the set, which merges them with ids queued meanwhile. Three ids make a request of
// sizeof(sctp_reset_streams) + 6 bytes.
void SctpAssociation::FlushResets() {
  std::vector<std::uint16_t> sids;
  {
    base::MutexLock lock(resetMu_);
    if (pendingResets_.empty()) return;
    sids.assign(pendingResets_.begin(), pendingResets_.end());
    pendingResets_.clear();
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
    base::ReaderLock lock(sockMu_);
    if (sock_ == nullptr) return;
    rc = usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RESET_STREAMS, req, static_cast<socklen_t>(size));
  }
  if (rc < 0) {
    base::MutexLock lock(resetMu_);
    pendingResets_.insert(sids.begin(), sids.end());
  }
}

}  // namespace zelk::rtc::internal
