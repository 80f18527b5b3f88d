/*
 * Bounds what a link's peer can make it do, plus a shared check on screen-output send buffers.
 * NewAdmission picks one of two policies. OpenAdmission lets everything through and only answers
 * refused OPENs with RESET "EBUSY". ScreenAdmission keeps counters and rate buckets under the
 * link's mutex, and each failed count or rate check calls Shed. Shed turns Allowed false for good
 * and runs the limit callback outside the lock. Loop tasks that hold only weak pointers enforce
 * idle-channel and unanswered-stream deadlines. Reservations come in pairs: AdmitChannel with
 * UncountChannel, AdmitOpen with OpenSettledLocked, and ReserveOwn with FinishOwn and
 * ReleasedLocked.
 */
#include "link/screen.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string_view>

#include "link/channel.h"
#include "link/clock.h"
#include "link/errors.h"
#include "link/limits.h"
#include "link/link.h"
#include "link/stream.h"
#include "loop/loop.h"

namespace zelk::link {

// Sums n and the bytes buffered on every tracked channel against kScreenBuffered, returning false
// at the first overflow. For example, with a bound of 1,048,576 and another channel holding
// 65,536, n = 983,040 passes and 983,041 fails.
bool Admission::BufferRoom(const std::shared_ptr<Channel>& ch, size_t n) {
  base::MutexLock lock(l_.mu_);
  // Inserting first keeps ch tracked even when this call refuses, and the set keeps it from being
  // counted twice.
  frameChannels_.insert(ch);
  size_t total = n;
  if (total > kScreenBuffered) return false;
  for (auto it = frameChannels_.begin(); it != frameChannels_.end();) {
    size_t buffered = (*it)->dc->BufferedAmount();
    auto state = (*it)->dc->State();
    // Drained channels that are closing or closed are pruned, except the caller's own. An early
    // return leaves later entries unpruned until the next call.
    if (*it != ch && buffered == 0 && (state == ChannelState::kClosing || state == ChannelState::kClosed)) {
      it = frameChannels_.erase(it);
      continue;
    }
    total += buffered;
    if (total > kScreenBuffered) return false;
    ++it;
  }
  return true;
}

// Outside screen mode: nothing is bounded but the ids the link remembers.
class OpenAdmission final : public Admission {
 public:
  explicit OpenAdmission(Link& l) : Admission(l) {}

  void OnLimit(std::function<void()>) override {}
  bool Allowed() const override { return true; }
  void Shed() override {}

  bool AdmitHello(size_t) const override { return true; }
  bool AdmitHeldLocked(size_t, size_t) const override { return true; }
  bool AdmitChannelRate() override { return true; }
  bool AdmitChannel(const std::shared_ptr<Channel>&) override { return true; }
  void UncountChannel(const std::shared_ptr<Channel>&) override {}
  void OnFrame(FrameType) override {}

  bool IDsCappedLocked(size_t) const override { return false; }
  void CapIDsLocked() override {}
  bool AdmitOpen() override { return true; }
  void OpenSettledLocked() override {}
  void Refuse(const std::shared_ptr<Channel>& ch, uint32_t id) override {
    // A lost RESET costs the peer only its own stream; the channel goes below.
    (void)ch->dc->Send(EncodeFrame(FrameType::kReset, id, std::string_view("EBUSY")));
    // The control channel stays open; only a separate stream channel is closed.
    if (!ch->control) ch->dc->Close();
  }
  void RefuseUnremembered(const std::shared_ptr<Channel>& ch, uint32_t id) override {
    // Said once: a page that skips ids on purpose sends such OPENs by the
    // hundred thousand, each of which a line would cost more than its answer.
    if (!idsFullLogged_.exchange(true)) {
      l_.logf(fmt::format("link: refusing stream {}: {} runs of stream ids remembered (said once per link)", id,
                          kMaxIDRuns));
    }
    Refuse(ch, id);
  }
  void Served(const std::shared_ptr<Stream>&) override {}

  bool ReserveOwn() override { return true; }
  void FinishOwn(bool) override {}
  void ReleasedLocked(const Stream&) override {}

 private:
  std::atomic<bool> idsFullLogged_{false};
};

// Screen mode. The page's side is the one guarded against; a page-role link
// holds the node to the same bounds with the numbers swapped.
class ScreenAdmission final : public Admission {
 public:
  // A node-role link uses kNodeBounds and any other role kPageBounds. The clock from the options
  // is used when set, otherwise the steady clock.
  explicit ScreenAdmission(Link& l)
      : Admission(l),
        bounds_(l.Role() == kRoleNode ? kNodeBounds : kPageBounds),
        clock_(l.options().Clock ? l.options().Clock : loop::SteadyClock()) {}

  void OnLimit(std::function<void()> callback) override {
    base::MutexLock lock(l_.mu_);
    onLimit_ = std::move(callback);
  }

