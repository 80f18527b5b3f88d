// The SCTP association of one peer connection (usrsctp over the DTLS
// transport): the socket and its settings, reading what arrives into whole
// messages under the API's receive back-pressure, sending on a stream,
// stream resets, and the way out through the SACK pacer.
//
// Threads: usrsctp reads its input on the network thread, runs its timers on
// the process's timer thread (SctpRuntime) and sends on the sender's thread;
// it may produce packets (SctpOutput) and signal the socket (SctpUpcall) on
// any of them, with its own locks held. Reading the socket, the association's
// events and its tuning belong to the network thread; sending, stream resets
// and the Nagle switch may be used from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "rtc/dtls.h"
#include "rtc/ice_transport.h"
#include "rtc/runtime.h"
#include "rtc/sack_pacer.h"
#include "rtc/sctp_runtime.h"

struct sctp_assoc_change;

namespace zelk::rtc::internal {

// The port of our end, announced in our descriptions.
constexpr std::uint16_t kSctpPort = 5000;
// Streams asked for in each direction.
constexpr std::uint16_t kStreams = 1024;
// Largest message we accept from a peer, as our descriptions announce it.
constexpr std::size_t kOwnMaxMessage = 262144;

class SctpAssociation : public SctpEndpoint, public ConnectionPart {
 public:
  enum class SendResult { kSent, kWouldBlock, kError };

  // What a stream reset event says of its streams.
  struct StreamReset {
    bool refused = false;   // our request was denied or failed
    bool incoming = false;  // the peer reset its outgoing side
    bool outgoing = false;  // our outgoing side is reset
  };

  // What the association reports, each on the network thread.
  struct Events {
    // The association is up with `outStreams` streams for our sending.
    std::function<void(std::uint16_t outStreams)> onUp;
    // The association is gone (lost, shut down or never made).
    std::function<void()> onEnded;
    // A whole message on stream `sid`.
    std::function<void(std::uint16_t sid, std::uint32_t ppid, std::vector<std::uint8_t> data)> onMessage;
    // The peer sent a message above the size we accept on stream `sid`; the
    // rest of it is dropped.
    std::function<void(std::uint16_t sid)> onMessageTooLarge;
    std::function<void(std::span<const std::uint16_t> sids, StreamReset reset)> onStreamReset;
    // SCTP may take more now: messages waiting to be sent may go.
    std::function<void()> onSendable;
  };

  // Carries packets to the peer (the DTLS transport), in order, packed
  // into datagrams of up to `datagramSize` bytes (0: one per datagram);
  // called on any thread, one call at a time.
  using Output = std::function<void(const Batch& packets, std::size_t datagramSize)>;

  // While one lives, on any thread, the packets SCTP makes wait and leave
  // together at its end, as few datagrams as the path allows.
  class Batching {
   public:
    explicit Batching(SctpAssociation& sctp) : out_(sctp.out_) { out_.Cork(); }
    ~Batching() { out_.Uncork(); }
    Batching(const Batching&) = delete;
    Batching& operator=(const Batching&) = delete;

   private:
    PacedOutput& out_;
  };

  // `path` tells where the selected pair leads.
  SctpAssociation(std::shared_ptr<API::Impl> api, Output output, std::function<IcePath()> path, Events events);
  SctpAssociation(const SctpAssociation&) = delete;
  SctpAssociation& operator=(const SctpAssociation&) = delete;

  // Makes the socket and connects to the peer's `remotePort`.
  base::Error Start(std::uint16_t remotePort) ZELK_REQUIRES(kNetworkThread);
  // Records from the DTLS transport: usrsctp takes them, then what became
  // readable is read.
  void Input(const Batch& packets) ZELK_REQUIRES(kNetworkThread);
  // ICE selected another pair: the window and packet size follow it.
  void Retune() ZELK_REQUIRES(kNetworkThread);
  // Whether packets and datagrams are larger than the standard size now.
  bool large() const { return large_.load(std::memory_order_relaxed); }
  // Aborts the association and lets go of the socket.
  void Close() ZELK_REQUIRES(kNetworkThread);

  // Hands one message to SCTP on stream `sid`, with the channel's type and
  // reliability parameter. An empty message goes as one zero byte.
  SendResult Send(std::uint16_t sid, std::uint32_t ppid, std::uint8_t channelType, std::uint32_t reliability,
                  std::span<const std::uint8_t> data) ZELK_EXCLUDES(sockMu_);
  // Whether SCTP sends small messages at once (Nagle off); true when set.
  bool SetNoDelay(bool on) ZELK_EXCLUDES(sockMu_);
  // Asks for our outgoing side of `sid` to be reset, with the next
  // FlushResets.
  void QueueReset(std::uint16_t sid) ZELK_EXCLUDES(resetMu_);
  // Asks SCTP to reset the streams waiting for it; one request may be
  // outstanding at a time, so refusals are retried later.
  void FlushResets() ZELK_EXCLUDES(resetMu_, sockMu_);
  // Forgets the streams waiting for a reset (every channel has gone).
  void DropResets() ZELK_EXCLUDES(resetMu_);

