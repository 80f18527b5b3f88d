#include <fmt/format.h>

#include "base/text.h"
#include "signal/tray/error.h"
#include "signal/tray/follower.h"
#include "signal/tray/wire.h"

namespace zelk::signal::tray {

namespace {

bool Blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\v' && c != '\f' && c != '\r') return false;
  }
  return true;
}

// Releases an AsyncLock on every way out.
struct Held {
  AsyncLock* lock;
  ~Held() {
    if (lock) lock->Unlock();
  }
};

}  // namespace

Session::Session(std::shared_ptr<Follower> f, std::string controllerID, std::string joinURL,
                 const BootstrapStatus& bootstrap, std::vector<signal::ICEServer> iceServers)
    : f_(std::move(f)),
      controllerID_(std::move(controllerID)),
      joinURL_(std::move(joinURL)),
      started_(f_->cfg_.Clock->Now()),
      bootstrapID_(bootstrap.bootstrapId),
      attempt_(bootstrap.attempt),
      iceServers_(std::move(iceServers)) {}

std::vector<signal::ICEServer> Session::ICEServers() const {
  base::MutexLock lock(stateMu_);
  return iceServers_;
}

std::int64_t Session::Attempt() const {
  base::MutexLock lock(stateMu_);
  return attempt_;
}

std::string Session::BootstrapID() const {
  base::MutexLock lock(stateMu_);
  return bootstrapID_;
}

void Session::Close() { done_.Close(); }

loop::Task<base::Error> Session::pause(base::Context ctx, std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) co_return ctx.Err();
  auto c = clock();
  auto tokens = std::vector<std::stop_token>{done_.Token(), ctx.StopToken()};
  auto waited = loop::WaitAny(std::move(tokens), c->Now() + d, c);
  int r = co_await std::move(waited);
  if (r == loop::kDeadline) co_return base::Error();
  if (r == 0) co_return ErrSessionClosed;
  co_return ctx.Err() ? ctx.Err() : base::ErrCanceled;
}

loop::Task<base::Result<Event>> Session::Recv(base::Context ctx) {
  auto locking = recvLock_.Lock(ctx.StopToken());
  if (!co_await std::move(locking)) co_return ctx.Err() ? ctx.Err() : base::ErrCanceled;
  Held held{&recvLock_};
  const auto& cfg = f_->cfg_;
  while (!Closed()) {
    if (!queue_.empty()) {
      Event ev = std::move(queue_.front());
      queue_.pop_front();
      co_return ev;
    }
    auto now = clock()->Now();
    if (!offered_ && now - started_ > cfg.OfferTimeout) {
      co_return NewHubError(kOfferTimeout, fmt::format("no offer from the tray leader within {}",
                                                       base::FormatDuration(cfg.OfferTimeout)));
    }
    if (lastPoll_) {
      auto paused = pause(ctx, *lastPoll_ + cfg.PollInterval - now);
      if (auto err = co_await std::move(paused)) co_return err;
    }
    auto polled = poll(ctx);
    if (auto err = co_await std::move(polled)) co_return err;
  }
  co_return ErrSessionClosed;
}

loop::Task<base::Result<HubResponse>> Session::request(base::Context ctx, std::string body) {
  if (Closed()) co_return ErrSessionClosed;
  auto posted = f_->client_->Post(ctx, joinURL_, std::move(body));
  auto reply = co_await std::move(posted);
  if (!reply.ok()) co_return reply.error();
  if (reply->superseded) {
    if (auto err = CheckSuccessor(reply->successor)) co_return err;
    f_->logf("tray: superseded during the bootstrap");
    auto advancing = f_->advance(reply->successor);
    co_await std::move(advancing);
    co_return NewHubError(kSuperseded, "the tray moved to a new join URL; dial again");
  }
  if (reply->result && reply->result->action == "fail") co_return AttachError(*reply->result, *f_->red_);
  if (!reply->bootstrap || reply->bootstrap->bootstrapId.empty()) {
    co_return NewHubError(kBadResponse, "hub answered without a bootstrap");
  }
  if (!reply->iceServers.empty()) {
    base::MutexLock lock(stateMu_);
    if (reply->bootstrap->bootstrapId == bootstrapID_) iceServers_ = reply->iceServers;
  }
  co_return reply;
}

loop::Task<base::Error> Session::poll(base::Context ctx) {
  lastPoll_ = clock()->Now();
  auto requested = request(ctx, PollBody(BootstrapID(), controllerID_, cursor_));
  auto reply = co_await std::move(requested);
  if (!reply.ok()) co_return reply.error();
  const BootstrapStatus& status = *reply->bootstrap;
  for (BootstrapEvent& ev : reply->events) {
    cursor_ = std::max(cursor_, ev.sequence);
    if (ev.type == "bootstrap.failed") {
      auto handled = failed(ctx, status, std::move(ev.failure));
      co_return co_await std::move(handled);
    } else if (ev.type == "bootstrap.ice_candidate" && ev.candidate) {
      queue_.push_back(
          Event{.kind = EventKind::kCandidate, .candidate = std::move(*ev.candidate), .attempt = status.attempt});
    } else if (ev.type == "bootstrap.offer" && ev.offer && !ev.offer->sdp.empty()) {
      offered_ = true;
      queue_.push_back(Event{.kind = EventKind::kOffer, .sdp = std::move(ev.offer->sdp), .attempt = status.attempt});
    }
  }
  cursor_ = std::max(cursor_, status.cursor);
  if (status.state == "failed") {
    auto handled = failed(ctx, status, std::nullopt);
    co_return co_await std::move(handled);
  }
  co_return base::Error();
}