  bool Allowed() const override {
    base::MutexLock lock(l_.mu_);
    return !shed_;
  }

  void Shed() override {
    std::function<void()> cb;
    {
      base::MutexLock lock(l_.mu_);
      // A repeat Shed returns here, so the callback runs at most once. A callback set after the
      // first Shed never runs.
      if (shed_) return;
      shed_ = true;
      cb = onLimit_;
    }
    // The callback is copied under the lock and called after the lock is released.
    if (cb) cb();
  }

  bool AdmitHello(size_t size) const override { return size <= kScreenMaxHello; }

  bool AdmitHeldLocked(size_t size, size_t held) const override {
    // held counts frames already queued, so `<` admits exactly kScreenHeldPerChannel frames per
    // channel.
    return size <= kMaxFrameSize && held < kScreenHeldPerChannel;
  }

  bool AdmitChannelRate() override {
    bool ok = false;
    {
      base::MutexLock lock(l_.mu_);
      ok = channelRate_.take(clock_->Now(), kChannelRate);
    }
    if (!ok) Shed();
    return ok;
  }

  bool AdmitChannel(const std::shared_ptr<Channel>& ch) override {
    bool ok = false;
    Clock::TimePoint deadline;
    {
      base::MutexLock lock(l_.mu_);
      // The slot is counted under the lock before the idle timer starts. A refused channel is
      // never counted.
      ok = peerChannels_ < bounds_.peerChannels;
      if (ok) {
        ++peerChannels_;
        deadline = clock_->Now() + kIdleChannel;
      }
    }
    if (!ok) {
      Shed();
      return false;
    }
    // A channel no OPEN claims in time only ties up a slot.
    std::weak_ptr<Link> wl = l_.weak_from_this();
    std::weak_ptr<Channel> wc = ch;
    loop::Spawn([](std::weak_ptr<Link> wl, std::weak_ptr<Channel> wc, Clock::TimePoint deadline,
                   std::shared_ptr<Clock> clock, std::stop_token done, std::stop_token closed) -> loop::Task<void> {
      if (!co_await clock->SleepUntil(deadline, done, closed)) co_return;
      auto l = wl.lock();
      auto c = wc.lock();
      if (!l || !c) co_return;
      {
        base::MutexLock state(c->mu);
        // A channel whose `used` is set has carried an OPEN and is left alone.
        if (c->used) co_return;
      }
      // Going through the locked link, not `this`, relies on the link being alive, since the link
      // owns this admission.
      l->admission_->Shed();
      c->dc->Close();
    }(wl, wc, deadline, clock_, l_.done_.Token(), ch->closed.Token()));
    return true;
  }

  void UncountChannel(const std::shared_ptr<Channel>& ch) override {
    // Own and control channels were never counted.
    if (ch->own || ch->control) return;
    base::MutexLock lock(l_.mu_);
    base::MutexLock clock(ch->mu);
    // countedClose, read under the channel's lock taken after the link's, makes repeated closes
    // decrement only once.
    if (ch->countedClose) return;
    ch->countedClose = true;
    --peerChannels_;
  }

  void OnFrame(FrameType type) override {
    bool ok = true;
    {
      base::MutexLock lock(l_.mu_);
      // OPEN, OPENED, END and RESET share one bucket, CREDIT has its own, and DATA is unbounded.
      // Frames over the rate are still handled; only Shed follows.
      switch (type) {
        case FrameType::kOpen:
        case FrameType::kOpened:
        case FrameType::kEnd:
        case FrameType::kReset:
          ok = control_.take(clock_->Now(), kControlFrameRate);
          break;
        case FrameType::kCredit:
          ok = credit_.take(clock_->Now(), kCreditFrameRate);
          break;
        case FrameType::kData:
          break;
      }
    }
    if (!ok) Shed();
  }

  // idFull_ never resets, so once set, every new id stays capped even if `remembered` later drops.
  bool IDsCappedLocked(size_t remembered) const override { return idFull_ || remembered >= kScreenMaxRememberedIDs; }
  void CapIDsLocked() override { idFull_ = true; }

  bool AdmitOpen() override {
    bool ok = false;
    {
      base::MutexLock lock(l_.mu_);
      int n = 0, unanswered = 0;
      // Peer streams already in the table and reservations not yet settled both count. With 250
      // peer streams, 5 reservations and a bound of 256, 255 < 256 admits, and the next OPEN
      // fails.
      for (const auto& [id, s] : l_.streams_) {
        if (s->Local()) continue;
        ++n;
        // The signal is read without the stream's lock, which may not be taken
        // under the link's.
        if (!s->Answered().Closed()) ++unanswered;
      }
      // Because && short-circuits, a refusal by count spends no rate token.
      ok = peerReserved_ + n < bounds_.peerStreams && peerReserved_ + unanswered < bounds_.peerUnanswered &&
           opens_.take(clock_->Now(), bounds_.peerOpenRate);
      if (ok) ++peerReserved_;
    }
    if (!ok) Shed();
    return ok;
  }