  // True while the network thread feeds SCTP what arrived: usrsctp's locks
  // are taken there packet after packet, and a send from another thread
  // meanwhile waits for them and wakes it back, once per message.
  bool feeding() const { return feeding_.load(std::memory_order_relaxed); }

  // SctpEndpoint.
  void SctpOutput(const void* data, std::size_t length) override;
  void SctpUpcall() override;
  void SctpTick() override;
  bool SctpQuiet() override;
  std::chrono::milliseconds SctpHeartbeatInterval() override;

 private:
  void Drain() ZELK_REQUIRES(kNetworkThread);
  // Corks the way out until the network thread's loop has dispatched what
  // is ready now: the packets made for every datagram read in one go
  // leave together.
  void HoldForDispatch() ZELK_REQUIRES(kNetworkThread);
  void ReleaseHold() ZELK_REQUIRES(kNetworkThread);
  bool RoomToRead() ZELK_REQUIRES(kNetworkThread);
  bool InputUnderWayHere() const;
  void OnPiece(std::uint16_t sid, std::uint32_t ppid, std::span<const std::uint8_t> data, bool end)
      ZELK_REQUIRES(kNetworkThread);
  void OnNotification(std::span<const std::uint8_t> data) ZELK_REQUIRES(kNetworkThread);
  void OnAssocChange(const sctp_assoc_change& change) ZELK_REQUIRES(kNetworkThread);
  void TuneForPath(std::uint32_t assocId) ZELK_REQUIRES(kNetworkThread);
  // Whether `path` takes packets and datagrams above the standard size.
  bool LargePath(const IcePath& path) const ZELK_REQUIRES(kNetworkThread);
  std::uint32_t PathMtu(const IcePath& path) const;
  // The peer missed a packet while they were large: back to the standard
  // size for good. `timedOut`: the packet went again after SCTP's time-out,
  // not at the peer's report of a gap.
  void OnLoss(bool timedOut) ZELK_REQUIRES(kNetworkThread);

  const std::shared_ptr<API::Impl> api_;
  const Logger log_;
  const std::function<IcePath()> path_;
  const Events events_;
  const std::shared_ptr<SctpRuntime> runtime_;
  const Output output_;
  // What packets leave packed to (0: one per datagram), set with the path.
  std::atomic<std::size_t> datagramSize_{0};
  std::atomic<bool> large_{false};
  PacedOutput out_;
  // A packet was lost while large; the fall-back is posted once.
  bool lost_ ZELK_GUARDED_BY(kNetworkThread) = false;
  std::atomic<bool> lossPosted_{false};

  // Keeps users of the socket off a closed one.
  base::SharedMutex sockMu_;
  struct ::socket* sock_ ZELK_GUARDED_BY(sockMu_) = nullptr;

  // The address usrsctp knows this association by (0: not started).
  std::uintptr_t sctpId_ ZELK_GUARDED_BY(kNetworkThread) = 0;
  std::uint16_t remotePort_ ZELK_GUARDED_BY(kNetworkThread) = kSctpPort;
  std::optional<std::uint32_t> assocId_ ZELK_GUARDED_BY(kNetworkThread);  // once up
  // Messages being reassembled, and those refused as too large whose rest
  // is dropped, by stream.
  std::map<std::uint16_t, std::vector<std::uint8_t>> partial_ ZELK_GUARDED_BY(kNetworkThread);
  std::set<std::uint16_t> oversized_ ZELK_GUARDED_BY(kNetworkThread);

  bool inInput_ ZELK_GUARDED_BY(kNetworkThread) = false;
  // The hold of HoldForDispatch, and the source that ends it: made ready by
  // the hold, and of a higher priority than the sockets', it runs once the
  // loop's current round of dispatches is over.
  bool held_ ZELK_GUARDED_BY(kNetworkThread) = false;
  GSource* releaseSource_ ZELK_GUARDED_BY(kNetworkThread) = nullptr;
  std::atomic<bool> feeding_{false};
  // A drain is queued, or will follow the input under way.
  std::atomic<bool> drainScheduled_{false};
  // Reading stopped for the callback queue to go down; it resumes itself.
  std::atomic<bool> drainParked_{false};

  base::Mutex resetMu_;
  std::set<std::uint16_t> pendingResets_ ZELK_GUARDED_BY(resetMu_);
};

}  // namespace zelk::rtc::internal
