#include "rtc/channel_table.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <iterator>
#include <optional>

#include "base/text.h"
#include "rtc/peer_connection.h"

namespace zelk::rtc::internal {
namespace {

// Largest message handed to the network thread (stream answers and small
// frames, a 1 KiB message with its link and stream framing; not bulk data).
constexpr std::size_t kHandOffMax = 4096;
// Passes over the queued messages in one turn of the network thread, while
// senders keep queueing more.
constexpr int kFlushRounds = 4;

// A channel's label as the lines and errors quote it: the peer's text (up to
// 64 KiB), cut short with the secrets of the parts above hidden first.
std::string Label(const API::Impl& api, const DataChannel::Impl& ch) {
  return base::QuoteBounded(ch.label, api.settings.redact);
}

}  // namespace

// A channel's queued messages while the network thread sends them.
struct ChannelTable::Taken {
  ChannelPtr ch;
  std::deque<DataChannel::Impl::Pending> messages;
  std::uint64_t drops = 0;      // the channel's queueDrops when they were taken
  std::size_t sent = 0;         // messages SCTP took
  std::size_t sentCounted = 0;  // their bytes counted in bufferedAmount
};

ChannelTable::ChannelTable(std::shared_ptr<API::Impl> api, SctpAssociation& sctp, Events events)
    : api_(std::move(api)), log_(api_->Logger("sctp")), sctp_(sctp), events_(std::move(events)) {}

void ChannelTable::SetPeer(bool dtlsClient, std::size_t peerMaxMessage) {
  base::MutexLock lock(mu_);
  dtlsClient_ = dtlsClient;
  peerMaxMessage_ = peerMaxMessage;
}

void ChannelTable::Shutdown() {
  base::MutexLock lock(mu_);
  closed_ = true;
}

ChannelTable::ChannelPtr ChannelTable::Find(std::uint16_t sid) {
  base::MutexLock lock(mu_);
  auto it = channels_.find(sid);
  return it == channels_.end() ? nullptr : it->second;
}

// --- opening -----------------------------------------------------------------

base::Result<ChannelTable::ChannelPtr> ChannelTable::Create(std::string label, std::string protocol) {
  auto ch = std::make_shared<DataChannel::Impl>();
  ch->table = SharedSelf(this);
  ch->api = api_;
  ch->own = true;
  ch->label = std::move(label);
  ch->protocol = std::move(protocol);
  bool now = false;
  {
    base::MutexLock lock(mu_);
    if (closed_) return ErrPeerConnectionClosed;
    if (assocUp_) {
      now = true;
    } else {
      unassigned_.push_back(ch);
    }
  }
  if (now) OpenOwn(ch);
  return ch;
}

void ChannelTable::OnAssociationUp(std::uint16_t outStreams) {
  std::vector<ChannelPtr> waiting;
  {
    base::MutexLock lock(mu_);
    assocUp_ = true;
    outStreams_ = outStreams;
    waiting.swap(unassigned_);
  }
  for (auto& ch : waiting) OpenOwn(ch);
}

int ChannelTable::AllocateSid() {
  for (int sid = dtlsClient_ ? 0 : 1; sid < outStreams_; sid += 2) {
    if (!channels_.count(static_cast<std::uint16_t>(sid))) return sid;
  }
  return -1;
}

void ChannelTable::OpenOwn(const ChannelPtr& ch) {
  {
    base::MutexLock lock(mu_);
    if (closed_ || ch->state.load() != DataChannelState::kConnecting) return;
    int sid = AllocateSid();
    if (sid >= 0) {
      ch->sid = sid;
      ch->maxMessage = peerMaxMessage_;
      channels_[static_cast<std::uint16_t>(sid)] = ch;
    } else {
      ch->state = DataChannelState::kClosed;
    }
  }
  if (ch->sid.load() < 0) {
    ch->FireError(base::Error::New("rtc: no stream id left"));
    ch->FireClose();
    return;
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
    base::MutexLock lock(ch->sendMu);
    err = Send(*ch, ppid::kDcep, open, 0);
    // Ordered delivery puts our messages behind the OPEN, so the channel is
    // usable at once.
    if (!err) ch->state = DataChannelState::kOpen;
  }
  if (err) {
    ch->FireError(err);
    Close(ch);
    return;
  }
  log_.Logf(Level::kInfo, "opened channel {} on stream {}", Label(*api_, *ch), ch->sid.load());
  ch->FireOpen();
}

void ChannelTable::OnDcep(std::uint16_t sid, const std::vector<std::uint8_t>& d) {
  if (d.empty()) return;
  if (d[0] == 0x02) return;  // ACK: our channel is already open
  if (d[0] != 0x03 || d.size() < 12) {
    log_.Logf(Level::kWarn, "bad channel control message on stream {}", sid);
    return;
  }
  std::size_t labelLen = (d[8] << 8) | d[9];
  std::size_t protocolLen = (d[10] << 8) | d[11];
  if (12 + labelLen + protocolLen > d.size()) {
    log_.Logf(Level::kWarn, "bad channel open message on stream {}", sid);
    return;
  }
  auto ch = std::make_shared<DataChannel::Impl>();
  ch->table = SharedSelf(this);
  ch->api = api_;
  ch->own = false;
  ch->channelType = d[1];
  ch->reliability = (std::uint32_t(d[4]) << 24) | (d[5] << 16) | (d[6] << 8) | d[7];
  ch->label.assign(reinterpret_cast<const char*>(&d[12]), labelLen);
  ch->protocol.assign(reinterpret_cast<const char*>(&d[12 + labelLen]), protocolLen);
  ch->sid = sid;
  {
    base::MutexLock lock(mu_);
    if (closed_) return;
    if (channels_.count(sid)) {
      log_.Logf(Level::kWarn, "channel open on stream {} already in use", sid);
      return;
    }
    ch->maxMessage = peerMaxMessage_;
    channels_[sid] = ch;
  }
  ch->state = DataChannelState::kOpen;
  std::vector<std::uint8_t> ack = {0x02};
  {
    base::MutexLock lock(ch->sendMu);
    if (auto err = Send(*ch, ppid::kDcep, ack, 0)) {
      // The association is failing; its own teardown closes the channel.
      log_.Logf(Level::kWarn, "acknowledge channel on stream {}: {}", sid, err);
    }
  }
  log_.Logf(Level::kInfo, "peer opened channel {} on stream {}", Label(*api_, *ch), sid);
  events_.onPeerChannel(ch);
}

// --- receiving ---------------------------------------------------------------

void ChannelTable::OnMessage(std::uint16_t sid, std::uint32_t ppid, std::vector<std::uint8_t> data) {
  if (ppid == ppid::kDcep) {
    OnDcep(sid, data);
    return;
  }
  ChannelPtr ch = Find(sid);
  if (!ch) {
    log_.Logf(Level::kWarn, "message on unknown stream {}", sid);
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
      log_.Logf(Level::kWarn, "channel {}: unknown payload protocol {}", Label(*api_, *ch), ppid);
      return;
  }
  api_->PostMessage(ch, std::move(m));
}

void ChannelTable::OnMessageTooLarge(std::uint16_t sid) {
  ChannelPtr ch = Find(sid);
  if (!ch) return;
  log_.Logf(Level::kWarn, "channel {}: message above {} bytes", Label(*api_, *ch), kOwnMaxMessage);
  ch->FireError(base::Errorf("rtc: received a message above {} bytes", kOwnMaxMessage));
  Close(ch);
}

// --- closing -----------------------------------------------------------------

void ChannelTable::IssueReset(DataChannel::Impl& ch) {
  if (ch.resetIssued || ch.sid.load() < 0) return;
  ch.resetIssued = true;
  sctp_.QueueReset(static_cast<std::uint16_t>(ch.sid.load()));
}

void ChannelTable::Close(const ChannelPtr& ch) {
  bool fire = false;
  bool flush = false;
  {
    base::MutexLock lock(ch->sendMu);
    DataChannelState s = ch->state.load();
    if (s == DataChannelState::kClosed || s == DataChannelState::kClosing) return;
    if (ch->sid.load() < 0) {
      ch->state = DataChannelState::kClosed;
      ch->closedFired = true;
      fire = true;
      base::MutexLock tableLock(mu_);
      std::erase(unassigned_, ch);
    } else {
      ch->state = DataChannelState::kClosing;
      ch->closeRequested = true;
      // Otherwise the reset follows the last queued message.
      if (ch->SendIdle()) {
        IssueReset(*ch);
        flush = true;
      }
    }
  }
  if (fire) ch->FireClose();
  if (flush) sctp_.FlushResets();
}

void ChannelTable::CloseAll() {
  std::vector<ChannelPtr> all;
  {
    base::MutexLock lock(mu_);
    for (auto& [sid, ch] : channels_) all.push_back(ch);
    all.insert(all.end(), unassigned_.begin(), unassigned_.end());
    channels_.clear();
    unassigned_.clear();
    queued_.clear();
    queuedCount_ = 0;
  }
  sctp_.DropResets();
  for (auto& ch : all) {
    bool fire = false;
    {
      base::MutexLock lock(ch->sendMu);
      ch->DropQueue();
      ch->state = DataChannelState::kClosed;
      if (!ch->closedFired) {
        ch->closedFired = true;
        fire = true;
      }
    }
    if (fire) ch->FireClose();
  }
}

void ChannelTable::OnStreamReset(std::span<const std::uint16_t> sids, SctpAssociation::StreamReset reset) {
  for (std::uint16_t sid : sids) {
    ChannelPtr ch = Find(sid);
    if (!ch) continue;
    if (reset.refused) {
      base::MutexLock lock(ch->sendMu);
      if (ch->resetIssued && !ch->resetDone) sctp_.QueueReset(sid);
      continue;
    }
    bool closedNow = false;
    {
      base::MutexLock lock(ch->sendMu);
      if (reset.incoming) {
        ch->remoteReset = true;
        if (!ch->resetIssued) {
          // The peer closed: our side follows at once; queued messages have
          // nowhere to go.
          ch->DropQueue();
          ch->state = DataChannelState::kClosing;
          IssueReset(*ch);
        }
      }
      if (reset.outgoing) ch->resetDone = true;
      closedNow = ch->remoteReset && ch->resetDone && !ch->closedFired;
      if (closedNow) {
        ch->closedFired = true;
        ch->state = DataChannelState::kClosed;
      }
    }
    if (closedNow) {
      {
        base::MutexLock lock(mu_);
        auto it = channels_.find(sid);
        if (it != channels_.end() && it->second == ch) channels_.erase(it);
      }
      ch->FireClose();
    }
  }
}

// --- sending -----------------------------------------------------------------

void ChannelTable::MarkQueued(const ChannelPtr& ch) {
  base::MutexLock lock(mu_);
  if (queued_.insert(ch).second) queuedCount_++;
}

base::Error ChannelTable::Send(DataChannel::Impl& ch, std::uint32_t ppid, std::span<const std::uint8_t> data,
                               std::size_t counted) {
  if (ch.SendIdle() && HandOff(data.size())) {
    // Queued like a message SCTP refused, so order, bufferedAmount and
    // closing work alike; the network thread's Flush sends it.
    MarkQueued(ch.shared_from_this());
    ch.queue.push_back({ppid, std::vector<std::uint8_t>(data.begin(), data.end()), counted});
    ch.buffered += counted;
    handedOff_.fetch_add(1);
    // Once the flag is seen set, FlushHandedOff has yet to look at the count
    // again, and sees this message.
    if (!handoffPosted_.exchange(true)) {
      api_->PostToLoop(WhileOwned([this] {
        api_->OnNetworkThread();
        FlushHandedOff();
      }));
    }
    return {};
  }
  if (ch.SendIdle()) {
    const auto sid = static_cast<std::uint16_t>(ch.sid.load());
    switch (sctp_.Send(sid, ppid, ch.channelType, ch.reliability, data)) {
      case SctpAssociation::SendResult::kSent:
        return {};
      case SctpAssociation::SendResult::kError: {
        // Read before the label is quoted, which may call what sets it.
        const int err = errno;
        return base::Errorf("rtc: send on channel {}: {}", Label(*api_, ch), std::strerror(err));
      }
      case SctpAssociation::SendResult::kWouldBlock:
        break;
    }
    if (api_->settings.afterSendRefused) api_->settings.afterSendRefused();
    MarkQueued(ch.shared_from_this());
    // SCTP may have freed its buffer on the network thread between the
    // refusal and the line above, and a Flush then did not know of this
    // channel: with nothing more in flight, no later event would send the
    // message. Once registered, any later freeing flushes it.
    auto again = sctp_.Send(sid, ppid, ch.channelType, ch.reliability, data);
    if (again != SctpAssociation::SendResult::kWouldBlock) {
      int err = errno;
      {
        base::MutexLock lock(mu_);
        if (queued_.erase(ch.shared_from_this())) queuedCount_--;
      }
      if (again == SctpAssociation::SendResult::kSent) return {};
      return base::Errorf("rtc: send on channel {}: {}", Label(*api_, ch), std::strerror(err));
    }
  }
  ch.queue.push_back({ppid, std::vector<std::uint8_t>(data.begin(), data.end()), counted});
  ch.buffered += counted;
  return {};
}

// Small ones only: a large message is worth its lock hand-off, and would
// slow the network thread's own reading. To a peer on this machine every
// burst of small ones goes through that thread, where they leave packed.
bool ChannelTable::HandOff(std::size_t size) const {
  if (size > kHandOffMax || api_->OnLoopThread()) return false;
  return sctp_.feeding() || handoffPosted_.load(std::memory_order_relaxed) || sctp_.large();
}

// Messages handed over while it flushes are sent in the same go: the flag
// stays set meanwhile, so they are batched rather than each sent on its own
// thread.
void ChannelTable::FlushHandedOff() {
  for (int round = 0;; ++round) {
    std::uint64_t seen = handedOff_.load();
    if (queuedCount_.load() > 0) Flush();
    if (round == kFlushRounds) {
      // Senders that never pause would keep this thread from its input: the
      // rest goes in a later turn of its loop.
      api_->PostToLoop(WhileOwned([this] {
        api_->OnNetworkThread();
        FlushHandedOff();
      }));
      return;
    }
    handoffPosted_.store(false);
    if (handedOff_.load() == seen) return;
    // More came; unless a sender has queued another Flush already.
    if (handoffPosted_.exchange(true)) return;
  }
}

void ChannelTable::OnSendable() {
  if (queuedCount_.load() > 0) Flush();
}

void ChannelTable::Flush() {
  for (int round = 0; round < kFlushRounds; ++round) {
    if (!FlushOnce()) return;
  }
  // As in FlushHandedOff: what senders keep queueing waits for a later turn.
  api_->PostToLoop(WhileOwned([this] {
    api_->OnNetworkThread();
    Flush();
  }));
}

// Sent one by one, each small message would leave in a packet of its own;
// SCTP is asked to hold them back (Nagle) until the last one, whose send
// takes them all out together, as many to a packet as fit.
bool ChannelTable::FlushOnce() {
  std::vector<ChannelPtr> list;
  {
    base::MutexLock lock(mu_);
    list.assign(queued_.begin(), queued_.end());
  }
  // Each channel's messages are taken out of its queue, so that senders do
  // not wait for its lock while SCTP takes them.
  std::vector<Taken> taken;
  taken.reserve(list.size());
  std::size_t messages = 0;
  std::size_t lastIndex = list.size();  // the last channel with something to send
  for (const ChannelPtr& ch : list) {
    base::MutexLock lock(ch->sendMu);
    if (!ch->queue.empty()) {
      lastIndex = taken.size();
      messages += ch->queue.size();
    }
    Taken& t = taken.emplace_back();
    t.ch = ch;
    t.messages.swap(ch->queue);
    t.drops = ch->queueDrops;
    ch->flushing = true;
  }
  bool held = false;
  bool blocked = false;
  std::optional<SctpAssociation::Batching> batching;
  if (messages > 1) batching.emplace(sctp_);
  for (std::size_t i = 0; i < taken.size() && !blocked; ++i) {
    Taken& t = taken[i];
    const auto sid = static_cast<std::uint16_t>(t.ch->sid.load());
    for (; t.sent < t.messages.size(); ++t.sent) {
      bool last = i == lastIndex && t.sent + 1 == t.messages.size();
      if (!held && !last && messages > 1) held = sctp_.SetNoDelay(false);
      if (held && last) held = !sctp_.SetNoDelay(true);
      const auto& m = t.messages[t.sent];
      if (api_->settings.beforeQueuedSend) api_->settings.beforeQueuedSend();
      if (sctp_.Send(sid, m.ppid, t.ch->channelType, t.ch->reliability, m.data) ==
          SctpAssociation::SendResult::kWouldBlock) {
        blocked = true;
        break;
      }
      t.sentCounted += m.counted;
    }
  }
  // Left held only when the sending stopped early (SCTP's buffer is full):
  // with data in flight, as Nagle needs to hold anything back, the next
  // acknowledgement sends the rest.
  if (held) sctp_.SetNoDelay(true);
  batching.reset();
  bool more = false;
  bool resets = false;
  for (Taken& t : taken) {
    DataChannel::Impl& ch = *t.ch;
    bool low = false;
    {
      base::MutexLock lock(ch.sendMu);
      ch.flushing = false;
      // Unless the queue was dropped meanwhile (the stream is going), what
      // SCTP did not take goes back ahead of what was queued meanwhile.
      if (ch.queueDrops == t.drops) {
        std::size_t before = ch.buffered;
        ch.buffered -= t.sentCounted;
        low = before > ch.lowThreshold && ch.buffered <= ch.lowThreshold;
        if (t.sent < t.messages.size()) {
          t.messages.erase(t.messages.begin(), t.messages.begin() + static_cast<std::ptrdiff_t>(t.sent));
          t.messages.insert(t.messages.end(), std::make_move_iterator(ch.queue.begin()),
                            std::make_move_iterator(ch.queue.end()));
          ch.queue = std::move(t.messages);
        } else if (!ch.queue.empty()) {
          more = true;
        }
      }
      if (ch.queue.empty()) {
        {
          base::MutexLock tableLock(mu_);
          if (queued_.erase(t.ch)) queuedCount_--;
        }
        if (ch.closeRequested && !ch.resetIssued) {
          IssueReset(ch);
          resets = true;
        }
      }
    }
    if (low) ch.FireLow();
  }
  if (resets) sctp_.FlushResets();
  return more && !blocked;
}

}  // namespace zelk::rtc::internal
