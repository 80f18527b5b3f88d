// The DTLS transport of one peer connection: the handshake over the ICE
// transport, its retransmission timer, the check of the peer's certificate
// against the fingerprints of its description, and the records both ways.
//
// Threads: everything but Send and ready() runs on the API's network thread,
// where the datagrams arrive. Send encrypts on the calling thread (SCTP
// produces packets on any thread) under the session's own lock, and hands
// the datagrams down after that lock is released.
#pragma once

#include <glib.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "rtc/certificate.h"
#include "rtc/dtls.h"
#include "rtc/runtime.h"

namespace zelk::rtc::internal {

class DtlsTransport {
 public:
  // What the transport reports, each on the network thread.
  struct Events {
    // The handshake is done and the peer's certificate matches.
    std::function<void()> onConnected;
    // The handshake failed, or the peer is not who its description says.
    std::function<void(std::string why)> onFailed;
    // The peer closed the session.
    std::function<void()> onClosed;
    // Application records that arrived (SCTP packets), in order.
    std::function<void(const Batch& records)> onRecords;
  };

  // `send` carries datagrams to the peer (the ICE transport); it may be
  // called on any thread.
  DtlsTransport(std::shared_ptr<API::Impl> api, std::function<void(const Batch&)> send, Events events);
  DtlsTransport(const DtlsTransport&) = delete;
  DtlsTransport& operator=(const DtlsTransport&) = delete;

  // Both descriptions are known: the role is fixed, and the peer's
  // certificate must match one of `expected`. Only the first call counts.
  base::Error Prepare(const Certificate& certificate, bool client, std::vector<Fingerprint> expected)
      ZELK_REQUIRES(kNetworkThread);
  bool prepared() const ZELK_REQUIRES(kNetworkThread) { return session_ != nullptr; }
  // ICE works: the client sends its first flight, and flights are sent
  // again until the handshake ends. Nothing before Prepare.
  void Start() ZELK_REQUIRES(kNetworkThread);
  // One datagram from the peer; anything but a DTLS record is ignored.
  void Receive(std::span<const std::uint8_t> datagram) ZELK_REQUIRES(kNetworkThread);
  // Sends close_notify and stops.
  void Close() ZELK_REQUIRES(kNetworkThread);

  // Whether the handshake is done and the peer verified.
  bool ready() const { return established_.load(std::memory_order_acquire) != nullptr; }
  // Encrypts one record and sends it; dropped unless ready.
  void Send(std::span<const std::uint8_t> record);

 private:
  void ArmTimer() ZELK_REQUIRES(kNetworkThread);
  bool VerifyPeer() ZELK_REQUIRES(kNetworkThread);
  void Die(std::string why) ZELK_REQUIRES(kNetworkThread);

  const std::shared_ptr<API::Impl> api_;
  const Logger log_;
  const std::function<void(const Batch&)> send_;
  const Events events_;

  std::unique_ptr<Dtls> session_ ZELK_GUARDED_BY(kNetworkThread);
  bool client_ ZELK_GUARDED_BY(kNetworkThread) = false;
  std::vector<Fingerprint> expected_ ZELK_GUARDED_BY(kNetworkThread);
  // Failed or closed: nothing more is read or sent.
  bool dead_ ZELK_GUARDED_BY(kNetworkThread) = false;
  GSource* timer_ ZELK_GUARDED_BY(kNetworkThread) = nullptr;
  // The session, published to senders on other threads once verified; it
  // lives as long as this transport.
  std::atomic<Dtls*> established_{nullptr};
};

}  // namespace zelk::rtc::internal
