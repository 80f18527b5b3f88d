// The page's "screen" and "screen-stop" streams and the path of one frame
// from the provider to the page.
#include <algorithm>

#include "caps/screen/broker.h"
#include "json/writer.h"
#include "link/reset_error.h"
#include "loop/loop.h"

namespace zelk::caps::screen {

using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kPiece = 65536;
// The link's DATA frame header, counted against the screen output bound.
constexpr size_t kFrameHeader = 5;
constexpr auto kPageEnd = std::chrono::seconds(3);
constexpr auto kWriteTimeout = std::chrono::seconds(2);
constexpr auto kStopWait = std::chrono::milliseconds(1500);
constexpr double kOpenRate = 10;

}  // namespace

base::Result<Broker::Open> Broker::parseOpen(std::string_view payload) {
  auto v = Strict(payload, kMaxJSON);
  if (!v.ok()) return v.error();
  ObjectReader r(*v, {"kind", "v", "binding", "maxFps", "maxWidth", "maxHeight"});
  std::string kind;
  int64_t ver = 0;
  Open o;
  o.MaxFps = o.MaxWidth = o.MaxHeight = 0;
  o.Binding.GrantEpoch.text = o.Binding.SourceEpoch.text = o.Binding.ProtectionEpoch.text = "";
  r.String("kind", kind);
  r.Int("v", ver);
  r.Binding("binding", o.Binding);
  r.Int("maxFps", o.MaxFps);
  r.Int("maxWidth", o.MaxWidth);
  r.Int("maxHeight", o.MaxHeight);
  if (!r.ok() || ver != 1 || kind != "screen" || !o.Binding.Valid()) return ErrProto;
  if (o.MaxFps == 0) o.MaxFps = 5;
  if (o.MaxWidth == 0) o.MaxWidth = 2560;
  if (o.MaxHeight == 0) o.MaxHeight = 2560;
  if (o.MaxFps < 1 || o.MaxFps > 10 || o.MaxWidth < 1 || o.MaxWidth > 2560 || o.MaxHeight < 1 || o.MaxHeight > 2560) {
    return ErrInval;
  }
  return o;
}

void Broker::clearStream(const std::shared_ptr<link::Stream>& s) {
  base::MutexLock lock(mu_);
  if (active_ == s) {
    active_.reset();
    streamReady_ = false;
  }
}

loop::Task<bool> Broker::endedBy(std::shared_ptr<link::Stream> s, Clock::duration limit) {
  s->SetReadDeadline(loop::Now(s->Clock()) + limit);
  uint8_t b = 0;
  link::IOResult r = co_await s->AsyncRead(std::span<uint8_t>(&b, 1));
  co_return r.n == 0 && base::Is(r.err, base::ErrEOF);
}

