// The WebRTC stack's settings object and its threads.
//
// An `API` is made once per node (NewAPI) and every peer connection is made
// from it. It carries the settings every connection shares and owns the two
// threads that run them:
//
//   - the network thread: a GLib main loop with its own GMainContext. ICE
//     (libnice) receives there, the DTLS handshake and its timers run there,
//     incoming DTLS records are decrypted and fed to SCTP there, and incoming
//     SCTP messages are read there.
//   - the callback thread: every callback of every peer connection and data
//     channel made from this API runs there, one at a time. Each data
//     channel's events (its announcement through OnDataChannel, open,
//     messages, errors, buffered-low, close) arrive in the order they
//     happened, so a channel's close follows its last message. Channels are
//     served in turn, a few events each, so a flood on one channel does not
//     hold up another's. A connection state change arrives after every event
//     that happened before it; ICE candidates arrive in order among
//     themselves. No callback is called with a lock of this package held, so
//     a callback may call any operation of this package (Send, Close,
//     CreateDataChannel, PeerConnection::Close, ...). A callback that blocks
//     delays the other callbacks of this API but never the network thread.
//
// Receive back-pressure: messages wait for the callback thread in a queue
// bounded by `callbackQueueMessages` and `callbackQueueBytes` (messages held
// for a channel without an OnMessage handler count too). Once either limit
// is reached the network thread stops reading SCTP, whose receive window
// then closes and stops the peer's sending; reading resumes once the
// callback thread has brought the queue down to half of both limits.
// Nothing is dropped or reordered; memory stays under the limits plus one
// message plus each association's SCTP receive buffer. The limits are
// shared by every connection of the API.
//
// Sending (DataChannel::Send) runs SCTP, DTLS encryption and the ICE send on
// the calling thread, or hands a small message to the network thread (see
// channel_table.h); it never blocks on the network.
//
// Locks: a callback never runs with a lock of this package held; the send
// path never holds the DTLS lock while SCTP runs, and SCTP's output is
// encrypted under the DTLS lock and sent after it is released.
//
// Thread-safety: every operation of API, PeerConnection, DataChannel and
// Certificate may be called from any thread. Destroying the API closes every
// peer connection made from it that is still open and joins its threads; a
// peer connection that outlives its API fails later operations with
// ErrPeerConnectionClosed. Destroy the API outside its own callbacks (if it
// is destroyed inside one, its callback thread ends on its own afterwards).
// The threads are named "rtc-network", "rtc-callbacks" and, once per
// process, "rtc-sctp-timers" (SCTP's timers for every association). A peer
// connection adds no thread: the TLS of its "turns:" servers runs on the
// network thread, and server names are looked up in the program's own
// lookup lane (loop::LookupLane), apart from the page's lookups.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/redact.h"

namespace zelk::rtc {

// Receives the stack's log lines: one line per call, without a newline.
using LogFunction = std::function<void(const std::string& line)>;

struct Settings {
  // Info, warning and error lines of the stack, each as
  // "rtc <scope> <level>: <message>" (level "info", "warn" or "error").
  // Trace and debug output is dropped. Empty: nothing is written.
  LogFunction log;

  // Hides the secrets of the parts above (a join URL) in the outside text
  // the stack quotes in its errors, a remote description's lines, a
  // candidate, an ICE server's URL, before that text is cut short. Called
  // on the network thread and the callers' threads. Empty: nothing is
  // hidden.
  base::Redaction redact;

  // Offer loopback addresses as host candidates (the program always does).
  bool includeLoopback = true;

  // ICE timings: a connected peer that has sent nothing for
  // `iceDisconnectedTimeout` makes the connection "disconnected", for
  // `iceFailedTimeout` "failed"; an idle connection is kept alive every
  // `iceKeepaliveInterval`.
  std::chrono::milliseconds iceDisconnectedTimeout{5000};
  std::chrono::milliseconds iceFailedTimeout{15000};
  std::chrono::milliseconds iceKeepaliveInterval{2000};