  void OpenSettledLocked() override { --peerReserved_; }

  // Refusals that come in a sustained storm fail the link.
  void Refuse(const std::shared_ptr<Channel>& ch, uint32_t id) override {
    // A lost RESET costs the page only its own stream; the channel goes below.
    (void)ch->dc->Send(EncodeFrame(FrameType::kReset, id, std::string_view("EBUSY")));
    bool storm = false;
    {
      base::MutexLock lock(l_.mu_);
      auto now = clock_->Now();
      // refused_ holds the previous and current whole second. Going from second 10 to 11 moves the
      // count of 10 into refused_[0]; going from 11 to 13 zeroes it instead.
      int64_t second = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
      int64_t previous = refusalSecond_;
      if (second != previous) {
        refused_[0] = second == previous + 1 ? refused_[1] : 0;
        refused_[1] = 0;
        refusalSecond_ = second;
      }
      // A whole second without refusals ends the run.
      if (refusalStart_ == Clock::TimePoint{} || previous + 1 < second) refusalStart_ = now;
      ++refused_[1];
      storm = now - refusalStart_ >= kStormAge && refused_[0] > kStormRefusals && refused_[1] > kStormRefusals;
    }
    if (!ch->control) ch->dc->Close();
    // The link fails outside the lock, after the channel is closed.
    if (storm) l_.fail(ErrRefusalStorm);
  }

  void RefuseUnremembered(const std::shared_ptr<Channel>& ch, uint32_t id) override {
    // In screen mode a full id table is itself a bound hit.
    Shed();
    Refuse(ch, id);
  }

  void Served(const std::shared_ptr<Stream>& s) override {
    // "screen" and "screen-stop" streams get kScreenAnswerTime and all other kinds kAnswerTime.
    // Answering the stream, or the link finishing, ends the timer early.
    auto wait = s->Kind() == "screen" || s->Kind() == "screen-stop" ? kScreenAnswerTime : kAnswerTime;
    auto deadline = clock_->Now() + wait;
    loop::Spawn([](std::weak_ptr<Stream> ws, Clock::TimePoint deadline, std::shared_ptr<Clock> clock,
                   std::stop_token answered, std::stop_token done) -> loop::Task<void> {
      if (!co_await clock->SleepUntil(deadline, answered, done)) co_return;
      if (auto s = ws.lock()) s->resetUnanswered("ETIMEDOUT");
    }(s, deadline, clock_, s->Answered().Token(), l_.done_.Token()));
  }

  bool ReserveOwn() override {
    bool ok = false;
    {
      base::MutexLock lock(l_.mu_);
      // ownStreams_ counts registered and pending own streams; ownPending_ counts pending ones
      // only. A token is spent only if both counts pass.
      ok = ownStreams_ < bounds_.ownStreams && ownPending_ < bounds_.ownPending &&
           ownOpens_.take(clock_->Now(), bounds_.ownOpenRate);
      if (ok) {
        ++ownStreams_;
        ++ownPending_;
      }
    }
    if (!ok) Shed();
    return ok;
  }

  void FinishOwn(bool registered) override {
    base::MutexLock lock(l_.mu_);
    // The pending count always drops. A stream that never registered also gives back its
    // ownStreams_ slot; a registered one gives it back in ReleasedLocked.
    --ownPending_;
    if (!registered) --ownStreams_;
  }

  void ReleasedLocked(const Stream& s) override {
    if (s.Local()) --ownStreams_;
  }

 private:
  const ScreenBounds& bounds_;
  const std::shared_ptr<Clock> clock_;
  // Guarded by the link's lock.
  std::function<void()> onLimit_;
  bool shed_ = false;
  // Peer stream channels admitted, minus those counted closed.
  int peerChannels_ = 0;
  // Peer OPENs admitted whose stream is not yet settled.
  int peerReserved_ = 0;
  bool idFull_ = false;
  int ownStreams_ = 0;
  int ownPending_ = 0;
  RateBucket channelRate_;
  RateBucket ownOpens_;
  RateBucket opens_;
  RateBucket credit_;
  RateBucket control_;
  Clock::TimePoint refusalStart_{};  // zero while no run of refusals
  int refused_[2] = {0, 0};          // previous second, current second
  int64_t refusalSecond_ = 0;
};

std::unique_ptr<Admission> NewAdmission(Link& l) {
  // The policy is fixed at creation by whether the link's own HELLO carries a Screen record.
  if (l.options().Hello.Screen) return std::make_unique<ScreenAdmission>(l);
  return std::make_unique<OpenAdmission>(l);
}

}  // namespace zelk::link