loop::Task<void> Broker::HandleScreen(base::Context ctx, std::shared_ptr<link::Stream> s) {
  (void)ctx;
  auto req = parseOpen(s->OpenPayload());
  if (!req.ok()) {
    (void)s->Reset(req.error().Text());
    co_return;
  }
  if (s->Shared()) {
    (void)s->Reset("EPROTO");
    co_return;
  }
  auto l = s->Link();
  std::string refusal;
  bool overBudget = false;
  std::string answer;
  {
    base::MutexLock lock(mu_);
    if (!openBudget_.Take(now(), kOpenRate)) {
      overBudget = true;
    } else if (!enabled_.load() || !l || l != l_ || !binding_) {
      refusal = "EACCES";
    } else if (!(req->Binding == *binding_)) {
      refusal = "ESTALE";
    } else if (active_) {
      refusal = "EBUSY";
    } else {
      auto peer = l->PeerHello();
      if (!peer || !peer->HasCap("screen-state")) refusal = "EACCES";
    }
    if (!overBudget && refusal.empty()) {
      active_ = s;
      streamReady_ = false;
      fps_ = std::min(req->MaxFps, limits_.MaxFps);
      maxWidth_ = std::min(req->MaxWidth, limits_.LongEdge);
      maxHeight_ = std::min(req->MaxHeight, limits_.LongEdge);
      json::ObjectWriter w;
      w.Field("v", 1)
          .FieldRaw("binding", EncodeBinding(req->Binding))
          .Field("codec", "jpeg")
          .Field("maxWidth", maxWidth_)
          .Field("maxHeight", maxHeight_)
          .Field("maxFps", fps_);
      answer = w.Text();
    }
  }
  if (overBudget) {
    if (l) RevokeLink(l, "resource-limit");
    (void)s->Reset("EBUSY");
    co_return;
  }
  if (!refusal.empty()) {
    (void)s->Reset(refusal);
    co_return;
  }
  if (auto err = s->Accept(answer)) {
    clearStream(s);
    co_return;
  }
  {
    base::MutexLock lock(mu_);
    if (active_ == s && enabled_.load() && binding_ && *binding_ == req->Binding) streamReady_ = true;
  }
  // The page writes nothing here and ends its side at once.
  if (!co_await endedBy(s, kPageEnd)) {
    clearStream(s);
    (void)s->Reset("EPROTO");
    co_return;
  }
  std::vector<std::stop_token> done{s->Done().Token()};
  (void)co_await loop::WaitAny(std::move(done));
  clearStream(s);
}

loop::Task<void> Broker::HandleStop(base::Context ctx, std::shared_ptr<link::Stream> s) {
  (void)ctx;
  auto req = DecodeStop(s->OpenPayload());
  if (!req.ok()) {
    (void)s->Reset(req.error().Text());
    co_return;
  }
  if (req->Kind != "screen-stop" || req->V != 1 || !ValidID(req->Link, 16)) {
    (void)s->Reset("EPROTO");
    co_return;
  }
  {
    base::MutexLock lock(mu_);
    if (stopPending_) {
      (void)s->Reset("EBUSY");
      co_return;
    }
    stopPending_ = true;
  }
  auto unmark = [this] {
    base::MutexLock lock(mu_);
    stopPending_ = false;
  };
  Expectation exp;
  exp.Link = s->Link();
  exp.LinkID = req->Link;
  exp.AnySession = false;
  exp.Session = req->Session;
  if (!RevokeExpected("stopped", &exp, true)) {
    unmark();
    (void)s->Reset("ESTALE");
    co_return;
  }
  if (w_.WaitStop) {
    base::Error err = co_await w_.WaitStop(now() + kStopWait, exp.Signal);
    if (err) {
      unmark();
      (void)s->Reset("ECONNRESET");
      co_return;
    }
  }
  unmark();
  if (auto err = s->Accept(R"({"v":1,"stopped":true})")) co_return;
  (void)s->CloseWrite();
  if (!co_await endedBy(s, kPageEnd)) (void)s->Reset("EPROTO");
}

base::Error Broker::lateFrameLocked(const std::vector<uint8_t>& payload, const screen::Frame& f, uint64_t at) {
  // A grant whose revocation has cleared `enabled_` but not yet taken the
  // lock is being ended right now: the provider has not even been told.
  // Once it is ended, its frames are expected until the provider
  // acknowledges the end, and only those that came before that.
  const std::optional<screen::Binding>& of = binding_ ? binding_ : ended_;
  const bool expected = binding_ ? !enabled_.load() : ended_ && (!endedAckAt_ || at < *endedAckAt_);
  if (!of || !expected) return ErrAccess;
  if (auto err = CheckFrame(payload, frameSeq_, f, *of, limits_)) return err;
  frameSeq_ = f.FrameSeq;
  lateFrames_.fetch_add(1);
  return base::Error();
}

