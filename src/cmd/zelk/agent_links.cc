#include "cmd/zelk/agent_links.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "agent/render.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/thread_annotations.h"
#include "devtools/client.h"
#include "cmd/zelk/agent_relay.h"
#include "cmd/zelk/cdpflags.h"
#include "cmd/zelk/startup.h"
#include "cmd/zelk/version.h"
#include "loop/clock.h"
#include "loop/loop.h"
#include "node/node.h"
#include "rtc/certificate.h"
#include "signal/devtools_tab.h"
#include "signal/devtools_client.h"
#include "signal/origins.h"
#include "signal/stdio.h"
#include "signal/tray/certs.h"
#include "signal/tray/error.h"
#include "signal/tray/follower.h"
#include "signal/tray/joinstate.h"
#include "signal/tray/origin.h"
#include "telemetry/telemetry.h"

namespace zelk::cmd {

namespace tray = signal::tray;

std::string PeerName(const link::Link& l) {
  auto hello = l.PeerHello();
  // The page names itself: the name is shown cleaned, on one line.
  std::string name = hello ? agent::OneLineFull(hello->Name) : std::string();
  return name.empty() ? "wendle" : name;
}

namespace {

std::shared_ptr<agent::Link> Wrap(const std::shared_ptr<link::Link>& l) { return agent::FromLink(l, PeerName(*l)); }

// The links a node brings up, and the end of its serving task: what the
// verb's thread waits for. The node's subscriber puts links in without
// waiting; a full queue drops the link.
struct Linked {
  base::Mutex mu;
  // Any: the verb waits on it together with its context.
  std::condition_variable_any cv;
  std::deque<std::shared_ptr<link::Link>> links ZELK_GUARDED_BY(mu);
  std::optional<base::Error> served ZELK_GUARDED_BY(mu);  // the serving task's result, once it ended

  void Add(std::shared_ptr<link::Link> l) {
    base::MutexLock lock(mu);
    if (links.size() >= kLinkQueueRoom) return;
    links.push_back(std::move(l));
    cv.notify_all();
  }
  void Served(base::Error err) {
    base::MutexLock lock(mu);
    served = std::move(err);
    cv.notify_all();
  }
  // A live link waiting in the queue; links already down are dropped.
  std::shared_ptr<link::Link> TakeLive() ZELK_REQUIRES(mu) {
    while (!links.empty()) {
      auto l = std::move(links.front());
      links.pop_front();
      if (!l->Done().Closed()) return l;
    }
    return nullptr;
  }
  // Waits at most `limit` for the serving task's end.
  void AwaitServed(std::chrono::nanoseconds limit) {
    base::UniqueLock lock(mu);
    cv.wait_for(lock, limit, [this] {
      mu.AssertHeld();  // the wait runs the check with mu taken again
      return served.has_value();
    });
  }
};

std::function<void()> Subscribe(node::Node& n, const std::shared_ptr<Linked>& linked) {
  return n.Subscribe([linked](const node::Event& ev) {
    if (ev.Kind == "linked" && ev.Link) linked->Add(ev.Link);
  });
}

// Serves `n` on `conn` on the loop until `ctx` ends or signaling does; the
// result goes to `linked`.
void StartServing(std::shared_ptr<node::Node> n, std::shared_ptr<signal::Conn> conn, base::Context ctx,
                  std::shared_ptr<Linked> linked) {
  auto task = [](std::shared_ptr<node::Node> n, std::shared_ptr<signal::Conn> conn, base::Context ctx,
                 std::shared_ptr<Linked> linked) -> loop::Task<void> {
    base::Error err = co_await n->Serve(ctx, *conn);
    linked->Served(std::move(err));
  };
  loop::Spawn(task(n, conn, ctx, linked), [linked](base::Error err) {
    if (err) linked->Served(err);
  });
}

constexpr auto kServeStopLimit = std::chrono::seconds(5);

class LocalLinks final : public AgentLinks {
 public:
  LocalLinks(std::shared_ptr<signal::Conn> conn, std::shared_ptr<devtools::Client> client, std::string what,
             StatusFunc logf, std::unique_ptr<LineRelay> relay)
      : conn_(std::move(conn)), client_(std::move(client)), what_(std::move(what)), relay_(std::move(relay)) {
    node_ = std::make_shared<node::Node>(node::Config{
        .Version = Version(),
        .Mode = "local",
        .Logf = logf,
        .Status = logf,
    });
    unsubscribe_ = Subscribe(*node_, linked_);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = std::move(cancel);
    StartServing(node_, conn_, ctx, linked_);
  }
  ~LocalLinks() override { Close(); }

