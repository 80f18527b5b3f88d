/*
 * Adapts a tray Session to the node's signaling Conn. Recv turns the session's hub events into
 * signaling messages stamped with a nonce taken from the session's bootstrap id, and Send passes
 * only answers and candidates that carry that nonce. Recv and Send share the nonce under mu_, and
 * Recv may replace it on an offer or restart. Settle closes a signal that cancels a poll in
 * flight; every later Recv only waits for ctx's stop or the session's close.
 */
#include "signal/tray/error.h"
#include "signal/tray/follower.h"

namespace zelk::signal::tray {

// The nonce starts as the bootstrap id the session had when it was wrapped.
Conn::Conn(std::shared_ptr<tray::Session> session) : s_(std::move(session)), nonce_(s_->BootstrapID()) {}

Conn::~Conn() = default;

void Conn::Settle() { settled_.Close(); }

base::Error Conn::Close() {
  s_->Close();
  return {};
}

loop::Task<base::Result<signal::Message>> Conn::idle(base::Context ctx) {
  // A result of 1 is the second token, the session's close, so a closed session reads as end of
  // stream. Otherwise ctx stopped, and its own error is preferred over ErrCanceled.
  auto tokens = std::vector<std::stop_token>{ctx.StopToken(), s_->ClosedToken()};
  auto waited = loop::WaitAny(std::move(tokens));
  int r = co_await std::move(waited);
  if (r == 1) co_return base::ErrEOF;
  co_return ctx.Err() ? ctx.Err() : base::ErrCanceled;
}

loop::Task<base::Result<signal::Message>> Conn::Recv(base::Context ctx) {
  if (Settled()) {
    auto waiting = idle(ctx);
    co_return co_await std::move(waiting);
  }
  // A settle cancels a poll in flight: the link is up, the hub is done.
  auto polled = base::WithCancel(ctx);
  // The callback stays registered only while this coroutine frame lives, so it cannot cancel a
  // later poll.
  std::stop_callback onSettle(settled_.Token(), [&polled] { polled.second.Cancel(); });
  auto received = s_->Recv(polled.first);
  auto ev = co_await std::move(received);
  if (!ev.ok()) {
    if (base::Is(ev.error(), ErrSessionClosed)) co_return base::ErrEOF;
    // A poll cut short by Settle fails with an error. If ctx is still live, that error came from
    // the settle, so Recv idles instead of reporting it.
    if (Settled() && !ctx.Done()) {
      auto waiting = idle(ctx);
      co_return co_await std::move(waiting);
    }
    co_return ev.error();
  }
  base::MutexLock lock(mu_);
  switch (ev->kind) {
    case EventKind::kCandidate:
      co_return signal::Message{.t = "candidate", .nonce = nonce_, .candidate = std::move(ev->candidate)};
    case EventKind::kRestart: {
      // The bye keeps the old nonce. The nonce then moves to the new bootstrap id, so Send drops
      // answers still addressed to the old offer.
      signal::Message bye{.t = "bye", .nonce = nonce_, .reason = "restart"};
      nonce_ = s_->BootstrapID();
      co_return bye;
    }
    case EventKind::kOffer:
      // The nonce is refreshed before the offer is built, so the offer carries the id that Send
      // will accept.
      nonce_ = s_->BootstrapID();
      co_return signal::Message{
          .t = "offer", .v = 1, .nonce = nonce_, .sdp = std::move(ev->sdp), .iceServers = s_->ICEServers()};
  }
  co_return base::Error::New("tray: unknown event");
}

loop::Task<base::Error> Conn::Send(base::Context ctx, signal::Message m) {
  std::string nonce;
  {
    base::MutexLock lock(mu_);
    nonce = nonce_;
  }
  // A message for another nonce is dropped without an error.
  if (m.nonce != nonce) co_return base::Error();
  if (m.t == "answer") {
    auto sent = s_->SendAnswer(std::move(ctx), std::move(m.sdp));
    co_return co_await std::move(sent);
  }
  if (m.t == "candidate" && m.candidate) {
    auto sent = s_->SendCandidate(std::move(ctx), std::move(*m.candidate));
    co_return co_await std::move(sent);
  }
  co_return base::Error();
}

}  // namespace zelk::signal::tray