loop::Task<base::Error> Broker::Frame(std::vector<uint8_t> payload, screen::Frame f, uint64_t at) {
  const uint64_t gen = generation_.load();
  if (closed_.load()) co_return ErrAccess;
  // A frame is captured screen content: one that no grant in force covers
  // (before the grant, of another grant, of an ended grant after the
  // provider acknowledged its end) is refused, and the provider client
  // closes on it.
  const bool allowed = authorized();
  std::shared_ptr<link::Stream> target;
  std::string record;
  bool oversize = false;
  {
    base::MutexLock lock(mu_);
    if (closed_.load()) co_return ErrAccess;
    if (!enabled_.load() || !binding_ || !allowed) co_return lateFrameLocked(payload, f, at);
    if (auto err = CheckFrame(payload, frameSeq_, f, *binding_, limits_)) co_return err;
    const auto t = now();
    frameSeq_ = f.FrameSeq;
    lastImage_ = t;
    if (byteAt_) {
      const double secs = std::chrono::duration<double>(t - *byteAt_).count();
      tokens_ = std::min(static_cast<double>(limits_.FrameBytes),
                         tokens_ + std::max(0.0, secs) * static_cast<double>(limits_.BytesPerSecond));
    }
    byteAt_ = t;
    const auto interval = std::chrono::nanoseconds(1000000000 / std::max<int64_t>(1, fps_));
    if (!active_ || !streamReady_ || (frameAt_ && t - *frameAt_ < interval) ||
        tokens_ < static_cast<double>(payload.size())) {
      co_return base::Error();
    }
    if (f.Width > maxWidth_ || f.Height > maxHeight_) {
      oversize = true;
      target = std::move(active_);
      active_.reset();
      streamReady_ = false;
    } else {
      // A revocation came while the frame was admitted: it is of the grant
      // being ended, whose frames may still come.
      if (!enabled_.load() || generation_.load() != gen) {
        lateFrames_.fetch_add(1);
        co_return base::Error();
      }
      frameAt_ = t;
      tokens_ -= static_cast<double>(payload.size());
      f.Launch.clear();
      f.Connection.clear();
      target = active_;
      auto rec = EncodeRecord(EncodeFrame(f), payload);
      if (!rec.ok()) co_return rec.error();
      record = std::move(*rec);
    }
  }
  if (oversize) {
    (void)target->Reset("EMSGSIZE");
    co_return base::Error();
  }
  // One frame at a time; a frame that finds another being written is
  // dropped, so a slow page delays at most one frame.
  bool expected = false;
  if (!writing_.compare_exchange_strong(expected, true)) co_return base::Error();
  base::Error err = co_await writeFrame(target, std::move(record), gen);
  if (err) {
    if (base::Is(err, base::ErrTimeout)) Revoke("stalled");
    (void)target->Reset("ETIMEDOUT");
    clearStream(target);
  }
  writing_.store(false);
  co_return base::Error();
}

loop::Task<base::Error> Broker::writeFrame(std::shared_ptr<link::Stream> s, std::string record, uint64_t gen) {
  // A write deadline, so on the stream's clock; the short waits for room
  // below are polls, on the real clock whatever the stream's.
  const std::shared_ptr<loop::Clock>& clock = s->Clock();
  const auto deadline = loop::Now(clock) + kWriteTimeout;
  size_t off = 0;
  while (off < record.size()) {
    if (!enabled_.load() || generation_.load() != gen || !authorized()) break;
    if (loop::Now(clock) >= deadline) co_return base::ErrTimeout;
    const size_t n = std::min(kPiece, record.size() - off);
    if (s->ScreenBufferRoom(n + kFrameHeader)) {
      auto wrote = s->TryWrite(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(record.data() + off), n));
      if (!wrote.ok()) co_return wrote.error();
      if (*wrote) {
        off += n;
        continue;
      }
    }
    std::vector<std::stop_token> done{s->Done().Token()};
    int r = co_await loop::WaitAny(std::move(done), loop::SteadyClock()->Now() + std::chrono::milliseconds(5));
    if (r == 0) break;
    if (loop::Now(clock) >= deadline) co_return base::ErrTimeout;
  }
  if (off < record.size()) co_return ErrAccess;
  co_return base::Error();
}

}  // namespace zelk::caps::screen