  base::Result<std::shared_ptr<agent::Link>> Next(const base::Context& ctx) override {
    base::UniqueLock lock(linked_->mu);
    std::shared_ptr<link::Link> l;
    bool ok = ctx.Wait(linked_->cv, lock, [&] {
      linked_->mu.AssertHeld();  // the wait runs the check with mu taken again
      l = linked_->TakeLive();
      return l || linked_->served.has_value();
    });
    if (l) return Wrap(l);
    if (!ok) return ctx.Err();
    // The result stays in place for Close.
    const base::Error& served = *linked_->served;
    return NewFatal(served ? served.Text() : what_);
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    cancel_.Cancel();
    linked_->AwaitServed(kServeStopLimit);
    if (unsubscribe_) unsubscribe_();
    (void)conn_->Close();
    if (client_) (void)loop::BlockOn(client_->Close());
    // After the transport, so that its last lines are passed on.
    if (relay_) relay_->Close();
  }

 private:
  std::shared_ptr<signal::Conn> conn_;
  std::shared_ptr<devtools::Client> client_;
  std::string what_;
  std::unique_ptr<LineRelay> relay_;
  std::shared_ptr<node::Node> node_;
  std::shared_ptr<Linked> linked_ = std::make_shared<Linked>();
  std::function<void()> unsubscribe_;
  base::Canceler cancel_;
  bool closed_ = false;
};

class RemoteLinks final : public AgentLinks {
 public:
  static base::Result<std::unique_ptr<RemoteLinks>> New(const std::string& joinURL, StatusFunc logf, StatusFunc status,
                                                        std::shared_ptr<loop::Clock> clock) {
    std::unique_ptr<RemoteLinks> r(new RemoteLinks());
    r->status_ = std::move(status);
    r->clock_ = clock;
    auto state = tray::JoinState::OpenDefault(clock);
    auto certs = tray::Certs::OpenDefault(clock);
    if (!state.ok() || !certs.ok()) return base::Error::New("no user config directory");
    auto f = tray::Follower::New(tray::Config{.JoinURL = joinURL, .State = *state, .Logf = logf});
    if (!f.ok()) return f.error();
    r->f_ = *f;
    // Every line of the node and its links passes the follower's redactor.
    std::weak_ptr<tray::Follower> weak = r->f_;
    r->logf_ = [weak, logf](const std::string& line) {
      if (auto f = weak.lock()) logf(f->Redact(line));
    };
    auto loaded = (*certs)->Load(tray::HubOrigin(joinURL));
    if (!loaded.ok()) return base::Wrap(loaded.error(), "the device certificate");
    auto cert = rtc::Certificate::FromPEM(loaded->pem);
    if (!cert.ok()) return base::Wrap(cert.error(), "the device certificate");
    r->node_ = std::make_shared<node::Node>(node::Config{
        .Version = Version(),
        .Mode = "remote",
        .Logf = r->logf_,
        .Status = r->logf_,
        .Redact = r->f_->Redaction(),
        .Certificates = {*cert},
    });
    RemoteLinks* self = r.get();
    r->unsubscribe_ = r->node_->Subscribe([self](const node::Event& ev) {
      if (ev.Kind != "linked" || !ev.Link) return;
      std::shared_ptr<Linked> current;
      {
        base::MutexLock lock(self->mu_);
        current = self->current_;
      }
      if (current) current->Add(ev.Link);
    });
    return r;
  }
  ~RemoteLinks() override {
    Close();
    if (unsubscribe_) unsubscribe_();
  }

  base::Result<std::shared_ptr<agent::Link>> Next(const base::Context& ctx) override {
    stopSession();
    std::chrono::nanoseconds backoff = std::chrono::seconds(1);
    for (;;) {
      auto l = once(ctx);
      if (l.ok()) return Wrap(*l);
      if (ctx.Done()) return ctx.Err();
      if (IsFatal(l.error())) return l.error();
      auto wait = Jitter(backoff);
      status_(fmt::format("{}; trying again in {}", agent::OneLineFull(f_->Redact(l.error().Text())),
                          base::FormatTenths(wait)));
      if (!ctx.SleepFor(wait)) return ctx.Err();
      backoff = std::min<std::chrono::nanoseconds>(backoff * 2, std::chrono::seconds(30));
    }
  }

  void Close() override { stopSession(); }

 private:
  RemoteLinks() = default;

  // One hub session, held while its link is in use.
  struct Session {
    std::shared_ptr<tray::Conn> conn;
    base::Canceler cancel;
    std::shared_ptr<Linked> linked;
  };

  void stopSession() {
    if (!session_) return;
    auto s = std::move(session_);
    session_.reset();
    s->cancel.Cancel();
    s->linked->AwaitServed(kServeStopLimit);
    (void)s->conn->Close();
  }

