/*
 * Drives one DTLS session on the network thread. Prepare makes the session once. Start sends the
 * client's first flight and arms a 50 ms retransmission timer. Receive passes each datagram
 * through the session, sends its replies, and reports connection, failure, records and close
 * through the events. Once the handshake completes and the peer's certificate matches an expected
 * fingerprint, the session is published in established_ so that Send can encrypt on other threads.
 * dead_ ends all further reading and timing after a failure or close.
 */
#include "rtc/dtls_transport.h"

namespace zelk::rtc::internal {

DtlsTransport::DtlsTransport(std::shared_ptr<API::Impl> api, std::function<void(const Batch&)> send, Events events)
    : api_(std::move(api)), log_(api_->Logger("dtls")), send_(std::move(send)), events_(std::move(events)) {}

base::Error DtlsTransport::Prepare(const Certificate& certificate, bool client, std::vector<Fingerprint> expected) {
  // A repeated call succeeds without touching the session, the role or the fingerprints.
  if (session_) return {};
  auto session = Dtls::New(certificate, client);
  if (!session.ok()) return session.error();
  session_ = std::move(*session);
  client_ = client;
  expected_ = std::move(expected);
  return {};
}

void DtlsTransport::Start() {
  if (!session_ || dead_) return;
  if (client_) {
    // Reused on every call on this thread, so it must be cleared before use.
    thread_local Batch out;
    out.Clear();
    if (auto err = session_->Start(out)) {
      Die(err.Text());
      return;
    }
    send_(out);
  }
  // Armed for both roles: a server's flights need retransmitting too.
  ArmTimer();
}

void DtlsTransport::ArmTimer() {
  // At most one timer exists at a time.
  if (timer_ != nullptr) return;
  timer_ = g_timeout_source_new(50);
  g_source_set_callback(
      timer_,
      [](gpointer p) -> gboolean {
        auto* self = static_cast<DtlsTransport*>(p);
        self->api_->OnNetworkThread();
        // The timer ends itself once the peer is verified or the transport is dead, and clears
        // timer_. Until then, each 50 ms tick lets the session resend whatever is due and hands
        // down the result, which may be an empty batch.
        if (self->ready() || self->dead_) {
          g_source_unref(self->timer_);
          self->timer_ = nullptr;
          return G_SOURCE_REMOVE;
        }
        thread_local Batch out;
        out.Clear();
        self->session_->HandleTimeout(out);
        self->send_(out);
        return G_SOURCE_CONTINUE;
      },
      this, nullptr);
  g_source_attach(timer_, api_->context);
}

bool DtlsTransport::VerifyPeer() {
  // An empty expected list never verifies. A digest that comes back empty for an algorithm is
  // skipped rather than compared.
  for (const auto& fp : expected_) {
    std::string digest = session_->PeerDigest(fp.algorithm);
    if (!digest.empty() && EqualFold(digest, fp.value)) return true;
  }
  return false;
}

void DtlsTransport::Die(std::string why) {
  dead_ = true;
  events_.onFailed(std::move(why));
}

void DtlsTransport::Receive(std::span<const std::uint8_t> datagram) {
  // RFC 7983: DTLS records start with 20..63.
  if (datagram.empty() || datagram[0] < 20 || datagram[0] > 63) return;
  if (!session_ || dead_) return;
  thread_local Batch out;
  thread_local Batch plain;
  out.Clear();
  plain.Clear();
  base::Error error;
  // Read before Receive so that verification and onConnected happen only on the transition to
  // connected.
  bool wasReady = ready();
  Dtls::State s = session_->Receive(datagram, out, plain, error);
  // Replies go out before the state is examined, so they are sent even when the session has just
  // failed.
  if (out.count > 0) send_(out);
  if (s == Dtls::State::kFailed) {
    Die(error ? error.Text() : "dtls: handshake failed");
    return;
  }
  if (!wasReady && s == Dtls::State::kConnected) {
    if (!VerifyPeer()) {
      Die("dtls: the peer's certificate does not match the fingerprint of its description");
      return;
    }
    log_.Log(Level::kInfo, "connected, peer verified");
    // The release store pairs with the acquire loads in ready() and Send: a thread that sees the
    // pointer also sees the finished session.
    established_.store(session_.get(), std::memory_order_release);
    events_.onConnected();
  }
  // Records are delivered before onClosed, so a close in the same datagram as the last record
  // still delivers that record.
  if (plain.count > 0 && ready()) events_.onRecords(plain);
  if (s == Dtls::State::kClosed) {
    dead_ = true;
    log_.Log(Level::kInfo, "the peer closed the connection");
    events_.onClosed();
  }
}

void DtlsTransport::Send(const Batch& packets, std::size_t datagramSize) {
  // May run on any thread, so it reads only the published pointer and never session_ or dead_.
  Dtls* session = established_.load(std::memory_order_acquire);
  if (session == nullptr) return;
  thread_local Batch out;
  out.Clear();
  // What was encrypted before a failure still goes.
  (void)session->Send(packets, out, datagramSize);
  if (out.count > 0) send_(out);
}

void DtlsTransport::Close() {
  if (session_) {
    Batch out;
    session_->Shutdown(out);
    send_(out);
  }
  // Set even when Prepare never made a session.
  dead_ = true;
  DestroySource(timer_);
}

}  // namespace zelk::rtc::internal
