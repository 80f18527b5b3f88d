#include <fmt/format.h>

#include <algorithm>

#include "base/mutex.h"
#include "base/text.h"
#include "cmd/zelk/follow_run.h"
#include "cmd/zelk/startup.h"
#include "loop/loop.h"
#include "loop/pool.h"
#include "node/node.h"
#include "signal/tray/error.h"
#include "telemetry/telemetry.h"

namespace zelk::cmd {

namespace tray = signal::tray;

namespace {

constexpr auto kMaxBackoff = std::chrono::seconds(30);
constexpr std::string_view kRateLimited = "wendle opened streams faster than zelk allows; closed the link";

// Why a link ended, as "link-lost" lines report it: only the page's
// stream-rate limit names itself.
std::string LostReason(const std::shared_ptr<link::Link>& l) {
  base::Error err = l->Err();
  return err && err.Text() == kRateLimited ? std::string(kRateLimited) : std::string();
}

}  // namespace

std::chrono::nanoseconds FollowBackoff::Next(bool linked) {
  if (linked) {
    attempt = 0;
    base = std::chrono::seconds(1);
  }
  ++attempt;
  return base;
}

void FollowBackoff::Grow(bool linked) {
  if (!linked) base = std::min<std::chrono::nanoseconds>(base * 2, kMaxBackoff);
}

// What the attempt waits for next.
struct FollowRun::Item {
  enum What { kEvent, kServed, kEnded } what = kEnded;
  Event event;
  base::Error err;
};

void FollowRun::emit(flow::Event e) {
  if (out_.json) out_.json->Emit(e);
}

void FollowRun::onLinkWithin(std::shared_ptr<link::Link> link, loop::TimePoint deadline) {
  auto conn = currentConn();
  if (!conn) return;
  ctl_->SetState("connecting");
  loop::Spawn(watchLink(shared_from_this(), std::move(link), conn, conn->Session()->BootstrapID(), deadline));
}

loop::Task<void> FollowRun::watchLink(std::shared_ptr<FollowRun> self, std::shared_ptr<link::Link> link,
                                      std::shared_ptr<tray::Conn> conn, std::string bootstrapID,
                                      loop::TimePoint deadline) {
  auto first = loop::WaitAny({link->Ready().Token(), link->Done().Token()}, deadline, self->clock_);
  int r = co_await std::move(first);
  if (r == loop::kDeadline) {
    (void)link->Close();
    self->offer(Event{.kind = Kind::kDropped, .reason = LostReason(link), .conn = conn});
    co_return;
  }
  if (r != 0) {
    // A bootstrap the hub restarted meanwhile brings a new offer: no drop.
    if (conn->Session()->BootstrapID() == bootstrapID) {
      self->offer(Event{.kind = Kind::kDropped, .reason = LostReason(link), .conn = conn});
    }
    co_return;
  }
  conn->Settle();
  std::string name;
  if (auto hello = link->PeerHello()) name = hello->Name;
  if (name.empty()) name = "wendle";
  auto remember = loop::DefaultPool().Run([certs = self->certs_, hub = self->hub_, name] {
    if (auto err = certs->SetLeader(hub, name)) return err.Text();
    return std::string();
  });
  if (auto saved = co_await std::move(remember); saved.ok() && !saved->empty()) self->log(*saved);
  self->offer(Event{.kind = Kind::kLinked, .name = name, .conn = conn});
  auto done = loop::WaitAny({link->Done().Token()});
  co_await std::move(done);
  self->offer(Event{.kind = Kind::kDropped, .reason = LostReason(link), .conn = conn});
}

loop::Task<void> FollowRun::serve(std::shared_ptr<FollowRun> self, base::Context ctx,
                                  std::shared_ptr<tray::Conn> conn) {
  auto serving = self->node_->Serve(std::move(ctx), *conn);
  base::Error err = co_await std::move(serving);
  base::MutexLock lock(self->mu_);
  self->served_ = err;
  loop::WakeAll(self->waiters_);
}

loop::Task<FollowRun::Item> FollowRun::next(base::Context ctx) {
  auto ready = [this, ctx]() -> std::optional<Item> {
    mu_.AssertHeld();  // WaitReady holds it
    // The end of the run comes first: the serving task ends with it, and
    // its result then says nothing of the link.
    if (ctx.Done()) return Item{.what = Item::kEnded};
    while (!events_.empty()) {
      Event ev = std::move(events_.front());
      events_.pop_front();
      // An event of an earlier attempt is stale.
      if (ev.conn && ev.conn == conn_) return Item{.what = Item::kEvent, .event = std::move(ev)};
    }
    if (served_) {
      Item it{.what = Item::kServed, .err = *served_};
      served_.reset();
      return it;
    }
    return std::nullopt;
  };
  auto waited = loop::WaitReady<Item>(mu_, &waiters_, ctx.StopToken(), ready);
  auto got = co_await std::move(waited);
  co_return got ? std::move(*got) : Item{.what = Item::kEnded};
}

loop::Task<base::Error> FollowRun::served() {
  auto ready = [this]() -> std::optional<base::Error> {
    mu_.AssertHeld();  // WaitReady holds it
    if (!served_) return std::nullopt;
    base::Error err = *served_;
    served_.reset();
    return err;
  };
  // The serving task ends within its bye's limit once its context ends; the
  // wait stops for nothing else.
  auto waited = loop::WaitReady<base::Error>(mu_, &waiters_, std::stop_token{}, ready);
  auto got = co_await std::move(waited);
  co_return got.value_or(base::Error());
}

loop::Task<std::optional<base::Error>> FollowRun::waitServed(base::Context ctx, loop::TimePoint deadline) {
  for (;;) {
    auto w = std::make_shared<loop::Waker>();
    {
      base::MutexLock lock(mu_);
      if (served_) {
        base::Error err = *served_;
        served_.reset();
        co_return err;
      }
      if (ctx.Done()) co_return std::nullopt;
      waiters_.push_back(w);
    }
    int r;
    {
      std::stop_callback onEnd(ctx.StopToken(), [w] { w->Wake(); });
      auto waited = w->Wait(deadline, clock_);
      r = co_await std::move(waited);
    }
    {
      base::MutexLock lock(mu_);
      std::erase(waiters_, w);
    }
    if (r != loop::kWoken) co_return std::nullopt;
  }
}

loop::Task<FollowRun::Outcome> FollowRun::failed(base::Context ctx, base::Error err, bool linked) {
  if (ctx.Done()) co_return Outcome{0, 2};
  std::string code = tray::ErrorCode(err);
  if (code == tray::kUnlinked) {
    auto forgot = unlink("");
    co_return Outcome{co_await std::move(forgot), 2};
  }
  std::string text = redactErr(err);
  // Telemetry strips URLs of its own; the follower's secrets go first.
  telemetry::ReportError("signal", base::Error::New(text));
  ctl_->Update([&](ctl::Status& s) {
    s.code = code;
    s.error = text;
  });
  if (auto fatal = tray::FatalMessage(code)) {
    ctl_->Update([](ctl::Status& s) {
      s.state = "stopped";
      s.retryAt.reset();
    });
    out_.status(fmt::format("{} ({})", *fatal, code));
    emit(flow::Event{.Kind = "error", .Message = std::string(*fatal), .Code = code, .Retryable = false});
    co_return Outcome{1, 2};
  }
  out_.status(text);
  emit(flow::Event{.Kind = "error", .Message = text, .Code = code, .Retryable = true});
  reason_ = text;
  code_ = code;
  co_return Outcome{0, linked ? 1 : 0};
}

loop::Task<int> FollowRun::unlink(std::string name) {
  auto forget =
      loop::DefaultPool().Run([state = state_, certs = certs_, joinURL = joinURL_, hub = hub_, name]() -> std::string {
        std::string who = name.empty() ? certs->Leader(hub) : name;
        // Whatever cannot be removed stays; the device is unlinked all the same.
        (void)state->ForgetHub(joinURL);
        (void)certs->Delete(hub);
        return who;
      });
  auto who = co_await std::move(forget);
  std::string by = who.ok() && !who->empty() ? *who : (name.empty() ? "wendle" : name);
  ctl_->Update([](ctl::Status& s) {
    s.state = "stopped";
    s.code = std::string(tray::kUnlinked);
    s.retryAt.reset();
  });
  out_.status(fmt::format("unlinked by {}", by));
  emit(flow::Event{
      .Kind = "link-lost", .Reason = "unlinked by " + by, .Mode = "tray", .Code = std::string(tray::kUnlinked)});
  co_return 0;
}

loop::Task<FollowRun::Outcome> FollowRun::once(base::Context ctx) {
  auto dialing = f_->Dial(ctx);
  auto session = co_await std::move(dialing);
  if (!session.ok()) {
    auto handled = failed(ctx, session.error(), false);
    co_return co_await std::move(handled);
  }
  ctl_->SetState("waiting for offer");
  auto conn = std::make_shared<tray::Conn>(*session);
  {
    base::MutexLock lock(mu_);
    conn_ = conn;
    served_.reset();
  }
  auto [child, cancelChild] = base::WithCancel(ctx);
  loop::Spawn(serve(shared_from_this(), child, conn), [this](base::Error err) {
    if (err) out_.debug(fmt::format("follow: serving: {}", err));
  });
  // The attempt's session and serving task end with it, on every way out.
  struct End {
    FollowRun* run;
    std::shared_ptr<tray::Conn> conn;
    ~End() {
      (void)conn->Close();
      base::MutexLock lock(run->mu_);
      if (run->conn_ == conn) run->conn_ = nullptr;
    }
  } end{this, conn};

  bool linked = false;
  for (;;) {
    auto nexting = next(ctx);
    Item it = co_await std::move(nexting);
    if (it.what == Item::kEnded) {
      cancelChild.Cancel();
      auto stopping = served();
      (void)co_await std::move(stopping);
      if (linked) emit(flow::Event{.Kind = "link-lost", .Reason = "zelk is exiting", .Mode = "tray"});
      co_return Outcome{0, 2};
    }
    if (it.what == Item::kServed) {
      if (linked) emit(flow::Event{.Kind = "link-lost", .Message = redactErr(it.err), .Mode = "tray"});
      if (it.err) {
        auto handled = failed(ctx, it.err, linked);
        co_return co_await std::move(handled);
      }
      co_return Outcome{0, linked ? 1 : 0};
    }
    const Event& ev = it.event;
    if (ev.kind == Kind::kLinked) {
      auto now = clock_->Wall();
      ctl_->Update([&](ctl::Status& s) {
        s.state = "connected";
        s.wendle = ev.name;
        s.attempt = 0;
        s.code.clear();
        s.error.clear();
        s.links++;
        s.lastLinked = now;
      });
      out_.status(fmt::format("linked to {}", ev.name));
      link::Hello own = node_->Hello();
      emit(flow::Event{.Kind = "linked",
                       .Peer = ev.name,
                       .Caps = node_->Caps(),
                       .Policy = own.Policy ? own.Policy->Summary : std::string(),
                       .Mode = "tray",
                       .Resources = res_.Of(own)});
      linked = true;
      continue;
    }
    if (ev.kind == Kind::kUnanswered) {
      cancelChild.Cancel();
      auto stopping = served();
      (void)co_await std::move(stopping);
      if (linked) emit(flow::Event{.Kind = "link-lost", .Message = redactErr(ev.err), .Mode = "tray"});
      auto handled = failed(ctx, ev.err, linked);
      co_return co_await std::move(handled);
    }
    if (ev.kind == Kind::kUnlinked) {
      cancelChild.Cancel();
      auto stopping = served();
      (void)co_await std::move(stopping);
      auto forgot = unlink(ev.name);
      co_return Outcome{co_await std::move(forgot), 2};
    }
    // A drop.
    if (linked) {
      cancelChild.Cancel();
      auto stopping = served();
      (void)co_await std::move(stopping);
      emit(flow::Event{.Kind = "link-lost", .Reason = ev.reason, .Mode = "tray"});
      co_return Outcome{0, 1};
    }
    // Before the hello: the serving task may be about to say why.
    auto early = waitServed(ctx, clock_->Now() + kEarlyDropGrace);
    if (auto result = co_await std::move(early)) {
      if (!*result) co_return Outcome{0, 0};
      auto handled = failed(ctx, *result, false);
      co_return co_await std::move(handled);
    }
    cancelChild.Cancel();
    auto stopping = served();
    (void)co_await std::move(stopping);
    co_return Outcome{0, 0};
  }
}

loop::Task<int> FollowRun::Run(base::Context ctx) {
  FollowBackoff backoff;
  for (;;) {
    ctl_->Update([](ctl::Status& s) {
      s.state = "dialing";
      s.retryAt.reset();
      s.dials++;
    });
    out_.status("connecting to the tray hub");
    emit(flow::Event{.Kind = "connecting", .Mode = "tray", .Attempt = backoff.attempt});
    auto attempt = once(ctx);
    Outcome o = co_await std::move(attempt);
    if (o.disposition == 2) co_return o.code;
    bool linked = o.disposition == 1;
    auto pause = Jitter(backoff.Next(linked));
    auto retryAt = clock_->Wall() + std::chrono::duration_cast<std::chrono::system_clock::duration>(pause);
    ctl_->Update([&](ctl::Status& s) {
      s.state = "reconnecting";
      s.attempt = backoff.attempt;
      s.retryAt = retryAt;
    });
    out_.status(fmt::format("reconnecting in {}", base::FormatTenths(pause)));
    emit(flow::Event{.Kind = "reconnecting",
                     .Reason = reason_,
                     .Attempt = backoff.attempt,
                     .RetryAt = retryAt,
                     .Wait = std::chrono::duration_cast<std::chrono::milliseconds>(pause).count(),
                     .Code = code_});
    reason_.clear();
    code_.clear();
    auto slept = clock_->SleepUntil(clock_->Now() + pause, ctx.StopToken());
    if (!co_await std::move(slept)) co_return 0;
    backoff.Grow(linked);
  }
}

}  // namespace zelk::cmd