  base::Error classify(const base::Error& err) {
    std::string code = tray::ErrorCode(err);
    if (code == tray::kUnlinked) return NewFatal("wendle unlinked this device");
    // Telemetry strips URLs of its own, but not a bare token: the
    // follower's secrets go first.
    base::Error redacted = base::Error::New(f_->Redact(err.Text()));
    if (auto msg = tray::FatalMessage(code)) {
      telemetry::ReportError("signal", redacted);
      return NewFatal(fmt::format("{} ({})", *msg, code));
    }
    if (!base::Is(err, base::ErrCanceled) && !base::Is(err, base::ErrDeadlineExceeded)) {
      telemetry::ReportError("signal", redacted);
    }
    return redacted;
  }

  base::Result<std::shared_ptr<link::Link>> once(const base::Context& ctx) {
    auto dialed = loop::BlockOn(f_->Dial(ctx));
    if (!dialed.ok()) {
      if (ctx.Done()) return ctx.Err();
      return classify(dialed.error());
    }
    auto s = std::make_unique<Session>();
    s->conn = std::make_shared<tray::Conn>(*dialed);
    // The node's subscriber feeds the current session's queue only.
    s->linked = std::make_shared<Linked>();
    {
      base::MutexLock lock(mu_);
      current_ = s->linked;
    }
    auto [sctx, cancel] = base::WithCancel(base::Context::Background());
    s->cancel = std::move(cancel);
    StartServing(node_, s->conn, sctx, s->linked);
    session_ = std::move(s);

    auto [limited, cancelLimit] = loop::WithDeadline(ctx, loop::Now(clock_) + kRemoteLinkLimit, clock_);
    auto& linked = *session_->linked;
    base::UniqueLock lock(linked.mu);
    std::shared_ptr<link::Link> l;
    bool done = limited.Wait(linked.cv, lock, [&] {
      linked.mu.AssertHeld();  // the wait runs the check with mu taken again
      l = linked.TakeLive();
      return l || linked.served.has_value();
    });
    if (l) {
      lock.unlock();
      session_->conn->Settle();
      return l;
    }
    std::optional<base::Error> served = linked.served;
    lock.unlock();
    stopSession();
    if (served) return classify(*served ? *served : base::Error::New("wendle closed the setup"));
    if (ctx.Done()) return ctx.Err();
    (void)done;
    return base::Error::New("the link didn't come up");
  }

  std::shared_ptr<tray::Follower> f_;
  std::shared_ptr<node::Node> node_;
  std::shared_ptr<loop::Clock> clock_;  // null: the real clocks
  StatusFunc logf_;
  StatusFunc status_;
  std::unique_ptr<Session> session_;
  std::function<void()> unsubscribe_;
  // The linked queue of the current session, for the node's subscriber.
  base::Mutex mu_;
  std::shared_ptr<Linked> current_ ZELK_GUARDED_BY(mu_);
};

}  // namespace

base::Result<std::unique_ptr<AgentLinks>> MakeAgentLinks(const base::Context& ctx, const AgentIO& io, StatusFunc status,
                                                         const AgentFlags& flags) {
  auto logf = AgentLogf(io.err);
  if (!flags.joinURL.empty()) {
    auto r = RemoteLinks::New(flags.joinURL, logf, std::move(status), io.clock);
    if (!r.ok()) return r.error();
    return std::unique_ptr<AgentLinks>(std::move(*r));
  }
  auto origins = signal::NewOrigins(flags.origins);
  if (!origins.ok()) return origins.error();
  if (flags.signal == "stdio") {
    // The signaling's lines and the verb's share standard output: both go
    // through its sink, whole lines each.
    auto relay = LineRelay::Start(io.out);
    if (!relay.ok()) return relay.error();
    auto conn = signal::NewStdio(io.inFd, (*relay)->Fd());
    if (!conn.ok()) return conn.error();
    std::shared_ptr<signal::Conn> c = std::move(*conn);
    return std::unique_ptr<AgentLinks>(new LocalLinks(c, nullptr, "stdin closed", logf, std::move(*relay)));
  }
  auto [dctx, cancel] = loop::WithDeadline(ctx, loop::Now(io.clock) + std::chrono::seconds(10), io.clock);
  auto dialed = loop::BlockOn(DialCDP(dctx, flags.cdp));
  if (!dialed.ok()) return dialed.error();
  signal::CDPOptions o;
  o.Client = signal::DevToolsOf(dialed->client);
  o.Origins = *origins;
  o.Logf = logf;
  o.Status = logf;
  std::shared_ptr<signal::Conn> c = signal::CDP::New(std::move(o));
  return std::unique_ptr<AgentLinks>(new LocalLinks(c, dialed->client, "the CDP connection closed", logf, nullptr));
}

}  // namespace zelk::cmd
