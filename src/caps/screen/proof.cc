/*
 * Collapses the stream of peer verifications into a short, ordered queue of reports and encodes
 * each as JSON. Begin counts a verification as active and returns a function that records its end
 * under the lock. recordLocked keeps only the first outcome for each lane and result, emitting
 * acceptances at once and holding refusals until Close. emitLocked numbers each report and wakes
 * waiters, and readers drain the queue with Next or TryNext until Close marks it finished.
 */
#include "caps/screen/proof.h"

#include "json/writer.h"

namespace zelk::caps::screen {

namespace {
// An unmade check is written as null rather than left out, so every report carries all three keys.
void check(json::ObjectWriter& w, std::string_view key, const std::optional<bool>& v) {
  if (v) {
    w.Field(key, *v);
  } else {
    w.FieldNull(key);
  }
}
}  // namespace

std::string EncodeProofReport(const ProofReport& r) {
  json::ObjectWriter w;
  check(w, "tokenMatched", r.Checks.TokenMatched);
  check(w, "pidAgreed", r.Checks.PIDAgreed);
  check(w, "uidAgreed", r.Checks.UIDAgreed);
  w.Field("schema", 1)
      .Field("event", "native-screen-verification")
      .Field("seq", r.Seq)
      .Field("stage", r.Stage)
      .FieldOmitEmpty("lane", r.Lane)
      .FieldOmitEmpty("outcome", r.Outcome)
      .Field("lost", r.Lost);
  return w.Text();
}

ProofObserver::ReportFunc ProofObserver::Begin() {
  base::MutexLock lock(mu_);
  if (closed_) return [](std::string_view, std::optional<ProofChecks>, bool) {};
  active_++;
  // The returned function holds a shared reference, so the observer must be owned by a shared_ptr
  // and stays alive while any report function exists.
  auto self = shared_from_this();
  return [self](std::string_view lane, std::optional<ProofChecks> checks, bool ok) {
    base::MutexLock lock(self->mu_);
    self->active_--;
    self->recordLocked(lane, checks, ok);
  };
}

void ProofObserver::Lose() {
  base::MutexLock lock(mu_);
  lost_ = true;
}

void ProofObserver::recordLocked(std::string_view lane, const std::optional<ProofChecks>& checks, bool ok) {
  if (closed_) return;
  const bool frames = lane == "frames";
  // Slots follow seen_, and any lane other than "frames" counts as safety: a refused frames check
  // lands in slot 2, an accepted safety check in slot 1.
  const size_t slot = (frames ? 2 : 0) + (ok ? 1 : 0);
  if (seen_[slot]) return;
  seen_[slot] = true;
  ProofReport r;
  if (checks) r.Checks = *checks;
  r.Stage = "check";
  r.Lane = frames ? "frames" : "safety";
  r.Outcome = ok ? "accepted" : "refused";
  if (ok) {
    emitLocked(std::move(r));
  } else {
    pending_[frames ? 1 : 0] = std::move(r);
  }
}

void ProofObserver::emitLocked(ProofReport r) {
  // The sequence number is taken before the queue check, so a report dropped for a full queue
  // still uses up a number.
  r.Seq = ++seq_;
  r.Lost = lost_;
  if (reports_.size() >= kQueue) {
    lost_ = true;
  } else {
    reports_.push_back(std::move(r));
  }
  loop::WakeAll(waiters_);
}

void ProofObserver::Close() {
  base::MutexLock lock(mu_);
  if (closed_) return;
  closed_ = true;
  // A verification still running at close can no longer be recorded, so the reports that follow
  // are marked lost.
  if (active_ > 0) lost_ = true;
  for (auto& p : pending_) {
    if (p) emitLocked(std::move(*p));
    p.reset();
  }
  ProofReport done;
  done.Stage = "complete";
  emitLocked(std::move(done));
  queueClosed_ = true;
  loop::WakeAll(waiters_);
}

std::optional<ProofReport> ProofObserver::TryNext(bool& finished) {
  base::MutexLock lock(mu_);
  finished = false;
  if (!reports_.empty()) {
    ProofReport r = std::move(reports_.front());
    reports_.pop_front();
    return r;
  }
  finished = queueClosed_;
  return std::nullopt;
}

loop::Task<std::optional<ProofReport>> ProofObserver::Next(std::stop_token stop) {
  auto r = co_await loop::WaitReady<std::optional<ProofReport>>(
      mu_, &waiters_, stop, [&]() -> std::optional<std::optional<ProofReport>> {
        mu_.AssertHeld();  // WaitReady calls this with mu_ held
        if (!reports_.empty()) {
          ProofReport r = std::move(reports_.front());
          reports_.pop_front();
          return std::optional<ProofReport>(std::move(r));
        }
        if (queueClosed_ || stop.stop_requested()) return std::optional<ProofReport>();
        return std::nullopt;
      });
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

}  // namespace zelk::caps::screen