loop::Task<base::Error> Session::failed(base::Context ctx, BootstrapStatus status,
                                        std::optional<BootstrapFailure> failure) {
  if (!failure) failure = status.failure;
  if (!failure) failure = BootstrapFailure{.code = std::string(kBadResponse), .message = "bootstrap failed"};
  if (!failure->retryable || status.retriesRemaining <= 0) {
    co_return NewHubError(failure->code, failure->message, *f_->red_);
  }
  queue_.clear();
  auto wait = ClampWait(failure->retryAfterMs ? failure->retryAfterMs : status.retryAfterMs);
  f_->logf(fmt::format("tray: bootstrap failed ({}), retrying in {}", f_->red_->Redact(failure->code),
                       base::FormatDuration(wait)));
  auto paused = pause(ctx, wait);
  if (auto err = co_await std::move(paused)) co_return err;
  auto retried = retry(ctx, status.bootstrapId, std::move(*failure));
  co_return co_await std::move(retried);
}

loop::Task<base::Error> Session::retry(base::Context ctx, std::string bootstrapID, BootstrapFailure failure) {
  auto requested = request(ctx, RetryBody(bootstrapID, controllerID_, f_->cfg_.Runtime));
  auto reply = co_await std::move(requested);
  if (!reply.ok()) co_return reply.error();
  if (reply->bootstrap->bootstrapId == bootstrapID) {
    co_return NewHubError(failure.code, failure.message, *f_->red_);
  }
  std::vector<signal::ICEServer> ice;
  std::int64_t attempt;
  {
    base::MutexLock lock(stateMu_);
    bootstrapID_ = reply->bootstrap->bootstrapId;
    attempt_ = attempt = reply->bootstrap->attempt;
    if (!reply->iceServers.empty()) iceServers_ = reply->iceServers;
    ice = iceServers_;
  }
  auto locking = trickleLock_.Lock(ctx.StopToken());
  if (!co_await std::move(locking)) co_return ctx.Err() ? ctx.Err() : base::ErrCanceled;
  {
    Held held{&trickleLock_};
    answered_ = false;
    pending_.clear();
  }
  cursor_ = 0;
  offered_ = false;
  started_ = clock()->Now();
  lastPoll_.reset();
  queue_.clear();
  queue_.push_back(Event{.kind = EventKind::kRestart, .attempt = attempt, .iceServers = std::move(ice)});
  co_return base::Error();
}

loop::Task<base::Error> Session::postCandidate(base::Context ctx, std::string bootstrapID, signal::Candidate c) {
  auto requested = request(ctx, CandidateBody(bootstrapID, c, controllerID_));
  auto reply = co_await std::move(requested);
  co_return reply.ok() ? base::Error() : reply.error();
}

loop::Task<base::Error> Session::SendAnswer(base::Context ctx, std::string sdp) {
  if (Blank(sdp)) co_return NewHubError(kInvalidAnswer, "empty answer");
  auto locking = trickleLock_.Lock(ctx.StopToken());
  if (!co_await std::move(locking)) co_return ctx.Err() ? ctx.Err() : base::ErrCanceled;
  Held held{&trickleLock_};
  std::string id = BootstrapID();
  auto requested = request(ctx, AnswerBody(sdp, id, controllerID_));
  auto reply = co_await std::move(requested);
  if (!reply.ok()) co_return reply.error();
  answered_ = true;
  std::vector<signal::Candidate> held_back;
  held_back.swap(pending_);
  for (const auto& c : held_back) {
    auto posted = postCandidate(ctx, id, c);
    if (auto err = co_await std::move(posted)) co_return err;
  }
  co_return base::Error();
}

loop::Task<base::Error> Session::SendCandidate(base::Context ctx, signal::Candidate candidate) {
  if (Blank(candidate.candidate)) co_return base::Error();
  auto locking = trickleLock_.Lock(ctx.StopToken());
  if (!co_await std::move(locking)) co_return ctx.Err() ? ctx.Err() : base::ErrCanceled;
  {
    Held held{&trickleLock_};
    if (!answered_) {
      pending_.push_back(std::move(candidate));
      co_return base::Error();
    }
  }
  auto posted = postCandidate(ctx, BootstrapID(), candidate);
  co_return co_await std::move(posted);
}

}  // namespace zelk::signal::tray