  // SCTP receive buffer of each association.
  std::size_t sctpReceiveBuffer = 4 * 1024 * 1024;

  // Limits of the messages waiting for the callback thread (see above).
  std::size_t callbackQueueMessages = 16384;
  std::size_t callbackQueueBytes = 8 * 1024 * 1024;

  // Most bytes in flight to a peer on this machine (0: only SCTP's own
  // congestion control). Such a peer receives our bursts at memory speed,
  // and browsers keep a small UDP receive buffer (128 KiB of kernel memory,
  // about 56 datagrams of 1,200 bytes on loopback): a larger window loses
  // datagrams there instead of gaining speed. Peers elsewhere are not
  // limited, since a window this small would cap them at window / RTT.
  std::size_t sctpLocalMaxInFlight = 48 * 1024;

  // SCTP path MTU to a peer on this machine reached without a TURN relay
  // (otherwise: 1,200); usrsctp's packets run up to 12 bytes over it, and
  // it is held to what one DTLS record carries. Chromium takes SCTP packets
  // of up to 2,048 bytes: a larger one fails its DTLS transport, with no
  // alert sent, and the whole connection with it, which no fall-back can
  // undo. Fewer packets per byte save the browser work.
  std::size_t sctpLocalPathMtu = 2000;

  // Largest UDP datagram to such a peer: the DTLS records of packets made
  // together leave packed into datagrams of up to this size (0: one record
  // per datagram, as to every other peer). Receiving a datagram is what
  // costs the browser most, whatever its size; both Chromium and OpenSSL
  // read datagrams of up to 16 KiB of records, and larger ones overflow the
  // browser's socket buffer. Once a packet is lost, the connection goes
  // back to one standard packet per datagram.
  std::size_t localDatagramSize = 16384;

  // PEM file of the certificate authorities a "turns:" server's
  // certificate must chain to. Empty: the system's trust store.
  std::string turnTlsCaFile;

  // Test knobs.
  //
  // Gather candidates on 127.0.0.1 only and send no multicast DNS query
  // (remote ".local" candidates are then resolved only through
  // `mdnsQueryAddress`, when set).
  bool loopbackOnly = false;
  // "ip:port" to send the one-shot multicast DNS queries to instead of
  // 224.0.0.251:5353.
  std::string mdnsQueryAddress;
  // Runs on the sending thread when SCTP has refused a message for want of
  // buffer space, before the message is queued.
  std::function<void()> afterSendRefused;
  // Runs on the network thread before it hands SCTP a message that waited
  // in a channel's queue.
  std::function<void()> beforeQueuedSend;
  // Runs on the sending thread for each datagram about to leave for the
  // peer; true drops it, as a lossy path would.
  std::function<bool(std::span<const std::uint8_t> datagram)> dropOutgoing;
};

class API {
 public:
  struct Impl;

  explicit API(Settings settings);
  ~API();
  API(const API&) = delete;
  API& operator=(const API&) = delete;

  const Settings& settings() const;

  // Queues `fn` for the network thread and returns at once. On that thread
  // every operation of this API's peer connections runs without waiting for
  // another thread, so a caller that must never wait for it (an event loop)
  // runs its operations through here and has `fn` report back. False, and
  // `fn` dropped unrun, once the network thread has stopped; a function
  // still queued when it stops is dropped unrun as well (destroyed on the
  // stopping thread).
  bool Post(std::function<void()> fn);

  // The messages waiting for OnMessage handlers now, and the most there
  // have been.
  struct QueueStats {
    std::size_t messages = 0;
    std::size_t bytes = 0;
    std::size_t peakMessages = 0;
    std::size_t peakBytes = 0;
  };
  QueueStats callbackQueue() const;

  // For this package's own use.
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// Starts the API's threads. Lives as long as the node that made it.
std::shared_ptr<API> NewAPI(Settings settings);

}  // namespace zelk::rtc
