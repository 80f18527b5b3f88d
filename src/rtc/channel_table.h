// The data channels of one peer connection: the table of channels by SCTP
// stream, the channel establishment protocol (DCEP) that opens them, their
// send queues, and the closing handshake by stream reset.
//
// Sending: a message goes to SCTP on the sender's thread while the channel
// has nothing queued. What SCTP refuses waits in the channel's queue, and the
// network thread sends it (Flush) once SCTP has room again. A small message
// sent while the network thread is feeding SCTP, or at any time to a peer on
// this machine (a large path), is handed to that thread instead: it sends it
// after its input, with the others handed over meanwhile, in one go, their
// packets packed into few datagrams. A burst of small messages then costs
// one wake-up of that thread and a few datagrams rather than a datagram
// (a system call here and a receive at the peer) each. The
// network thread sends a channel's queued messages without the channel's
// lock, so that a sender never waits for it; messages sent meanwhile queue
// behind them.
//
// Locks, in the order they are taken: a channel's sendMu, then this table's
// mu_, then the association's own. None is held while a callback runs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "rtc/data_channel_impl.h"
#include "rtc/runtime.h"
#include "rtc/sctp_association.h"

namespace zelk::rtc::internal {

class ChannelTable : public ConnectionPart {
 public:
  using ChannelPtr = std::shared_ptr<DataChannel::Impl>;

  struct Events {
    // A channel the peer opened, already open (network thread).
    std::function<void(const ChannelPtr& channel)> onPeerChannel;
  };

  ChannelTable(std::shared_ptr<API::Impl> api, SctpAssociation& sctp, Events events);
  ChannelTable(const ChannelTable&) = delete;
  ChannelTable& operator=(const ChannelTable&) = delete;

  // From the descriptions: our stream ids are even when we are the DTLS
  // client, and the peer takes messages of up to `peerMaxMessage` bytes.
  void SetPeer(bool dtlsClient, std::size_t peerMaxMessage) ZELK_EXCLUDES(mu_);

  // A channel of ours; it opens once the association is up.
  base::Result<ChannelPtr> Create(std::string label, std::string protocol) ZELK_EXCLUDES(mu_);
  // Sends one message of the open channel `ch`, or queues it behind those
  // waiting; `counted` bytes of it count in bufferedAmount meanwhile.
  base::Error Send(DataChannel::Impl& ch, std::uint32_t ppid, std::span<const std::uint8_t> data, std::size_t counted)
      ZELK_REQUIRES(ch.sendMu) ZELK_EXCLUDES(mu_);
  // Starts `ch`'s closing handshake once what it has queued is sent.
  void Close(const ChannelPtr& ch) ZELK_EXCLUDES(mu_);
  // Every channel closes at once (the association ended, or the connection
  // closed).
  void CloseAll() ZELK_EXCLUDES(mu_);
  // The connection is closed: no channel is opened or accepted any more.
  void Shutdown() ZELK_EXCLUDES(mu_);

  // What the association reports.
  void OnAssociationUp(std::uint16_t outStreams) ZELK_REQUIRES(kNetworkThread) ZELK_EXCLUDES(mu_);
  void OnMessage(std::uint16_t sid, std::uint32_t ppid, std::vector<std::uint8_t> data) ZELK_REQUIRES(kNetworkThread)
      ZELK_EXCLUDES(mu_);
  void OnMessageTooLarge(std::uint16_t sid) ZELK_REQUIRES(kNetworkThread) ZELK_EXCLUDES(mu_);
  void OnStreamReset(std::span<const std::uint16_t> sids, SctpAssociation::StreamReset reset)
      ZELK_REQUIRES(kNetworkThread) ZELK_EXCLUDES(mu_);
  // SCTP may take more: queued messages go.
  void OnSendable() ZELK_REQUIRES(kNetworkThread);

 private:
  struct Taken;

  ChannelPtr Find(std::uint16_t sid) ZELK_EXCLUDES(mu_);
  void OnDcep(std::uint16_t sid, const std::vector<std::uint8_t>& message) ZELK_REQUIRES(kNetworkThread)
      ZELK_EXCLUDES(mu_);
  // Sends OPEN for a channel of ours once the association is up.
  void OpenOwn(const ChannelPtr& ch) ZELK_EXCLUDES(mu_);
  // A stream id of our parity that no channel uses; -1 when none is left.
  int AllocateSid() ZELK_REQUIRES(mu_);
  // Marks `ch` as having messages for the network thread to send.
  void MarkQueued(const ChannelPtr& ch) ZELK_EXCLUDES(mu_);
  void IssueReset(DataChannel::Impl& ch) ZELK_REQUIRES(ch.sendMu);

  // Whether a message of `size` bytes sent on this thread now goes to the
  // network thread rather than to SCTP directly.
  bool HandOff(std::size_t size) const;
  // Sends what was handed over, and what is handed over meanwhile.
  void FlushHandedOff() ZELK_REQUIRES(kNetworkThread);
  // Hands queued messages to SCTP while it takes them.
  void Flush() ZELK_REQUIRES(kNetworkThread);
  // One pass over the channels with queued messages; true when messages
  // were queued meanwhile and SCTP still has room for them.
  bool FlushOnce() ZELK_REQUIRES(kNetworkThread);

  const std::shared_ptr<API::Impl> api_;
  const Logger log_;
  SctpAssociation& sctp_;
  const Events events_;

  base::Mutex mu_;
  bool closed_ ZELK_GUARDED_BY(mu_) = false;
  bool dtlsClient_ ZELK_GUARDED_BY(mu_) = false;
  std::size_t peerMaxMessage_ ZELK_GUARDED_BY(mu_) = 65536;
  bool assocUp_ ZELK_GUARDED_BY(mu_) = false;
  std::uint16_t outStreams_ ZELK_GUARDED_BY(mu_) = kStreams;
  std::map<std::uint16_t, ChannelPtr> channels_ ZELK_GUARDED_BY(mu_);  // by stream id
  std::vector<ChannelPtr> unassigned_ ZELK_GUARDED_BY(mu_);            // ours, waiting for the association
  // Channels with messages for the network thread to send; the count, read
  // without the lock, saves a look at the set when it is empty.
  std::set<ChannelPtr> queued_ ZELK_GUARDED_BY(mu_);
  std::atomic<int> queuedCount_{0};

  // A FlushHandedOff is queued on the network thread, or running.
  std::atomic<bool> handoffPosted_{false};
  std::atomic<std::uint64_t> handedOff_{0};  // messages handed over so far
};

}  // namespace zelk::rtc::internal
